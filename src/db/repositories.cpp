/*
 * Runs the SQL behind the profile, folder, history, settings, vendor average and failed archive
 * repositories. A typical call waits for the connection's lock, binds its values as ?1, ?2 and so
 * on, and reads rows by column position, so each select list and its reader must keep the same
 * order. Steps that belong to one file's progress go through db->write and can carry a second
 * change in the same transaction. History rows start as 'pending', and the writes that settle them
 * ask for that status, so a late result cannot overwrite a decision. The CSV export alone reads on
 * a connection of its own.
 */
#include "db/repositories.h"

#include "util/encoding.h"
#include "util/log.h"
#include "util/time.h"
#include "util/utf8.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <type_traits>
#include <utility>

namespace quorvik {
namespace {

// The logger is fetched on the first call and kept in a function-local static, whose
// initialisation C++ guarantees to happen once even with several threads.
const std::shared_ptr<spdlog::logger>& repo_log() {
  static auto log = get_logger("quorvik_desktop_lib::db::repositories");
  return log;
}

// Evaluates a Result expression; on failure returns its error from the enclosing function.
#define TRY_INTO(var, expr)                               \
  auto var##_result = (expr);                             \
  if (!var##_result) return std::move(var##_result).error(); \
  auto var = std::move(*var##_result)

// Prepares a statement and binds the arguments in the order they are passed. TRY_INTO, used from
// here on, declares two names per use, var and var_result, so one scope cannot use the same name
// twice.
template <class... A>
Result<Statement> prepare_bound(Connection& c, std::string_view sql, const A&... args) {
  auto st = c.prepare(sql);
  if (!st) return st.error();
  // Parameters count from 1. The fold over the comma operator runs from left to right, so with the
  // arguments now and id, now becomes ?1 and id becomes ?2.
  int i = 1;
  (st->bind(i++, args), ...);
  return st;
}

// Runs a one-row query and reads its first row; no row gives no_rows_error().
template <class Reader, class... A>
auto query_one(Connection& c, std::string_view sql, Reader read, const A&... args)
    -> decltype(read(std::declval<const Statement&>())) {
  // Only the first step is taken, so further rows are not looked at and a query that can match
  // several needs its own ORDER BY to choose one.
  TRY_INTO(st, prepare_bound(c, sql, args...));
  TRY_INTO(has_row, st.step());
  if (!has_row) return no_rows_error();
  return read(st);
}

// Runs a statement to its end.
template <class... A>
Result<int64_t> execute(Connection& c, std::string_view sql, const A&... args) {
  // Callers such as insert_entity and write_setting read the returned number as the count of
  // changed rows, where 0 means that nothing matched or the insert was ignored.
  TRY_INTO(st, prepare_bound(c, sql, args...));
  return st.execute();
}

// Steps through every row; rows that do not read are left out, a failed step ends the list.
template <class T, class Reader>
std::vector<T> collect_rows(Statement& st, Reader read) {
  // Meant for lists where a partial answer beats none. With three rows of which the second has an
  // unreadable column, the result holds the first and third, and the caller is not told.
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    // A failed step and the end of the rows leave the loop the same way, so the rows collected so
    // far are returned in both cases.
    if (!row || !*row) break;
    auto item = read(st);
    if (item) out.push_back(std::move(*item));
  }
  return out;
}

// A list: a failed prepare is the database's error, everything after it is lenient.
template <class T, class Reader, class... A>
Result<std::vector<T>> query_list(Connection& c, std::string_view sql, Reader read, const A&... args) {
  // An error leaves this function only from preparing and binding. An empty vector therefore means
  // no readable row, which includes a failure at the first step.
  TRY_INTO(st, prepare_bound(c, sql, args...));
  return collect_rows<T>(st, read);
}

// Puts a message for the caller in front and keeps the database's error as the cause. Since
// is_no_rows compares the message, it has to be asked before an error is wrapped here.
Error with_message(std::string message, Error cause) { return Error(std::move(message), std::move(cause)); }

// Binds `params` as ?1, ?2, ...
void bind_all(Statement& st, const std::vector<std::string>& params) {
  // The vector counts from 0 and SQL parameters from 1, so params[0] becomes ?1. The vector's
  // order must be the order in which the conditions were numbered.
  for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
}

// The next row that reads; nullopt at the end of the rows or after a failed step.
template <class Reader>
auto next_readable_row(Statement& st, Reader read) -> std::optional<std::decay_t<decltype(*read(st))>> {
  // Goes past rows that do not read, so one damaged row does not end a page early. Each call
  // continues from where the statement stands, which lets callers loop until nullopt.
  for (;;) {
    auto row = st.step();
    if (!row || !*row) return std::nullopt;
    if (auto item = read(st)) return std::move(*item);
  }
}

// The operations below that run a single statement take the lock, run it and give it
// back.

// One statement run to its end; its failure is the caller's.
template <class... A>
Task<Result<void>> execute_locked(DatabasePtr db, std::string sql, A... args) {
  // The statement text and arguments are parameters taken by value and live in the coroutine
  // frame, so they are still there when the lock is granted.
  auto lock = co_await db->lock();
  auto r = execute(*lock, sql, args...);
  // The number of changed rows is dropped here. An update for an id that does not exist therefore
  // ends in success, which callers such as rename_profile pass on.
  if (!r) co_return std::move(r).error();
  co_return ok_result();
}

// One row read with `read`; any failure, no row included, is `failure` with the
// database's error as its cause.
template <class Reader, class... A>
auto query_one_locked(DatabasePtr db, std::string failure, std::string sql, Reader read, A... args)
    -> Task<decltype(read(std::declval<const Statement&>()))> {
  // The reader and arguments are held by value during the wait for the lock, so a caller may
  // return this task at once without keeping its own parameters alive.
  auto lock = co_await db->lock_to_read();
  auto r = query_one(*lock, sql, read, args...);
  // Having no row is not told apart at this level: it gets the same message as a database failure,
  // and the difference remains only in the cause.
  if (!r) co_return with_message(std::move(failure), std::move(r).error());
  co_return std::move(r);
}

// A missing value becomes JSON null instead of leaving the key out, so each object has the same
// set of keys.
Json opt_text_json(std::optional<std::string> s) { return s ? Json(std::move(*s)) : Json(nullptr); }
Json opt_number_json(std::optional<double> v) { return v ? json_number(*v) : Json(nullptr); }

// Brings a 64-bit count into the 32-bit fields of the page structs without wrapping: -1 gives 0,
// and 5000000000 gives 4294967295, where a plain cast would give 705032704.
uint32_t saturate_u32(int64_t v) {
  if (v < 0) return 0;
  if (v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// Newest first, then "LIMIT n OFFSET m" for a page counted from 1. The offset is computed
// in 64 bits and held within the engine's integer range, so a far page is simply empty.
std::string order_and_page(uint32_t page, uint32_t per_page) {
  // Page 3 with 50 rows a page gives (3 - 1) * 50 = 100. Page 0 would wrap to a huge number in the
  // subtraction, so both page functions return before they get here. The cast comes before the
  // multiplication, which would otherwise overflow 32 bits.
  const uint64_t offset = std::min<uint64_t>(static_cast<uint64_t>(page - 1) * per_page,
                                             static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  // The two numbers are unsigned integers made in code, not text from a caller, so they can be
  // formatted straight into the statement.
  return fmt::format(" ORDER BY detected_at DESC LIMIT {} OFFSET {}", per_page, offset);
}

// The conditions "status = ?1" and "profile_id = ?2" give "WHERE status = ?1 AND profile_id = ?2".
// Values stay out of the text and are bound separately, and an empty list gives no WHERE at all,
// so the result can be put into a query as it is.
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
  // A mismatch between the filter text and its values is reported before anything is bound, since
  // a parameter left unbound counts as NULL in SQLite and would quietly match nothing.
  if (static_cast<size_t>(st.parameter_count()) != params.size())
    return Error(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(),
                             st.parameter_count()));
  bind_all(st, params);
  TRY_INTO(has_row, st.step());
  if (!has_row) return no_rows_error();
  return st.int64(0);
}

// A page's total: its count statement run only when the data changed since the last
// count of the same filter.
template <class Count>
int64_t page_total(Connection& c, const std::string& sql, const std::vector<std::string>& params, Count count) {
  // The key is the statement text followed by the values, each after a zero byte. Without that
  // separator the values "ab", "c" and "a", "bc" would give the same key and share a total.
  std::string key = sql;
  for (const auto& p : params) key.append(1, '\0').append(p);
  // The stamp is taken before counting and used both to look up and to keep the value, so a total
  // is filed under the state of the data it was asked for.
  const auto stamp = c.data_stamp();
  if (auto kept = c.kept_value(key, stamp)) return *kept;
  auto st = c.prepare(sql);
  // A failure gives a total of 0 and is not kept, so the next call counts again.
  if (!st) return 0;
  auto n = count(*st, params);
  if (!n) return 0;
  c.keep_value(std::move(key), stamp, *n);
  return *n;
}

// Positions 0 to 17 must follow the order of QUEUE_COLUMNS. All columns are read before the object
// is filled, so a row with one bad column gives an error, and next_readable_row then leaves that
// row out.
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
  // Missing values are not treated alike: the document type becomes an empty string and a
  // confidence becomes 0, while vendor, amount and date below stay null so a reader can tell them
  // from real values.
  o["classified_as"] = classified_as.value_or("");
  o["classification_confidence"] = json_number(classification_confidence.value_or(0.0));
  o["vendor_name"] = opt_text_json(std::move(vendor_name));
  o["amount"] = opt_number_json(amount);
  // A row without a currency is shown as INR, here and in history_row. The stored value remains
  // NULL.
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

// Positions 0 to 12 must follow HISTORY_COLUMNS. Unlike queue_row it keeps missing values as empty
// optionals, with the currency as the one exception.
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

// Both settings queries select the key first and the value second, which is the order expected
// here. The value is passed on as stored text, and read_settings does the parsing.
Result<SettingRow> setting_row(const Statement& st) {
  TRY_INTO(key, st.text(0));
  TRY_INTO(value, st.text(1));
  return SettingRow{std::move(key), std::move(value)};
}

// The first `n` characters (code points) of UTF-8 text; all of it when shorter.
std::string_view first_chars(std::string_view s, size_t n) {
  // Counts a character by its first byte and then skips the continuation bytes (10xxxxxx), so the
  // cut never splits one. For "éab" and n = 2, é takes bytes 0 and 1 and a takes byte 2, so 3
  // bytes are returned.
  size_t i = 0;
  for (size_t seen = 0; i < s.size() && seen < n; ++seen) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

}  // namespace

// ---------------------------------------------------------------------------------------

Error no_rows_error() { return Error(std::string(NO_ROWS_MESSAGE)); }
// The check is on the message text, so NO_ROWS_MESSAGE is part of the logic. An error that was
// given another message by with_message no longer counts as having no rows.
bool is_no_rows(const Error& e) { return e.message == NO_ROWS_MESSAGE; }

// The positions belong to the select list in list_profile_rows, whose last column is the counted
// number of pending entries. All columns are read before p is filled, so an error never comes with
// half a row.
Result<ProfileRow> read_profile_row(const Statement& st) {
  ProfileRow p;
  TRY_INTO(id, st.text(0));
  TRY_INTO(display_name, st.text(1));
  TRY_INTO(quorvik_url, st.text(2));
  TRY_INTO(plan_tier, st.opt_text(3));
  TRY_INTO(tenant_id, st.opt_text(4));
  TRY_INTO(tenant_name, st.opt_text(5));
  TRY_INTO(is_active, st.flag(6));
  TRY_INTO(is_default, st.flag(7));
  TRY_INTO(last_connected_at, st.opt_text(8));
  TRY_INTO(pending_count, st.int64(9));
  p.id = std::move(id);
  p.display_name = std::move(display_name);
  p.quorvik_url = std::move(quorvik_url);
  p.plan_tier = std::move(plan_tier);
  p.tenant_id = std::move(tenant_id);
  p.tenant_name = std::move(tenant_name);
  p.is_active = is_active;
  p.is_default = is_default;
  p.last_connected_at = std::move(last_connected_at);
  p.pending_count = pending_count;
  return p;
}

// The positions belong to FOLDER_ROW_SELECT. A column added to that list must go at the end or
// shift the numbers here, since names are not checked and two neighbouring text columns could be
// swapped unnoticed.
Result<FolderRow> read_folder_row(const Statement& st) {
  FolderRow f;
  TRY_INTO(id, st.text(0));
  TRY_INTO(profile_id, st.text(1));
  TRY_INTO(entity_id, st.text(2));
  TRY_INTO(folder_path, st.text(3));
  TRY_INTO(display_name, st.text(4));
  TRY_INTO(document_type, st.text(5));
  TRY_INTO(watch_mode, st.text(6));
  TRY_INTO(auto_post_enabled, st.flag(7));
  TRY_INTO(auto_post_threshold, st.real(8));
  TRY_INTO(is_active, st.flag(9));
  TRY_INTO(cloud_provider, st.opt_text(10));
  TRY_INTO(last_sync_at, st.opt_text(11));
  TRY_INTO(files_processed, st.int64(12));
  f.id = std::move(id);
  f.profile_id = std::move(profile_id);
  f.entity_id = std::move(entity_id);
  f.folder_path = std::move(folder_path);
  f.display_name = std::move(display_name);
  f.document_type = std::move(document_type);
  f.watch_mode = std::move(watch_mode);
  f.auto_post_enabled = auto_post_enabled;
  f.auto_post_threshold = auto_post_threshold;
  f.is_active = is_active;
  f.cloud_provider = std::move(cloud_provider);
  f.last_sync_at = std::move(last_sync_at);
  f.files_processed = files_processed;
  return f;
}

Result<SettingRow> read_global_setting_row(const Statement& st) { return setting_row(st); }
Result<SettingRow> read_profile_setting_row(const Statement& st) { return setting_row(st); }

// Builds the JSON of a full history entry from a table of names and kinds instead of a line per
// column. The entry at index i describes column i, so the table must follow the order of
// ENTRY_COLUMNS, which get_entry selects.
Result<Json> read_entry_row(const Statement& st) {
  // The kind decides how a column is read and what NULL becomes. The three Opt kinds turn it into
  // JSON null, while the others read through calls that give a plain value or an error.
  enum Kind { Text, OptText, Integer, OptInteger, OptNumber, Flag };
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
    const auto& [key, kind] = columns[static_cast<size_t>(i)];
    switch (kind) {
      case Text: {
        // TRY_INTO returns from the whole function, so one column that does not read drops the
        // object built so far and not just this key. The braces around each case let the name v be
        // declared again.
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
        // The stored number is tested as an optional, not by its value, so an error code of 0
        // stays 0 and does not turn into null.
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

// Advances the statement itself, so the caller prepares and binds it once and then calls this
// until nullopt. A failed step also gives nullopt and ends the page without an error.
std::optional<Json> read_queue_row(Statement& st) { return next_readable_row(st, queue_row); }

std::optional<HistoryItem> read_history_row(Statement& st) { return next_readable_row(st, history_row); }

// Counts by the same filter and values as the page's list query. Its separate name lets page_total
// be given the counting function as an argument.
Result<int64_t> count_queue_entries(Statement& st, const std::vector<std::string>& params) {
  return count_with(st, params);
}
Result<int64_t> count_history(Statement& st, const std::vector<std::string>& params) {
  return count_with(st, params);
}

// Must get the error as query_one gave it, since a wrapped one would no longer be known as a
// missing row. In the second case only the message text goes on, not the error object.
Error map_entry_not_found(Error e) {
  if (is_no_rows(e)) return Error("Entry not found");
  return Error(fmt::format("Database error: {}", e.message));
}

namespace {
// Appends the cell straight to the text, so an export of a million rows builds no
// temporary string per field.
void append_csv_cell(std::string& out, std::string_view text) {
  // An empty text adds nothing at all, not even quotes. The return also has to come before
  // text.front(), which must not be called on an empty view.
  if (text.empty()) return;
  const char first = text.front();
  // Spreadsheet programs may read a cell that begins with one of these characters as a formula. An
  // apostrophe in front makes it text, so "=A1" is written as '=A1.
  const bool formula = first == '=' || first == '+' || first == '-' || first == '@';
  // A bare CR ends a record for most readers (RFC 4180 quotes it like LF).
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
    // No comma, quote or line break in the text, so it can go out without quotes, with the
    // apostrophe as the one possible addition.
    if (formula) out += '\'';
    out += text;
    return;
  }
  out += '"';
  // The apostrophe goes inside the quotes, where it is the first character of the cell's content.
  // The text -5,0 is written as "'-5,0".
  if (formula) out += '\'';
  for (char c : text) {
    // A quote inside a quoted cell is written twice, so the text a"b becomes "a""b" and the reader
    // does not take it for the end of the cell.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}
}  // namespace

// Gives one cell as a string of its own by the same rules as the export, without a separator after
// it.
std::string csv_escape(std::string_view text) {
  std::string out;
  append_csv_cell(out, text);
  return out;
}

// The result is the stored key of a vendor's average, used by the writer and by
// get_vendor_average, so "  ACME Ltd " and "acme ltd" share one row. After a change to this rule,
// rows stored under the former form would no longer be found.
std::string normalize_vendor_name(std::string_view name) { return utf8_lower(utf8_trim(name)); }

// ---------------------------------------------------------------------------------------
// ProfileRepository

Task<Result<std::optional<DefaultProfile>>> ProfileRepository::find_default_profile() const {
  // The member is copied into the coroutine's frame before the first wait, so what follows
  // co_await does not reach back through the repository object. Most methods below begin this way.
  auto db = db_;
  auto lock = co_await db->lock();
  auto r = query_one(
      *lock, "SELECT id, quorvik_url, vault_key_ref FROM profiles WHERE is_default = 1 AND is_active = 1 LIMIT 1",
      [](const Statement& st) -> Result<DefaultProfile> {
        TRY_INTO(id, st.text(0));
        TRY_INTO(url, st.text(1));
        TRY_INTO(ref, st.text(2));
        return DefaultProfile{std::move(id), std::move(url), std::move(ref)};
      });
  if (!r) {
    // An absent default profile is not a failure: it becomes an empty optional inside a successful
    // result, so callers have to check both levels.
    if (is_no_rows(r.error())) co_return std::optional<DefaultProfile>{};
    co_return std::move(r).error();
  }
  co_return std::optional<DefaultProfile>(std::move(*r));
}

Task<Result<ActiveProfile>> ProfileRepository::find_active_profile(std::string profile_id) const {
  // This function is no coroutine. It passes the handle and the id by value into the helper's
  // task, which therefore holds no reference to this object or its parameters.
  return query_one_locked(
      db_, "Profile not found or not active",
      "SELECT quorvik_url, vault_key_ref FROM profiles WHERE id = ?1 AND is_active = 1",
      [](const Statement& st) -> Result<ActiveProfile> {
        TRY_INTO(url, st.text(0));
        TRY_INTO(ref, st.text(1));
        return ActiveProfile{std::move(url), std::move(ref)};
      },
      std::move(profile_id));
}

Task<Result<std::string>> ProfileRepository::get_profile_vault_key_ref(std::string profile_id) const {
  // There is no filter on is_active, so the reference of a deactivated profile can still be looked
  // up.
  return query_one_locked(
      db_, "Profile not found", "SELECT vault_key_ref FROM profiles WHERE id = ?1",
      [](const Statement& st) { return st.text(0); }, std::move(profile_id));
}

Task<Result<std::string>> ProfileRepository::find_profile_by_tenant(std::string tenant_id) const {
  // Without the ordering any of a tenant's profiles could come back, as nothing in the query
  // limits a tenant to one.
  return query_one_locked(
      db_, "No profile found for tenant", "SELECT id FROM profiles WHERE tenant_id = ?1 ORDER BY created_at DESC LIMIT 1",
      [](const Statement& st) { return st.text(0); }, std::move(tenant_id));
}

Task<Result<std::vector<ProfileRow>>> ProfileRepository::list_profile_rows() const {
  auto db = db_;
  auto lock = co_await db->lock();
  // The correlated subquery gives 0 for a profile that has no pending history, so such profiles
  // stay in the list. The read is lenient: a profile with an unreadable column is missing from the
  // result.
  co_return query_list<ProfileRow>(
      *lock,
      "SELECT p.id, p.display_name, p.quorvik_url, p.plan_tier, p.tenant_id, p.tenant_name, p.is_active, "
      "p.is_default, p.last_connected_at, (SELECT COUNT(*) FROM sync_history sh WHERE sh.profile_id = p.id AND "
      "sh.status = 'pending') as pending_count FROM profiles p ORDER BY p.is_default DESC, p.display_name",
      read_profile_row);
}

Task<Result<void>> ProfileRepository::create_profile(NewProfile p) const {
  auto db = db_;
  auto lock = co_await db->lock();
  // The lambda refers to p and lock by reference, which works because the transaction runs it
  // before the coroutine goes on.
  auto r = lock->transaction([&]() -> Result<void> {
    // The partial unique index admits one default: the new profile takes it over.
    if (auto c = execute(*lock, "UPDATE profiles SET is_default = 0, updated_at = ?1 WHERE is_default = 1",
                         p.created_at);
        !c)
      return std::move(c).error();
    // Active and default are fixed to 1 in the statement. ?8 is the one time stamp and fills three
    // columns, so a fresh profile counts as just connected.
    auto ins = execute(*lock,
                       "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, plan_tier, tenant_id, "
                       "tenant_name, is_active, is_default, last_connected_at, created_at, updated_at) VALUES (?1, "
                       "?2, ?3, ?4, ?5, ?6, ?7, 1, 1, ?8, ?8, ?8)",
                       p.id, p.display_name, p.quorvik_url, p.vault_key_ref, p.plan_tier, p.tenant_id,
                       p.tenant_name, p.created_at);
    if (!ins) return std::move(ins).error();
    return ok_result();
  });
  // The clean-up stands outside the transaction, where a rollback would have undone it as well. It
  // still runs under the same lock, so no other user of the connection comes in between, and its
  // own failure is only logged because r holds the cause the caller needs.
  if (!r) {
    // The key was stored for this profile alone; without the profile nothing could
    // ever reach or delete it.
    auto del = execute(*lock,
                       "DELETE FROM credential_store WHERE vault_key_ref = ?1 AND NOT EXISTS "
                       "(SELECT 1 FROM profiles WHERE vault_key_ref = ?1)",
                       p.vault_key_ref);
    if (!del) repo_log()->warn("Failed to remove credentials of the profile not created: {}", del.error());
  }
  co_return r;
}

Task<std::optional<std::string>> ProfileRepository::insert_entity(NewEntity e) const {
  auto db = db_;
  auto lock = co_await db->lock();
  auto ins = execute(*lock,
                     "INSERT OR IGNORE INTO entities (id, profile_id, quorvik_entity_id, entity_name, entity_code, "
                     "currency, is_active, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
                     e.id, e.profile_id, e.quorvik_entity_id, e.entity_name, e.entity_code, e.currency, e.is_active,
                     e.created_at);
  if (!ins) {
    repo_log()->warn("Failed to insert entity {}: {}", e.entity_name, ins.error());
    co_return std::nullopt;
  }
  // Zero changed rows means that the insert was ignored. Then e.id belongs to no row, and
  // returning it would leave later references pointing at nothing.
  if (*ins > 0) co_return e.id;
  // Ignored: the profile already has this entity under an id of its own.
  auto stored = query_one(
      *lock, "SELECT id FROM entities WHERE profile_id = ?1 AND quorvik_entity_id = ?2",
      [](const Statement& st) { return st.text(0); }, e.profile_id, e.quorvik_entity_id);
  // This also covers an insert ignored for a reason other than the same profile and entity pair:
  // no row is found by that pair, and the caller gets nullopt.
  if (!stored) {
    repo_log()->warn("Failed to insert entity {}: {}", e.entity_name, stored.error());
    co_return std::nullopt;
  }
  co_return std::move(*stored);
}

Task<std::optional<std::string>> ProfileRepository::get_default_profile_id() const {
  auto db = db_;
  auto lock = co_await db->lock();
  auto r = query_one(
      *lock, "SELECT id FROM profiles WHERE is_default = 1 AND is_active = 1 LIMIT 1",
      [](const Statement& st) { return st.text(0); });
  // Being without a default profile and a failed query give the same answer, so this suits callers
  // that can simply go on without one.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

Task<Result<void>> ProfileRepository::rename_profile(std::string profile_id, std::string display_name,
                                                     std::string now) const {
  return execute_locked(db_, "UPDATE profiles SET display_name = ?1, updated_at = ?2 WHERE id = ?3",
                        std::move(display_name), std::move(now), std::move(profile_id));
}

Task<Result<void>> ProfileRepository::set_default_profile(std::string profile_id, std::string now) const {
  auto db = db_;
  auto lock = co_await db->lock();
  co_return lock->transaction([&]() -> Result<void> {
    auto found = query_one(
        *lock, "SELECT COUNT(*) FROM profiles WHERE id = ?1 AND is_active = 1",
        [](const Statement& st) { return st.int64(0); }, profile_id);
    if (!found) return with_message("Profile not found or not active", std::move(found).error());
    // COUNT(*) always gives a row, so an unknown id shows up as 0 and not as the no-rows error.
    // Leaving here keeps the present default untouched.
    if (*found == 0) return Error("Profile not found or not active");
    // All flags are cleared before the new one is set, because the unique index on the default
    // would refuse a second one. The update has no WHERE, so updated_at moves on every profile.
    if (auto r = execute(*lock, "UPDATE profiles SET is_default = 0, updated_at = ?1", now); !r)
      return std::move(r).error();
    if (auto r = execute(*lock, "UPDATE profiles SET is_default = 1, updated_at = ?1 WHERE id = ?2", now, profile_id);
        !r)
      return std::move(r).error();
    return ok_result();
  });
}

Task<Result<void>> ProfileRepository::deactivate_profile(std::string profile_id, std::string now) const {
  auto db = db_;
  auto lock = co_await db->lock();
  co_return lock->transaction([&]() -> Result<void> {
    // The default flag goes together with the active one, since the default lookups ask for both.
    // No other profile is made default in its place.
    if (auto r = execute(*lock, "UPDATE profiles SET is_active = 0, is_default = 0, updated_at = ?1 WHERE id = ?2",
                         now, profile_id);
        !r)
      return std::move(r).error();
    // The folders of the profile are switched off in the same transaction, so no moment exists in
    // which an inactive profile still has active folders. Making the profile active again would
    // not bring them back by itself.
    if (auto r = execute(*lock, "UPDATE folder_configs SET is_active = 0, updated_at = ?1 WHERE profile_id = ?2", now,
                         profile_id);
        !r)
      return std::move(r).error();
    return ok_result();
  });
}

namespace {
// The statements that a repository call runs alone and that the per-file steps also run
// inside one of their grouped commits. Their failures are logged, never passed on.
void count_processed_file_on(Connection& c, const std::string& folder_id, const std::string& now) {
  // The addition is done in SQL, so the count does not depend on a number read earlier. The file's
  // time stamp is also written as the folder's last sync.
  auto r = execute(c,
                   "UPDATE folder_configs SET files_processed = files_processed + 1, last_sync_at = ?1, updated_at = "
                   "?1 WHERE id = ?2",
                   now, folder_id);
  if (!r) repo_log()->warn("Failed to update folder_configs: {}", r.error());
}

void update_anomaly_flags_on(Connection& c, const std::string& entry_id, const AnomalyFlags& f) {
  // Sets all four flags, also those that are false, so a second call replaces the former result
  // completely. The duplicate warning is a column of its own and is not touched.
  auto r = execute(c,
                   "UPDATE sync_history SET is_new_vendor = ?1, is_amount_anomaly = ?2, is_gst_mismatch = ?3, "
                   "is_period_locked = ?4 WHERE id = ?5",
                   f.is_new_vendor, f.is_amount_anomaly, f.is_gst_mismatch, f.is_period_locked, entry_id);
  if (!r) repo_log()->warn("Failed to update flags: {}", r.error());
}

void update_vendor_average_on(Connection& c, const VendorInvoice& v) {
  // The name is brought into its key form once, and both the lookup and the writes below use that
  // form.
  const std::string vendor = normalize_vendor_name(v.vendor_name);
  const std::string now = now_rfc3339();
  struct Totals {
    int64_t count;
    double total;
  };
  // Count and total are read first so that the new average comes from the full sum and not from an
  // already rounded or averaged figure. The caller holds the connection, so nothing else on it can
  // change the row in between.
  auto totals = query_one(
      c,
      "SELECT invoice_count, total_amount FROM vendor_averages WHERE profile_id = ?1 AND entity_id = ?2 AND "
      "vendor_name_normalized = ?3",
      [](const Statement& st) -> Result<Totals> {
        TRY_INTO(count, st.int64(0));
        TRY_INTO(total, st.real(1));
        return Totals{count, total};
      },
      v.profile_id, v.entity_id, vendor);
  if (totals) {
    // With 2 invoices totalling 300 and a new one of 150, the row becomes count 3, total 450 and
    // average 150. The count is at least 1 for any stored count of 0 or more, so the division has
    // no zero below it.
    const int64_t count = totals->count + 1;
    const double total = totals->total + v.amount;
    const double average = total / static_cast<double>(count);
    auto r = execute(c,
                     "UPDATE vendor_averages SET invoice_count = ?1, total_amount = ?2, average_amount = ?3, "
                     "last_invoice_date = ?4, updated_at = ?5 WHERE profile_id = ?6 AND entity_id = ?7 AND "
                     "vendor_name_normalized = ?8",
                     count, total, average, v.invoice_date, now, v.profile_id, v.entity_id, vendor);
    if (!r) repo_log()->warn("Failed to update vendor_averages: {}", r.error());
    repo_log()->debug("Updated vendor average: {} -> {:.2f} (count: {})", vendor, average, count);
  } else {
    // The first invoice of a vendor has count 1, and ?5 fills both the total and the average,
    // which are equal at that point.
    auto r = execute(c,
                     "INSERT INTO vendor_averages (id, profile_id, entity_id, vendor_name_normalized, invoice_count, "
                     "total_amount, average_amount, last_invoice_date, updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?5, "
                     "?6, ?7)",
                     uuid_v4(), v.profile_id, v.entity_id, vendor, v.amount, v.invoice_date, now);
    if (!r) repo_log()->warn("Failed to insert vendor_averages: {}", r.error());
    repo_log()->debug("Created vendor average: {} -> {:.2f}", vendor, v.amount);
  }
}
}  // namespace

// ---------------------------------------------------------------------------------------
// FolderRepository

namespace {
// The thirteen columns are read by position in read_folder_row. Both queries of list_folder_rows
// add their own WHERE to this text, so it ends before one.
constexpr std::string_view FOLDER_ROW_SELECT =
    "SELECT id, profile_id, entity_id, folder_path, display_name, document_type, watch_mode, auto_post_enabled, "
    "auto_post_threshold, is_active, cloud_provider, last_sync_at, files_processed FROM folder_configs";

// A stored path read with '\' as '/' and without trailing separators, then one '/': the
// prefix that every path inside the folder begins with ("/" for the root). Rows stored
// with or without a trailing separator read alike.
#define FOLDER_PREFIX_SQL "(rtrim(REPLACE(folder_path, '\\', '/'), '/') || '/')"
// The same form without turning '\' into '/', for comparing a path as it was stored. On Linux a
// backslash is an ordinary character in a file name, so the two forms can differ for one path.
#define RAW_FOLDER_PREFIX_SQL "(rtrim(folder_path, '/') || '/')"

// `path` without trailing '/', then one '/'.
std::string path_prefix(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  // "/data/in//" gives "/data/in/", and both "/" and the empty text give "/". That is why
  // find_folder_for_file has to shut out empty stored paths: they would look like the root folder.
  return path + '/';
}
}  // namespace

Task<Result<std::vector<FolderRow>>> FolderRepository::list_folder_rows(std::optional<std::string> profile_id) const {
  auto db = db_;
  auto lock = co_await db->lock();
  // Without a profile id the folders of all profiles are listed. Both branches pass by folders
  // marked as removed, whose rows exist only to keep their history.
  if (profile_id) {
    co_return query_list<FolderRow>(
        *lock, fmt::format("{} WHERE profile_id = ?1 AND removed_at IS NULL ORDER BY display_name", FOLDER_ROW_SELECT),
        read_folder_row, *profile_id);
  }
  co_return query_list<FolderRow>(
      *lock, fmt::format("{} WHERE removed_at IS NULL ORDER BY display_name", FOLDER_ROW_SELECT), read_folder_row);
}

Task<Result<void>> FolderRepository::update_field(std::string folder_id, std::string column, std::string value,
                                                  std::string now) const {
  // The column name goes into the statement text, so only these three can ever get there.
  static constexpr std::array<std::string_view, 3> updatable{"display_name", "document_type", "watch_mode"};
  // The test must stay ahead of the fmt::format call below, because a column name cannot be bound
  // as a parameter. A new updatable field needs an entry in the array and a text column behind it,
  // as the value is bound as a string.
  if (std::find(updatable.begin(), updatable.end(), column) == updatable.end())
    co_return Error(fmt::format("Field '{}' is not updatable via update_field", column));
  co_return co_await execute_locked(db_,
                                    fmt::format("UPDATE folder_configs SET {} = ?1, updated_at = ?2 WHERE id = ?3 "
                                                            "AND removed_at IS NULL",
                                                            column),
                                    std::move(value), std::move(now), std::move(folder_id));
}

Task<Result<void>> FolderRepository::set_folder_active(std::string folder_id, bool active, std::string now) const {
  // A removed folder is not switched on again by this call, and neither that case nor an unknown
  // id is an error, since the count of changed rows is not looked at.
  return execute_locked(db_, "UPDATE folder_configs SET is_active = ?1, updated_at = ?2 WHERE id = ?3 AND removed_at IS NULL",
                        static_cast<int64_t>(active ? 1 : 0), std::move(now), std::move(folder_id));
}

Task<Result<FolderWatchInfo>> FolderRepository::get_folder_watch_info(std::string folder_id) const {
  // Works for inactive folders too, unlike get_active_folder_path, so a caller can learn how a
  // folder would be watched before it is switched on.
  return query_one_locked(
      db_, "Folder not found", "SELECT folder_path, watch_mode, watch_subdirs FROM folder_configs WHERE id = ?1 AND removed_at IS NULL",
      [](const Statement& st) -> Result<FolderWatchInfo> {
        TRY_INTO(path, st.text(0));
        TRY_INTO(mode, st.text(1));
        TRY_INTO(subdirs, st.flag(2));
        return FolderWatchInfo{std::move(path), std::move(mode), subdirs};
      },
      std::move(folder_id));
}

Task<Result<FolderRouting>> FolderRepository::get_folder_routing(std::string folder_id) const {
  // Names the profile and entity that a file from this folder belongs to. An inactive folder still
  // answers, but a removed one gives the error.
  return query_one_locked(
      db_, "Failed to get folder routing", "SELECT profile_id, entity_id FROM folder_configs WHERE id = ?1 AND removed_at IS NULL",
      [](const Statement& st) -> Result<FolderRouting> {
        TRY_INTO(profile, st.text(0));
        TRY_INTO(entity, st.text(1));
        return FolderRouting{std::move(profile), std::move(entity)};
      },
      std::move(folder_id));
}

Task<Result<FolderAutoPostConfig>> FolderRepository::get_folder_auto_post_config(std::string folder_id) const {
  // The scope is returned as the stored text, which create_folder writes as a JSON list, so taking
  // it apart is up to the caller.
  return query_one_locked(
      db_, "Failed to get folder auto-post config",
      "SELECT auto_post_enabled, auto_post_threshold, auto_post_scope FROM folder_configs WHERE id = ?1 AND "
      "removed_at IS NULL",
      [](const Statement& st) -> Result<FolderAutoPostConfig> {
        TRY_INTO(enabled, st.flag(0));
        TRY_INTO(threshold, st.real(1));
        TRY_INTO(scope, st.text(2));
        return FolderAutoPostConfig{enabled, threshold, std::move(scope)};
      },
      std::move(folder_id));
}

Task<Result<std::optional<std::string>>> FolderRepository::get_folder_bank_account_id(std::string folder_id) const {
  // Two kinds of nothing are kept apart: a folder without a bank account gives a successful empty
  // optional, and a folder that is not found gives the error.
  return query_one_locked(
      db_, "Failed to get bank_account_id from folder config", "SELECT bank_account_id FROM folder_configs WHERE id = ?1 AND removed_at IS NULL",
      [](const Statement& st) { return st.opt_text(0); }, std::move(folder_id));
}

Task<Result<ActiveFolderPath>> FolderRepository::get_active_folder_path(std::string folder_id) const {
  // Differs from get_folder_watch_info by the test on is_active, so a switched-off folder ends in
  // the error message.
  return query_one_locked(
      db_, "Folder not found or not active",
      "SELECT folder_path, watch_subdirs FROM folder_configs WHERE id = ?1 AND is_active = 1 AND removed_at IS NULL",
      [](const Statement& st) -> Result<ActiveFolderPath> {
        TRY_INTO(path, st.text(0));
        TRY_INTO(subdirs, st.flag(1));
        return ActiveFolderPath{std::move(path), subdirs};
      },
      std::move(folder_id));
}

Task<Result<std::vector<RealtimeFolder>>> FolderRepository::list_realtime_folders() const {
  auto db = db_;
  auto lock = co_await db->lock();
  // Three conditions have to hold together: active, in realtime mode and not removed. A row that
  // does not read is left out, so one bad folder does not keep the others from being listed.
  co_return query_list<RealtimeFolder>(
      *lock, "SELECT id, folder_path, watch_subdirs FROM folder_configs WHERE is_active = 1 AND watch_mode = 'realtime' "
      "AND removed_at IS NULL",
      [](const Statement& st) -> Result<RealtimeFolder> {
        TRY_INTO(id, st.text(0));
        TRY_INTO(path, st.text(1));
        TRY_INTO(subdirs, st.flag(2));
        return RealtimeFolder{std::move(id), std::move(path), subdirs};
      });
}

Task<Result<std::string>> FolderRepository::create_folder(NewFolder f) const {
  auto db = db_;
  auto lock = co_await db->lock();
  // The search for a removed folder and the insert are one transaction, and the id that comes back
  // is the one actually in use. It can differ from f.id, so callers have to go on with the
  // returned value.
  co_return lock->transaction([&]() -> Result<std::string> {
    // A folder removed with its history kept comes back as that same row, so its history
    // and fingerprints belong to it again.
    auto removed = query_one(
        *lock,
        "SELECT id FROM folder_configs WHERE profile_id = ?1 AND removed_at IS NOT NULL AND " RAW_FOLDER_PREFIX_SQL
        " = ?2 LIMIT 1",
        [](const Statement& st) { return st.text(0); }, f.profile_id, path_prefix(f.folder_path));
    // Paths match with or without a trailing '/', so a folder removed as "/data/in" is found again
    // for "/data/in/". The search stays within the profile, which keeps one profile from taking
    // over another's history.
    if (removed) {
      // The row's id is kept, as history rows refer to it, and the rest is set as for a new
      // folder: schedule, archive path and account links are emptied, and the counter starts again
      // at 0 although the former history is still there.
      auto revived = execute(
          *lock,
          "UPDATE folder_configs SET entity_id = ?2, folder_path = ?3, display_name = ?4, document_type = ?5, "
          "watch_mode = ?6, schedule_interval = NULL, schedule_time = NULL, auto_post_enabled = 1, "
          "auto_post_threshold = ?7, auto_post_scope = '[\"ap_invoice\",\"receipt\"]', archive_behaviour = ?8, "
          "archive_path = NULL, watch_subdirs = ?9, is_active = 1, cloud_provider = ?10, bank_account_id = NULL, "
          "petty_cash_fund_id = NULL, last_sync_at = NULL, files_processed = 0, removed_at = NULL, created_at = ?11, "
          "updated_at = ?11 WHERE id = ?1",
          *removed, f.entity_id, f.folder_path, f.display_name, f.document_type, f.watch_mode, f.auto_post_threshold,
          f.archive_behaviour, f.watch_subdirs, f.cloud_provider, f.created_at);
      if (!revived) return std::move(revived).error();
      return std::move(*removed);
    }
    // Auto-post is on from the start with a fixed scope, as in the update above. The two
    // statements must be changed together, or a revived folder would start with other settings
    // than a new one.
    auto inserted = execute(*lock,
                            "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, "
                            "document_type, watch_mode, auto_post_enabled, auto_post_threshold, auto_post_scope, "
                            "archive_behaviour, watch_subdirs, is_active, cloud_provider, created_at, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, '[\"ap_invoice\",\"receipt\"]', ?9, ?10, 1, "
                            "?11, ?12, ?12)",
                            f.id, f.profile_id, f.entity_id, f.folder_path, f.display_name, f.document_type,
                            f.watch_mode, f.auto_post_threshold, f.archive_behaviour, f.watch_subdirs,
                            f.cloud_provider, f.created_at);
    if (!inserted) return std::move(inserted).error();
    // No folder was revived, so the id chosen by the caller is now the stored one.
    return f.id;
  });
}

Task<Result<void>> FolderRepository::update_folder_threshold(std::string folder_id, double threshold,
                                                             std::string now) const {
  // The threshold is stored as given, with no check of its range here.
  return execute_locked(db_, "UPDATE folder_configs SET auto_post_threshold = ?1, updated_at = ?2 WHERE id = ?3 AND removed_at IS NULL",
                        threshold, std::move(now), std::move(folder_id));
}

Task<Result<void>> FolderRepository::delete_folder(std::string folder_id, bool clear_history, std::string now) const {
  auto db = db_;
  auto lock = co_await db->lock();
  // The flag decides between really deleting the folder with its history and only marking it as
  // removed. Only the marked form can be brought back by create_folder.
  if (clear_history) {
    if (auto r = execute(*lock, "DELETE FROM sync_history WHERE folder_config_id = ?1", folder_id); !r)
      co_return std::move(r).error();
    // The cascade takes the folder's parked files along.
    if (auto r = execute(*lock, "DELETE FROM folder_configs WHERE id = ?1", folder_id); !r)
      co_return std::move(r).error();
    co_return ok_result();
  }
  // Deleting the row would cascade to its history: the row stays, marked removed, and
  // every list, watch, schedule and lookup passes it by. Its parked files go as before.
  co_return lock->transaction([&]() -> Result<void> {
    // The row is not deleted on this path, so no cascade clears the parked files and they have to
    // be deleted by hand.
    if (auto r = execute(*lock, "DELETE FROM offline_queue WHERE folder_config_id = ?1", folder_id); !r)
      return std::move(r).error();
    // The test for removed_at IS NULL keeps the time of the first removal when the call is
    // repeated. The second call changes nothing and still succeeds.
    if (auto r = execute(*lock,
                         "UPDATE folder_configs SET is_active = 0, removed_at = ?2, updated_at = ?2 WHERE id = ?1 AND "
                         "removed_at IS NULL",
                         folder_id, now);
        !r)
      return std::move(r).error();
    return ok_result();
  });
}

// The stand-alone form of the step that insert_counted_history_entry runs inside its transaction.
// A failure is logged there, so the caller has nothing to check.
Task<void> FolderRepository::count_processed_file(std::string folder_id, std::string now) const {
  auto db = db_;
  auto lock = co_await db->lock();
  count_processed_file_on(*lock, folder_id, now);
}

Task<std::optional<std::string>> FolderRepository::find_folder_for_file(std::string file_path) const {
  const std::filesystem::path path(file_path);
  // A bare file name such as "b.pdf" has no parent, and the root "/" has no relative part. Neither
  // can lie in a stored folder, so the database is not asked.
  if (!path.has_parent_path() || !path.has_relative_path()) co_return std::nullopt;
  auto slashes = [](std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
  };
  const std::string file_text = lossy_utf8(file_path);
  // The parent is brought into the same form that the SQL gives to stored paths, with exactly one
  // '/' at the end, so that the two can be compared as equal text.
  const std::string parent_prefix = path_prefix(lossy_utf8(path.parent_path().native()));
  const std::string normalized_file = slashes(file_text);
  const std::string normalized_parent_prefix = slashes(parent_prefix);

  auto id_of = [](const Statement& st) { return st.text(0); };
  auto db = db_;
  auto lock = co_await db->lock_to_read();
  // Paths compare by their prefix form, so a folder stored with a trailing '/' matches
  // too; an empty stored path would read as the root and matches nothing.
  if (auto r = query_one(*lock,
                         "SELECT id FROM folder_configs WHERE " RAW_FOLDER_PREFIX_SQL
                         " = ?1 AND folder_path <> '' AND is_active = 1 AND removed_at IS NULL LIMIT 1",
                         id_of, parent_prefix))
    co_return std::move(*r);
  // Comes second so that an exact match is preferred: a folder whose name really contains a
  // backslash is found before one that is equal only after the replacement.
  if (auto r = query_one(*lock,
                         "SELECT id FROM folder_configs WHERE " FOLDER_PREFIX_SQL
                         " = ?1 AND folder_path <> '' AND is_active = 1 AND removed_at IS NULL LIMIT 1",
                         id_of, normalized_parent_prefix))
    co_return std::move(*r);
  // An exact prefix test: LIKE would ignore case and read '%' and '_' in a stored path
  // as wildcards, routing a file into another folder (and so another workspace).
  if (auto r = query_one(*lock,
                         "SELECT id FROM folder_configs WHERE is_active = 1 AND removed_at IS NULL AND watch_subdirs = 1 "
                         "AND folder_path <> '' AND substr(?1, 1, length(" FOLDER_PREFIX_SQL ")) = " FOLDER_PREFIX_SQL
                         " ORDER BY length(" FOLDER_PREFIX_SQL ") DESC LIMIT 1",
                         id_of, normalized_file))
    co_return std::move(*r);
  // A query that fails is treated like one without a match and the next is tried, so nullopt does
  // not prove that no folder fits.
  co_return std::nullopt;
}

Task<std::vector<ScheduledFolder>> FolderRepository::list_scheduled_folders() const {
  auto db = db_;
  auto lock = co_await db->lock();
  auto st = lock->prepare(
      "SELECT id, schedule_interval FROM folder_configs WHERE is_active = 1 AND watch_mode = 'scheduled' AND "
      "schedule_interval IS NOT NULL AND removed_at IS NULL");
  // The schedule goes on without folders instead of failing, so the log line is the one sign that
  // the list is empty because of an error.
  if (!st) {
    repo_log()->warn("Failed to load scheduled folders: {}", st.error());
    co_return std::vector<ScheduledFolder>{};
  }
  std::vector<ScheduledFolder> out;
  for (bool first = true;; first = false) {
    auto row = st->step();
    if (!row) {
      // Only a failure at the first step is logged, where the list would be empty without any
      // explanation. A later one ends the loop quietly and the folders read so far are returned.
      if (first) repo_log()->warn("Failed to load scheduled folders: {}", row.error());
      break;
    }
    if (!*row) break;
    auto id = st->text(0);
    auto interval = st->text(1);
    // A row counts only when both columns read. The query already leaves out folders without an
    // interval, so no NULL is expected here.
    if (id && interval) out.push_back(ScheduledFolder{std::move(*id), std::move(*interval)});
  }
  co_return out;
}

Task<Result<std::vector<std::string>>> FolderRepository::list_active_folder_ids() const {
  auto db = db_;
  auto lock = co_await db->lock();
  auto st = lock->prepare("SELECT id FROM folder_configs WHERE is_active = 1 AND removed_at IS NULL");
  // This list is strict, unlike the scheduled one: any failure while reading returns an error, so
  // a caller never takes a shortened list for the complete set of active folders.
  if (!st) co_return with_message("Failed to prepare folder query", std::move(st).error());
  std::vector<std::string> ids;
  for (bool first = true;; first = false) {
    auto row = st->step();
    if (!row) {
      // The extra message marks a query that could not start at all. A failure after some rows is
      // passed on as it came, and the ids gathered so far are dropped.
      if (first) co_return with_message("Failed to query folders", std::move(row).error());
      co_return std::move(row).error();
    }
    if (!*row) break;
    auto id = st->text(0);
    if (!id) co_return std::move(id).error();
    ids.push_back(std::move(*id));
  }
  co_return ids;
}

// ---------------------------------------------------------------------------------------
// HistoryRepository

namespace {
Result<void> insert_history_entry_on(Connection& c, const NewHistoryEntry& e) {
  // The status is fixed to 'pending', the state that the result writes below ask for. ?13 fills
  // both detected_at and created_at. Extraction fields and upload times stay unset, which marks
  // the entry as not yet sent.
  auto r = execute(c,
                   "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, "
                   "file_hash, file_size_bytes, file_extension, classified_as, classification_confidence, "
                   "classification_source, status, detected_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                   "?9, ?10, ?11, ?12, 'pending', ?13, ?13)",
                   e.id, e.folder_config_id, e.profile_id, e.entity_id, e.file_path, e.file_name, e.file_hash,
                   e.file_size_bytes, e.file_extension, e.classified_as, e.classification_confidence,
                   e.classification_source, e.detected_at);
  if (!r) return with_message("Failed to insert sync history entry", std::move(r).error());
  return ok_result();
}
}  // namespace

Task<Result<void>> HistoryRepository::insert_history_entry(NewHistoryEntry e) const {
  // Runs the insert alone under the lock and leaves the folder's counter as it is.
  // insert_counted_history_entry is the form that changes both.
  auto db = db_;
  auto lock = co_await db->lock();
  co_return insert_history_entry_on(*lock, e);
}

Task<Result<void>> HistoryRepository::insert_counted_history_entry(NewHistoryEntry e) const {
  auto db = db_;
  // The entry goes in first, so a file that could not be recorded is not counted. A failed count
  // is only logged and does not undo the entry. The step refers to e, which lives in this
  // coroutine's frame until the write has finished.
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
  // The step holds references to sql and args. They are parameters of this coroutine and remain
  // valid while it waits for the write, but the step must not be kept any longer than that.
  auto step = [&sql, &args...](Connection& c) { return execute(c, sql, args...); };
  auto r = co_await db->write(step);
  if (!r) repo_log()->warn("{}: {}", failure, r.error());
}
}  // namespace

Task<void> HistoryRepository::update_classification(std::string entry_id, std::string document_type,
                                                    double confidence, std::string source) const {
  // There is no test on the status, so the classification can be written at any stage of the
  // entry. Nothing reports back whether the id was found.
  return progress_update(db_, "Failed to update classification",
                         "UPDATE sync_history SET classified_as = ?1, classification_confidence = ?2, "
                         "classification_source = ?3 WHERE id = ?4",
                         std::move(document_type), confidence, std::move(source), std::move(entry_id));
}

namespace {
// One result write guarded by "status = 'pending'": true when a row took it. With
// `settles`, that queue item is deleted in the same transaction, whether or not the row
// still took the result (the item's retry is over either way).
// `also` runs in the same transaction when the row took the result.
using AlsoStep = std::function<void(Connection&)>;
// The text in failure is kept as a plain pointer until the write is over, so it has to be a string
// literal or live as long. The statement in sql must carry its own test for 'pending', as nothing
// here adds it.
template <class... A>
Task<bool> result_write(DatabasePtr db, const char* failure, std::optional<std::string> settles, AlsoStep also,
                        std::string sql, A... args) {
  auto step = [&](Connection& c) -> Result<int64_t> {
    auto changed = execute(c, sql, args...);
    if (!changed) return changed;
    // Tied to the row having changed, so a result that arrives twice has its side effect once: the
    // second time the entry is no longer pending, or is missing, and the count is 0.
    if (*changed > 0 && also) also(c);
    if (settles) {
      // A failed delete makes the whole step an error, so the result and the end of the queue item
      // are meant to stand or fall together.
      if (auto d = execute(c, "DELETE FROM offline_queue WHERE id = ?1", *settles); !d) return std::move(d).error();
    }
    return changed;
  };
  auto r = co_await db->write(step);
  if (!r) {
    repo_log()->warn("{}: {}", failure, r.error());
    co_return false;
  }
  // False has two meanings, a failed write and an entry that was no longer pending. Only the first
  // leaves a line in the log.
  co_return *r > 0;
}
}  // namespace

Task<bool> HistoryRepository::store_extraction_result(std::string entry_id, std::optional<std::string> vendor_name,
                                                      std::optional<double> amount,
                                                      std::optional<std::string> invoice_date,
                                                      std::optional<std::string> invoice_number,
                                                      double overall_confidence, std::string now,
                                                      std::optional<std::string> settles,
                                                      std::optional<AnomalyFlags> flags) const {
  // An empty function means no extra step, which result_write tests before calling it.
  AlsoStep also;
  // The id and flags are copied into the lambda because it runs after this function has returned
  // its task. The copy must also be made before entry_id is moved away in the call below.
  if (flags) also = [id = entry_id, f = *flags](Connection& c) { update_anomaly_flags_on(c, id, f); };
  // The entry stays 'pending' after this write, as only the extraction is done and not the
  // decision. COALESCE keeps an upload time recorded earlier by mark_upload_sent and fills in the
  // present time only when there is none.
  return result_write(db_, "Failed to update extraction", std::move(settles), std::move(also),
                      "UPDATE sync_history SET vendor_name = ?1, amount = ?2, invoice_date = ?3, invoice_number = "
                      "?4, overall_confidence = ?5, uploaded_at = COALESCE(uploaded_at, ?6), "
                      "extraction_completed_at = ?6 WHERE id = ?7 AND status = 'pending'",
                      std::move(vendor_name), amount, std::move(invoice_date), std::move(invoice_number),
                      overall_confidence, std::move(now), std::move(entry_id));
}

Task<void> HistoryRepository::update_anomaly_flags(std::string entry_id, AnomalyFlags f) const {
  auto db = db_;
  auto lock = co_await db->lock();
  // Applies the same update as store_extraction_result does with its flags, but alone and whatever
  // the entry's status is.
  update_anomaly_flags_on(*lock, entry_id, f);
}

Task<bool> HistoryRepository::mark_auto_posted(std::string entry_id, std::string quorvik_entry_id,
                                               std::string entry_type, std::string now,
                                               std::optional<VendorInvoice> vendor) const {
  AlsoStep also;
  // The vendor's average moves only if this call changed the entry to 'auto_posted'. Posting the
  // same entry twice therefore adds its amount once.
  if (vendor) also = [v = std::move(*vendor)](Connection& c) { update_vendor_average_on(c, v); };
  // One time stamp serves as both posting and decision time, since an automatic post is decided at
  // the moment it is made.
  return result_write(db_, "Failed to set auto_posted", std::nullopt, std::move(also),
                      "UPDATE sync_history SET status = 'auto_posted', quorvik_entry_id = ?1, quorvik_entry_type = "
                      "?2, posted_at = ?3, decision_at = ?3 WHERE id = ?4 AND status = 'pending'",
                      std::move(quorvik_entry_id), std::move(entry_type), std::move(now), std::move(entry_id));
}

Task<bool> HistoryRepository::mark_bank_imported(std::string entry_id, std::string quorvik_entry_id,
                                                 std::string now, std::optional<std::string> settles) const {
  // Does in one update what other documents get in two: it records the upload, unless one is
  // already noted, and the final status. The confidence is set to 1.0, and no extra step is given,
  // so vendor averages are not touched.
  return result_write(db_, "Failed to set bank auto_posted", std::move(settles), {},
                      "UPDATE sync_history SET status = 'auto_posted', quorvik_entry_id = ?1, quorvik_entry_type = "
                      "'bank_import', overall_confidence = 1.0, uploaded_at = COALESCE(uploaded_at, ?2), "
                      "posted_at = ?2, decision_at = ?2 WHERE id = ?3 AND status = 'pending'",
                      std::move(quorvik_entry_id), std::move(now), std::move(entry_id));
}

Task<void> HistoryRepository::set_entry_error_message(std::string entry_id, std::string message) const {
  // Only the message changes and the status stays as it was, so a pending entry can carry a note
  // and remain pending. list_interrupted_entries uses such a message to pass entries by.
  return progress_update(db_, "Failed to set error message", "UPDATE sync_history SET error_message = ?1 WHERE id = ?2",
                         std::move(message), std::move(entry_id));
}

Task<bool> HistoryRepository::mark_entry_error(std::string entry_id, std::string message) const {
  // Ends the entry for the writes that ask for 'pending': a result coming in afterwards changes no
  // row and is reported as false.
  return result_write(db_, "Failed to set error status", std::nullopt, {},
                      "UPDATE sync_history SET status = 'error', error_message = ?1 WHERE id = ?2 AND status = "
                      "'pending'",
                      std::move(message), std::move(entry_id));
}

Task<bool> HistoryRepository::mark_upload_sent(std::string entry_id, std::string now) const {
  // Noted so that an entry whose answer never came can be recognised: uploaded_at set while
  // extraction_completed_at is still NULL. settle_lost_replies looks for exactly this state. True
  // means that the entry was still pending and took the time.
  return result_write(db_, "Failed to record the upload", std::nullopt, {},
                      "UPDATE sync_history SET uploaded_at = ?1 WHERE id = ?2 AND status = 'pending'", std::move(now),
                      std::move(entry_id));
}

Task<void> HistoryRepository::clear_upload_sent(std::string entry_id) const {
  // Takes back mark_upload_sent, after which the entry counts as not sent again. The test on
  // extraction_completed_at protects an entry whose answer is already stored, as its upload did
  // happen.
  return progress_update(db_, "Failed to record the upload",
                         "UPDATE sync_history SET uploaded_at = NULL WHERE id = ?1 AND status = 'pending' AND "
                         "extraction_completed_at IS NULL",
                         std::move(entry_id));
}

Task<Result<LostReplies>> HistoryRepository::settle_lost_replies(std::string message) const {
  // An entry that was sent but has no stored answer. The same condition goes into all four
  // statements below, so the rows that are listed are the rows that are changed.
  constexpr const char* lost =
      "status = 'pending' AND uploaded_at IS NOT NULL AND extraction_completed_at IS NULL";
  auto db = db_;
  auto lock = co_await db->lock();
  Connection& c = *lock;
  co_return c.transaction([&]() -> Result<LostReplies> {
    LostReplies out;
    {
      // Names and queue paths are gathered before anything changes, since the condition no longer
      // matches after the update. The inner block ends both reading statements before the writes
      // begin. A name that does not read becomes an empty string, so the entry still counts.
      TRY_INTO(names, prepare_bound(c, fmt::format("SELECT file_name FROM sync_history WHERE {}", lost)));
      for (;;) {
        TRY_INTO(more, names.step());
        if (!more) break;
        out.file_names.push_back(names.text(0).value_or(std::string()));
      }
      // Parked copies are matched by the file's hash, so items of the same content are found even
      // if they came from another folder. Their paths are returned because the rows holding them
      // are about to be deleted.
      TRY_INTO(copies, prepare_bound(c, fmt::format("SELECT file_path FROM offline_queue WHERE file_hash IN (SELECT "
                                                    "file_hash FROM sync_history WHERE {})",
                                                    lost)));
      for (;;) {
        TRY_INTO(more, copies.step());
        if (!more) break;
        out.queue_copies.push_back(copies.text(0).value_or(std::string()));
      }
    }
    // Without a lost entry the subqueries would match nothing either, so the two writes are
    // skipped.
    if (out.file_names.empty()) return out;
    // Has to run before the update, because its subquery finds the hashes through entries that are
    // still 'pending'.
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
  // Finds pending entries that were never sent and that nothing else will pick up. Entries
  // carrying review_message are left out, and so are files waiting in offline_queue, which has its
  // own retry. The rowid settles the order of entries created at the same time.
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
    // A failed step is an error here and not the end of the list, so the caller does not mistake a
    // partial list for the whole.
    if (!more) co_return std::move(more).error();
    if (!*more) break;
    InterruptedEntry e;
    // Positions 6 and 8 are numbers and are read below, which is why they are missing from this
    // run. COALESCE in the query turns missing classification values into '' and 0, so an entry
    // not yet classified is still listed.
    auto id = st.text(0), folder = st.text(1), path = st.text(2), name = st.text(3), hash = st.text(4),
         ext = st.text(5), type = st.text(7), source = st.text(9);
    auto size = st.int64(6);
    auto confidence = st.real(8);
    // A row with an unreadable column is passed by, so one bad entry does not hold up the others.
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

Task<bool> HistoryRepository::is_entry_pending(std::string entry_id) const {
  auto db = db_;
  auto lock = co_await db->lock_to_read();
  auto r = query_one(
      *lock, "SELECT status = 'pending' FROM sync_history WHERE id = ?1",
      [](const Statement& st) { return st.int64(0); }, entry_id);
  // The comparison in the query gives 1 or 0. An unknown id and a failed query both give false, so
  // the caller treats them like an entry that is already settled.
  co_return r && *r == 1;
}

Task<std::optional<HashEntry>> HistoryRepository::find_entry_for_hash(std::string file_hash) const {
  auto db = db_;
  auto lock = co_await db->lock_to_read();
  // The comparison in ORDER BY is 1 for pending rows, and DESC puts those first. With an 'error'
  // row from March and a pending one from January the January row is chosen. Among equals the
  // newest wins, with rowid deciding for equal times.
  auto r = query_one(
      *lock,
      "SELECT id, status, uploaded_at IS NOT NULL, extraction_completed_at IS NOT NULL FROM sync_history WHERE "
      "file_hash = ?1 ORDER BY status = 'pending' DESC, created_at DESC, rowid DESC LIMIT 1",
      [](const Statement& st) -> Result<HashEntry> {
        TRY_INTO(id, st.text(0));
        TRY_INTO(status, st.text(1));
        // The two IS NOT NULL tests arrive as 0 or 1 and tell how far the entry got: neither set
        // means not sent, sent alone means waiting for an answer, and stored means that the
        // extraction is there.
        TRY_INTO(sent, st.int64(2));
        TRY_INTO(stored, st.int64(3));
        return HashEntry{std::move(id), std::move(status), sent != 0, stored != 0};
      },
      file_hash);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

Task<uint32_t> HistoryRepository::count_pending_entries() const {
  auto db = db_;
  auto lock = co_await db->lock();
  auto r = query_one(*lock, "SELECT COUNT(*) FROM sync_history WHERE status = 'pending'",
                     [](const Statement& st) { return st.int64(0); });
  // A failed count is reported as 0, the same as no waiting entries.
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
  // Unlike find_entry_for_hash this looks at pending entries alone, so nullopt can also mean that
  // the file is known but already settled, or that the query failed.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

Task<Result<EntryFile>> HistoryRepository::get_entry_file(std::string entry_id) const {
  auto db = db_;
  auto lock = co_await db->lock();
  // The error goes on as it is, without a message of its own, so a caller can still use is_no_rows
  // to recognise an unknown id.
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
  // ENTRY_COLUMNS and the table in read_entry_row have to list the same columns in the same order.
  auto r = query_one(*lock, fmt::format("SELECT {} FROM sync_history WHERE id = ?1", ENTRY_COLUMNS), read_entry_row,
                     entry_id);
  if (!r) co_return map_entry_not_found(std::move(r).error());
  co_return std::move(*r);
}

Task<Result<QueueRows>> HistoryRepository::list_queue_page(QueueQuery q) const {
  // The status is always part of the filter, so it is ?1 and the profile, if given, can be
  // numbered ?2 outright. list_history_page has to work its numbers out, as both of its conditions
  // are optional.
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
  // The total covers all matching entries and not just this page. It is worked out before the test
  // for page 0, so even that request gets a correct total with an empty list.
  out.total = saturate_u32(
      page_total(*lock, fmt::format("SELECT COUNT(*) FROM sync_history {}", filter), params, count_queue_entries));
  if (q.page == 0) co_return out;  // before the first page: nothing to list
  auto list = lock->prepare(
      fmt::format("SELECT {} FROM sync_history {}{}", QUEUE_COLUMNS, filter, order_and_page(q.page, q.per_page)));
  if (!list) co_return std::move(list).error();
  // List and count use the same filter text and so the same values. The page numbers are already
  // in the text and need no binding.
  bind_all(*list, params);
  while (auto item = read_queue_row(*list)) out.items.push_back(std::move(*item));
  co_return out;
}

Task<Result<HistoryRows>> HistoryRepository::list_history_page(HistoryQuery q) const {
  std::vector<std::string> conditions;
  std::vector<std::string> params;
  if (q.status) {
    // The value is added first, so the size of the vector is the number of its parameter. With
    // only a profile given the condition becomes "profile_id = ?1", and with both it is ?2.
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
      page_total(*lock, fmt::format("SELECT COUNT(*) FROM sync_history {}", filter), params, count_history));
  if (q.page == 0) co_return out;
  auto list = lock->prepare(
      fmt::format("SELECT {} FROM sync_history {}{}", HISTORY_COLUMNS, filter, order_and_page(q.page, q.per_page)));
  // The list's failure is returned as an error, whereas a failed count above only shows as a total
  // of 0.
  if (!list) co_return std::move(list).error();
  bind_all(*list, params);
  while (auto item = read_history_row(*list)) out.items.push_back(std::move(*item));
  co_return out;
}

namespace {

// The twelve titles must stay in the order in which append_csv_line writes its cells. The text
// ends its own line, so rows can follow directly.
constexpr std::string_view CSV_HEADER =
    "File Name,Type,Vendor,Amount,Status,Detected At,Posted At,File Hash,Extension,Confidence,Error,Folder\n";

// Appends the row's line; on a failure `out` holds part of a line, and the caller drops
// the whole text.
Result<void> append_csv_line(std::string& out, const Statement& st) {
  // Cells are read as views instead of strings and copied into out before the caller steps to the
  // next row. Positions follow the select list in export_csv, and all are read before the first
  // cell is written.
  TRY_INTO(file_name, st.text_view(0));
  TRY_INTO(classified_as, st.opt_text_view(1));
  TRY_INTO(vendor_name, st.opt_text_view(2));
  TRY_INTO(amount, st.opt_real(3));
  TRY_INTO(status, st.text_view(4));
  TRY_INTO(detected_at, st.text_view(5));
  TRY_INTO(posted_at, st.opt_text_view(6));
  TRY_INTO(file_hash, st.text_view(7));
  TRY_INTO(file_extension, st.opt_text_view(8));
  TRY_INTO(confidence, st.opt_real(9));
  TRY_INTO(error_message, st.opt_text_view(10));
  TRY_INTO(folder_path, st.text_view(11));
  auto field = [&out](std::string_view text) {
    append_csv_cell(out, text);
    out += ',';
  };
  field(file_name);
  field(classified_as.value_or(""));
  field(vendor_name.value_or(""));
  // Numbers are written straight to the text and do not pass through append_csv_cell, so a
  // negative amount keeps its sign without an apostrophe. 1234.5 gives 1234.50. A missing amount
  // leaves the cell empty, and the comma after it keeps the columns in line.
  if (amount) fmt::format_to(std::back_inserter(out), "{:.2f}", *amount);
  out += ',';
  field(status);
  field(detected_at);
  field(posted_at.value_or(""));
  // The hash is shortened to its first 12 characters, so the export shows enough to compare by eye
  // but not the full value.
  field(first_chars(file_hash, 12));
  field(file_extension.value_or(""));
  // The stored confidence is a fraction, so 0.875 is written as 87.5%.
  if (confidence) fmt::format_to(std::back_inserter(out), "{:.1f}%", *confidence * 100.0);
  out += ',';
  field(error_message.value_or(""));
  // The last cell is written without the field helper, which would put a comma before the line
  // break and so add an empty column.
  append_csv_cell(out, folder_path);
  out += '\n';
  return ok_result();
}

// Lines read before the text's final size is estimated from them.
constexpr int64_t CSV_SAMPLE_LINES = 256;

// The export proper, on a read-only connection of its own: the count (for sizing) and
// the rows come from one read transaction, so the text is one snapshot of the table,
// while the main connection and everyone waiting for its lock go on undisturbed.
Result<std::string> export_csv(const Database& db, const std::string& filter, const std::vector<std::string>& params) {
  // The reader is a local object, so its transaction ends with it on each way out of this
  // function.
  TRY_INTO(reader, db.open_reader());
  if (auto r = reader->execute_batch("BEGIN;"); !r) return r.error();
  // The text is written once, into one buffer sized from the row count and the first
  // lines: no doubling copies, and a generous estimate costs only untouched pages.
  int64_t rows = 0;
  if (auto count = reader->prepare(fmt::format("SELECT COUNT(*) FROM sync_history sh {}", filter))) {
    // The count only serves to size the buffer. If it fails, rows stays 0, the reservation below
    // is never made, and the export itself is still complete.
    rows = count_with(*count, params).value_or(0);
  }
  // The LEFT JOIN keeps entries whose folder row no longer exists, and their folder cell is empty.
  // Both queries name the history table sh, because the filter's conditions begin with that name.
  const std::string sql = fmt::format(
      "SELECT sh.file_name, sh.classified_as, sh.vendor_name, sh.amount, sh.status, sh.detected_at, sh.posted_at, "
      "sh.file_hash, sh.file_extension, sh.overall_confidence, sh.error_message, COALESCE(fc.folder_path, '') as "
      "folder_path FROM sync_history sh LEFT JOIN folder_configs fc ON sh.folder_config_id = fc.id {} ORDER BY "
      "sh.detected_at DESC",
      filter);
  TRY_INTO(st, reader->prepare(sql));
  bind_all(st, params);
  std::string out(CSV_HEADER);
  for (int64_t line = 0;; ++line) {
    // Reached once, after 256 lines, and only if more rows are expected. Smaller exports go on
    // with the string's normal growth.
    if (line == CSV_SAMPLE_LINES && rows > line) {
      const double per_line = static_cast<double>(out.size() - CSV_HEADER.size()) / static_cast<double>(line);
      // If the first 256 lines average 100 bytes and 10256 rows were counted, 10000 are left: 100
      // * 1.5 * 10000 = 1500000 bytes, plus 4096, are reserved on top of the present size. A wrong
      // estimate costs memory or a later growth, never lines.
      out.reserve(out.size() + static_cast<size_t>(per_line * 1.5 * static_cast<double>(rows - line)) + 4096);
    }
    TRY_INTO(has_row, st.step());
    if (!has_row) break;
    // One row that does not read ends the export with an error, unlike the lenient lists, so a
    // file that lacks rows is not handed out as complete.
    if (auto r = append_csv_line(out, st); !r) return std::move(r).error();
  }
  return out;
}

}  // namespace

Task<Result<std::string>> HistoryRepository::build_history_csv(asio::thread_pool& pool,
                                                               std::optional<std::string> profile_id,
                                                               std::optional<std::string> status,
                                                               std::optional<std::string> from_date,
                                                               std::optional<std::string> to_date) const {
  std::vector<std::string> conditions;
  std::vector<std::string> params;
  // Each given value gets the next number. With only profile_id and to_date set, the conditions
  // are "sh.profile_id = ?1" and "sh.detected_at <= ?2". The condition text ends in '?' for this
  // reason, and both date limits include their own value.
  auto add = [&](const std::optional<std::string>& value, std::string_view condition) {
    if (!value) return;
    params.push_back(*value);
    conditions.push_back(fmt::format("{}{}", condition, params.size()));
  };
  add(profile_id, "sh.profile_id = ?");
  add(status, "sh.status = ?");
  add(from_date, "sh.detected_at >= ?");
  add(to_date, "sh.detected_at <= ?");
  // The job runs on a pool thread, so it owns what it needs: a copy of the database handle, the
  // finished filter and the values. export_csv may then take references, as they point into the
  // job.
  auto job = [db = db_, filter = where_clause(conditions), params = std::move(params)] {
    return export_csv(*db, filter, params);
  };
  auto exported = run_blocking(pool, std::move(job));
  co_return co_await std::move(exported);
}

// ---------------------------------------------------------------------------------------
// SettingsRepository

Task<Result<Json>> SettingsRepository::read_settings(std::optional<std::string> profile_id) const {
  Json map = Json::object();
  // Global rows are put in first and the profile's rows second, so a profile's value replaces the
  // global one of the same key. A theme stored as "light" globally and "dark" for the profile
  // comes out as "dark".
  auto put = [&map](const SettingRow& row) {
    // A value that is not JSON, or nests too deep to convert, is shown as its text.
    auto value = parse_json(row.setting_value);
    map[row.setting_key] = value ? std::move(*value) : Json(row.setting_value);
  };
  auto db = db_;
  auto lock = co_await db->lock();
  {
    auto st = lock->prepare("SELECT setting_key, setting_value FROM settings WHERE profile_id IS NULL");
    // A statement that cannot be prepared is an error, but rows that do not read are left out, so
    // a missing key can also be a damaged row.
    if (!st) co_return std::move(st).error();
    for (const auto& row : collect_rows<SettingRow>(*st, read_global_setting_row)) put(row);
  }
  if (profile_id) {
    auto st = lock->prepare("SELECT setting_key, setting_value FROM settings WHERE profile_id = ?1");
    if (!st) co_return std::move(st).error();
    st->bind(1, *profile_id);
    for (const auto& row : collect_rows<SettingRow>(*st, read_profile_setting_row)) put(row);
  }
  co_return map;
}

Task<Result<void>> SettingsRepository::write_setting(std::optional<std::string> profile_id, std::string key,
                                                     std::string value_json, std::string now) const {
  auto db = db_;
  auto lock = co_await db->lock();
  if (profile_id) {
    // The random id is used only when the row is new. On a conflict the existing row keeps its id
    // and created_at, and just the value and updated_at change.
    auto r = execute(*lock,
                     "INSERT INTO settings (id, profile_id, setting_key, setting_value, created_at, updated_at) VALUES "
                     "(lower(hex(randomblob(16))), ?1, ?2, ?3, ?4, ?4) ON CONFLICT(profile_id, setting_key) DO UPDATE "
                     "SET setting_value = ?3, updated_at = ?4",
                     *profile_id, key, value_json, now);
    if (!r) co_return std::move(r).error();
    co_return ok_result();
  }
  // A global row has profile_id NULL, which no upsert conflict target matches.
  auto updated = execute(*lock,
                         "UPDATE settings SET setting_value = ?1, updated_at = ?2 WHERE profile_id IS NULL AND "
                         "setting_key = ?3",
                         value_json, now, key);
  if (!updated) co_return std::move(updated).error();
  // A changed row means that the setting existed and the work is done. Otherwise the insert below
  // creates it. Both statements run under the same lock, so another call on this connection cannot
  // add the same key in between.
  if (*updated > 0) co_return ok_result();
  auto inserted = execute(*lock,
                          "INSERT INTO settings (id, profile_id, setting_key, setting_value, created_at, updated_at) "
                          "VALUES (lower(hex(randomblob(16))), NULL, ?1, ?2, ?3, ?3)",
                          key, value_json, now);
  if (!inserted) co_return std::move(inserted).error();
  co_return ok_result();
}

// ---------------------------------------------------------------------------------------
// VendorAverageRepository

Task<Result<std::optional<double>>> VendorAverageRepository::get_vendor_average(std::string profile_id,
                                                                                std::string entity_id,
                                                                                std::string vendor_name) const {
  // The name goes through the same normalising as in update_vendor_average_on, without which the
  // stored key would not be met.
  const std::string vendor = normalize_vendor_name(vendor_name);
  auto db = db_;
  auto lock = co_await db->lock_to_read();
  auto r = query_one(
      *lock,
      "SELECT average_amount FROM vendor_averages WHERE profile_id = ?1 AND entity_id = ?2 AND vendor_name_normalized "
      "= ?3",
      [](const Statement& st) { return st.real(0); }, profile_id, entity_id, vendor);
  if (!r) {
    // A vendor without earlier invoices gives an empty optional, so a caller can tell a new vendor
    // from an average of 0 and from a failed query.
    if (is_no_rows(r.error())) co_return std::optional<double>{};
    co_return std::move(r).error();
  }
  co_return std::optional<double>(*r);
}

Task<void> VendorAverageRepository::update_vendor_average(std::string profile_id, std::string entity_id,
                                                          std::string vendor_name, double amount,
                                                          std::optional<std::string> invoice_date) const {
  auto db = db_;
  auto lock = co_await db->lock();
  // The values are put into the struct that mark_auto_posted also uses, so both ways of counting
  // an invoice share one calculation. Failures are logged there and not returned.
  update_vendor_average_on(*lock, VendorInvoice{std::move(profile_id), std::move(entity_id), std::move(vendor_name),
                                                amount, std::move(invoice_date)});
}

// ---------------------------------------------------------------------------------------
// FailedArchiveRepository

Task<std::optional<std::string>> FailedArchiveRepository::find_failure(std::string file_hash) const {
  auto db = db_;
  auto lock = co_await db->lock();
  auto r = query_one(
      *lock, "SELECT message FROM failed_archives WHERE file_hash = ?1", [](const Statement& st) { return st.text(0); },
      file_hash);
  if (r) co_return std::move(*r);
  // No stored failure is the usual case and stays silent. Any other error is logged, and the
  // caller gets nullopt for both, so the archive then counts as not failed before.
  if (!is_no_rows(r.error())) repo_log()->warn("Failed to read failed_archives: {}", r.error());
  co_return std::nullopt;
}

Task<void> FailedArchiveRepository::remember_failure(std::string file_hash, std::string message,
                                                     std::string now) const {
  auto db = db_;
  auto lock = co_await db->lock();
  // One row is kept per hash. If the same archive fails again, the newer message and time replace
  // the former ones, so find_failure gives the latest reason.
  auto r = execute(*lock,
                   "INSERT INTO failed_archives (file_hash, message, failed_at) VALUES (?1, ?2, ?3) ON CONFLICT "
                   "(file_hash) DO UPDATE SET message = excluded.message, failed_at = excluded.failed_at",
                   file_hash, message, now);
  if (!r) repo_log()->warn("Failed to update failed_archives: {}", r.error());
}

}  // namespace quorvik
