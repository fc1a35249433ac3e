/*
 * Keeps the sync_history rows from insertion as 'pending' to their final status, and reads them
 * back as pages, counts, single entries and look-ups by fingerprint. Updates that decide a row go
 * through result_write with "status = 'pending'" in their WHERE, so the first decision wins and a
 * later one gets false; progress_update carries the writes whose failure is merely logged. While a
 * row is pending, uploaded_at, delivered_at and extraction_completed_at together tell how far its
 * upload got, and the settling and resuming methods pick rows by them. Page totals come from
 * temporary tables on the connection, which ensure_history_totals must bring up to date before
 * page_total reads them.
 */
#include "db/history_repository.h"

#include "db/folder_repository.h"
#include "db/schema.h"
#include "db/statements.h"
#include "util/utf8.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <utility>

namespace quorvik {
namespace {

// An absent value becomes JSON null rather than an empty string, so the reader can tell "not
// known" from "known to be empty".
Json opt_text_json(std::optional<std::string> s) { return s ? Json(std::move(*s)) : Json(nullptr); }
Json opt_number_json(std::optional<double> v) { return v ? json_number(*v) : Json(nullptr); }

// Clamps where a plain cast would wrap: -1 gives 0 instead of 4294967295, and 4294967296 gives
// 4294967295 instead of 0.
uint32_t saturate_u32(int64_t v) {
  if (v < 0) return 0;
  if (v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// Newest first, rows detected at the same instant the last written first (as each
// filter's index walked backwards gives them, and a sort alike, so no row moves between
// pages with the plan), then "LIMIT n OFFSET m" for a page counted from 1. The offset is
// computed in 64 bits and held within the engine's integer range, so a far page is
// simply empty.
std::string order_and_page(uint32_t page, uint32_t per_page) {
  // page must be at least 1, because page - 1 is computed in 32 bits before it is widened: 0 would
  // wrap to 4294967295. Both list methods return before they get here with page 0. Page 3 of 50
  // rows gives offset 100. The product of two 32-bit values fits in 64 unsigned bits but can pass
  // the signed maximum, hence the min.
  const uint64_t offset = std::min<uint64_t>(static_cast<uint64_t>(page - 1) * per_page,
                                             static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  return fmt::format(" ORDER BY detected_at DESC, rowid DESC LIMIT {} OFFSET {}", per_page, offset);
}

}  // namespace

// Gives "" for no conditions, so the result can be pasted after a table name either way. {"status
// = ?1", "profile_id = ?2"} becomes "WHERE status = ?1 AND profile_id = ?2". The texts enter the
// SQL as they are, so they must hold placeholders, with the values bound separately in the same
// order.
std::string where_clause(const std::vector<std::string>& conditions) {
  if (conditions.empty()) return "";
  std::string out = "WHERE ";
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i) out += " AND ";
    out += conditions[i];
  }
  return out;
}

Result<int64_t> count_with(Statement& st, const std::vector<std::string>& params) {
  // SQLite reads a parameter that was never bound as NULL, and a comparison with NULL matches
  // nothing. Without this check a missing value would come back as a believable count of 0 instead
  // of an error.
  if (static_cast<size_t>(st.parameter_count()) != params.size())
    return Error(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(),
                             st.parameter_count()));
  bind_all(st, params);
  TRY_INTO(has_row, st.step());
  // A COUNT(*) without GROUP BY gives one row even for an empty table, so this is reached only by
  // a statement of another shape.
  if (!has_row) return no_rows_error();
  return st.int64(0);
}

namespace {

// The running totals of the history: the rows of each (profile, status) pair, in a
// table of this connection's temporary (in-memory) store that triggers keep in step with
// every row the connection inserts, deletes or moves between pairs, in the same
// transaction (a write undone undoes its count too). A page's total then sums a handful
// of rows instead of counting every match of a large history after each write. A commit
// of another connection to the file passes the triggers by: "data_version" tells of it,
// and the totals are counted again from the table.
constexpr std::string_view HISTORY_TOTALS_SQL = R"SQL(
CREATE TEMP TABLE IF NOT EXISTS history_totals (
    profile_id TEXT NOT NULL, status TEXT NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (profile_id, status)
) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS history_totals_counted (data_version INTEGER NOT NULL);
CREATE TEMP TRIGGER IF NOT EXISTS history_totals_insert AFTER INSERT ON main.sync_history BEGIN
    INSERT INTO history_totals (profile_id, status, n) VALUES (NEW.profile_id, NEW.status, 1)
        ON CONFLICT (profile_id, status) DO UPDATE SET n = n + 1;
END;
CREATE TEMP TRIGGER IF NOT EXISTS history_totals_delete AFTER DELETE ON main.sync_history BEGIN
    UPDATE history_totals SET n = n - 1 WHERE profile_id = OLD.profile_id AND status = OLD.status;
END;
CREATE TEMP TRIGGER IF NOT EXISTS history_totals_update AFTER UPDATE OF profile_id, status ON main.sync_history
    WHEN OLD.profile_id IS NOT NEW.profile_id OR OLD.status IS NOT NEW.status BEGIN
    UPDATE history_totals SET n = n - 1 WHERE profile_id = OLD.profile_id AND status = OLD.status;
    INSERT INTO history_totals (profile_id, status, n) VALUES (NEW.profile_id, NEW.status, 1)
        ON CONFLICT (profile_id, status) DO UPDATE SET n = n + 1;
END;
)SQL";

// SQLite changes this number when another connection commits to the file, not when this one does.
// That is the division of work here: this connection's own writes are followed by the triggers,
// foreign ones show up as a new number. Values are comparable only within one connection.
Result<int64_t> data_version(Connection& c) {
  TRY_INTO(st, c.prepare("PRAGMA data_version"));
  TRY_INTO(row, st.step());
  if (!row) return no_rows_error();
  return st.int64(0);
}

// Makes the totals (once per connection) and counts them again when another connection
// changed the file since they were counted. The caller holds the connection alone.
Result<void> ensure_history_totals(Connection& c) {
  // Read before the rows are counted. If another connection commits in between, the stored number
  // is older than the count and the next call merely counts again; read afterwards, it could mark
  // an outdated count as current.
  TRY_INTO(version, data_version(c));
  {
    // Missing before the first use: then they are made below.
    auto counted = c.prepare("SELECT data_version FROM temp.history_totals_counted");
    // Each way this can fail (no table yet, no marker row, an unreadable number) falls through to
    // a new count. The enclosing block also ends the SELECT before the transaction below rewrites
    // the table it reads.
    if (counted && counted->step().value_or(false) && counted->int64(0).value_or(-1) == version) return ok_result();
  }
  // The tables, the counts and the marker belong together: the marker is written last, so a step
  // that fails earlier leaves no new marker and the next call starts over.
  return c.transaction([&]() -> Result<void> {
    // Everything in the script is IF NOT EXISTS, so running it again on a recount changes nothing.
    // The triggers exist before the counting starts, and later writes of this connection are added
    // on top of it.
    if (auto r = c.execute_batch(HISTORY_TOTALS_SQL); !r) return r;
    // The old totals have to go first: (profile_id, status) is the primary key, and inserting a
    // fresh count for a pair that is still there would fail.
    if (auto r = c.execute_batch("DELETE FROM temp.history_totals; DELETE FROM temp.history_totals_counted; "
                                 "INSERT INTO temp.history_totals (profile_id, status, n) SELECT profile_id, status, "
                                 "COUNT(*) FROM main.sync_history GROUP BY profile_id, status;");
        !r)
      return r;
    // The marker table was emptied just above, so it holds a single row, which is why the check at
    // the top can read it without a WHERE.
    if (auto r = execute(c, "INSERT INTO temp.history_totals_counted (data_version) VALUES (?1)", version); !r)
      return std::move(r).error();
    return ok_result();
  });
}

// A page's total. `filter` names only profile_id and status, the two columns the totals
// are kept by, so the same filter selects the matching totals. Should the totals fail,
// the rows are counted; a failed count gives 0.
template <class Count>
int64_t page_total(Connection& c, const std::string& filter, const std::vector<std::string>& params, Count count) {
  // With totals of 7 for (A, pending) and 2 for (B, pending), a filter on status 'pending' sums to
  // 9, and adding profile A gives 7. SUM over no rows is NULL, which COALESCE turns into 0 for a
  // pair that has never occurred.
  if (auto made = ensure_history_totals(c); made) {
    if (auto st = c.prepare(fmt::format("SELECT COALESCE(SUM(n), 0) FROM temp.history_totals {}", filter))) {
      // A failure to prepare or to sum is not logged; it drops to the plain count below, which
      // takes the same filter and parameters.
      if (auto n = count(*st, params)) return *n;
    }
  } else {
    repo_log()->warn("The history's running totals could not be made: {}", made.error());
  }
  auto st = c.prepare(fmt::format("SELECT COUNT(*) FROM sync_history {}", filter));
  // A total of 0 here does not stop the page: the caller still lists the rows and reports their
  // own failure separately.
  if (!st) return 0;
  return count(*st, params).value_or(0);
}

// The rows of a page that read, in order; a row that cannot be read is left out, but a
// failed step (the file cannot be read, say) fails the page: a page cut short would read
// as the whole history.
template <class Reader, class Item>
Result<void> collect_page(Statement& st, Reader read, std::vector<Item>& out) {
  for (;;) {
    // TRY_INTO returns the step's error from this function, so the rows already in `out` are
    // discarded by the callers, which return the error instead of the page.
    TRY_INTO(more, st.step());
    if (!more) return ok_result();
    // A row dropped here is still part of the page's total and still uses up one of the LIMIT's
    // places, so a page may hold fewer items than per_page without being the last one.
    if (auto item = read(st)) out.push_back(std::move(*item));
  }
}

// The positions 0 to 17 must follow the order of QUEUE_COLUMNS, which list_queue_page puts into
// its SELECT. Every column is read before the object is filled, so a column that fails gives an
// error and no half-built row.
Result<Json> queue_row(const Statement& st) {
  Json o = Json::object();
  TRY_INTO(id, st.text(0));
  TRY_INTO(file_name, st.text(1));
  TRY_INTO(file_extension, st.text(2));
  TRY_INTO(classified_as, st.opt_text(3));
  TRY_INTO(classification_confidence, st.opt_real(4));
  TRY_INTO(vendor_name, st.opt_text(5));
  TRY_INTO(amount, st.opt_real(6));
  TRY_INTO(currency, st.opt_text(7));
  TRY_INTO(invoice_date, st.opt_text(8));
  TRY_INTO(overall_confidence, st.opt_real(9));
  TRY_INTO(status, st.text(10));
  TRY_INTO(entity_id, st.text(11));
  TRY_INTO(detected_at, st.text(12));
  TRY_INTO(is_new_vendor, st.flag(13));
  TRY_INTO(is_amount_anomaly, st.flag(14));
  TRY_INTO(is_gst_mismatch, st.flag(15));
  TRY_INTO(is_duplicate_warning, st.flag(16));
  TRY_INTO(is_period_locked, st.flag(17));
  o["id"] = std::move(id);
  o["file_name"] = std::move(file_name);
  o["file_extension"] = std::move(file_extension);
  // NULL is handled per field: the classification becomes "", both confidences 0 and the currency
  // "INR", while vendor, amount and invoice date stay null in the JSON.
  o["classified_as"] = classified_as.value_or("");
  o["classification_confidence"] = json_number(classification_confidence.value_or(0.0));
  o["vendor_name"] = opt_text_json(std::move(vendor_name));
  o["amount"] = opt_number_json(amount);
  o["currency"] = currency.value_or("INR");
  o["invoice_date"] = opt_text_json(std::move(invoice_date));
  o["overall_confidence"] = json_number(overall_confidence.value_or(0.0));
  o["status"] = std::move(status);
  o["entity_id"] = std::move(entity_id);
  o["detected_at"] = std::move(detected_at);
  o["is_new_vendor"] = is_new_vendor;
  o["is_amount_anomaly"] = is_amount_anomaly;
  o["is_gst_mismatch"] = is_gst_mismatch;
  o["is_duplicate_warning"] = is_duplicate_warning;
  o["is_period_locked"] = is_period_locked;
  return o;
}

// The positions 0 to 12 must follow HISTORY_COLUMNS, as selected by list_history_page. Unlike
// queue_row, a NULL classification stays absent here; only the currency gets a default.
Result<HistoryItem> history_row(const Statement& st) {
  HistoryItem h;
  TRY_INTO(id, st.text(0));
  TRY_INTO(file_name, st.text(1));
  TRY_INTO(file_hash, st.text(2));
  TRY_INTO(classified_as, st.opt_text(3));
  TRY_INTO(vendor_name, st.opt_text(4));
  TRY_INTO(amount, st.opt_real(5));
  TRY_INTO(currency, st.opt_text(6));
  TRY_INTO(status, st.text(7));
  TRY_INTO(detected_at, st.text(8));
  TRY_INTO(processed_at, st.opt_text(9));
  TRY_INTO(posted_at, st.opt_text(10));
  TRY_INTO(error_message, st.opt_text(11));
  TRY_INTO(entity_id, st.text(12));
  h.id = std::move(id);
  h.file_name = std::move(file_name);
  h.file_hash = std::move(file_hash);
  h.classified_as = std::move(classified_as);
  h.vendor_name = std::move(vendor_name);
  h.amount = amount;
  h.currency = currency.value_or("INR");
  h.status = std::move(status);
  h.detected_at = std::move(detected_at);
  h.processed_at = std::move(processed_at);
  h.posted_at = std::move(posted_at);
  h.error_message = std::move(error_message);
  h.entity_id = std::move(entity_id);
  return h;
}

}  // namespace

