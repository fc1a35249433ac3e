/*
 * Imports ledgers and vouchers from a Tally gateway into Quorvik: XML requests go out through
 * post_xml, the replies are pulled event by event into plain records, and the records are written
 * as JSON while they upload. run_tally_import drives the whole path: profile, credentials,
 * fetch_tally_export, a measuring pass over the payload, then the upload. The parsers and builders
 * hold no shared state; a client borrows the network pool, and a MigrationPayload borrows the
 * request and export it writes from, so those must outlive it. The JSON writers append to a
 * caller's string and put keys in alphabetical order. Errors from Tally are TallyError until the
 * import turns them into user text.
 */
#include "tally/tally_connector.h"

#include "api/api_client.h"
#include "platform/http_client.h"
#include "tally/tally_xml.h"
#include "util/decimal.h"
#include "util/log.h"
#include "util/utf8.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvik {
namespace {

auto logger() {
  static auto l = get_logger("quorvik_desktop_lib::tally_connector");
  return l;
}

// Searching resumes after the inserted text, so a replacement that contains the searched text ("&"
// to "&amp;") is not expanded again. `from` must not be empty: an empty match would be found at
// every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The first `count` code points of a UTF-8 text.
std::string_view first_code_points(std::string_view s, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // falls where the next character begins and never splits one: in "é1" with count 1, bytes 0
    // and 1 are the first character and the result is the 2 bytes before "1".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == count) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// Only the haystack is folded, so the needle has to be given in upper case; a lower-case letter in
// it would match nothing.
bool contains_ascii_upper(std::string_view haystack, std::string_view upper_needle) {
  auto it = std::search(haystack.begin(), haystack.end(), upper_needle.begin(), upper_needle.end(),
                        [](char a, char b) {
                          return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 32) : a) == b;
                        });
  return it != haystack.end();
}

// Only `a` is folded, to lower case, so `b` must already be lower case.
bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A text event's value, within the reader's bound on what is kept: decoded and
// unescaped, then trimmed of Unicode white space in place, so a text is built once
// whatever its size.
Result<std::string> text_value(const tally_xml::PullReader& reader, std::string_view raw,
                               tally_xml::Invalid invalid = tally_xml::Invalid::Replace) {
  // The bound is tested on the raw text, before unescaping allocates anything for it.
  if (auto kept = reader.check_kept(raw, "text"); !kept) return std::move(kept).error();
  auto un = tally_xml::unescape(raw, tally_xml::Normalize::Text, invalid);
  if (!un.ok()) return std::move(un).error();
  std::string& text = *un;
  const std::string_view kept = tally_xml::trim_unicode_white_space(text);
  // The trimmed view points into `text`, so its start is turned into an offset before the string
  // changes. The tail is cut first because the new length is counted from the untrimmed start;
  // erasing the front first would shift it.
  const size_t begin = static_cast<size_t>(kept.data() - text.data());
  text.resize(begin + kept.size());
  text.erase(0, begin);
  return std::move(text);
}

// The value of a text that a record keeps, its invalid bytes kept with it. One it passes
// over is only checked, so a bad character reference is refused wherever it stands, and
// may be of any length; its value is empty.
Result<std::string> kept_text_value(const tally_xml::PullReader& reader, std::string_view raw, bool kept) {
  if (kept) return text_value(reader, raw, tally_xml::Invalid::Keep);
  if (auto checked = tally_xml::check_references(raw); !checked) return std::move(checked).error();
  return std::string();
}

// Shared opening of the ledger and voucher requests. It stops inside SVCURRENTCOMPANY, so a
// builder must append the escaped company name and then the closing tag before anything else.
const char* const LEDGER_REQUEST_HEAD =
    "<ENVELOPE>\n"
    "<HEADER><TALLYREQUEST>Export Data</TALLYREQUEST></HEADER>\n"
    "<BODY><EXPORTDATA>\n"
    "<REQUESTDESC>\n"
    "<REPORTNAME>Collection</REPORTNAME>\n"
    "<STATICVARIABLES>\n"
    "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n"
    "<SVCURRENTCOMPANY>";

}  // namespace

// ---------------------------------------------------------------------------------------

std::string TallyError::display() const {
  switch (kind_) {
    case Kind::NotReachable:
      return fmt::format(
          "Tally is not reachable at {} -- make sure Tally is running and its XML/ODBC gateway is "
          "enabled (Gateway of Tally > F11 > Connectivity)",
          payload_);
    case Kind::BadResponse:
      return fmt::format("Tally responded but the response could not be parsed: {}", payload_);
    case Kind::NoCompanies:
      return "Tally returned no companies -- open a company in Tally first";
    case Kind::Reported:
      return fmt::format("Tally reported an error: {}", payload_);
  }
  // Reached only by a kind outside the listed ones; it gives the function a value on every path.
  return payload_;
}

TallyClient build_tally_client(NetworkPool& network, std::string gateway_url) {
  TallyClient c;
  c.gateway_url = std::move(gateway_url);
  // The client keeps a plain pointer and does not own the pool: the pool must outlive the client
  // and each copy of it, including those held by a suspended post_xml.
  c.network = &network;
  return c;
}

