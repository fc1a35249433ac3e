#include "pipeline/spool.h"

#include "support/test_support.h"
#include "util/encoding.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The copy is made from what admission took: a link in a watched folder is the document it
// names. Anything that is not a regular file by then is refused at once, never waited on,
// and a file that grew past the size it was opened with is not the fingerprinted one.
TEST(SpoolCopy, CopiesTheAdmittedDocumentAndRefusesWhatIsNot) {
  test::TempDir tmp;
  const auto spool = tmp / "spool";
  const auto document = tmp.write("elsewhere/inv.pdf", "invoice bytes");
  ASSERT_EQ(::symlink(document.c_str(), (tmp / "linked.pdf").c_str()), 0);
  auto copied = spool_file(spool, tmp / "linked.pdf", sha256_hex("invoice bytes"));
  ASSERT_TRUE(copied) << copied.error().full_text();
  EXPECT_EQ(copied->filename(), "linked.pdf");
  EXPECT_EQ(test::read_file(*copied), "invoice bytes");
  EXPECT_FALSE(fs::is_symlink(*copied));

  ASSERT_EQ(::mkfifo((tmp / "fifo.pdf").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (tmp / "device.pdf").c_str()), 0);
  for (const auto& odd : {tmp / "fifo.pdf", tmp / "device.pdf", tmp / "elsewhere"}) {
    SCOPED_TRACE(odd.string());
    auto r = spool_file(spool, odd, sha256_hex(""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to spool file");
    ASSERT_TRUE(r.error().cause);
    EXPECT_EQ(r.error().cause->message, NOT_REGULAR_FILE_MESSAGE);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(spool), fs::directory_iterator()), 1) << "no slot is left behind";

  // Its own private files are never taken through a link.
  ASSERT_EQ(::symlink(document.c_str(), (tmp / "own.pdf").c_str()), 0);
  EXPECT_FALSE(move_into_spool(tmp / "archived", tmp / "own.pdf", sha256_hex("invoice bytes")));
  EXPECT_TRUE(fs::exists(document));
}

// The reserve is shared with every other writer of the program: a copy counts what they
// are about to write, and gives its own bytes back once they are on disk.
TEST(SpoolCopy, CountsWhatOtherWritersHaveReserved) {
  test::TempDir tmp;
  const std::string content(4096, 'x');
  const auto file = tmp.write("inv.pdf", content);
  constexpr uint64_t FREE = SPOOL_SPACE_RESERVE + 10000;
  const FreeSpaceProbe probe = [](int) -> Result<uint64_t> { return FREE; };
  Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.ok());
  {
    auto other = reserve_disk_space(dir.get(), 8000, SPOOL_SPACE_RESERVE, probe);
    ASSERT_TRUE(other);
    auto r = spool_file(tmp / "spool", file, sha256_hex(content), probe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, SPOOL_NO_SPACE_MESSAGE);
  }
  EXPECT_TRUE(spool_file(tmp / "spool", file, sha256_hex(content), probe)) << "the other writer is done";
  auto after = reserve_disk_space(dir.get(), 10000, SPOOL_SPACE_RESERVE, probe);
  EXPECT_TRUE(after) << "the copy gave back what it reserved";
}

}  // namespace
}  // namespace quorvik