// Turns one full row into JSON by walking a table of key and kind, where the index of an entry is
// also the column's position in the SELECT. get_entry builds that SELECT from ENTRY_COLUMNS, so a
// new column has to go into both at the same place.
Result<Json> read_entry_row(const Statement& st) {
  enum Kind { Text, OptText, Integer, OptInteger, OptNumber, Flag };
  // The declared size has to match the list: an entry too many does not compile, while one too few
  // would leave a last entry with a null key.
  static constexpr std::array<std::pair<const char*, Kind>, 36> columns{{
      {"id", Text},
      {"folder_config_id", Text},
      {"profile_id", Text},
      {"entity_id", Text},
      {"file_path", Text},
      {"file_name", Text},
      {"file_hash", Text},
      {"file_size_bytes", Integer},
      {"file_extension", Text},
      {"classified_as", OptText},
      {"classification_confidence", OptNumber},
      {"classification_source", OptText},
      {"vendor_name", OptText},
      {"amount", OptNumber},
      {"currency", OptText},
      {"invoice_date", OptText},
      {"invoice_number", OptText},
      {"overall_confidence", OptNumber},
      {"status", Text},
      {"quorvik_entry_id", OptText},
      {"quorvik_entry_type", OptText},
      {"rejection_reason", OptText},
      {"rejection_note", OptText},
      {"error_message", OptText},
      {"error_code", OptInteger},
      {"is_new_vendor", Flag},
      {"is_amount_anomaly", Flag},
      {"is_gst_mismatch", Flag},
      {"is_duplicate_warning", Flag},
      {"is_period_locked", Flag},
      {"detected_at", Text},
      {"uploaded_at", OptText},
      {"extraction_completed_at", OptText},
      {"decision_at", OptText},
      {"posted_at", OptText},
      {"created_at", Text},
  }};
  Json o = Json::object();
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    // For example i = 7 gives "file_size_bytes" and Integer, so column 7 is read with int64.
    const auto& [key, kind] = columns[static_cast<size_t>(i)];
    // The Opt kinds turn a NULL into a JSON null and apply no defaults, so a NULL currency is null
    // here although queue_row shows "INR". The first column that cannot be read ends the function
    // with its error; a partial entry is never given.
    switch (kind) {
      case Text: {
        TRY_INTO(v, st.text(i));
        o[key] = std::move(v);
        break;
      }
      case OptText: {
        TRY_INTO(v, st.opt_text(i));
        o[key] = opt_text_json(std::move(v));
        break;
      }
      case Integer: {
        TRY_INTO(v, st.int64(i));
        o[key] = v;
        break;
      }
      case OptInteger: {
        TRY_INTO(v, st.opt_int64(i));
        o[key] = v ? Json(*v) : Json(nullptr);
        break;
      }
      case OptNumber: {
        TRY_INTO(v, st.opt_real(i));
        o[key] = opt_number_json(v);
        break;
      }
      case Flag: {
        TRY_INTO(v, st.flag(i));
        o[key] = v;
        break;
      }
    }
  }
  return o;
}

