#pragma once
// Rows the pipeline tests need (a profile with its key, an entity, a folder) written
// straight into a real encrypted database, and the time the test clocks start at.

#include "db/database.h"
#include "fakes/manual_clock.h"
#include "support/db_helpers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quorvik::test {

inline std::chrono::system_clock::time_point fixed_time() {
  return std::chrono::sys_days{std::chrono::year{2026} / 4 / 1} + std::chrono::hours{9};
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
