#pragma once
// Raw SQL on a test database: seeding rows, reading one value back, a database whose
// statements all fail, and a flush of it that fails.

#include "db/database.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace quorvik::test {

// The database's lock for a test's own statement. The agent's tasks may hold it for a
// moment (a start-up pass, a slow sanitizer build), so it is waited for, up to a bound.
inline auto test_lock(const DatabasePtr& db) {
  auto lock = db->try_lock();
  for (int i = 0; !lock && i < 2000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock = db->try_lock();
  }
  return lock;
}

// Runs SQL under the lock and fails the test when it fails.
inline void exec_sql(const DatabasePtr& db, const std::string& sql) {
  auto lock = test_lock(db);
  ASSERT_TRUE(lock.has_value()) << "database busy";
  auto r = (*lock)->execute_batch(sql);
  ASSERT_TRUE(r.ok()) << r.error().full_text() << "\n" << sql;
}

// The first column of the first row as text, or nullopt for NULL / no row.
inline std::optional<std::string> query_text(const DatabasePtr& db, const std::string& sql) {
  auto lock = test_lock(db);
  if (!lock) return std::nullopt;
  auto st = (*lock)->prepare(sql);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto v = st->opt_text(0);
  if (!v) return std::nullopt;
  return *v;
}

// The first column of the first row as an integer, or -1 when there is none.
inline int64_t query_int(const DatabasePtr& db, const std::string& sql) {
  auto lock = test_lock(db);
  if (!lock) return -1;
  auto st = (*lock)->prepare(sql);
  if (!st) return -1;
  auto row = st->step();
  if (!row || !*row) return -1;
  return st->int64(0).value_or(-1);
}

// A database that was opened but never set up: every statement fails.
inline DatabasePtr bare_database(const TempDir& dir) {
  auto db = open_database(dir / "bare.db", derive_db_key_from("test-host", "test-user"));
  EXPECT_TRUE(db);
  return *db;
}

// Makes the next flush of the database's shared commits fail, as a disk that reports a
// write error at fdatasync does: the descriptor the database keeps on its WAL file for
// those flushes (read-only, where the engine's own is read-write) is replaced by one that
// cannot be flushed. False when there is none yet (no shared commit has been made).
inline bool fail_next_flush(const std::filesystem::path& db_file) {
  const std::string wal = db_file.string() + "-wal";
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    if (std::filesystem::read_symlink(it->path(), ec) != wal || ec) continue;
    const std::string fd_text = it->path().filename().string();
    std::ifstream info("/proc/self/fdinfo/" + fd_text);
    std::string key;
    long flags = -1;
    while (info >> key)
      if (key == "flags:") {
        info >> std::oct >> flags;
        break;
      }
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) continue;
    const int unflushable = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const bool swapped = unflushable >= 0 && ::dup2(unflushable, std::stoi(fd_text)) >= 0;
    if (unflushable >= 0) ::close(unflushable);
    return swapped;
  }
  return false;
}

}  // namespace quorvik::test
