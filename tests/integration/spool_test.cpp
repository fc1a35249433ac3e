#include "spool.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

namespace quorvik {
namespace {

namespace fs = std::filesystem;

TEST(SpoolSweep, RemovesWhatNoItemNamesAndNothingOutside) {
  test::TempDir tmp;
  const auto spool = tmp / "spool";
  const auto kept = tmp.write("spool/slot-kept/a.pdf", "kept");
  tmp.write("spool/slot-stale/b.pdf", "stale");
  fs::create_directories(spool / "slot-empty");  // a copy that was never written
  tmp.write("spool/stray", "not a slot");
  const auto outside = tmp.write("elsewhere/c.pdf", "the user's");
  fs::create_directory_symlink(tmp / "elsewhere", spool / "slot-link");

  // A queue path written with a redundant part still names its slot.
  const std::string written = (spool / "." / "slot-kept" / "a.pdf").string();
  EXPECT_EQ(remove_unlisted_spool_files(spool, {written}), 4u);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(outside)) << "a link is removed, never what it points to";
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(spool)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"slot-kept"});

  EXPECT_EQ(remove_unlisted_spool_files(tmp / "no-spool-yet", {}), 0u);
}

}  // namespace
}  // namespace quorvik
