#pragma once
// Schema version 1, the migrations after it and the default settings.

#include "db/database.h"

#include <span>
#include <string>
#include <string_view>

namespace quorvik {

struct Migration {
  std::string_view name;
  int64_t version;
  std::string_view sql;
};

extern const std::string_view SCHEMA_V1_SQL;
extern const std::string QUERY_INDEXES_SQL;

// The paths under which the program keeps documents taken from archives,
// <app data dir>/archived/<uuid>/<name>, as a GLOB pattern: an index holds those rows
// alone, so the start-up finds the copies still waiting without reading the history.
inline constexpr std::string_view ARCHIVED_PATH_GLOB = R"(*archived/????????-????-????-????-????????????/*)";
std::span<const Migration> migrations();

// Brings the file to the current schema, then makes the query indexes that are missing
// (a failure there is logged: every statement still answers, only slower). The caller
// holds the database lock.
Result<void> init_schema(Connection& conn);
Result<void> ensure_query_indexes(Connection& conn);
Result<void> run_migrations(Connection& conn, int64_t current_version);
Result<void> seed_default_settings(Connection& conn);

}  // namespace quorvik
