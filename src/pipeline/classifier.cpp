#include "pipeline/classifier.h"

#include "platform/fd.h"
#include "util/log.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace quorvik {
namespace {

auto logger() { return get_logger("quorvik_desktop_lib::classifier"); }

constexpr size_t XML_PREFIX_BYTES = 1024;
constexpr size_t READ_CHUNK = 64 * 1024;
constexpr size_t LINE_BUFFER = 8192;
constexpr uint64_t SMALL_IMAGE_MAX_BYTES = 99'999;


bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Length of the sequence a lead byte starts (1 for ASCII and stray bytes).
size_t sequence_length(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// Where the last, possibly unfinished, character of valid-so-far UTF-8 starts when it
// is unfinished; text.size() when the text ends on a character boundary.
size_t complete_prefix_length(std::string_view text) {
  size_t back = 0;
  while (back < text.size() && back < 4) {
    unsigned char c = static_cast<unsigned char>(text[text.size() - 1 - back]);
    if ((c & 0xC0) != 0x80) {
      size_t start = text.size() - 1 - back;
      return start + sequence_length(c) > text.size() ? start : text.size();
    }
    ++back;
  }
  return text.size();
}

// Rule 1: the first 1024 bytes carry a Tally marker, and the whole file is UTF-8.
// The file is streamed: only the prefix is kept, the rest is validated chunk by chunk,
// and a prefix without a marker ends the test at once (the answer is no either way).
bool xml_has_tally_markers(const std::filesystem::path& path) {
  auto opened = open_regular_file(path.c_str(), Links::Follow);
  if (!opened) return false;
  Fd fd = std::move(*opened);
  Utf8Validator validator;
  std::string prefix;
  std::array<char, READ_CHUNK> buf{};
  bool eof = false;
  // Read at least one byte past the prefix so a character cut at byte 1024 is known.
  while (prefix.size() <= XML_PREFIX_BYTES) {
    ssize_t n = fd.read(buf.data(), XML_PREFIX_BYTES + 1 - prefix.size());
    if (n < 0) return false;
    if (n == 0) {
      eof = true;
      break;
    }
    prefix.append(buf.data(), static_cast<size_t>(n));
  }
  if (!validator.feed(prefix)) return false;
  if (eof && !validator.finish()) return false;
  std::string_view head(prefix);
  if (head.size() > XML_PREFIX_BYTES) {
    head = head.substr(0, XML_PREFIX_BYTES);
    // A character cut by the boundary is left out whole.
    head = head.substr(0, complete_prefix_length(head));
  }
  std::string upper = utf8_upper(head);
  if (!contains(upper, "<ENVELOPE>") && !contains(upper, "<TALLYMESSAGE>") && !contains(upper, "TALLY"))
    return false;
  while (!eof) {
    ssize_t n = fd.read(buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) break;
    if (!validator.feed(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
  }
  return validator.finish();
}

struct CsvHeader {
  bool has_date = false;
  bool has_money = false;
  bool has_invoice = false;
};

// Rules 2 and 3: the first line (to the first line feed or the end of the file),
// lower-cased. Streamed in 8 KiB pieces: the keywords are ASCII, so searching each
// lower-cased piece with a short overlap of the previous one finds exactly what a
// search of the whole line finds.
std::optional<CsvHeader> read_csv_header(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 4> DATE_WORDS = {"date", "txn date", "value date",
                                                                  "transaction date"};
  static constexpr std::array<std::string_view, 6> MONEY_WORDS = {"debit",   "credit",  "withdrawal",
                                                                   "deposit", "balance", "amount"};
  static constexpr std::array<std::string_view, 4> INVOICE_WORDS = {"invoice", "gst", "hsn", "tax"};
  static constexpr size_t OVERLAP = 15;  // longest keyword minus one

  auto opened = open_regular_file(path.c_str(), Links::Follow);
  if (!opened) return std::nullopt;
  Fd fd = std::move(*opened);
  Utf8Validator validator;
  CsvHeader h;
  std::string pending;  // bytes of a character cut by the piece boundary
  std::string tail;     // end of the previous lower-cased piece
  std::array<char, LINE_BUFFER> buf{};
  bool any = false;
  bool line_done = false;
  while (!line_done) {
    ssize_t n = fd.read(buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    if (auto lf = piece.find('\n'); lf != std::string_view::npos) {
      piece = piece.substr(0, lf + 1);
      line_done = true;
    }
    any = true;
    if (!validator.feed(piece)) return std::nullopt;
    pending.append(piece);
    size_t cut = complete_prefix_length(pending);
    std::string window = tail + utf8_lower(std::string_view(pending).substr(0, cut));
    pending.erase(0, cut);
    for (auto w : DATE_WORDS) h.has_date = h.has_date || contains(window, w);
    for (auto w : MONEY_WORDS) h.has_money = h.has_money || contains(window, w);
    for (auto w : INVOICE_WORDS) h.has_invoice = h.has_invoice || contains(window, w);
    tail = window.size() > OVERLAP ? window.substr(window.size() - OVERLAP) : window;
  }
  if (!any || !validator.finish()) return std::nullopt;
  return h;
}

std::optional<std::string> plain_file_name(const std::filesystem::path& path) {
  auto name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// Lower-cased name or extension; empty when absent or not valid UTF-8.
std::string lowered(const std::optional<std::string>& raw) {
  if (!raw || !is_valid_utf8(*raw)) return {};
  return utf8_lower(*raw);
}

LocalClassification make(std::string type, double confidence, std::string reason) {
  return LocalClassification{std::move(type), confidence, LOCAL_HEURISTIC_SOURCE, std::move(reason)};
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : lossy_utf8(s)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The text after the last dot of the file name; none without a dot or when the only
// dot leads the name.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  auto name = plain_file_name(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

}  // namespace

LocalClassification classify_file(const std::filesystem::path& path) {
  const std::string ext = lowered(extension_of(path));
  const std::optional<std::string> raw_name = plain_file_name(path);
  const std::string name = lowered(raw_name);

  if (ext == "xml" && xml_has_tally_markers(path))
    return make("tally_xml", 0.8, "XML contains Tally markers (ENVELOPE/TALLYMESSAGE)");
  if (ext == "csv") {
    if (auto h = read_csv_header(path)) {
      if (h->has_date && h->has_money)
        return make("bank_statement", 0.85, "CSV headers contain date + debit/credit columns");
      if (h->has_invoice) return make("ap_invoice", 0.6, "CSV headers contain invoice/GST/HSN columns");
    }
  }
  if (ext == "xls" || ext == "xlsx") return make("bank_statement", 0.6, "spreadsheet extension");

  auto has = [&](std::string_view k) { return contains(name, k); };
  if (has("invoice") || has("inv_") || has("inv-"))
    return make("ap_invoice", 0.7, "filename contains 'invoice'");
  if (has("receipt") || has("bill") || has("voucher"))
    return make("receipt", 0.7, "filename contains receipt/bill/voucher keyword");
  if (has("statement") || has("bank"))
    return make("bank_statement", 0.7, "filename contains 'statement' or 'bank'");
  if ((has("credit") && has("note")) || has("cn_") || has("cn-"))
    return make("credit_note", 0.6, "filename contains 'credit note'");
  if (has("debit") && has("note")) return make("debit_note", 0.6, "filename contains 'debit note'");
  if (has("challan") || has("delivery"))
    return make("delivery_challan", 0.6, "filename contains 'challan' or 'delivery'");
  if (has("salary") || has("payslip")) return make("receipt", 0.5, "filename contains salary/payslip keyword");
  if (has("gstr") || has("gst_return"))
    return make("unknown", 0.4, "GST return document \u2014 not a transaction document");

  static constexpr std::array<std::string_view, 8> IMAGE_EXTS = {"jpg", "jpeg", "png", "tif",
                                                                 "tiff", "heic", "heif", "webp"};
  bool image = false;
  for (auto e : IMAGE_EXTS) image = image || ext == e;
  if (image) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) <= SMALL_IMAGE_MAX_BYTES)
      return make("receipt", 0.5,
                  fmt::format("small image ({} KB), likely receipt", static_cast<uint64_t>(st.st_size) / 1024));
  }

  logger()->debug("No heuristic matched for {}, returning auto_detect", debug_quoted(raw_name.value_or("")));
  return make("auto_detect", 0.0, "no heuristic matched");
}

}  // namespace quorvik
