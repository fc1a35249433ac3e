#include "spool.h"

#include "support/test_support.h"
#include "util/encoding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// A private file of ours moves into its slot without a second copy of its bytes; across
// file systems it is copied, checked against its fingerprint, and the original is left.
TEST(SpoolMove, RenamesWithinTheFileSystemAndCopiesAcrossThem) {
  test::TempDir tmp;
  const auto unpacked = tmp.write("extraction/x/inv.pdf", "invoice bytes");
  struct stat before{};
  ASSERT_EQ(::stat(unpacked.c_str(), &before), 0);
  auto moved = move_into_spool(tmp / "archived", unpacked, sha256_hex("invoice bytes"));
  ASSERT_TRUE(moved) << moved.error().full_text();
  EXPECT_TRUE(is_spool_path(tmp / "archived", *moved));
  EXPECT_EQ(moved->filename(), "inv.pdf");
  EXPECT_FALSE(fs::exists(unpacked));
  struct stat after{};
  ASSERT_EQ(::stat(moved->c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "renamed, not copied";
  EXPECT_FALSE(move_into_spool(tmp / "archived", tmp / "gone.pdf", sha256_hex("")));

  test::SmallFileSystem other(tmp / "other", "128m");  // room for the spool's reserve
  if (!other.mounted()) GTEST_SKIP() << "a second file system needs root";
  const auto second = tmp.write("extraction/y/bill.pdf", "bill bytes");
  auto copied = move_into_spool(tmp / "other", second, sha256_hex("bill bytes"));
  ASSERT_TRUE(copied) << copied.error().full_text();
  EXPECT_EQ(test::read_file(*copied), "bill bytes");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "other"), fs::directory_iterator()), 1)
      << "no empty slot is left behind";
}

}  // namespace
}  // namespace quorvik