// Uses the same converter as list_queue_page, so a row read singly has the same keys and the same
// defaults as one in a page.
std::optional<Json> read_queue_row(Statement& st) { return next_readable_row(st, queue_row); }

std::optional<HistoryItem> read_history_row(Statement& st) { return next_readable_row(st, history_row); }

// This and count_history are plain names for count_with; the list methods hand them to page_total,
// which calls them for the totals and for the fallback count alike.
Result<int64_t> count_queue_entries(Statement& st, const std::vector<std::string>& params) {
  return count_with(st, params);
}
Result<int64_t> count_history(Statement& st, const std::vector<std::string>& params) {
  return count_with(st, params);
}

// Only the absence of a row becomes "Entry not found". Any other failure keeps its own text behind
// "Database error: ", so a file that cannot be read is not mistaken for a deleted entry.
Error map_entry_not_found(Error e) {
  if (is_no_rows(e)) return Error("Entry not found");
  return Error(fmt::format("Database error: {}", e.message));
}

namespace {
// Writes four flags and leaves is_duplicate_warning alone, since that one is set by the insert and
// by the resend paths. There is no status condition, so a row already decided takes the flags too.
// The failure stays in the log, which lets store_extraction_result run this as an extra step
// without losing the extraction over it.
void update_anomaly_flags_on(Connection& c, const std::string& entry_id, const AnomalyFlags& f) {
  auto r = execute(c,
                   "UPDATE sync_history SET is_new_vendor = ?1, is_amount_anomaly = ?2, is_gst_mismatch = ?3, "
                   "is_period_locked = ?4 WHERE id = ?5",
                   f.is_new_vendor, f.is_amount_anomaly, f.is_gst_mismatch, f.is_period_locked, entry_id);
  if (!r) repo_log()->warn("Failed to update flags: {}", r.error());
}
}  // namespace

// ---------------------------------------------------------------------------------------
// HistoryRepository

std::string archive_path_text(const std::filesystem::path& archive_path) {
  // Normalising works on the text alone: "in/./a/../b.zip" becomes "in/b.zip", and links are not
  // followed. A path to be compared with the archive_path column has to pass through here first,
  // or two spellings of one path would differ.
  return lossy_utf8(archive_path.lexically_normal().native());
}

