/*
 * Tests a document's data against the posting rules and writes the reasons that block it as text.
 * The decision only collects typed reasons, each carrying the values that tripped it, so no text
 * is built until a caller asks for it. The list formatter then joins the text of the single
 * reasons, which in turn use the number and string formatters below. Nothing here keeps state
 * between calls.
 */
#include "pipeline/auto_post.h"

#include "util/utf8.h"

#include <fmt/format.h>
#include <glib.h>

#include <charconv>
#include <cmath>

namespace quorvik {

AutoPostDecision decide_auto_post(const AutoPostDecisionInput& in) {
  using namespace block_reason;
  AutoPostDecision d;
  bool in_scope = false;
  for (const auto& s : in.scope) in_scope = in_scope || s == in.document_type;
  // The match is exact, case included, so an empty scope blocks every document type.
  if (!in_scope) d.reasons.emplace_back(DocumentTypeNotEligible{in.document_type});
  // A comparison with NaN is false, so NaN passes.
  if (in.threshold > in.confidence) d.reasons.emplace_back(BelowThreshold{in.confidence, in.threshold});
  if (in.is_new_vendor) d.reasons.emplace_back(NewVendor{});
  // Without both figures, or with an average of zero or less, there is nothing to compare and the
  // test passes. The limit itself passes too: with an average of 100, an amount of 500 is accepted
  // and 500.01 is blocked.
  if (in.amount && in.vendor_average && *in.vendor_average > 0.0 &&
      *in.amount > AMOUNT_ANOMALY_FACTOR * *in.vendor_average)
    d.reasons.emplace_back(AmountAnomaly{*in.amount, *in.vendor_average});
  if (in.is_gst_mismatch) d.reasons.emplace_back(GstMismatch{});
  if (in.is_period_locked) d.reasons.emplace_back(PeriodLocked{});
  if (in.is_possible_duplicate) d.reasons.emplace_back(PossibleDuplicate{});
  return d;
}

std::string format_reason_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss.
  std::string sign = std::signbit(v) ? "-" : "";
  double a = std::fabs(v);
  if (a == 0.0) return sign + "0.0";
  // Shortest round-trip digits in scientific form, e.g. "1.2345e+20".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so the plus has to go first or exp would stay
  // 0.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  // Values from 1e-4 up to, but not including, 1e16 are written out in full; the rest keep an
  // exponent.
  if (a < 1e-4 || a >= 1e16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exp);
  }
  std::string out = sign;
  if (exp >= 0) {
    // 1234.5 has digits 12345 and exponent 3, so four digits go before the point. 100 has the
    // single digit 1 and exponent 2, so two zeros and ".0" are added.
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    // 0.00123 has digits 123 and exponent -3, giving two zeros after the point.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

namespace {

bool needs_unicode_escape(gunichar c) {
  // The plain space is itself a space separator and would be escaped below.
  if (c == ' ') return false;
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string format_reason_text(const std::string& raw) {
  // The GLib calls below require valid UTF-8.
  std::string s = lossy_utf8(raw);
  std::string out = "\"";
  // Bounded by size, not by the terminator, so text after an embedded NUL is kept.
  for (const char* p = s.c_str(); p < s.c_str() + s.size(); p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (needs_unicode_escape(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
    }
  }
  return out + "\"";
}

std::string format_block_reason(const AutoPostBlockReason& reason) {
  using namespace block_reason;
  // One overload per alternative: a new reason type without its own does not compile.
  struct Visitor {
    std::string operator()(const BelowThreshold& r) const {
      return fmt::format("BelowThreshold {{ confidence: {}, threshold: {} }}", format_reason_number(r.confidence),
                         format_reason_number(r.threshold));
    }
    std::string operator()(const NewVendor&) const { return "NewVendor"; }
    std::string operator()(const AmountAnomaly& r) const {
      return fmt::format("AmountAnomaly {{ amount: {}, average: {} }}", format_reason_number(r.amount),
                         format_reason_number(r.average));
    }
    std::string operator()(const GstMismatch&) const { return "GstMismatch"; }
    std::string operator()(const DocumentTypeNotEligible& r) const {
      return fmt::format("DocumentTypeNotEligible {{ doc_type: {} }}", format_reason_text(r.doc_type));
    }
    std::string operator()(const PeriodLocked&) const { return "PeriodLocked"; }
    std::string operator()(const PossibleDuplicate&) const { return "PossibleDuplicate"; }
  };
  return std::visit(Visitor{}, reason);
}

std::string format_block_reasons(const std::vector<AutoPostBlockReason>& reasons) {
  std::string out = "[";
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i) out += ", ";
    out += format_block_reason(reasons[i]);
  }
  return out + "]";
}

}  // namespace quorvik
