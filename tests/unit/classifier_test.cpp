/*
 * Checks how a file's type is guessed locally from its extension, its first bytes and its name.
 * Each case writes a real file, classifies it and compares type, confidence and reason. The table
 * also fixes which rule wins when several could apply, and how much of a file is looked at. The
 * remaining tests cover the size rule for images, files that can't be read and the log line for a
 * file that matches nothing.
 */
#include "pipeline/classifier.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvik {
namespace {

// The content is a std::string and not a C string, because some cases contain NUL bytes.
struct Case {
  const char* name;
  std::string content;
  const char* type;
  double confidence;
  const char* reason;  // nullptr: not checked
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(Classifier, RuleTable) {
  // The tag is in lower case on purpose of the match: the reason names ENVELOPE, yet letter case
  // makes no difference.
  const std::string tally_head = "<?xml version=\"1.0\"?>\n<envelope><header>";
  // A 2-byte character occupies bytes 1023 and 1024, right across the prefix boundary.
  const std::string straddle = repeat('a', 1017) + "TALLY" + "a" + "\xC3\xA9" + "</x>";
  // Here the lead byte \xC3 is followed by "(", which can't complete a character. The pair shows
  // that a character cut by the prefix boundary is forgiven, while a broken one is not.
  const std::string straddle_bad = repeat('a', 1017) + "TALLY" + "a" + "\xC3" + "(";
  // 5 + 8185 bytes come before "balance", so the word starts at offset 8190 and runs past 8192. It
  // must still be found, which means the header line is not cut at 8 KB.
  const std::string long_header = "Date," + repeat('x', 8185) + "balance,rest\nsecond";
  // Content and spreadsheet rules come before the name: invoice_march.xlsx is a bank statement.
  // XML markers count only within the first 1024 bytes, so after 1020 others just "TALL" of TALLY
  // is seen. An invalid byte further on still rules the XML out, whereas for CSV only the header
  // line has to be valid: bad bytes in the second line of ok.csv do no harm, but one in the header
  // of invoice.csv leaves the name to decide.
  const Case cases[] = {
      {"invoice_march.xlsx", "", "bank_statement", 0.6, "spreadsheet extension"},
      {"data.xml", tally_head, "tally_xml", 0.8, "XML contains Tally markers (ENVELOPE/TALLYMESSAGE)"},
      {"DATA.XML", "<TallyMessage>", "tally_xml", 0.8, nullptr},
      {"data.xml", repeat(' ', 1020) + "<ENVELOPE>", "auto_detect", 0.0, "no heuristic matched"},
      {"data.xml", tally_head + repeat('a', 2000) + "\xFF", "auto_detect", 0.0, nullptr},
      {"data.xml", straddle, "tally_xml", 0.8, nullptr},
      {"data.xml", straddle_bad, "auto_detect", 0.0, nullptr},
      {"data.xml", repeat('a', 1020) + "TALLY", "auto_detect", 0.0, nullptr},
      // A NUL byte is valid text: the markers after it are still seen.
      {"data.xml", std::string("<?xml?>\0\0", 9) + "<envelope>", "tally_xml", 0.8, nullptr},
      {"nul.csv", std::string("Id\0,", 4) + "Date,Balance\n", "bank_statement", 0.85, nullptr},
      {"tally_invoice.xml", "<nothing/>", "ap_invoice", 0.7, nullptr},
      {"s.csv", "Date,Narration,Withdrawal Amt,Deposit Amt,Closing Balance\n1,2", "bank_statement", 0.85,
       "CSV headers contain date + debit/credit columns"},
      {"p.csv", "Invoice No,GSTIN,HSN,Taxable Value\n", "ap_invoice", 0.6,
       "CSV headers contain invoice/GST/HSN columns"},
      {"u.csv", "Last Updated,Amount", "bank_statement", 0.85, nullptr},
      {"x.csv", long_header, "bank_statement", 0.85, nullptr},
      {"y.csv", "Name,Qty\nDate,Amount\n", "auto_detect", 0.0, nullptr},
      {"payslip_jan.csv", "", "receipt", 0.5, "filename contains salary/payslip keyword"},
      {"payslip_feb.csv", "Name,Qty\n", "receipt", 0.5, nullptr},
      {"invoice.csv", "Date,\xFF" "Amount\n", "ap_invoice", 0.7, "filename contains 'invoice'"},
      {"ok.csv", "Date,Amount\n\xFF\xFF", "bank_statement", 0.85, nullptr},
      {"debit_note_bank.pdf", "", "bank_statement", 0.7, "filename contains 'statement' or 'bank'"},
      {"credit_note_12.pdf", "", "credit_note", 0.6, "filename contains 'credit note'"},
      {"cn-2024-01.pdf", "", "credit_note", 0.6, nullptr},
      {"debit-note.pdf", "", "debit_note", 0.6, "filename contains 'debit note'"},
      {"bill_of_lading.pdf", "", "receipt", 0.7, "filename contains receipt/bill/voucher keyword"},
      {"delivery_note.pdf", "", "delivery_challan", 0.6, "filename contains 'challan' or 'delivery'"},
      {"gstr3b_march.pdf", "", "unknown", 0.4, "GST return document \u2014 not a transaction document"},
      {"INV-7.PDF", "", "ap_invoice", 0.7, nullptr},
      // KELVIN SIGN lower-cases to an ASCII k: the name rules see "bank".
      {"BAN\u212A.pdf", "", "bank_statement", 0.7, nullptr},
      {"scan.pdf", "", "auto_detect", 0.0, "no heuristic matched"},
  };
  for (const auto& c : cases) {
    // A directory per case, since many cases use the same name, data.xml.
    test::TempDir dir;
    auto path = dir.write(c.name, c.content);
    auto r = classify_file(path);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.document_type, c.type);
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence);
    EXPECT_EQ(r.source, "local_heuristic");
    if (c.reason) {
      EXPECT_EQ(r.reason, c.reason);
    }
  }
}

