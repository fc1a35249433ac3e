/*
 * Covers the decision whether a document may be posted without a person, and the text that
 * explains a refusal. A baseline input that passes all the rules is altered case by case, and the
 * decision is compared through its formatted list of reasons, so a case checks the rules, their
 * order and the wording together. The last two tests take the number and text formatting by
 * themselves, at the edges where the notation changes.
 */
#include "pipeline/auto_post.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvik {
namespace {

// The baseline must stay approved: a case that changes one value can then blame the reasons it
// gets on that value alone.
AutoPostDecisionInput clean() {
  AutoPostDecisionInput in;
  in.amount = 1000.0;
  in.vendor_average = 1000.0;
  in.document_type = "ap_invoice";
  in.scope = {"ap_invoice", "receipt"};
  in.confidence = 0.95;
  in.threshold = 0.92;
  return in;
}

TEST(AutoPost, DecisionTable) {
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, which is why the NaN case
    // creates its value inside the lambda.
    void (*change)(AutoPostDecisionInput&);
    const char* text;  // "[]" = approved
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  (void)nan;
  // The limits themselves pass. With an average of 1000 the amount limit is 5 x 1000 = 5000, so
  // 5000.0 is fine and 5000.01 is an anomaly; a confidence equal to the threshold is fine as well.
  // A missing or zero average switches the amount rule off, even for 1e9. NaN passes the
  // threshold, so it must not be counted on to block.
  const Case cases[] = {
      {"all clean", [](AutoPostDecisionInput&) {}, "[]"},
      {"empty scope", [](AutoPostDecisionInput& i) { i.scope.clear(); },
       "[DocumentTypeNotEligible { doc_type: \"ap_invoice\" }]"},
      {"case differs", [](AutoPostDecisionInput& i) { i.document_type = "AP_INVOICE"; },
       "[DocumentTypeNotEligible { doc_type: \"AP_INVOICE\" }]"},
      {"confidence equals threshold", [](AutoPostDecisionInput& i) { i.confidence = 0.92; }, "[]"},
      {"below threshold", [](AutoPostDecisionInput& i) { i.confidence = 0.85; },
       "[BelowThreshold { confidence: 0.85, threshold: 0.92 }]"},
      {"NaN confidence passes",
       [](AutoPostDecisionInput& i) { i.confidence = std::numeric_limits<double>::quiet_NaN(); }, "[]"},
      {"amount exactly 5x", [](AutoPostDecisionInput& i) { i.amount = 5000.0; }, "[]"},
      {"amount a hair above 5x", [](AutoPostDecisionInput& i) { i.amount = 5000.01; },
       "[AmountAnomaly { amount: 5000.01, average: 1000.0 }]"},
      {"average 0", [](AutoPostDecisionInput& i) { i.vendor_average = 0.0, i.amount = 1e9; }, "[]"},
      {"no average", [](AutoPostDecisionInput& i) { i.vendor_average.reset(), i.amount = 1e9; }, "[]"},
      {"no amount", [](AutoPostDecisionInput& i) { i.amount.reset(); }, "[]"},
      {"new vendor", [](AutoPostDecisionInput& i) { i.is_new_vendor = true; }, "[NewVendor]"},
      {"possible duplicate", [](AutoPostDecisionInput& i) { i.is_possible_duplicate = true; }, "[PossibleDuplicate]"},
      {"everything fails",
       [](AutoPostDecisionInput& i) {
         // Trips all seven rules at once; 125000 is 6.25 times the average of 20000. The expected
         // text shows that checking goes on after the first failure and that the reasons come in a
         // fixed order.
         i.scope = {"ap_invoice"};
         i.document_type = "receipt";
         i.confidence = 0.85;
         i.is_new_vendor = true;
         i.amount = 125000.0;
         i.vendor_average = 20000.0;
         i.is_gst_mismatch = true;
         i.is_period_locked = true;
         i.is_possible_duplicate = true;
       },
       "[DocumentTypeNotEligible { doc_type: \"receipt\" }, BelowThreshold { confidence: 0.85, threshold: 0.92 }, "
       "NewVendor, AmountAnomaly { amount: 125000.0, average: 20000.0 }, GstMismatch, PeriodLocked, "
       "PossibleDuplicate]"},
  };
  for (const auto& c : cases) {
    // A fresh baseline for each case keeps one change from leaking into the next.
    auto in = clean();
    c.change(in);
    auto d = decide_auto_post(in);
    EXPECT_EQ(format_block_reasons(d.reasons), c.text) << c.what;
    // Approval has to agree with the reasons: it is given exactly when the list is empty.
    EXPECT_EQ(d.approved(), std::string(c.text) == "[]") << c.what;
  }
}

TEST(AutoPost, NumberNotation) {
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers are written with the fewest digits that read back to the same double, and whole ones
  // keep ".0". An exponent is used from 1e16 upward and below 0.0001: 9999999999999998.0, the last
  // double before 1e16, is still written out, and 1e-5 is not. Negative zero keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},          {0.92, "0.92"},        {12500.75, "12500.75"}, {125000.0, "125000.0"},
      {1e-5, "1e-5"},        {2.5e-5, "2.5e-5"},    {0.0001, "0.0001"},     {1e16, "1e16"},
      {1e20, "1e20"},        {1.5e16, "1.5e16"},    {9999999999999998.0, "9999999999999998.0"},
      {0.1 + 0.2, "0.30000000000000004"},           {-0.0, "-0.0"},         {0.0, "0.0"},
      {-3.5, "-3.5"},        {-1e-7, "-1e-7"},      {inf, "inf"},           {-inf, "-inf"},
      {std::nan(""), "NaN"}, {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(format_reason_number(v), text) << text;
}

TEST(AutoPost, DocumentTypeEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\u00e9 \u20b9", "\"caf\u00e9 \u20b9\""},
      {"zw\u200b", "\"zw\\u{200b}\""},
      {"it's", "\"it's\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_reason_text(in), out) << out;
}

}  // namespace
}  // namespace quorvik
