#include "pipeline/dedup.h"

#include "pipeline_fixture.h"
#include "platform/fd.h"
#include "support/test_support.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvik {
namespace {

Result<std::string> hash(const std::filesystem::path& p) {
  return test::run(hash_file(test::test_runtime().blocking_pool(), p));
}

TEST(HashFile, DigestsAndErrors) {
  test::TempDir dir;
  auto empty = dir.write("empty.pdf", "");
  auto r = hash(empty);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // More than two read blocks, the last one short.
  std::string big(2 * HASH_BLOCK_BYTES + 12'345, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  auto a = dir.write("a/one.pdf", big);
  auto b = dir.write("b/two.pdf", big);
  ASSERT_TRUE(hash(a).ok());
  EXPECT_EQ(*hash(a), sha256_hex(big));
  EXPECT_EQ(*hash(a), *hash(b));

  auto missing = dir / "missing.pdf";
  auto m = hash(missing);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message, "Failed to open file for hashing: " + missing.string());
  ASSERT_TRUE(m.error().cause);

  // What is not a regular file is refused once opened, never read or waited on: a FIFO
  // with no writer would hold a blocking open (and this thread) for ever.
  ASSERT_EQ(::mkfifo((dir / "fifo.pdf").c_str(), 0600), 0);
  ::symlink("/dev/zero", (dir / "device.pdf").c_str());
  for (const auto& odd : {dir.path(), dir / "fifo.pdf", dir / "device.pdf"}) {
    SCOPED_TRACE(odd.string());
    auto r = hash(odd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Failed to open file for hashing: " + odd.string());
    ASSERT_TRUE(r.error().cause);
    EXPECT_EQ(r.error().cause->message, NOT_REGULAR_FILE_MESSAGE);
  }
  // A link to a document is the document.
  ASSERT_EQ(::symlink(a.c_str(), (dir / "link.pdf").c_str()), 0);
  EXPECT_EQ(hash(dir / "link.pdf").value_or(""), sha256_hex(big));
}

// The copy that a caller makes while hashing gets exactly the hashed bytes, block by
// block; a failing copy ends the read with its own error.
TEST(HashFile, SinkSeesEveryBlock) {
  test::TempDir dir;
  std::string data(HASH_BLOCK_BYTES + 7, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
  auto path = dir.write("copy-me.pdf", data);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  std::string copied;
  size_t blocks = 0;
  auto r = hash_fd(fd.get(), [&](std::span<const unsigned char> b) -> Result<void> {
    copied.append(reinterpret_cast<const char*>(b.data()), b.size());
    ++blocks;
    return ok_result();
  });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, sha256_hex(data));
  EXPECT_TRUE(copied == data);
  EXPECT_EQ(blocks, 2u);

  Fd again(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto failed = hash_fd(again.get(), [](std::span<const unsigned char>) -> Result<void> { return Error("disk full"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "disk full");
}

TEST(IsDuplicate, StatusRules) {
  test::TempDir dir;
  auto db = test::make_test_database(dir.path());
  test::seed_profile_and_folder(db, "/docs");
  auto add_row = [&](const std::string& id, const std::string& hash, const std::string& status) {
    test::exec_sql(db, "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, "
                       "file_hash, file_size_bytes, file_extension, status) VALUES ('" + id +
                       "', 'f1', 'p1', 'e-p1', '/docs/x.pdf', 'x.pdf', '" + hash + "', 1, 'pdf', '" + status + "')");
  };
  const std::string h(64, 'a');
  EXPECT_FALSE(test::run(is_duplicate(db, h)));
  add_row("r1", h, "error");
  EXPECT_FALSE(test::run(is_duplicate(db, h))) << "only 'error' rows: processed again";
  for (const char* status : {"pending", "auto_posted", "rejected"}) {
    const std::string other(64, status[0] == 'p' ? 'b' : status[0] == 'a' ? 'c' : 'd');
    add_row(std::string("r-") + status, other, status);
    EXPECT_TRUE(test::run(is_duplicate(db, other))) << status;
  }
  // The comparison is exact: the upper-case form is another fingerprint.
  EXPECT_FALSE(test::run(is_duplicate(db, std::string(64, 'B'))));
}

TEST(IsDuplicate, BrokenHistoryCountsAsNew) {
  test::TempDir dir;
  auto db = test::make_test_database(dir.path());
  test::exec_sql(db, "PRAGMA foreign_keys = OFF; DROP TABLE sync_history;");
  test::LogCapture logs;
  EXPECT_FALSE(test::run(is_duplicate(db, std::string(64, 'a'))));
  EXPECT_TRUE(logs.contains("Dedup check query failed (treating as not duplicate): no such table: sync_history"))
      << logs.joined();
  // The lock was released on the failing path.
  EXPECT_TRUE(db->try_lock().has_value());
}

}  // namespace
}  // namespace quorvik
