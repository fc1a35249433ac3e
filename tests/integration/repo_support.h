#pragma once
// Helpers for the repository tests: a real encrypted database with one profile, entity
// and folder, and history rows in it.

#include "db/database.h"
#include "support/db_helpers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvik::repo_test {

// Profile p1 (default, active, vault ref "ref-1"), its entity e1 and folder f1 at /data/inv.
inline DatabasePtr seeded_database(const test::TempDir& dir) {
  auto db = test::make_test_database(dir.path());
  test::exec_sql(
      db,
      "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, tenant_id, tenant_name, is_default, "
      "created_at) VALUES ('p1', 'Acme', 'https://acme.example', 'ref-1', 't1', 'Acme', 1, '2026-01-01T00:00:00Z');"
      "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e1', 'p1', 'E-1', 'Acme Ltd');"
      "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name) "
      "VALUES ('f1', 'p1', 'e1', '/data/inv', 'Invoices');");
  return db;
}

// A history row of folder f1 with the given id, status and detection time; `extra` is
// a list of further "column = value" assignments applied after the insert.
inline void add_history(const DatabasePtr& db, const std::string& id, const std::string& status,
                        const std::string& detected_at, const std::string& extra = "") {
  test::exec_sql(db, fmt::format("INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, "
                                 "file_name, file_hash, file_size_bytes, file_extension, status, detected_at) VALUES "
                                 "('{0}', 'f1', 'p1', 'e1', '/data/inv/{0}.pdf', '{0}.pdf', 'hash-{0}', 10, 'pdf', "
                                 "'{1}', '{2}');",
                                 id, status, detected_at));
  if (!extra.empty()) test::exec_sql(db, fmt::format("UPDATE sync_history SET {} WHERE id = '{}';", extra, id));
}

}  // namespace quorvik::repo_test
