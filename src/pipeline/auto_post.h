#pragma once
// Whether an extracted invoice may be posted without a person looking at it, and the
// text form of the reasons that block it (shown on the page and in the debug log).

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvik {

inline constexpr double AMOUNT_ANOMALY_FACTOR = 5.0;

struct AutoPostDecisionInput {
  std::optional<double> amount;
  std::optional<double> vendor_average;
  std::string document_type;
  std::vector<std::string> scope;
  double confidence = 0.0;
  double threshold = 0.0;
  bool is_new_vendor = false;
  bool is_gst_mismatch = false;
  bool is_period_locked = false;
  // The service may already hold this document from an earlier upload of the same file.
  bool is_possible_duplicate = false;
};

namespace block_reason {
struct BelowThreshold {
  double confidence;
  double threshold;
};
struct NewVendor {};
struct AmountAnomaly {
  double amount;
  double average;
};
struct GstMismatch {};
struct DocumentTypeNotEligible {
  std::string doc_type;
};
struct PeriodLocked {};
struct PossibleDuplicate {};
}  // namespace block_reason

using AutoPostBlockReason =
    std::variant<block_reason::BelowThreshold, block_reason::NewVendor, block_reason::AmountAnomaly,
                 block_reason::GstMismatch, block_reason::DocumentTypeNotEligible, block_reason::PeriodLocked,
                 block_reason::PossibleDuplicate>;

// Approval is an empty list of reasons.
struct AutoPostDecision {
  std::vector<AutoPostBlockReason> reasons;
  bool approved() const { return reasons.empty(); }
};

// Pure: seven tests, all of them always run, reasons in test order (a possible duplicate
// last, so the text of every other list stays as it was).
AutoPostDecision decide_auto_post(const AutoPostDecisionInput& input);

// "[BelowThreshold { confidence: 0.85, threshold: 0.92 }, NewVendor]"; "[]" for none.
std::string format_block_reasons(const std::vector<AutoPostBlockReason>& reasons);
std::string format_block_reason(const AutoPostBlockReason& reason);

// The number notation of the reasons: shortest round-trip digits, "1.0", "1e-5", "1e16",
// "NaN", "inf", "-0.0".
std::string format_reason_number(double v);
// A text in double quotes with \", \\, \t, \r, \n, \0 and \u{..} escapes.
std::string format_reason_text(const std::string& s);

}  // namespace quorvik