namespace {
// Inserts the row as 'pending', with detected_at also used as created_at (?13 twice). The
// duplicate warning is worked out inside the same statement: it is 1 when a row with the same
// fingerprint already satisfies REPLY_LOST_ROW. The new row cannot match itself, because it is not
// in the table when the sub-query is evaluated.
Result<void> insert_history_entry_on(Connection& c, const NewHistoryEntry& e) {
  // The four archive columns (?15 to ?18) are filled only for a file that came out of an archive
  // and are NULL otherwise. archive_modified_ns is optional in itself, so it can be NULL for an
  // archived file as well.
  const auto& a = e.archive_entry;
  auto r = execute(c,
                   "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, "
                   "file_hash, file_size_bytes, file_extension, classified_as, classification_confidence, "
                   "classification_source, status, detected_at, created_at, file_modified_ns, is_duplicate_warning, "
                   "archive_path, archive_size_bytes, archive_modified_ns, archive_entry_name) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'pending', ?13, ?13, ?14, EXISTS "
                   "(SELECT 1 FROM sync_history WHERE file_hash = ?7 AND " +
                       std::string(REPLY_LOST_ROW) + "), ?15, ?16, ?17, ?18)",
                   e.id, e.folder_config_id, e.profile_id, e.entity_id, e.file_path, e.file_name, e.file_hash,
                   e.file_size_bytes, e.file_extension, e.classified_as, e.classification_confidence,
                   e.classification_source, e.detected_at, e.file_modified_ns,
                   a ? std::optional(archive_path_text(a->archive_path)) : std::nullopt,
                   a ? std::optional(a->archive_size) : std::nullopt, a ? a->archive_modified_ns : std::nullopt,
                   a ? std::optional(a->entry_name) : std::nullopt);
  if (!r) return with_message("Failed to insert sync history entry", std::move(r).error());
  return ok_result();
}
}  // namespace

Task<Result<void>> HistoryRepository::insert_history_entry(NewHistoryEntry e) const {
  // The pointer is copied into the coroutine before it waits, so nothing after the wait reads
  // `this`. The other coroutines of this class that take the lock do the same.
  auto db = db_;
  auto lock = co_await db->lock();
  co_return insert_history_entry_on(*lock, e);
}

Task<Result<void>> HistoryRepository::insert_counted_history_entry(NewHistoryEntry e) const {
  auto db = db_;
  // The row comes first and the counter second: a failed insert leaves the step before the
  // folder's files_processed moves. The reverse does not hold, since count_processed_file_on logs
  // its own failure and the row stays. detected_at doubles as the folder's last_sync_at.
  auto step = [&e](Connection& c) -> Result<void> {
    if (auto r = insert_history_entry_on(c, e); !r) return r;
    count_processed_file_on(c, e.folder_config_id, e.detected_at);
    return ok_result();
  };
  co_return co_await db->write(step);
}

namespace {
// One progress update: a failure is logged as a warning and never reaches the caller.
template <class... A>
Task<void> progress_update(DatabasePtr db, const char* failure, std::string sql, A... args) {
  // The SQL and the arguments are parameters by value, so they live in this coroutine's frame, and
  // capturing them by reference is fine until the write ends. The callers are ordinary functions
  // that return the task at once, so references to their parameters would dangle. `failure` is a
  // bare pointer and has to be a literal.
  auto step = [&sql, &args...](Connection& c) { return execute(c, sql, args...); };
  auto r = co_await db->write(step);
  // An update that matched no row counts as a success here and leaves no trace; a method that must
  // know whether the row took the value uses result_write.
  if (!r) repo_log()->warn("{}: {}", failure, r.error());
}
}  // namespace

Task<void> HistoryRepository::update_classification(std::string entry_id, std::string document_type,
                                                    double confidence, std::string source) const {
  // There is no status condition, so the classification is also written to a row that has already
  // been decided.
  return progress_update(db_, "Failed to update classification",
                         "UPDATE sync_history SET classified_as = ?1, classification_confidence = ?2, "
                         "classification_source = ?3 WHERE id = ?4",
                         std::move(document_type), confidence, std::move(source), std::move(entry_id));
}

namespace {
// One result write guarded by "status = 'pending'": true when a row took it, false when
// none did (a decision came first), the database's error when the write failed. With
// `settles`, that queue item is deleted in the same transaction, whether or not the row
// still took the result (the item's retry is over either way).
// `also` runs in the same transaction when the row took the result.
using AlsoStep = std::function<void(Connection&)>;
template <class... A>
Task<Result<bool>> result_write(DatabasePtr db, const char* failure, std::optional<std::string> settles,
                                AlsoStep also, std::string sql, A... args) {
  // The step's value is the number of rows changed by the main statement, not by the extra step or
  // the queue deletion, so the answer at the end speaks of the row alone.
  auto step = [&](Connection& c) -> Result<int64_t> {
    auto changed = execute(c, sql, args...);
    if (!changed) return changed;
    // The extra step returns nothing, so it has no way to fail the write; whatever goes wrong in
    // it has to be handled inside.
    if (*changed > 0 && also) also(c);
    if (settles) {
      // A deletion that fails makes the whole step fail, so the caller gets the error and not a
      // true that would hide a queue item still waiting to be retried.
      if (auto d = execute(c, "DELETE FROM offline_queue WHERE id = ?1", *settles); !d) return std::move(d).error();
    }
    return changed;
  };
  auto r = co_await db->write(step);
  if (!r) {
    repo_log()->warn("{}: {}", failure, r.error());
    co_return std::move(r).error();
  }
  co_return *r > 0;
}
}  // namespace

Task<Result<bool>> HistoryRepository::store_extraction_result(std::string entry_id, std::optional<std::string> vendor_name,
                                                      std::optional<double> amount,
                                                      std::optional<std::string> invoice_date,
                                                      std::optional<std::string> invoice_number,
                                                      double overall_confidence, std::string now,
                                                      std::optional<std::string> settles,
                                                      std::optional<AnomalyFlags> flags) const {
  // The extra step takes its own copies of the id and the flags. It has to be built before the
  // return statement, where entry_id is moved into the arguments.
  AlsoStep also;
  if (flags) also = [id = entry_id, f = *flags](Connection& c) { update_anomaly_flags_on(c, id, f); };
  // The status stays 'pending': a stored extraction is a proposal, and the row can still be posted
  // or end in an error. An upload time already recorded is kept, otherwise `now` stands in. On a
  // row with the duplicate warning, ?8 is put before the message: 'x' becomes ?8 followed by ' x',
  // and a NULL message gives ?8 alone, because ' ' || NULL is NULL and COALESCE makes it ''.
  return result_write(db_, "Failed to update extraction", std::move(settles), std::move(also),
                      "UPDATE sync_history SET vendor_name = ?1, amount = ?2, invoice_date = ?3, invoice_number = "
                      "?4, overall_confidence = ?5, uploaded_at = COALESCE(uploaded_at, ?6), "
                      "extraction_completed_at = ?6, error_message = CASE WHEN is_duplicate_warning = 0 THEN "
                      "error_message ELSE ?8 || COALESCE(' ' || error_message, '') END WHERE id = ?7 AND status = "
                      "'pending'",
                      std::move(vendor_name), amount, std::move(invoice_date), std::move(invoice_number),
                      overall_confidence, std::move(now), std::move(entry_id), std::string(POSSIBLE_DUPLICATE_MESSAGE));
}

