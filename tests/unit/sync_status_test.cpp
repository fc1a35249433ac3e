/*
 * Checks how a board sums up overlapping runs: it reads as syncing while a Run object lives, and
 * shows the folder of the latest started run that names one.
 */
#include "pipeline/sync_status.h"

#include <gtest/gtest.h>

#include <memory>

namespace quorvik {
namespace {

TEST(SyncStatusBoard, ReadsIdleOnlyOnceNoRunIsLeft) {
  SyncStatusBoard board;
  EXPECT_FALSE(board.snapshot().is_syncing);

  // Held by pointer so that the test can end this run with reset() while the board lives on.
  auto all = std::make_unique<SyncStatusBoard::Run>(board);
  EXPECT_TRUE(board.snapshot().is_syncing);
  EXPECT_EQ(board.snapshot().current_folder_id, std::nullopt) << "no folder before the first one starts";
  all->working_on("f1");
  {
    SyncStatusBoard::Run one(board);
    one.working_on("f2");
    EXPECT_EQ(board.snapshot().current_folder_id, "f2") << "the latest started run";
    // The change is hidden behind the later run but kept, and shows once that run names no folder.
    all->working_on("f3");
    EXPECT_EQ(board.snapshot().current_folder_id, "f2");
    one.working_on(std::nullopt);
    EXPECT_EQ(board.snapshot().current_folder_id, "f3") << "a run between folders names none";
  }
  // The later run has ended; the earlier one still runs.
  EXPECT_TRUE(board.snapshot().is_syncing);
  EXPECT_EQ(board.snapshot().current_folder_id, "f3");
  all.reset();
  EXPECT_FALSE(board.snapshot().is_syncing);
  EXPECT_EQ(board.snapshot().current_folder_id, std::nullopt);
}

}  // namespace
}  // namespace quorvik