TEST(Classifier, SmallImageBoundary) {
  test::TempDir dir;
  // 99,999 bytes is the largest size that counts as small. The reason divides by 1024 and drops
  // the rest: 97.65 becomes 97 KB, and 500 bytes become 0 KB.
  auto small = dir.write("photo.jpg", std::string(99'999, 'x'));
  auto r = classify_file(small);
  EXPECT_EQ(r.document_type, "receipt");
  EXPECT_DOUBLE_EQ(r.confidence, 0.5);
  EXPECT_EQ(r.reason, "small image (97 KB), likely receipt");
  EXPECT_EQ(classify_file(dir.write("tiny.PNG", std::string(500, 'x'))).reason,
            "small image (0 KB), likely receipt");

  // One byte more and the size rule no longer applies; the name says nothing either, so nothing
  // matches.
  auto big = dir.write("photo2.jpeg", std::string(100'000, 'x'));
  r = classify_file(big);
  EXPECT_EQ(r.document_type, "auto_detect");
  EXPECT_DOUBLE_EQ(r.confidence, 0.0);
}

TEST(Classifier, UnreadableFilesFallToTheNameRules) {
  test::TempDir dir;
  // Gone before classification: the name alone decides, and no size rule applies.
  EXPECT_EQ(classify_file(dir / "receipt_42.jpg").document_type, "receipt");
  // The same name with a small file on disk is a receipt by size. With no file there is no size to
  // go by.
  EXPECT_EQ(classify_file(dir / "photo.jpg").document_type, "auto_detect");
  // The header can't be read, so the CSV rules give way to the word "bank" in the name.
  EXPECT_EQ(classify_file(dir / "bank.csv").document_type, "bank_statement");
  // A name that is not UTF-8 counts as empty, so no name rule matches it.
  auto odd = dir.write("invoice\xFF.pdf", "");
  // The name contains "invoice" and would match if its readable part were used.
  EXPECT_EQ(classify_file(odd).document_type, "auto_detect");
}

TEST(Classifier, NoMatchLogsTheQuotedName) {
  test::TempDir dir;
  auto path = dir.write("scan.pdf", "");
  // The filter is opened down to debug before the file is classified, so the message can reach the
  // capture.
  set_log_filter(*LogFilter::parse("debug"));
  test::LogCapture logs;
  (void)classify_file(path);
  EXPECT_TRUE(logs.contains("No heuristic matched for \"scan.pdf\", returning auto_detect")) << logs.joined();
}

}  // namespace
}  // namespace quorvik
