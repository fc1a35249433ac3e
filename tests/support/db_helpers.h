#pragma once
// Raw SQL on a test database: seeding rows, reading one value back, and a database whose
// statements all fail.

#include "db/database.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvik::test {

// Runs SQL under the lock and fails the test when it fails.
inline void exec_sql(const DatabasePtr& db, const std::string& sql) {
  auto lock = db->try_lock();
  ASSERT_TRUE(lock.has_value()) << "database busy";
  auto r = (*lock)->execute_batch(sql);
  ASSERT_TRUE(r.ok()) << r.error().full_text() << "\n" << sql;
}

// The first column of the first row as text, or nullopt for NULL / no row.
inline std::optional<std::string> query_text(const DatabasePtr& db, const std::string& sql) {
  auto lock = db->try_lock();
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
  auto lock = db->try_lock();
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

}  // namespace quorvik::test
