#pragma once
// Rows the pipeline tests need (a profile with its key, an entity, a folder) written
// straight into a real encrypted database, and a wall clock the test moves by hand.

#include "db/database.h"
#include "platform/clock.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace quorvik::test {

// Wall time stands still until the test moves it; sleeps return at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Wall start) : wall_(start) {}
  Monotonic now() const override {
    std::lock_guard l(m_);
    return mono_;
  }
  Wall wall_now() const override {
    std::lock_guard l(m_);
    return wall_;
  }
  Task<void> sleep(std::chrono::milliseconds d) override {
    advance(d);
    co_return;
  }
  void sleep_blocking(std::chrono::milliseconds d) override { advance(d); }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard l(m_);
    wall_ += std::chrono::duration_cast<Wall::duration>(d);
    mono_ += std::chrono::duration_cast<Monotonic::duration>(d);
  }

 private:
  mutable std::mutex m_;
  Wall wall_;
  Monotonic mono_{};
};

inline std::chrono::system_clock::time_point fixed_time() {
  return std::chrono::sys_days{std::chrono::year{2026} / 4 / 1} + std::chrono::hours{9};
}

// Runs SQL under the lock and fails the test when it fails.
inline void exec_sql(const DatabasePtr& db, const std::string& sql) {
  auto lock = db->try_lock();
  ASSERT_TRUE(lock.has_value()) << "database busy";
  auto r = (*lock)->execute_batch(sql);
  ASSERT_TRUE(r.ok()) << r.error().full_text() << "\n" << sql;
}

// One text value of the first row, or nullopt for NULL / no row.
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

inline int64_t query_int(const DatabasePtr& db, const std::string& sql) {
  auto lock = db->try_lock();
  if (!lock) return -1;
  auto st = (*lock)->prepare(sql);
  if (!st) return -1;
  auto row = st->step();
  if (!row || !*row) return -1;
  return st->int64(0).value_or(-1);
}

// A profile "p1" (active, default, key ref "ref-p1"), entity "e1" and folder "f1" at
// `folder_path`.
inline void seed_profile_and_folder(const DatabasePtr& db, const std::string& folder_path,
                                    const std::string& profile_id = "p1", const std::string& folder_id = "f1") {
  exec_sql(db, "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, is_active, is_default) "
               "VALUES ('" + profile_id + "', 'Acme', 'http://127.0.0.1:1', 'ref-" + profile_id + "', 1, 0);"
               "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e-" + profile_id +
               "', '" + profile_id + "', 'qe-" + profile_id + "', 'Acme Ltd');"
               "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name) VALUES ('" +
               folder_id + "', '" + profile_id + "', 'e-" + profile_id + "', '" + folder_path + "', 'Inbox');");
}

}  // namespace quorvik::test