// The stand-alone form of the step that store_extraction_result runs inside its own transaction;
// use that one when the flags have to arrive together with the extraction.
Task<void> HistoryRepository::update_anomaly_flags(std::string entry_id, AnomalyFlags f) const {
  auto db = db_;
  auto lock = co_await db->lock();
  update_anomaly_flags_on(*lock, entry_id, f);
}

Task<Result<bool>> HistoryRepository::mark_auto_posted(std::string entry_id, std::string quorvik_entry_id,
                                               std::string entry_type, std::string now,
                                               std::optional<VendorInvoice> vendor) const {
  // The vendor's average moves only if the row really became 'auto_posted'. Calling this twice for
  // one entry gives true and then false, and the invoice enters the average once.
  AlsoStep also;
  if (vendor) also = [v = std::move(*vendor)](Connection& c) { update_vendor_average_on(c, v); };
  return result_write(db_, "Failed to set auto_posted", std::nullopt, std::move(also),
                      "UPDATE sync_history SET status = 'auto_posted', quorvik_entry_id = ?1, quorvik_entry_type = "
                      "?2, posted_at = ?3, decision_at = ?3 WHERE id = ?4 AND status = 'pending'",
                      std::move(quorvik_entry_id), std::move(entry_type), std::move(now), std::move(entry_id));
}

Task<Result<bool>> HistoryRepository::mark_bank_imported(std::string entry_id, std::string quorvik_entry_id,
                                                 std::string now, std::optional<std::string> settles) const {
  // A bank import has no extraction step, so extraction_completed_at is not set and the confidence
  // is written as a fixed 1.0. The start-up methods do not take such a row for an unfinished
  // upload, because they also ask for 'pending', which it no longer is.
  return result_write(db_, "Failed to set bank auto_posted", std::move(settles), {},
                      "UPDATE sync_history SET status = 'auto_posted', quorvik_entry_id = ?1, quorvik_entry_type = "
                      "'bank_import', overall_confidence = 1.0, uploaded_at = COALESCE(uploaded_at, ?2), "
                      "posted_at = ?2, decision_at = ?2 WHERE id = ?3 AND status = 'pending'",
                      std::move(quorvik_entry_id), std::move(now), std::move(entry_id));
}

Task<void> HistoryRepository::set_entry_error_message(std::string entry_id, std::string message) const {
  // Changes the text only, so a pending row stays pending with a message on it. The exact wording
  // can matter: list_interrupted_entries leaves out rows whose message equals its review_message.
  return progress_update(db_, "Failed to set error message", "UPDATE sync_history SET error_message = ?1 WHERE id = ?2",
                         std::move(message), std::move(entry_id));
}

Task<Result<bool>> HistoryRepository::mark_entry_error(std::string entry_id, std::string message,
                                                       ErrorEnding ending) const {
  // COALESCE works in opposite directions here. For the upload time the stored value wins and
  // sent_at only fills a gap; for the code the new value wins and an absent one keeps what was
  // stored. With no sent_at and nothing stored, uploaded_at stays NULL, which says that nothing
  // was sent.
  return result_write(db_, "Failed to set error status", std::move(ending.settles), {},
                      "UPDATE sync_history SET status = 'error', error_message = ?1, uploaded_at = "
                      "COALESCE(uploaded_at, ?3), error_code = COALESCE(?4, error_code) WHERE id = ?2 AND status = "
                      "'pending'",
                      std::move(message), std::move(entry_id), std::move(ending.sent_at), ending.error_code);
}

// Has to be recorded before the sending starts for the restart logic to work: a pending row with
// uploaded_at and no extraction is what settle_lost_replies looks for. The time is overwritten on
// each call, so it is that of the latest attempt. False means the row is no longer pending or does
// not exist.
Task<Result<bool>> HistoryRepository::mark_upload_sent(std::string entry_id, std::string now) const {
  return result_write(db_, "Failed to record the upload", std::nullopt, {},
                      "UPDATE sync_history SET uploaded_at = ?1 WHERE id = ?2 AND status = 'pending'", std::move(now),
                      std::move(entry_id));
}

// This mark decides the row's fate after a restart: with it settle_lost_replies ends the row as an
// error, without it the row is prepared for another upload, bank statements excepted.
Task<void> HistoryRepository::mark_upload_delivered(std::string entry_id, std::string now) const {
  return progress_update(db_, "Failed to record the upload's delivery",
                         "UPDATE sync_history SET delivered_at = ?1 WHERE id = ?2 AND status = 'pending'",
                         std::move(now), std::move(entry_id));
}

Task<void> HistoryRepository::clear_upload_sent(std::string entry_id) const {
  // Takes back both marks together, so the row looks unsent again and list_interrupted_entries can
  // pick it up. A row whose extraction is stored keeps them, since its upload did lead to a
  // result.
  return progress_update(db_, "Failed to record the upload",
                         "UPDATE sync_history SET uploaded_at = NULL, delivered_at = NULL WHERE id = ?1 AND status = "
                         "'pending' AND extraction_completed_at IS NULL",
                         std::move(entry_id));
}

Task<Result<bool>> HistoryRepository::flag_for_resend(std::string entry_id) const {
  // The condition is_duplicate_warning = 0 makes this a one-time permission: the first call sets
  // the flag and gives true, a second one matches nothing and gives false. A caller that resends
  // only on true therefore cannot loop.
  return result_write(db_, "Failed to flag the entry for a second upload", std::nullopt, {},
                      "UPDATE sync_history SET is_duplicate_warning = 1, uploaded_at = NULL, delivered_at = NULL "
                      "WHERE id = ?1 AND status = 'pending' AND is_duplicate_warning = 0 AND "
                      "extraction_completed_at IS NULL",
                      std::move(entry_id));
}

Task<void> HistoryRepository::update_file_content(std::string entry_id, std::string file_hash,
                                                 int64_t file_size, std::optional<int64_t> file_modified_ns) const {
  // Fingerprint, size and modification time describe one content and change together; an absent
  // time overwrites the old one with NULL. From then on, look-ups by hash find the row under the
  // new fingerprint only.
  return progress_update(db_, "Failed to record the sent content",
                         "UPDATE sync_history SET file_hash = ?1, file_size_bytes = ?2, file_modified_ns = ?3 WHERE id "
                         "= ?4",
                         std::move(file_hash), file_size, file_modified_ns, std::move(entry_id));
}