// Client and body are taken by value so that they live in the coroutine's frame while the request
// runs on the pool; references could dangle across the suspension. The reply's text is moved out,
// not copied.
Task<TallyResult<std::string>> post_xml(TallyClient client, std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.url = client.gateway_url;
  req.headers = {{"Content-Type", "text/xml"}};
  req.body = std::move(body);
  req.timeout = client.timeout;  // the one limit: it covers connecting too
  req.max_response_bytes = client.max_reply_bytes;
  // A named job, not a temporary inside the co_await: GCC 12 destroys those twice.
  auto job = [req = std::move(req)] { return http_request(req); };
  auto res = co_await run_blocking(*client.network, std::move(job));
  if (!res.ok()) {
    // With a status the gateway did answer; only its body could not be read.
    if (res.error().status) co_return TallyError::bad_response(res.error().message);
    co_return TallyError::not_reachable(client.gateway_url, res.error().message);
  }
  co_return std::move(res->body);
}

const std::string_view COMPANY_LIST_REQUEST =
    "<ENVELOPE>\n"
    "<HEADER><TALLYREQUEST>Export Data</TALLYREQUEST></HEADER>\n"
    "<BODY><EXPORTDATA><REQUESTDESC>\n"
    "<REPORTNAME>List of Companies</REPORTNAME>\n"
    "<STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT></STATICVARIABLES>\n"
    "</REQUESTDESC></EXPORTDATA></BODY>\n"
    "</ENVELOPE>";

std::string build_ledger_request(std::string_view company) {
  std::string out = LEDGER_REQUEST_HEAD;
  // The name lands in element text, so a company such as "A & B" has to be escaped or the request
  // would not be well-formed XML. The fields fetched below are the tags read_ledgers looks for; a
  // new field needs a change in both places.
  out += escape_xml(company);
  out +=
      "</SVCURRENTCOMPANY>\n"
      "</STATICVARIABLES>\n"
      "</REQUESTDESC>\n"
      "<TDL><TDLMESSAGE>\n"
      "<COLLECTION NAME=\"LedgerCollection\" ISMODIFY=\"No\">\n"
      "<TYPE>Ledger</TYPE>\n"
      "<FETCH>NAME</FETCH><FETCH>PARENT</FETCH><FETCH>OPENINGBALANCE</FETCH><FETCH>GSTIN</FETCH>\n"
      "</COLLECTION>\n"
      "</TDLMESSAGE></TDL>\n"
      "</EXPORTDATA></BODY>\n"
      "</ENVELOPE>";
  return out;
}

// Both dates go through to_tally_date, so "2024-04-01" is sent as 20240401. The fetched fields are
// what read_vouchers reads, with the entry lists asked for as a whole through
// ALLLEDGERENTRIES.LIST.
std::string build_voucher_request(std::string_view company, std::string_view from_date,
                                  std::string_view to_date) {
  std::string out = LEDGER_REQUEST_HEAD;
  out += escape_xml(company);
  out += "</SVCURRENTCOMPANY>\n<SVFROMDATE>";
  out += escape_xml(to_tally_date(from_date));
  out += "</SVFROMDATE>\n<SVTODATE>";
  out += escape_xml(to_tally_date(to_date));
  out +=
      "</SVTODATE>\n"
      "</STATICVARIABLES>\n"
      "</REQUESTDESC>\n"
      "<TDL><TDLMESSAGE>\n"
      "<COLLECTION NAME=\"VoucherCollection\" ISMODIFY=\"No\">\n"
      "<TYPE>Voucher</TYPE>\n"
      "<FETCH>DATE</FETCH><FETCH>VOUCHERTYPENAME</FETCH><FETCH>VOUCHERNUMBER</FETCH><FETCH>NARRATION</FETCH>\n"
      "<FETCH>ALLLEDGERENTRIES.LIST</FETCH>\n"
      "</COLLECTION>\n"
      "</TDLMESSAGE></TDL>\n"
      "</EXPORTDATA></BODY>\n"
      "</ENVELOPE>";
  return out;
}

std::string escape_xml(std::string_view text) {
  std::string s(text);
  // The ampersand must go first. Done last, it would also rewrite the ampersands of the other
  // entities, and "<" would end as "&amp;lt;" instead of "&lt;".
  replace_all(s, "&", "&amp;");
  replace_all(s, "<", "&lt;");
  replace_all(s, ">", "&gt;");
  replace_all(s, "\"", "&quot;");
  return s;
}

// Drops the dashes and checks nothing else: "2024-04-01" becomes "20240401", and a date already
// without dashes passes unchanged.
std::string to_tally_date(std::string_view date) {
  std::string out;
  out.reserve(date.size());
  for (char c : date) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

// ---------------------------------------------------------------------------------------

namespace {

// The fields of one JSON object, written in the order given with the commas between
// them: from its opening brace, or after fields already written (`first` false).
class JsonFields {
 public:
  // With `first` false no brace is written and the next key starts with a comma, which is how an
  // object left open by an earlier writer is continued. The output string is held by reference and
  // must outlive the writer.
  explicit JsonFields(std::string& out, bool first = true) : out_(out), first_(first) {
    if (first) out_ += '{';
  }
  JsonFields& text(std::string_view key, std::string_view value) {
    append_json_string(this->key(key), value);
    return *this;
  }
  JsonFields& number(std::string_view key, double value) {
    this->key(key) += json_dump(json_number(value));
    return *this;
  }
  // A key whose value the caller writes.
  std::string& key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }
  // Nothing closes the object automatically; a writer dropped without this call leaves it open on
  // purpose, as the voucher head and the first payload piece do.
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_;
};

// A voucher's JSON up to its entries, and from them to its end: the payload writes the
// entries between the two one at a time.
void append_voucher_head(std::string& out, const TallyVoucher& v) {
  // Leaves both the object and its array open, as in {"date":"2024-04-01","entries":[ and relies
  // on append_voucher_tail to close them in that order.
  JsonFields(out).text("date", v.date).key("entries") += '[';
}

void append_voucher_tail(std::string& out, const TallyVoucher& v) {
  out += ']';
  JsonFields fields(out, false);
  // An absent narration leaves its key out altogether instead of writing null; a ledger's gstin is
  // treated the same way.
  if (v.narration) fields.text("narration", *v.narration);
  fields.text("voucherNumber", v.voucher_number).text("voucherType", v.voucher_type).close();
}

}  // namespace

