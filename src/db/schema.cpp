#include "db/schema.h"

#include "util/log.h"

#include <fmt/format.h>

#include <array>

namespace quorvik {
namespace {

auto logger() { return get_logger("quorvik_desktop_lib::db"); }

}  // namespace

// The column names are the interface of every statement in the program.
const std::string_view SCHEMA_V1_SQL = R"SQL(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

-- One row per connection to a service tenant; the API key lives in credential_store.
CREATE TABLE profiles (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    display_name TEXT NOT NULL,
    quorvik_url TEXT NOT NULL,
    vault_key_ref TEXT NOT NULL UNIQUE,
    plan_tier TEXT,
    tenant_id TEXT,
    tenant_name TEXT,
    is_active INTEGER NOT NULL DEFAULT 1,
    is_default INTEGER NOT NULL DEFAULT 0,
    last_connected_at TEXT,
    last_health_check TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE UNIQUE INDEX idx_profiles_default ON profiles(is_default) WHERE is_default = 1;

-- The service's entities (companies) of a profile.
CREATE TABLE entities (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    quorvik_entity_id TEXT NOT NULL,
    entity_name TEXT NOT NULL,
    entity_code TEXT,
    currency TEXT NOT NULL DEFAULT 'INR',
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE(profile_id, quorvik_entity_id)
);
CREATE INDEX idx_entities_profile ON entities(profile_id);

-- One row per watched folder, routed to one profile and one entity.
CREATE TABLE folder_configs (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
    folder_path TEXT NOT NULL,
    display_name TEXT NOT NULL,
    document_type TEXT NOT NULL DEFAULT 'auto_detect',
    watch_mode TEXT NOT NULL DEFAULT 'realtime',
    schedule_interval TEXT,
    schedule_time TEXT,
    auto_post_enabled INTEGER NOT NULL DEFAULT 1,
    auto_post_threshold REAL NOT NULL DEFAULT 0.92,
    auto_post_scope TEXT NOT NULL DEFAULT '["ap_invoice","receipt"]',
    archive_behaviour TEXT NOT NULL DEFAULT 'leave',
    archive_path TEXT,
    watch_subdirs INTEGER NOT NULL DEFAULT 0,
    is_active INTEGER NOT NULL DEFAULT 1,
    cloud_provider TEXT,
    bank_account_id TEXT,
    petty_cash_fund_id TEXT,
    last_sync_at TEXT,
    files_processed INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE(profile_id, folder_path)
);
CREATE INDEX idx_folders_profile ON folder_configs(profile_id);
CREATE INDEX idx_folders_entity ON folder_configs(entity_id);
CREATE INDEX idx_folders_active ON folder_configs(is_active) WHERE is_active = 1;

-- One row per processed file, whatever its outcome.
CREATE TABLE sync_history (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    folder_config_id TEXT NOT NULL REFERENCES folder_configs(id) ON DELETE CASCADE,
    profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
    file_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_hash TEXT NOT NULL,
    file_size_bytes INTEGER NOT NULL,
    file_extension TEXT NOT NULL,
    classified_as TEXT,
    classification_confidence REAL,
    classification_source TEXT,
    vendor_name TEXT,
    amount REAL,
    currency TEXT DEFAULT 'INR',
    invoice_date TEXT,
    invoice_number TEXT,
    overall_confidence REAL,
    status TEXT NOT NULL DEFAULT 'pending',
    quorvik_entry_id TEXT,
    quorvik_entry_type TEXT,
    rejection_reason TEXT,
    rejection_note TEXT,
    error_message TEXT,
    error_code INTEGER,
    is_new_vendor INTEGER NOT NULL DEFAULT 0,
    is_amount_anomaly INTEGER NOT NULL DEFAULT 0,
    is_gst_mismatch INTEGER NOT NULL DEFAULT 0,
    is_duplicate_warning INTEGER NOT NULL DEFAULT 0,
    is_period_locked INTEGER NOT NULL DEFAULT 0,
    detected_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    uploaded_at TEXT,
    extraction_completed_at TEXT,
    decision_at TEXT,
    posted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX idx_history_folder ON sync_history(folder_config_id);
CREATE INDEX idx_history_profile ON sync_history(profile_id);
CREATE INDEX idx_history_status ON sync_history(status);
CREATE INDEX idx_history_hash ON sync_history(file_hash);
CREATE INDEX idx_history_detected ON sync_history(detected_at);
CREATE INDEX idx_history_vendor ON sync_history(vendor_name);
CREATE INDEX idx_history_pending ON sync_history(status) WHERE status = 'pending';
CREATE INDEX idx_history_entity_date ON sync_history(entity_id, invoice_date);

-- Files parked while the service cannot be reached.
CREATE TABLE offline_queue (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    folder_config_id TEXT NOT NULL REFERENCES folder_configs(id) ON DELETE CASCADE,
    profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    file_path TEXT NOT NULL,
    file_hash TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_size_bytes INTEGER NOT NULL,
    file_extension TEXT NOT NULL,
    local_classification TEXT,
    retry_count INTEGER NOT NULL DEFAULT 0,
    max_retries INTEGER NOT NULL DEFAULT 10,
    next_retry_at TEXT,
    last_error TEXT,
    queued_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX idx_offline_queue_profile ON offline_queue(profile_id);
CREATE INDEX idx_offline_queue_retry ON offline_queue(next_retry_at);
CREATE INDEX idx_offline_queue_folder ON offline_queue(folder_config_id);

-- Running averages per vendor, for the amount-anomaly flag.
CREATE TABLE vendor_averages (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
    vendor_name_normalized TEXT NOT NULL,
    invoice_count INTEGER NOT NULL DEFAULT 0,
    total_amount REAL NOT NULL DEFAULT 0,
    average_amount REAL NOT NULL DEFAULT 0,
    last_invoice_date TEXT,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE(profile_id, entity_id, vendor_name_normalized)
);
CREATE INDEX idx_vendor_avg_lookup ON vendor_averages(profile_id, entity_id, vendor_name_normalized);

-- Key-value settings kept for the workspace page; profile_id NULL is global.
CREATE TABLE settings (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    profile_id TEXT REFERENCES profiles(id) ON DELETE CASCADE,
    setting_key TEXT NOT NULL,
    setting_value TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE(profile_id, setting_key)
);
-- NULLs are distinct in UNIQUE: this index keeps global keys unique too.
CREATE UNIQUE INDEX idx_settings_unique_key ON settings(COALESCE(profile_id, '__global__'), setting_key);

-- Merchant patterns mapped to expense categories (kept for the service; unused here).
CREATE TABLE category_mappings (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
    merchant_pattern TEXT NOT NULL,
    match_type TEXT NOT NULL DEFAULT 'contains',
    expense_category TEXT NOT NULL,
    gl_account_id TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE(profile_id, entity_id, merchant_pattern)
);
CREATE INDEX idx_category_profile_entity ON category_mappings(profile_id, entity_id);

-- API keys, protected by the file's encryption.
CREATE TABLE credential_store (
    vault_key_ref TEXT PRIMARY KEY,
    api_key TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE TABLE schema_version (
    version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    description TEXT
);

INSERT INTO schema_version (version, description) VALUES (1, 'Initial schema — Quorvik Desktop v1.0');
INSERT INTO schema_version (version, description) VALUES (2, 'Add credential_store table for encrypted API key storage');
INSERT INTO schema_version (version, description) VALUES (3, 'Add settings NULL-safe unique index');
INSERT INTO schema_version (version, description) VALUES (4, 'Rename pallix columns to quorvik');
)SQL";

// Indexes that serve queries and change no table, kept out of the version scheme: they
// are made at every set-up when missing, on new and existing files alike, and a file
// with them opens in any build.
//  - Each page's filter with its newest-first order, so a page reads its rows from the
//    index in order (no sort of every match) and its count walks a covering index.
//  - The rows still in flight (no result stored yet), oldest first: the start-up
//    recovery reads these and nothing else, however long the settled history is. The
//    two constrained columns make it the planner's choice for any statement whose
//    filter implies the index's.
//  - The rows that name documents kept from archives, whatever their state: the
//    start-up's clean-up of those copies reads these alone. The index covers what it
//    asks (state, folder, path), which makes it the planner's choice over the index of
//    every row waiting for review.
//  - The rows of files the service refused for their size, per folder: every folder
//    pass reads these to leave such files unread.
const std::string QUERY_INDEXES_SQL = fmt::format(R"SQL(
CREATE INDEX IF NOT EXISTS idx_history_status_detected ON sync_history(status, detected_at);
CREATE INDEX IF NOT EXISTS idx_history_profile_status_detected ON sync_history(profile_id, status, detected_at);
CREATE INDEX IF NOT EXISTS idx_history_profile_detected ON sync_history(profile_id, detected_at);
CREATE INDEX IF NOT EXISTS idx_history_in_flight ON sync_history(status, extraction_completed_at, created_at)
    WHERE status = 'pending' AND extraction_completed_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_history_archived ON sync_history(status, folder_config_id, file_path)
    WHERE file_path GLOB '{}';
CREATE INDEX IF NOT EXISTS idx_history_refused_size ON sync_history(folder_config_id) WHERE error_code = 413;
)SQL", ARCHIVED_PATH_GLOB);

namespace {

constexpr std::array<Migration, 7> MIGRATIONS{{
    {"add_credential_store", 2,
     "CREATE TABLE IF NOT EXISTS credential_store (\n"
     "    vault_key_ref TEXT PRIMARY KEY,\n"
     "    api_key TEXT NOT NULL,\n"
     "    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),\n"
     "    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))\n"
     ");"},
    {"settings_null_unique_index", 3,
     "CREATE UNIQUE INDEX IF NOT EXISTS idx_settings_unique_key ON settings(COALESCE(profile_id, '__global__'), "
     "setting_key);"},
    {"rename_pallix_to_quorvik", 4,
     "ALTER TABLE profiles RENAME COLUMN pallix_url TO quorvik_url;\n"
     "ALTER TABLE entities RENAME COLUMN pallix_entity_id TO quorvik_entity_id;\n"
     "ALTER TABLE sync_history RENAME COLUMN pallix_entry_id TO quorvik_entry_id;\n"
     "ALTER TABLE sync_history RENAME COLUMN pallix_entry_type TO quorvik_entry_type;"},
    // A folder removed while keeping its history stays as a marked row, so its history rows
    // (and their fingerprints) keep their folder; archives that could not be unpacked are
    // remembered by fingerprint so they are not unpacked again until their content changes.
    {"removed_folders_and_failed_archives", 5,
     "ALTER TABLE folder_configs ADD COLUMN removed_at TEXT;\n"
     "CREATE TABLE IF NOT EXISTS failed_archives (\n"
     "    file_hash TEXT PRIMARY KEY,\n"
     "    message TEXT NOT NULL,\n"
     "    failed_at TEXT NOT NULL\n"
     ");"},
    // An upload's two marks: uploaded_at when its first byte went out, delivered_at once
    // the service acknowledged every byte (a row from before has only the first, which
    // says no more than that). The file's modification time (nanoseconds since the epoch)
    // when its row was made tells a file saved anew from the one the row was made for.
    {"upload_delivery_and_file_time", 6,
     "ALTER TABLE sync_history ADD COLUMN delivered_at TEXT;\n"
     "ALTER TABLE sync_history ADD COLUMN file_modified_ns INTEGER;"},
    // A document unpacked from an archive is known by the archive it came from (its path,
    // size and modification time then) and its name in it: its own copy has a new path at
    // every pass. Rows from before have none of these and match no archive.
    {"archive_entry_origin", 7,
     "ALTER TABLE sync_history ADD COLUMN archive_path TEXT;\n"
     "ALTER TABLE sync_history ADD COLUMN archive_size_bytes INTEGER;\n"
     "ALTER TABLE sync_history ADD COLUMN archive_modified_ns INTEGER;\n"
     "ALTER TABLE sync_history ADD COLUMN archive_entry_name TEXT;"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> DEFAULT_SETTINGS{{
    {"notifications_enabled", "true"},
    {"notification_sound", "false"},
    {"auto_update_check", "\"daily\""},
    {"update_channel", "\"stable\""},
    {"crash_reporting", "false"},
    {"theme", "\"system\""},
    {"global_auto_post_enabled", "true"},
    {"default_auto_post_threshold", "0.92"},
}};

Result<int64_t> query_int(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return Error("no row");
  return st->int64(0);
}

}  // namespace

std::span<const Migration> migrations() { return MIGRATIONS; }

Result<void> seed_default_settings(Connection& conn) {
  auto st = conn.prepare(
      "INSERT OR IGNORE INTO settings (id, profile_id, setting_key, setting_value) "
      "VALUES (lower(hex(randomblob(16))), NULL, ?1, ?2)");
  if (!st) return st.error();
  for (auto& [key, value] : DEFAULT_SETTINGS) {
    st->reset();
    st->bind(1, key).bind(2, value);
    if (auto r = st->execute(); !r) return r.error();
  }
  logger()->debug("Inserted {} default settings", DEFAULT_SETTINGS.size());
  return {};
}

namespace {

// The version 1 script records the versions up to this one itself.
constexpr int64_t SCRIPT_VERSION = 4;

// One migration's batch and its version record; the caller holds the transaction.
Result<void> apply_migration(Connection& conn, const Migration& m) {
  if (auto b = conn.execute_batch(m.sql); !b)
    return Error(fmt::format("Failed to apply migration v{}: {}", m.version, m.name), b.error());
  auto rec = conn.prepare(
      "INSERT INTO schema_version (version, applied_at, description) VALUES (?1, datetime('now'), ?2)");
  if (!rec) return rec.error();
  rec->bind(1, m.version).bind(2, m.name);
  if (auto e = rec->execute(); !e) return e.error();
  return {};
}

}  // namespace

Result<void> run_migrations(Connection& conn, int64_t current_version) {
  for (const auto& m : MIGRATIONS) {
    if (m.version <= current_version) continue;
    logger()->info("Applying migration v{}: {}", m.version, m.name);
    // The batch and its version record commit together, so a failure part-way leaves
    // the file as it was and the next start tries the same migration again.
    if (auto r = conn.transaction([&] { return apply_migration(conn, m); }); !r) return r;
    logger()->info("Migration v{} applied successfully", m.version);
  }
  return {};
}

Result<void> ensure_query_indexes(Connection& conn) {
  auto r = conn.execute_batch_in_transaction(QUERY_INDEXES_SQL);
  if (!r) logger()->warn("Failed to create the history indexes: {}", r.error());
  return r;
}

Result<void> init_schema(Connection& conn) {
  auto count =
      query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='schema_version'");
  if (count && *count > 0) {
    auto version = query_int(conn, "SELECT MAX(version) FROM schema_version");
    int64_t v = version ? *version : 0;
    logger()->debug("Database schema version: {}", v);
    if (auto r = run_migrations(conn, v); !r) return r;
    (void)ensure_query_indexes(conn);
    return {};
  }
  logger()->info("Initializing database schema v1.0");
  // The journal-mode pragma cannot run inside a transaction and is already set at open:
  // the rest of the script runs with its seeds in one transaction, so a failure
  // part-way never leaves a half-made file that fails every later start.
  std::string_view body = SCHEMA_V1_SQL;
  constexpr std::string_view wal = "PRAGMA journal_mode = WAL;";
  if (auto pos = body.find(wal); pos != std::string_view::npos) {
    if (auto r = conn.execute_batch(body.substr(0, pos + wal.size())); !r)
      return Error("Failed to execute schema SQL", r.error());
    body.remove_prefix(pos + wal.size());
  }
  auto created = conn.transaction([&]() -> Result<void> {
    if (auto r = conn.execute_batch(body); !r) return Error("Failed to execute schema SQL", r.error());
    // A new file gets the later versions in the same transaction.
    for (const auto& m : MIGRATIONS)
      if (m.version > SCRIPT_VERSION)
        if (auto r = apply_migration(conn, m); !r) return r;
    if (auto r = seed_default_settings(conn); !r) return r;
    logger()->info("Database schema initialized successfully");
    return {};
  });
  if (!created) return created;
  (void)ensure_query_indexes(conn);
  return {};
}

}  // namespace quorvik