Task<Result<void>> HistoryRepository::settle_unrecorded_results(std::vector<std::string> entry_ids,
                                                              std::string message) const {
  // The ids are settled in one write, and the first failure ends it. The conditions are tested for
  // each id again, so a row that has meanwhile got its extraction or a decision, or was never
  // sent, is passed over without an error. An empty list changes nothing.
  auto step = [&](Connection& c) -> Result<void> {
    for (const auto& id : entry_ids)
      if (auto r = execute(c,
                           "UPDATE sync_history SET status = 'error', error_message = ?1 WHERE id = ?2 AND status = "
                           "'pending' AND uploaded_at IS NOT NULL AND extraction_completed_at IS NULL",
                           message, id);
          !r)
        return std::move(r).error();
    return ok_result();
  };
  auto db = db_;
  co_return co_await db->write(step);
}

// Sorts the rows whose upload began but has no result into two groups. Those that were delivered,
// and bank statements in either case, end as errors; the rest are made ready to be sent once more
// with the duplicate warning set. The order of the steps matters throughout, because the same
// conditions are used to read the rows and then to change the columns they test.
Task<Result<LostReplies>> HistoryRepository::settle_lost_replies(std::string message) const {
  constexpr const char* unfinished =
      "status = 'pending' AND uploaded_at IS NOT NULL AND extraction_completed_at IS NULL";
  const std::string lost =
      fmt::format("{} AND (delivered_at IS NOT NULL OR classified_as = 'bank_statement')", unfinished);
  // IS NOT is used because classified_as may be NULL: "!=" would give NULL, and such a row would
  // fall into neither group. As written, an undelivered row without a classification belongs here,
  // and each unfinished row is in exactly one of the two groups.
  const std::string only_started = fmt::format("{} AND delivered_at IS NULL AND classified_as IS NOT "
                                               "'bank_statement'",
                                               unfinished);
  auto db = db_;
  auto lock = co_await db->lock();
  Connection& c = *lock;
  auto names_of = [&c](const std::string& where, std::vector<std::string>& out) -> Result<void> {
    TRY_INTO(names, prepare_bound(c, fmt::format("SELECT file_name FROM sync_history WHERE {}", where)));
    for (;;) {
      TRY_INTO(more, names.step());
      if (!more) break;
      // An unreadable name still adds an empty string, so the list has one element for each row;
      // the tests for emptiness below depend on that.
      out.push_back(names.text(0).value_or(std::string()));
    }
    return ok_result();
  };
  co_return c.transaction([&]() -> Result<LostReplies> {
    LostReplies out;
    // Both lists are read before anything is written. After the updates the rows no longer satisfy
    // these conditions, and the names would be lost.
    if (auto r = names_of(lost, out.file_names); !r) return std::move(r).error();
    if (auto r = names_of(only_started, out.resent); !r) return std::move(r).error();
    if (!out.resent.empty()) {
      // Clearing uploaded_at makes the row unsent again, the state list_interrupted_entries asks
      // for. The groups do not overlap, so this leaves the rows of `lost` untouched.
      if (auto u = execute(c, fmt::format("UPDATE sync_history SET is_duplicate_warning = 1, uploaded_at = NULL "
                                          "WHERE {}",
                                          only_started));
          !u)
        return std::move(u).error();
    }
    // Without lost rows there are no queue items to delete and no errors to write; the update
    // above is still part of what gets committed.
    if (out.file_names.empty()) return out;
    {
      // The paths of the spool copies have to be collected before their queue items are deleted,
      // since nothing else here records them. Items are matched by fingerprint, so an item with
      // the same content is included even if it was queued for another row.
      TRY_INTO(copies, prepare_bound(c, fmt::format("SELECT file_path FROM offline_queue WHERE file_hash IN (SELECT "
                                                    "file_hash FROM sync_history WHERE {})",
                                                    lost)));
      for (;;) {
        TRY_INTO(more, copies.step());
        if (!more) break;
        out.queue_copies.push_back(copies.text(0).value_or(std::string()));
      }
    }
    // Has to run before the rows become 'error': the sub-query finds them by status 'pending', and
    // after the update it would find none and leave the queue items behind.
    if (auto d = execute(c, fmt::format("DELETE FROM offline_queue WHERE file_hash IN (SELECT file_hash FROM "
                                        "sync_history WHERE {})",
                                        lost));
        !d)
      return std::move(d).error();
    if (auto u = execute(c, fmt::format("UPDATE sync_history SET status = 'error', error_message = ?1 WHERE {}", lost),
                         message);
        !u)
      return std::move(u).error();
    return out;
  });
}

Task<Result<std::vector<InterruptedEntry>>> HistoryRepository::list_interrupted_entries(
    std::string review_message) const {
  auto db = db_;
  auto lock = co_await db->lock();
  // Finds pending rows that were never sent and have no result, oldest first. The test for NULL is
  // spelled out because NULL != ?1 is not true in SQL and would drop the rows without a message.
  // Content that has an item in offline_queue is left out, as that item still stands for its
  // retry. The classification columns have defaults, so a row stopped before it was classified can
  // still be read.
  auto prepared = prepare_bound(*lock,
                                "SELECT id, folder_config_id, file_path, file_name, file_hash, file_extension, "
                                "file_size_bytes, COALESCE(classified_as, ''), COALESCE(classification_confidence, 0), "
                                "COALESCE(classification_source, '') FROM sync_history h WHERE status = 'pending' AND "
                                "uploaded_at IS NULL AND extraction_completed_at IS NULL AND (error_message IS NULL OR "
                                "error_message != ?1) AND NOT EXISTS (SELECT 1 FROM offline_queue q WHERE q.file_hash "
                                "= h.file_hash) ORDER BY created_at ASC, rowid ASC",
                                review_message);
  if (!prepared) co_return std::move(prepared).error();
  Statement& st = *prepared;
  std::vector<InterruptedEntry> out;
  for (;;) {
    auto more = st.step();
    // A failed step fails the whole list, in contrast to a single unreadable row, which is skipped
    // below.
    if (!more) co_return std::move(more).error();
    if (!*more) break;
    InterruptedEntry e;
    // The variables follow the SELECT by position; 6 and 8 are missing here because they are
    // numbers and are read just after.
    auto id = st.text(0), folder = st.text(1), path = st.text(2), name = st.text(3), hash = st.text(4),
         ext = st.text(5), type = st.text(7), source = st.text(9);
    auto size = st.int64(6);
    auto confidence = st.real(8);
    // All columns are checked before any is moved out, so an entry goes into the list complete or
    // not at all.
    if (!id || !folder || !path || !name || !hash || !ext || !size || !type || !confidence || !source) continue;
    e.id = std::move(*id);
    e.folder_id = std::move(*folder);
    e.file_path = std::move(*path);
    e.file_name = std::move(*name);
    e.file_hash = std::move(*hash);
    e.file_extension = std::move(*ext);
    e.file_size = *size;
    e.classified_as = std::move(*type);
    e.classification_confidence = *confidence;
    e.classification_source = std::move(*source);
    out.push_back(std::move(e));
  }
  co_return out;
}