void append_json(std::string& out, const TallyLedger& l) {
  JsonFields fields(out);
  if (l.gstin) fields.text("gstin", *l.gstin);
  fields.text("name", l.name).number("openingBalance", l.opening_balance).text("parentGroup", l.parent_group).close();
}

void append_json(std::string& out, const TallyVoucherEntry& e) {
  JsonFields(out).number("amount", e.amount).text("ledgerName", e.ledger_name).close();
}

// Built from the same head, entry and tail writers as the payload stages, so a voucher has the
// same JSON whether written at once or in pieces.
void append_json(std::string& out, const TallyVoucher& v) {
  append_voucher_head(out, v);
  for (size_t i = 0; i < v.entries.size(); ++i) {
    if (i) out += ',';
    append_json(out, v.entries[i]);
  }
  append_voucher_tail(out, v);
}

OrderedJson to_json(const TallyImportResult& r) {
  OrderedJson j = OrderedJson::object();
  j["jobId"] = r.job_id;
  j["ledgerCount"] = r.ledger_count;
  j["voucherCount"] = r.voucher_count;
  return j;
}

// ---------------------------------------------------------------------------------------
// Parsers

TallyResult<std::vector<std::string>> parse_company_list(std::string_view reply) {
  using tally_xml::EventKind;
  tally_xml::PullReader reader(reply);
  // Set by a name tag and cleared by the next text or end tag, so at most one text is taken for
  // each name tag, and an empty element does not claim the text that follows it.
  bool take_next_text = false;
  std::vector<std::string> names;
  while (true) {
    auto ev = reader.next();
    if (!ev.ok()) return TallyError::bad_response(ev.error().message);
    if (ev->kind == EventKind::Eof) break;
    switch (ev->kind) {
      case EventKind::Start: {
        auto name = tally_xml::normalize_name(ev->name);
        if (name == "COMPANYNAME" || name == "NAME") take_next_text = true;
        break;
      }
      case EventKind::End:
        take_next_text = false;
        break;
      case EventKind::Text:
        if (take_next_text) {
          auto value = text_value(reader, ev->text);
          if (!value.ok()) return TallyError::bad_response(value.error().message);
          if (!value->empty()) names.push_back(std::move(*value));
        }
        take_next_text = false;
        break;
      default:
        break;
    }
  }
  if (!names.empty()) {
    // std::unique drops only neighbouring duplicates, so sorting has to come first. A company
    // listed under both tags then appears once.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }
  // Error markers are looked for only when no name was found, so a reply that lists companies is
  // accepted even if it also contains such text. LINEERROR is matched in exact case, <ERROR in any
  // case.
  if (reply.find("LINEERROR") != std::string_view::npos || contains_ascii_upper(reply, "<ERROR")) {
    // Decoded, 300 characters come from at most 1,200 bytes of the reply, and decoding the
    // last of them looks at most 3 bytes further.
    return TallyError::reported(std::string(first_code_points(lossy_utf8(reply.substr(0, 1203)), 300)));
  }
  // An empty list without an error marker is still a success here; list_companies turns it into
  // the "no companies" error.
  return names;
}

namespace {

// Gathers one ledger at a time: a LEDGER start clears the fields, the texts inside fill them, and
// the matching end tag stores the record. Any reader error drops the records read so far and
// returns the failure alone.
TallyResult<std::vector<TallyLedger>> read_ledgers(tally_xml::PullReader&& reader) {
  using tally_xml::EventKind;
  // Depths count from 1 for the outermost element, so 0 means "not inside one".
  size_t depth = 0;
  // Depth of the LEDGER element being read. Texts are ignored while it is 0, and only the end tag
  // at this same depth completes the record.
  size_t ledger_depth = 0;
  // The most recently opened element; an end tag does not restore its parent. Indentation after a
  // closed child therefore still carries that child's name, but it trims to nothing and is passed
  // over below.
  std::string current_tag;
  std::optional<std::string> name, parent, gstin;
  // A plain flag and value rather than optional<double>: GCC 12 warns falsely on the latter.
  bool has_opening = false;
  double opening = 0;
  std::vector<TallyLedger> out;
  auto clear = [&] {
    name.reset();
    parent.reset();
    gstin.reset();
    has_opening = false;
    opening = 0;
  };
  while (true) {
    auto ev = reader.next();
    if (!ev.ok()) return TallyError::bad_response(ev.error().message);
    if (ev->kind == EventKind::Eof) break;
    if (ev->kind == EventKind::Start) {
      ++depth;
      current_tag = tally_xml::normalize_name(ev->name);
      if (current_tag == "LEDGER") {
        clear();
        // The NAME attribute takes precedence over a NAME child: <LEDGER
        // NAME="Cash"><NAME>Petty</NAME> gives "Cash". The child counts only while no name is
        // known, and then the first non-empty one is used.
        auto attribute = tally_xml::attribute_value(reader, ev->attributes, "NAME", tally_xml::Invalid::Keep);
        if (!attribute.ok()) return TallyError::bad_response(attribute.error().message);
        name = std::move(*attribute);
        ledger_depth = depth;
      }
    } else if (ev->kind == EventKind::Text) {
      if (ledger_depth == 0) continue;
      const bool kept = (current_tag == "NAME" && !name) || current_tag == "PARENT" || current_tag == "GSTIN" ||
                        current_tag == "PARTYGSTIN" || current_tag == "OPENINGBALANCE";
      auto value = kept_text_value(reader, ev->text, kept);
      if (!value.ok()) return TallyError::bad_response(value.error().message);
      // Covers blank texts as well as those not kept, whose value is empty, so neither can
      // overwrite a field that was already read.
      if (value->empty()) continue;
      if (current_tag == "NAME") {
        if (!name) name = std::move(*value);
      } else if (current_tag == "PARENT") {
        parent = std::move(*value);
      } else if (current_tag == "GSTIN" || current_tag == "PARTYGSTIN") {
        gstin = std::move(*value);
      } else if (current_tag == "OPENINGBALANCE") {
        auto amount = parse_tally_amount(*value);
        // An amount that cannot be read also discards an earlier one. The ledger is still kept,
        // with an opening balance of 0.0.
        has_opening = amount.has_value();
        opening = amount.value_or(0.0);
      }
    } else if (ev->kind == EventKind::End) {
      // `depth` still counts the element that is closing, so it is compared before being lowered
      // at the end of this branch.
      if (ledger_depth != 0 && ledger_depth == depth && tally_xml::normalize_name(ev->name) == "LEDGER") {
        if (name) {
          // Only the name is required: a missing parent becomes an empty string and a missing
          // balance 0.0, while a missing GSTIN stays absent.
          out.push_back(TallyLedger{std::move(*name), parent.value_or(""), has_opening ? opening : 0.0, gstin});
        } else {
          logger()->warn("Skipped a <LEDGER> element with no resolvable NAME");
        }
        clear();
        ledger_depth = 0;
      }
      --depth;
    }
  }
  return out;
}

// Uses a stack of open tags where the ledger reader needs only a depth, because an AMOUNT or DATE
// means different things depending on what encloses it. Vouchers without a type, number or date
// are skipped with a warning, and the reading goes on.
TallyResult<std::vector<TallyVoucher>> read_vouchers(tally_xml::PullReader&& reader) {
  using tally_xml::EventKind;
  // The normalised names of the open elements: the last one is the one a text belongs to.
  std::vector<std::string> open_tags;
  size_t voucher_depth = 0;  // 0: not inside one
  std::optional<std::string> type, number, date, narration;
  // One open entry list. Its slot keeps the entry where the list starts, so entries stay in
  // document order when lists nest.
  struct OpenEntry {
    // Size of the tag stack with the list's own element on it; its direct children stand at depth
    // + 1.
    size_t depth;
    // An index, not a pointer, because `slots` can reallocate when a nested list adds its own
    // slot.
    size_t slot;
    std::optional<std::string> ledger{};
    bool has_amount = false;
    double amount = 0;
  };
  std::vector<OpenEntry> open_entries;
  // One place for each entry list of the current voucher. It stays empty when the list closes
  // without both a ledger name and a readable amount, and empty places are left out of the
  // finished voucher.
  std::vector<std::optional<TallyVoucherEntry>> slots;
  std::vector<TallyVoucher> out;
  auto clear_voucher = [&] {
    type.reset();
    number.reset();
    date.reset();
    narration.reset();
    open_entries.clear();
    slots.clear();
  };
  // Ledger entries, and the accounting allocations of inventory entries (where a sales or
  // purchase ledger's line stands in an invoice with items).
  auto is_entry_list = [](const std::string& tag) {
    return tag == "ALLLEDGERENTRIES.LIST" || tag == "LEDGERENTRIES.LIST" || tag == "ACCOUNTINGALLOCATIONS.LIST";
  };
  while (true) {
    auto ev = reader.next();
    if (!ev.ok()) return TallyError::bad_response(ev.error().message);
    if (ev->kind == EventKind::Eof) break;
    if (ev->kind == EventKind::Start) {
      open_tags.push_back(tally_xml::normalize_name(ev->name));
      const std::string& tag = open_tags.back();
      if (tag == "VOUCHER") {
        clear_voucher();
        // The VCHTYPE attribute wins; a VOUCHERTYPENAME child is read only when the attribute gave
        // no type.
        auto attribute = tally_xml::attribute_value(reader, ev->attributes, "VCHTYPE", tally_xml::Invalid::Keep);
        if (!attribute.ok()) return TallyError::bad_response(attribute.error().message);
        type = std::move(*attribute);
        voucher_depth = open_tags.size();
      } else if (voucher_depth != 0 && is_entry_list(tag)) {
        // The place is taken at the start tag: an outer list gets slot 0 and a list nested in it
        // slot 1. The inner one closes first, yet the outer entry still comes first in the
        // voucher.
        open_entries.push_back(OpenEntry{.depth = open_tags.size(), .slot = slots.size()});
        slots.emplace_back();
      }
    } else if (ev->kind == EventKind::Text) {
      if (voucher_depth == 0 || open_tags.empty()) continue;
      const std::string& tag = open_tags.back();
      // The innermost open list owns the text. While one is open, voucher fields are not read, so
      // a DATE or NARRATION inside an entry cannot replace the voucher's own. With the list at
      // depth 5, an AMOUNT at depth 6 counts and one at depth 7 does not.
      OpenEntry* entry = open_entries.empty() ? nullptr : &open_entries.back();
      // Inside an entry list only the list's own children count: an AMOUNT of a bill
      // allocation inside it is a part of the entry's amount, not the amount.
      const bool kept = entry ? open_tags.size() == entry->depth + 1 && (tag == "AMOUNT" || tag == "LEDGERNAME")
                              : tag == "DATE" || tag == "NARRATION" || tag == "VOUCHERNUMBER" ||
                                    (tag == "VOUCHERTYPENAME" && !type);
      auto value = kept_text_value(reader, ev->text, kept);
      if (!value.ok()) return TallyError::bad_response(value.error().message);
      // Texts not kept arrive empty and stop here. The last branches below depend on this: what
      // reaches them can only be VOUCHERTYPENAME outside a list, or LEDGERNAME inside one.
      if (value->empty()) continue;
      if (!entry) {
        if (tag == "DATE") date = normalize_voucher_date(*value);
        else if (tag == "NARRATION") narration = std::move(*value);
        else if (tag == "VOUCHERNUMBER") number = std::move(*value);
        else type = std::move(*value);
      } else if (tag == "AMOUNT") {
        auto amount = parse_tally_amount(*value);
        // An unreadable amount makes the entry incomplete and it is dropped, unlike an opening
        // balance, which falls back to 0.0. The voucher itself is kept.
        entry->has_amount = amount.has_value();
        entry->amount = amount.value_or(0.0);
      } else {
        entry->ledger = std::move(*value);
      }
    } else if (ev->kind == EventKind::End) {
      const size_t depth = open_tags.size();
      // Compared by depth alone: each open list was pushed with its element's depth, so an end tag
      // at that depth closes that list. Children close at greater depths and leave it open.
      if (!open_entries.empty() && open_entries.back().depth == depth) {
        OpenEntry& entry = open_entries.back();
        if (entry.ledger && entry.has_amount) slots[entry.slot] = TallyVoucherEntry{std::move(*entry.ledger), entry.amount};
        open_entries.pop_back();
      } else if (voucher_depth != 0 && voucher_depth == depth && open_tags.back() == "VOUCHER") {
        // All three must be present, since they are moved out of their optionals without a further
        // check. Entries and narration may be missing.
        if (!type || !number || !date) {
          logger()->warn("Skipped a <VOUCHER> element missing type/number/date");
        } else {
          std::vector<TallyVoucherEntry> entries;
          for (auto& e : slots)
            if (e) entries.push_back(std::move(*e));
          out.push_back(TallyVoucher{std::move(*type), std::move(*number), std::move(*date), std::move(entries),
                                     std::move(narration)});
        }
        clear_voucher();
        voucher_depth = 0;
      }
      // Popped last, because the tests above need the closing element to be still on top of the
      // stack.
      open_tags.pop_back();
    }
  }
  return out;
}

}  // namespace

TallyResult<std::vector<TallyLedger>> parse_ledgers(std::string_view reply) {
  return read_ledgers(tally_xml::PullReader(reply));
}
TallyResult<std::vector<TallyLedger>> parse_ledgers(ConsumedReply reply) {
  // The reply is owned by this by-value parameter, so the text the reader works on lives until
  // parsing ends; the records returned hold their own strings.
  return read_ledgers(tally_xml::PullReader(reply.text, tally_xml::PullReader::ReleaseRead{}));
}
TallyResult<std::vector<TallyVoucher>> parse_vouchers(std::string_view reply) {
  return read_vouchers(tally_xml::PullReader(reply));
}
TallyResult<std::vector<TallyVoucher>> parse_vouchers(ConsumedReply reply) {
  return read_vouchers(tally_xml::PullReader(reply.text, tally_xml::PullReader::ReleaseRead{}));
}

// Accepts two forms: "20240401" and "1-Apr-2024" both give "2024-04-01". Any other text comes back
// trimmed but otherwise unchanged, so callers cannot assume that the result is an ISO date.
std::string normalize_voucher_date(std::string_view text) {
  std::string_view s = tally_xml::trim_unicode_white_space(text);
  if (s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fmt::format("{}-{}-{}", s.substr(0, 4), s.substr(4, 2), s.substr(6, 2));
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dash = s.find('-', start);
    // Splitting on n dashes gives n + 1 parts, empty ones included; the last part runs to the end
    // of the text. "1-Apr-2024" becomes "1", "Apr" and "2024".
    parts.push_back(s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  static constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (parts.size() == 3) {
    // Month names are matched in exact case, so "APR" is not recognised and the date is returned
    // as it came.
    auto month = std::find(MONTHS.begin(), MONTHS.end(), parts[1]);
    if (month != MONTHS.end()) {
      std::string day;
      for (char c : parts[0]) {
        if (c >= '0' && c <= '9') day.push_back(c);
      }
      // A one-digit day is padded so that the results have two-digit days and sort as text: "1"
      // becomes "01".
      if (day.size() == 1) day.insert(day.begin(), '0');
      // The month is its index in the table plus one: "Apr" is at index 3, so it is written as 04.
      return fmt::format("{}-{:02}-{}", parts[2], (month - MONTHS.begin()) + 1, day);
    }
  }
  return std::string(s);
}

// Gives nullopt for text that is not a number, and 0.0 for blank text. The record readers here
// skip blank texts before calling, so a blank element never becomes a zero through them.
std::optional<double> parse_tally_amount(std::string_view text) {
  std::string_view trimmed = tally_xml::trim_unicode_white_space(text);
  if (trimmed.empty()) return 0.0;
  // Inner blanks go too ("- 1 500.50"); anything else that is not a number makes it invalid.
  std::string s;
  s.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    size_t len = 1;
    auto c = static_cast<unsigned char>(trimmed[i]);
    if (c >= 0x80) {
      // The lead byte gives the length of the character, so that a multi-byte blank is tested as a
      // whole; a no-break space is two bytes. The length is then cut to what is left, so a
      // truncated character at the end cannot read past it.
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i + len > trimmed.size()) len = trimmed.size() - i;
    }
    std::string_view unit = trimmed.substr(i, len);
    bool space = false;
    if (len == 1) {
      space = tally_xml::is_unicode_white_space(c);
    } else {
      auto cp = tally_xml::trim_unicode_white_space(unit);
      space = cp.empty();
    }
    if (!space) s.append(unit);
    i += len;
  }

  // Grammar: [sign] (digits [. digits] | . digits) [(e|E) [sign] digits], or
  // [sign] inf | infinity | nan in any case. The reader takes no '+', so it is dropped.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    // The sign is taken off here and a minus is put back just before conversion, so "+5" is
    // converted as "5" and "-5" as "-5".
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequal_ascii(body, "inf") || iequal_ascii(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequal_ascii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && digit(body[i])) ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough: ".5" and "5." pass this check, while "." or a lone
  // sign does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && digit(body[i])) ++i, ++exp_digits;
    // An exponent mark needs at least one digit after it, so "1e" and "1e-" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  // The whole text must have been consumed. "500.50 Dr" has become "500.50Dr" by now, the scan
  // stops at "D", and the amount is refused instead of being read as 500.50.
  if (i != body.size()) return std::nullopt;

  // "- 1 500.50" reaches this point as a minus and the body "1500.50", and is converted from
  // "-1500.50".
  std::string number = negative ? "-" : "";
  number.append(body);
  return read_decimal(number);
}

// ---------------------------------------------------------------------------------------
// Operations

Task<TallyResult<std::vector<std::string>>> list_companies(TallyClient client) {
  std::string body(COMPANY_LIST_REQUEST);
  auto reply = co_await post_xml(std::move(client), std::move(body));
  if (!reply.ok()) co_return std::move(reply).error();
  auto names = parse_company_list(*reply);
  if (!names.ok()) co_return std::move(names).error();
  // A well-formed reply without names is an error for the user here, so a successful result holds
  // at least one company.
  if (names->empty()) co_return TallyError::no_companies();
  co_return std::move(names).value();
}

Task<TallyResult<TallyExport>> fetch_tally_export(TallyClient client, std::string company,
                                                   std::string from_date, std::string to_date) {
  // Each reply is dropped once read: the two are never held at once.
  std::vector<TallyLedger> ledgers;
  {
    std::string ledger_body = build_ledger_request(company);
    // The client is copied here because the voucher request below still needs it; that last use
    // moves it. A failed ledger request or parse returns before vouchers are asked for.
    auto ledger_reply = co_await post_xml(client, std::move(ledger_body));
    if (!ledger_reply.ok()) co_return std::move(ledger_reply).error();
    auto parsed = parse_ledgers(ConsumedReply{std::move(*ledger_reply)});
    if (!parsed.ok()) co_return std::move(parsed).error();
    ledgers = std::move(parsed).value();
  }
  std::vector<TallyVoucher> vouchers;
  {
    std::string voucher_body = build_voucher_request(company, from_date, to_date);
    auto voucher_reply = co_await post_xml(std::move(client), std::move(voucher_body));
    if (!voucher_reply.ok()) co_return std::move(voucher_reply).error();
    auto parsed = parse_vouchers(ConsumedReply{std::move(*voucher_reply)});
    if (!parsed.ok()) co_return std::move(parsed).error();
    vouchers = std::move(parsed).value();
  }

  // Logged before the return, which moves the company, dates and records away and would leave
  // nothing to print.
  logger()->debug("Tally export for {}: {} ledgers, {} vouchers ({} to {})", company, ledgers.size(),
                  vouchers.size(), from_date, to_date);
  co_return TallyExport{std::move(company), std::move(from_date), std::move(to_date), std::move(ledgers),
                        std::move(vouchers)};
}

// Only the addresses are kept. Both objects must stay in place and unchanged until the last piece
// is written, since the positions are indexes into their vectors.
MigrationPayload::MigrationPayload(const TallyImportRequest& request, const TallyExport& data)
    : request_(&request), data_(&data) {}

// Appends one piece to `out` and returns true, or returns false with `out` untouched once
// everything is written. Two ledgers and one voucher with two entries take nine pieces: head, two
// ledgers, middle, voucher head, two entries, voucher tail, end. The tenth call returns false.
bool MigrationPayload::next(std::string& out) {
  const auto& ledgers = data_->ledgers;
  const auto& vouchers = data_->vouchers;
  while (true) {
    switch (stage_) {
      case Stage::Head:
        JsonFields(out)
                .text("companyName", request_->company)
                .text("entityId", request_->entity_id)
                .text("fromDate", request_->from_date)
                .key("ledgers") += '[';
        stage_ = Stage::Ledgers;
        return true;
      case Stage::Ledgers:
        if (record_ == ledgers.size()) {
          // This stage has nothing to write when the ledgers run out, so the loop goes straight on
          // to the next one; returning true here would hand over an empty piece.
          stage_ = Stage::Middle;
          continue;
        }
        if (record_) out += ',';
        append_json(out, ledgers[record_++]);
        return true;
      case Stage::Middle:
        out += ']';
        JsonFields(out, false).text("sourceSystem", "TALLY").text("toDate", request_->to_date).key("vouchers") += '[';
        stage_ = Stage::VoucherHead;
        // The same counter now walks the vouchers, so it has to restart at 0.
        record_ = 0;
        return true;
      case Stage::VoucherHead:
        if (record_ == vouchers.size()) {
          // Closes the vouchers array and the object opened by the first piece. With no vouchers
          // at all it directly follows the middle piece, giving "vouchers":[]}.
          out += "]}";
          stage_ = Stage::Done;
          return true;
        }
        if (record_) out += ',';
        append_voucher_head(out, vouchers[record_]);
        // Each voucher's entries are counted from 0; without the reset the second voucher would
        // begin where the first ended.
        entry_ = 0;
        stage_ = Stage::Entries;
        return true;
      case Stage::Entries: {
        const auto& entries = vouchers[record_].entries;
        if (entry_ == entries.size()) {
          // The index moves on only with the tail, so head, entries and tail all come from the
          // same voucher.
          append_voucher_tail(out, vouchers[record_++]);
          stage_ = Stage::VoucherHead;
          return true;
        }
        if (entry_) out += ',';
        append_json(out, entries[entry_++]);
        return true;
      }
      case Stage::Done:
        return false;
    }
  }
}

std::string build_migration_payload(const TallyImportRequest& request, const TallyExport& data) {
  std::string out;
  MigrationPayload payload(request, data);
  // Each call appends, so the pieces join up in `out` and the loop needs no body.
  while (payload.next(out)) {
  }
  return out;
}

// Runs the same writer as the upload and counts its bytes, clearing the buffer each time so that
// only one piece is held. The result matches what is sent only while the records stay unchanged
// between the two runs.
uint64_t migration_payload_size(const TallyImportRequest& request, const TallyExport& data) {
  uint64_t size = 0;
  std::string piece;
  MigrationPayload payload(request, data);
  while (payload.next(piece)) {
    size += piece.size();
    piece.clear();
  }
  return size;
}

// ---------------------------------------------------------------------------------------
// Import

// The migration payload of one import as the upload reads it: the records it is written
// from, and the part of the last pieces not yet handed over.
struct PayloadSource {
  PayloadSource(TallyImportRequest r, TallyExport d) : request(std::move(r)), data(std::move(d)) {}
  // `payload` points at this object's own request and data. A copy would keep pointing at the
  // original's, so copying is ruled out, and with it moving.
  PayloadSource(const PayloadSource&) = delete;
  PayloadSource& operator=(const PayloadSource&) = delete;

  // Fills up to `max` bytes whatever the piece boundaries are. With 10 bytes pending, 8 of them
  // handed over and `max` 4, the 8 are erased, a 30-byte piece joins the remaining 2, 4 are copied
  // and `offset` becomes 4. For a non-zero `max`, 0 means the payload has ended.
  size_t read(char* out, size_t max) {
    while (pending.size() - offset < max && more) {
      // Dropping what was already handed over keeps the buffer near one read plus one piece,
      // however long the payload is.
      pending.erase(0, offset);
      offset = 0;
      more = payload.next(pending);
    }
    const size_t n = std::min(max, pending.size() - offset);
    std::memcpy(out, pending.data() + offset, n);
    offset += n;
    return n;
  }

  TallyImportRequest request;
  TallyExport data;
  MigrationPayload payload{request, data};
  std::string pending;
  size_t offset = 0;
  // Turns false when the payload has no more pieces; `pending` may still hold bytes that later
  // reads hand out.
  bool more = true;
};

// Said when the whole payload went out and no usable reply came back: sending it again
// could make a second migration job.
constexpr std::string_view MIGRATION_MAY_EXIST_TEXT =
    "The upload was sent in full: the service may already have created the migration job. Check the workspace "
    "before importing again";

// Each step returns on its first failure. Nothing is sent to Quorvik until the export has been
// fetched and measured, so errors up to that point cannot have created a job.
Task<Result<TallyImportResult>> run_tally_import(ProfileRepository profiles, AuthProviderPtr auth,
                                                 NetworkPool& network, TallyImportRequest request,
                                                 TallyImportLimits limits) {
  std::string base_url, vault_key_ref;
  if (request.profile_id) {
    std::string profile_id = *request.profile_id;
    auto profile = co_await profiles.find_active_profile(std::move(profile_id));
    if (!profile.ok()) co_return Error(fmt::format("Unknown or inactive profile: {}", profile.error()));
    base_url = std::move(profile->quorvik_url);
    vault_key_ref = std::move(profile->vault_key_ref);
  } else {
    auto profile = co_await profiles.find_default_profile();
    if (!profile.ok()) co_return Error(fmt::format("Failed to look up the active profile: {}", profile.error()));
    // The lookup itself worked but found no default profile, which is told apart from a failed
    // lookup.
    if (!*profile) co_return Error("Not connected to Quorvik yet \u2014 connect first.");
    base_url = std::move((*profile)->quorvik_url);
    vault_key_ref = std::move((*profile)->vault_key_ref);
  }

  // Credentials are loaded before Tally is asked, so a missing key is reported without waiting for
  // a long export.
  auto authorization = co_await auth->get_auth_header(std::move(vault_key_ref));
  if (!authorization.ok()) {
    co_return Error(fmt::format("Failed to load stored credentials: {}", authorization.error()));
  }

  auto client = build_tally_client(network, request.gateway_url.value_or(std::string(DEFAULT_TALLY_GATEWAY_URL)));
  client.timeout = limits.gateway;
  logger()->info("Fetching Tally export: company='{}' {} to {}", request.company, request.from_date, request.to_date);
  // Copies, because the request is still needed for the error text below and as part of the
  // payload.
  std::string company = request.company, from_date = request.from_date, to_date = request.to_date;
  auto exported = co_await fetch_tally_export(std::move(client), std::move(company), std::move(from_date),
                                              std::move(to_date));
  if (!exported.ok()) co_return Error(fmt::format("Tally fetch failed: {}", exported.error()));
  // Only missing ledgers stop the import; a period without vouchers is uploaded with an empty
  // list.
  if (exported->ledgers.empty()) {
    co_return Error(fmt::format(
        "Tally returned no ledgers for '{}' \u2014 check the company name and that data exists for this period",
        request.company));
  }

  // Counted now because the export is moved into the payload source below; these numbers also go
  // into the result.
  const uint64_t ledger_count = exported->ledgers.size();
  const uint64_t voucher_count = exported->vouchers.size();
  // The payload is written from the records as it is sent, never held whole: its texts
  // can take several times their bytes in the replies (a control character is six bytes
  // in JSON), so it is measured first, and one past the limit is not sent at all.
  auto source = std::make_shared<PayloadSource>(std::move(request), std::move(*exported));
  // Measured with a separate writer over the same records, which leaves the source's own position
  // at the start for the upload.
  const uint64_t payload_size = migration_payload_size(source->request, source->data);
  if (payload_size > limits.max_payload_bytes) {
    constexpr double MiB = 1024.0 * 1024.0;
    co_return Error(fmt::format("Tally export too large to upload: the migration payload would be {:.1f} MiB, over "
                                "the limit of {:.1f} MiB \u2014 import a shorter period",
                                static_cast<double>(payload_size) / MiB,
                                static_cast<double>(limits.max_payload_bytes) / MiB));
  }

  // A view into base_url, shortened without changing it, so a profile URL gives the same upload
  // address with or without trailing slashes.
  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  HttpRequest upload;
  upload.method = "POST";
  upload.url = fmt::format("{}{}", base, MIGRATION_UPLOAD_PATH);
  upload.headers = {{"Authorization", std::move(*authorization)}, {"Content-Type", "application/json"}};
  // The length is stated up front and the bytes are pulled later, so the records in `source` must
  // not change after the measuring above.
  upload.body_source = HttpBodySource{payload_size, [source](char* out, size_t max) { return source->read(out, max); }};
  upload.timeout = limits.upload;
  upload.max_response_bytes = MAX_SERVICE_REPLY_BYTES;
  auto job = [upload = std::move(upload)] { return http_request(upload); };
  auto reply = co_await run_blocking(network, std::move(job));

  long status = 0;
  std::string body;
  std::optional<std::string> body_error;
  if (reply.ok()) {
    status = reply->status;
    body = lossy_utf8(reply->body);
  } else if (reply.error().status) {
    // The status arrived but the body did not.
    status = *reply.error().status;
    // The status is judged first: a failure status is reported as a rejection, with an empty body
    // text, and only a success status leads to the body error being shown.
    body_error = reply.error().message;
  } else if (reply.error().delivery == HttpDelivery::Delivered) {
    // The bytes went out but not even a status came back, so the outcome is unknown and the user
    // is told to check first. The branch below adds no such warning.
    co_return Error(fmt::format("Upload to Quorvik failed: {}. {}", reply.error().message, MIGRATION_MAY_EXIST_TEXT));
  } else {
    co_return Error(fmt::format("Upload to Quorvik failed: {}", reply.error().message));
  }

  if (status < 200 || status > 299) {
    co_return Error(fmt::format("Quorvik rejected the import: HTTP {} {} \u2014 {}", status,
                                http_reason_phrase(status), body));
  }
  // A success status whose body cannot be read: the job was very likely made.
  if (body_error)
    co_return Error(fmt::format("Invalid response from Quorvik: {}. {}", *body_error, MIGRATION_MAY_EXIST_TEXT));
  auto parsed = parse_json(body);
  if (!parsed)
    co_return Error(
        fmt::format("Invalid response from Quorvik: {}. {}", parsed.error().message, MIGRATION_MAY_EXIST_TEXT));
  Json answer = std::move(*parsed);
  // Tested in this order because the key lookups need an object. An id that is a number is refused
  // as well, since the result holds it as a string.
  if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_string()) {
    co_return Error(fmt::format("Quorvik response did not include a job id. {}", MIGRATION_MAY_EXIST_TEXT));
  }
  // The counts are those of the records uploaded, not figures reported by the service.
  TallyImportResult result{answer["id"].get<std::string>(), ledger_count, voucher_count};
  logger()->info("Tally import created migration job {} \u2014 {} ledgers, {} vouchers", result.job_id,
                 ledger_count, voucher_count);
  co_return result;
}

}  // namespace quorvik
