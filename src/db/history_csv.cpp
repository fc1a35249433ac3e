#include "db/history_csv.h"

#include "db/history_repository.h"
#include "db/statements.h"
#include "util/utf8.h"

#include <fmt/compile.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace quorvik {
namespace {

// The first `n` characters (code points) of UTF-8 text; all of it when shorter.
std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size() && seen < n; ++seen) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// Whether a spreadsheet may take the character for the start of a formula: '=', '+', '-'
// or '@', or a character whose compatibility form (NFKC) begins with one, since some
// spreadsheets fold what they read: the fullwidth and small forms, the superscript and
// subscript signs, "\u2A75" (which folds to "==").
bool is_formula_trigger(char32_t c) {
  auto ascii_trigger = [](char32_t a) { return a == '=' || a == '+' || a == '-' || a == '@'; };
  if (c < 0x80) return ascii_trigger(c);
  gchar utf8[6];
  const gint length = g_unichar_to_utf8(static_cast<gunichar>(c), utf8);
  gchar* folded = g_utf8_normalize(utf8, length, G_NORMALIZE_NFKC);
  const bool trigger = folded && ascii_trigger(static_cast<unsigned char>(folded[0]));
  g_free(folded);
  return trigger;
}

// Whether a spreadsheet may read the text as a formula: it starts with a trigger, possibly
// after white space of any kind and invisible format characters (U+200B, U+FEFF, U+2060,
// any of Unicode's category Cf), which spreadsheets skip or drop; or with a TAB or CR,
// which some of them drop before looking at what follows, also behind format characters.
bool starts_like_formula(std::string_view text) {
  bool only_format = true;  // nothing but format characters so far
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const char32_t c = decode_utf8_at(text, i, len);
    if (only_format && (c == '\t' || c == '\r')) return true;
    if (is_formula_trigger(c)) return true;
    if (c >= 0x80 && g_unichar_type(static_cast<gunichar>(c)) == G_UNICODE_FORMAT) continue;
    if (!is_unicode_white_space(c)) return false;
    only_format = false;
  }
  return false;
}

// The characters that make a cell need quotes: the separator, the quote, and both line
// ends (a bare CR ends a record for most readers; RFC 4180 quotes it like LF).
constexpr auto NEEDS_QUOTES = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {',', '"', '\n', '\r'}) table[c] = true;
  return table;
}();

// Appends the cell straight to the text, so an export of a million rows builds no
// temporary string per field; the text between doubled quotes goes in one block.
void append_csv_cell(std::string& out, std::string_view text) {
  if (text.empty()) return;
  const bool formula = starts_like_formula(text);
  const bool quoted =
      std::any_of(text.begin(), text.end(), [](char c) { return NEEDS_QUOTES[static_cast<unsigned char>(c)]; });
  if (!quoted) {
    if (formula) out += '\'';
    out += text;
    return;
  }
  out += '"';
  if (formula) out += '\'';
  for (size_t from = 0;;) {
    const size_t quote = text.find('"', from);
    if (quote == std::string_view::npos) {
      out.append(text.substr(from));
      break;
    }
    out.append(text.substr(from, quote + 1 - from));
    out += '"';
    from = quote + 1;
  }
  out += '"';
}
}  // namespace

std::string csv_escape(std::string_view text) {
  std::string out;
  append_csv_cell(out, text);
  return out;
}

namespace {

constexpr std::string_view CSV_HEADER =
    "File Name,Type,Vendor,Amount,Status,Detected At,Posted At,File Hash,Extension,Confidence,Error,Folder\n";

// Room for any double written with a fixed count of decimals: the sign, at most 309
// digits before the point (DBL_MAX), the point, the decimals and a suffix.
constexpr size_t NUMBER_ROOM = std::numeric_limits<double>::max_exponent10 + 1 + 16;

// Appends a number through a buffer on the stack with its format compiled in: the two
// numbers of a row cost no parsing of the format and no check of the text's room.
template <class Format>
void append_number(std::string& out, const Format& format, double value) {
  char buffer[NUMBER_ROOM];
  out.append(buffer, fmt::format_to(buffer, format, value));
}

// Appends the row's line; on a failure `out` holds part of a line, and the caller drops
// the whole text.
Result<void> append_csv_line(std::string& out, const Statement& st) {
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
  if (amount) append_number(out, FMT_COMPILE("{:.2f}"), *amount);
  out += ',';
  field(status);
  field(detected_at);
  field(posted_at.value_or(""));
  field(first_chars(file_hash, 12));
  field(file_extension.value_or(""));
  if (confidence) append_number(out, FMT_COMPILE("{:.1f}%"), *confidence * 100.0);
  out += ',';
  field(error_message.value_or(""));
  append_csv_cell(out, folder_path);
  out += '\n';
  return ok_result();
}

// Lines read before the text's final size is estimated from them.
constexpr int64_t CSV_SAMPLE_LINES = 256;

// The export proper, on the database's reader connection: the count (for sizing) and
// the rows come from one read transaction, so the text is one snapshot of the table,
// while the main connection and everyone waiting for its lock go on undisturbed.
Result<std::string> export_csv(Database& db, const std::string& filter, const std::vector<std::string>& params) {
  TRY_INTO(reader, db.take_reader());
  if (auto r = reader->execute_batch("BEGIN;"); !r) return r.error();
  // The text is written once, into one buffer sized from the row count and the first
  // lines: no doubling copies, and a generous estimate costs only untouched pages. The
  // room left over lets the bridge write its reply around the text in the same buffer.
  int64_t rows = 0;
  if (auto count = reader->prepare(fmt::format("SELECT COUNT(*) FROM sync_history sh {}", filter))) {
    rows = count_with(*count, params).value_or(0);
  }
  // Newest first, and rows detected at the same instant the last written first: what
  // walking each filter's index backwards gives, written out so that a plan without
  // those indexes (a sort) gives the same text.
  const std::string sql = fmt::format(
      "SELECT sh.file_name, sh.classified_as, sh.vendor_name, sh.amount, sh.status, sh.detected_at, sh.posted_at, "
      "sh.file_hash, sh.file_extension, sh.overall_confidence, sh.error_message, COALESCE(fc.folder_path, '') as "
      "folder_path FROM sync_history sh LEFT JOIN folder_configs fc ON sh.folder_config_id = fc.id {} ORDER BY "
      "sh.detected_at DESC, sh.rowid DESC",
      filter);
  TRY_INTO(st, reader->prepare(sql));
  bind_all(st, params);
  std::string out(CSV_HEADER);
  for (int64_t line = 0;; ++line) {
    if (line == CSV_SAMPLE_LINES && rows > line) {
      const double per_line = static_cast<double>(out.size() - CSV_HEADER.size()) / static_cast<double>(line);
      out.reserve(out.size() + static_cast<size_t>(per_line * 1.5 * static_cast<double>(rows - line)) + 4096);
    }
    TRY_INTO(has_row, st.step());
    if (!has_row) break;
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
  auto add = [&](const std::optional<std::string>& value, std::string_view condition) {
    if (!value) return;
    params.push_back(*value);
    conditions.push_back(fmt::format("{}{}", condition, params.size()));
  };
  add(profile_id, "sh.profile_id = ?");
  add(status, "sh.status = ?");
  add(from_date, "sh.detected_at >= ?");
  add(to_date, "sh.detected_at <= ?");
  auto job = [db = db_, filter = where_clause(conditions), params = std::move(params)] {
    return export_csv(*db, filter, params);
  };
  auto exported = run_blocking(pool, std::move(job));
  co_return co_await std::move(exported);
}

}  // namespace quorvik