Task<Result<EntryStanding>> HistoryRepository::read_entry_standing(std::string entry_id) const {
  auto db = db_;
  auto lock = co_await db->lock_to_read();
  // The comparisons are done by SQLite and arrive as 0 or 1, so the two columns can be read as
  // flags whatever text the status holds.
  auto r = query_one(
      *lock, "SELECT status = 'pending', is_duplicate_warning != 0 FROM sync_history WHERE id = ?1",
      [](const Statement& st) -> Result<EntryStanding> {
        TRY_INTO(pending, st.flag(0));
        TRY_INTO(flagged, st.flag(1));
        return EntryStanding{pending, flagged};
      },
      entry_id);
  // An entry that no longer exists is an answer, not a failure: it gives a default EntryStanding.
  // Other errors are passed on.
  if (!r && is_no_rows(r.error())) co_return EntryStanding{};
  co_return r;
}

// True when the entry has the duplicate warning and no other row with its fingerprint satisfies
// REPLY_LOST_ROW. If rows A and B share a fingerprint, A is flagged and B satisfies it, the answer
// for A is false; once B is gone it is true.
Task<bool> HistoryRepository::holds_the_only_doubt(std::string entry_id) const {
  auto db = db_;
  auto lock = co_await db->lock_to_read();
  // Inside the sub-query the unqualified columns of REPLY_LOST_ROW are the other row's.
  auto r = query_one(
      *lock,
      fmt::format("SELECT h.is_duplicate_warning != 0 AND NOT EXISTS (SELECT 1 FROM sync_history WHERE file_hash = "
                  "h.file_hash AND id != h.id AND {}) FROM sync_history h WHERE h.id = ?1",
                  REPLY_LOST_ROW),
      [](const Statement& st) { return st.int64(0); }, entry_id);
  // Whatever cannot be read counts as true, and so does an entry that does not exist, because
  // query_one reports a missing row as an error.
  co_return !r || *r != 0;
}

// Several rows may share a fingerprint. A pending one goes before the others, since the comparison
// yields 1 or 0 and is sorted downwards; then the newest counts, with rowid to break ties. A
// pending row from Monday is thus chosen over an 'error' row from Tuesday.
Task<std::optional<HashEntry>> HistoryRepository::find_entry_for_hash(std::string file_hash) const {
  auto db = db_;
  auto lock = co_await db->lock_to_read();
  auto r = query_one(
      *lock,
      "SELECT id, status, uploaded_at IS NOT NULL, extraction_completed_at IS NOT NULL, delivered_at IS NOT NULL "
      "FROM sync_history WHERE file_hash = ?1 ORDER BY status = 'pending' DESC, created_at DESC, rowid DESC LIMIT 1",
      [](const Statement& st) -> Result<HashEntry> {
        TRY_INTO(id, st.text(0));
        TRY_INTO(status, st.text(1));
        TRY_INTO(sent, st.int64(2));
        TRY_INTO(stored, st.int64(3));
        TRY_INTO(delivered, st.int64(4));
        return HashEntry{std::move(id), std::move(status), sent != 0, stored != 0, delivered != 0};
      },
      file_hash);
  // A failed query and an unknown fingerprint look the same to the caller.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

namespace {

// A row that waits for review: 'pending', as the review queue lists it. A folder removed
// with its history kept leaves its entries in the queue, so they still wait.
constexpr std::string_view WAITS_FOR_REVIEW = "status = 'pending'";

}  // namespace

// Works on a connection the caller already holds, so it can be part of a larger step. With both
// ids given, only the folder counts and the profile is ignored; with neither, the pending rows of
// all profiles are listed.
Result<std::vector<std::string>> list_review_file_paths_on(Connection& c, std::optional<std::string> folder_id,
                                                           std::optional<std::string> profile_id) {
  std::string sql = fmt::format("SELECT file_path FROM sync_history WHERE {}", WAITS_FOR_REVIEW);
  std::vector<std::string> params;
  if (folder_id) {
    // Both branches can use ?1, since at most one of them runs and the list of parameters has at
    // most one element.
    sql += " AND folder_config_id = ?1";
    params.push_back(std::move(*folder_id));
  } else if (profile_id) {
    sql += " AND profile_id = ?1";
    params.push_back(std::move(*profile_id));
  }
  auto st = c.prepare(sql);
  if (!st) return st.error();
  bind_all(*st, params);
  return collect_rows<std::string>(*st, [](const Statement& s) { return s.text(0); });
}

Task<Result<std::vector<std::string>>> HistoryRepository::list_review_file_paths(
    std::optional<std::string> folder_id, std::optional<std::string> profile_id) const {
  auto db = db_;
  auto lock = co_await db->lock_to_read();
  co_return list_review_file_paths_on(*lock, std::move(folder_id), std::move(profile_id));
}

Task<Result<std::vector<std::string>>> HistoryRepository::list_archived_review_paths() const {
  auto db = db_;
  auto lock = co_await db->lock_to_read();
  // The pattern is written into the statement between single quotes without escaping, so the
  // constant must not contain one. GLOB is case-sensitive, unlike SQLite's LIKE for ASCII letters.
  co_return query_list<std::string>(
      *lock, fmt::format("SELECT file_path FROM sync_history WHERE {} AND file_path GLOB '{}'", WAITS_FOR_REVIEW,
                         ARCHIVED_PATH_GLOB),
      [](const Statement& st) { return st.text(0); });
}

Task<std::vector<RefusedFile>> HistoryRepository::list_refused_for_size(std::string folder_id) const {
  auto db = db_;
  auto lock = co_await db->lock_to_read();
  // Through the partial index of these rows alone (the code written in the statement, so
  // the planner can match it): a pass reads it once, whatever the history's size.
  auto r = query_list<RefusedFile>(
      *lock,
      fmt::format("SELECT file_path, file_size_bytes, file_modified_ns FROM sync_history WHERE error_code "
                  "= {} AND folder_config_id = ?1 AND status = 'error'",
                  REFUSED_FOR_SIZE_CODE),
      [](const Statement& st) -> Result<RefusedFile> {
        TRY_INTO(path, st.text(0));
        TRY_INTO(size, st.int64(1));
        // The modification time may be missing, and then the file is still listed, without it.
        TRY_INTO(modified, st.opt_int64(2));
        return RefusedFile{std::move(path), size, modified};
      },
      std::move(folder_id));
  // The caller gets an empty list on failure, which reads as "no file was refused"; the log is the
  // only place that shows the difference.
  if (!r) {
    repo_log()->warn("Failed to read the files refused for their size: {}", r.error());
    co_return std::vector<RefusedFile>{};
  }
  co_return std::move(*r);
}

Task<std::vector<RowFile>> HistoryRepository::list_files_of_hash(std::string file_hash) const {
  auto db = db_;
  auto lock = co_await db->lock_to_read();
  // Rows of any status are listed. The condition used elsewhere as a filter is selected here as a
  // column, giving 1 or 0 for each row, so "waits for review" has one definition for both uses.
  auto r = query_list<RowFile>(
      *lock, fmt::format("SELECT file_path, {} FROM sync_history WHERE file_hash = ?1", WAITS_FOR_REVIEW),
      [](const Statement& st) -> Result<RowFile> {
        TRY_INTO(path, st.text(0));
        TRY_INTO(waits, st.flag(1));
        return RowFile{std::move(path), waits};
      },
      file_hash);
  if (!r) {
    repo_log()->warn("Failed to read sync_history: {}", r.error());
    co_return std::vector<RowFile>{};
  }
  co_return std::move(*r);
}

// Counts across all profiles, straight from the table and not from the running totals. A failed
// count shows as 0.
Task<uint32_t> HistoryRepository::count_pending_entries() const {
  auto db = db_;
  auto lock = co_await db->lock();
  auto r = query_one(*lock, "SELECT COUNT(*) FROM sync_history WHERE status = 'pending'",
                     [](const Statement& st) { return st.int64(0); });
  co_return r ? saturate_u32(*r) : 0;
}

Task<std::optional<std::string>> HistoryRepository::find_pending_entry_by_hash(std::string file_hash) const {
  auto db = db_;
  auto lock = co_await db->lock();
  // "+status" keeps the planner on the fingerprint index: left to itself it picks the
  // partial index of 'pending' rows and walks every waiting entry for each lookup.
  auto r = query_one(
      *lock, "SELECT id FROM sync_history WHERE file_hash = ?1 AND +status = 'pending' LIMIT 1",
      [](const Statement& st) { return st.text(0); }, file_hash);
  if (!r) co_return std::nullopt;
  // With several pending rows of one fingerprint, which of them is given is left open, as the
  // query has a LIMIT but no ORDER BY. find_entry_for_hash is the one with a fixed choice.
  co_return std::move(*r);
}

Task<Result<EntryFile>> HistoryRepository::get_entry_file(std::string entry_id) const {
  auto db = db_;
  auto lock = co_await db->lock();
  // Errors are passed on unchanged, so an unknown id arrives as the plain no-rows error and not as
  // the "Entry not found" of get_entry.
  co_return query_one(
      *lock, "SELECT file_path, file_extension FROM sync_history WHERE id = ?1",
      [](const Statement& st) -> Result<EntryFile> {
        TRY_INTO(path, st.text(0));
        TRY_INTO(ext, st.text(1));
        return EntryFile{std::move(path), std::move(ext)};
      },
      entry_id);
}

Task<Result<Json>> HistoryRepository::get_entry(std::string entry_id) const {
  auto db = db_;
  auto lock = co_await db->lock();
  auto r = query_one(*lock, fmt::format("SELECT {} FROM sync_history WHERE id = ?1", ENTRY_COLUMNS), read_entry_row,
                     entry_id);
  if (!r) co_return map_entry_not_found(std::move(r).error());
  co_return std::move(*r);
}

Task<Result<QueueRows>> HistoryRepository::list_queue_page(QueueQuery q) const {
  // The status is always the first condition, so the numbers can be fixed: ?1 for it and ?2 for
  // the profile. The parameters have to be pushed in the same order.
  std::vector<std::string> conditions{"status = ?1"};
  std::vector<std::string> params{q.status};
  if (q.profile_id) {
    conditions.push_back("profile_id = ?2");
    params.push_back(*q.profile_id);
  }
  const std::string filter = where_clause(conditions);
  QueueRows out;
  out.page = q.page;
  out.per_page = q.per_page;

  auto db = db_;
  auto lock = co_await db->lock();
  // The total and the rows are read under one lock, so no other user of this connection can change
  // the history between them.
  out.total = saturate_u32(
      page_total(*lock, filter, params, count_queue_entries));
  if (q.page == 0) co_return out;  // before the first page: nothing to list
  auto list = lock->prepare(
      fmt::format("SELECT {} FROM sync_history {}{}", QUEUE_COLUMNS, filter, order_and_page(q.page, q.per_page)));
  if (!list) co_return std::move(list).error();
  // The list repeats the filter of the total, so it takes the same parameters again; limit and
  // offset are already written into the text as numbers.
  bind_all(*list, params);
  if (auto r = collect_page(*list, queue_row, out.items); !r) co_return std::move(r).error();
  co_return out;
}

Task<Result<HistoryRows>> HistoryRepository::list_history_page(HistoryQuery q) const {
  std::vector<std::string> conditions;
  std::vector<std::string> params;
  if (q.status) {
    // The value is pushed before its condition is built, so the new size is its placeholder
    // number. With both filters the profile is ?2; with the profile alone it is ?1. A filter on a
    // third column would be unknown to history_totals, and page_total would then count the rows of
    // the table each time.
    params.push_back(*q.status);
    conditions.push_back(fmt::format("status = ?{}", params.size()));
  }
  if (q.profile_id) {
    params.push_back(*q.profile_id);
    conditions.push_back(fmt::format("profile_id = ?{}", params.size()));
  }
  const std::string filter = where_clause(conditions);
  HistoryRows out;
  out.page = q.page;
  out.per_page = q.per_page;

  auto db = db_;
  auto lock = co_await db->lock();
  out.total = saturate_u32(
      page_total(*lock, filter, params, count_history));
  // The total is already filled in at this point, so page 0 serves to ask for the count alone, and
  // order_and_page is never called with it.
  if (q.page == 0) co_return out;
  auto list = lock->prepare(
      fmt::format("SELECT {} FROM sync_history {}{}", HISTORY_COLUMNS, filter, order_and_page(q.page, q.per_page)));
  if (!list) co_return std::move(list).error();
  bind_all(*list, params);
  if (auto r = collect_page(*list, history_row, out.items); !r) co_return std::move(r).error();
  co_return out;
}

}  // namespace quorvik
