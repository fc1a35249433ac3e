#include "tally/tally_connector.h"
#include "tally/tally_xml.h"

#include "support/test_support.h"
#include "util/utf8.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace quorvik;

namespace {

std::string fixture(const std::string& name) {
  return test::read_file(std::filesystem::path(QUORVIK_FIXTURES_DIR) / "tally" / name);
}

using Names = std::vector<std::string>;

template <class Record>
std::string record_json(const Record& record) {
  std::string out;
  append_json(out, record);
  return out;
}

template <class Record>
std::string records_json(const std::vector<Record>& records) {
  std::string out;
  for (const auto& r : records) append_json(out, r);
  return out;
}

// The first `n` characters of UTF-8 text.
std::string first_chars_of(const std::string& text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == n) return text.substr(0, i);
  return text;
}

TEST(TallyCompanyList, FixtureIsSortedByBytesWithoutDuplicates) {
  auto names = parse_company_list(fixture("companies.xml"));
  ASSERT_TRUE(names.ok()) << names.error().display();
  EXPECT_EQ(*names, (Names{"A & B Traders", "Beta", "Zeta", "alpha"}));
}

TEST(TallyCompanyList, Cases) {
  struct Case {
    std::string reply;
    std::optional<Names> names;            // expected list, or
    std::optional<TallyError::Kind> kind;  // the expected error
  };
  const std::vector<Case> cases = {
      {"<L><NAME>Zeta</NAME><NAME>alpha</NAME><NAME>Beta</NAME><NAME>Beta</NAME></L>", Names{"Beta", "Zeta", "alpha"}, {}},
      // Text in a child of NAME is taken; the flag clears after one text and at any end tag.
      {"<L><NAME><B>inner</B>after</NAME></L>", Names{"inner"}, {}},
      // A comment inside a text is no part of it and does not cut it.
      {"<L><NAME>one<!--x-->two</NAME><NAME>three <?pi?></NAME></L>", Names{"onetwo", "three"}, {}},
      {"<L><C NAME=\"attr\"/><COMPANYNAME>&#32;Padded&#32;</COMPANYNAME></L>", Names{"Padded"}, {}},
      {"", Names{}, {}},
      {"<RESPONSE>Unknown Request, cannot be processed</RESPONSE>", Names{}, {}},
      {"<ENVELOPE><LINEERROR>No company</LINEERROR></ENVELOPE>", {}, TallyError::Kind::Reported},
      {"<envelope><error>bad</error></envelope>", {}, TallyError::Kind::Reported},
      {"<E><lineerror>lower case only</lineerror></E>", Names{}, {}},
      // A name wins over an error text in the same reply.
      {"<E><LINEERROR>x</LINEERROR><NAME>Acme</NAME></E>", Names{"Acme"}, {}},
      // Undefined entities matter only in a text being taken.
      {"<E><X>&nbsp;</X><NAME>Ok</NAME></E>", Names{"Ok"}, {}},
      {"<E><NAME>&nbsp;</NAME></E>", {}, TallyError::Kind::BadResponse},
      {"<E><NAME>Open</E>", {}, TallyError::Kind::BadResponse},
  };
  for (const auto& c : cases) {
    auto r = parse_company_list(c.reply);
    if (c.names) {
      ASSERT_TRUE(r.ok()) << c.reply << ": " << r.error().display();
      EXPECT_EQ(*r, *c.names) << c.reply;
    } else {
      ASSERT_FALSE(r.ok()) << c.reply;
      EXPECT_EQ(r.error().kind(), *c.kind) << c.reply;
    }
  }
}

TEST(TallyCompanyList, ReportedCarriesTheFirst300CharactersUntrimmed) {
  auto reported = parse_company_list(fixture("lineerror.xml"));
  ASSERT_FALSE(reported.ok());
  EXPECT_EQ(reported.error().payload(), fixture("lineerror.xml"));  // short: all of it, line feed included

  // 1,000 characters, multi-byte ones among them: exactly 300 characters come back.
  std::string reply = "  <LINEERROR>";
  for (int i = 0; i < 975; ++i) reply += "\u20AC";
  reply += "</LINEERROR>";
  std::string prefix;
  size_t chars = 0;
  for (size_t i = 0; i < reply.size(); ++i) {
    if ((static_cast<unsigned char>(reply[i]) & 0xC0) != 0x80 && ++chars > 300) break;
    prefix += reply[i];
  }
  auto r = parse_company_list(reply);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().payload(), prefix);
  EXPECT_EQ(r.error().display(), "Tally reported an error: " + prefix);
}

TEST(TallyLedgers, Fixture) {
  test::LogCapture logs(spdlog::level::warn);
  auto ledgers = parse_ledgers(fixture("ledgers.xml"));
  ASSERT_TRUE(ledgers.ok()) << ledgers.error().display();
  std::vector<TallyLedger> want = {
      {"Cash", "\x04 Primary", -25000.0, std::nullopt},  // NAME attribute beats the NAME child
      {"Acme Supplies Pvt Ltd", "Sundry Creditors", 0.0, "27AAACA1234A1Z5"},  // first NAME, last PARENT, "1,000.00" is 0
      {" Ravi & Sons ", "", -1500.5, "29CCCCC3333C3Z3"},  // attribute untrimmed; the later GSTIN wins
      {"Bank of Baroda", "Bank Accounts", 12500.0, "27EEEEE5555E5Z5"},  // prefixed names match
  };
  EXPECT_EQ(*ledgers, want);
  // The nameless ledger is skipped with a warning; the self-closed one silently.
  size_t warnings = 0;
  for (const auto& line : logs.lines()) warnings += line.find("Skipped a <LEDGER> element with no resolvable NAME") != std::string::npos;
  EXPECT_EQ(warnings, 1u);

  EXPECT_EQ(record_json(want[0]), R"({"name":"Cash","openingBalance":-25000.0,"parentGroup":"\u0004 Primary"})");
  EXPECT_EQ(record_json(want[1]),
            R"({"gstin":"27AAACA1234A1Z5","name":"Acme Supplies Pvt Ltd","openingBalance":0.0,"parentGroup":"Sundry Creditors"})");
}

TEST(TallyLedgers, Cases) {
  struct Case { std::string reply; std::vector<TallyLedger> want; };
  const std::vector<Case> cases = {
      // The current tag stays in force after its end tag, until the next start tag.
      {"<L><LEDGER NAME=\"X\"><PARENT>A</PARENT>B</LEDGER></L>", {{"X", "B", 0, std::nullopt}}},
      // A number followed by text that is not one clears the balance.
      {"<L><LEDGER NAME=\"X\"><OPENINGBALANCE>5</OPENINGBALANCE><OPENINGBALANCE>5 Dr</OPENINGBALANCE></LEDGER></L>",
       {{"X", "", 0, std::nullopt}}},
      // An attribute that cannot be unescaped is ignored; the child then names the ledger.
      {"<L><LEDGER NAME=\"a &nbsp; b\"><NAME>Child</NAME></LEDGER></L>", {{"Child", "", 0, std::nullopt}}},
      // Text outside a ledger is not even unescaped.
      {"<L><JUNK>&bogus;</JUNK><LEDGER><NAME>Y</NAME></LEDGER></L>", {{"Y", "", 0, std::nullopt}}},
      // Lower case and namespaced names match.
      {"<l><a:ledger><a:name>Z</a:name><gstin>G</gstin></a:ledger></l>", {{"Z", "", 0, "G"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_ledgers(c.reply);
    ASSERT_TRUE(r.ok()) << c.reply << ": " << r.error().display();
    EXPECT_EQ(*r, c.want) << c.reply;
  }
  EXPECT_EQ(parse_ledgers("<L><LEDGER><NAME>&bad;</NAME></LEDGER></L>").error().kind(), TallyError::Kind::BadResponse);
  EXPECT_EQ(parse_ledgers("<L><LEDGER><NAME>x</NAME></L>").error().kind(), TallyError::Kind::BadResponse);
}

// A reply comes as the gateway sent its bytes: a record keeps a text's bytes as they are
// (so it costs no more than the reply), and its JSON reads as from the decoded reply, each
// invalid sequence replaced. Texts nobody keeps are still checked for bad references.
TEST(TallyLedgers, BytesThatAreNotUtf8) {
  const std::string fffd = "\uFFFD";
  auto ledgers = parse_ledgers(
      "<L><LEDGER NAME=\"Caf\xE9\"><PARENT>\xFF\xFE &amp; Co</PARENT><MAILINGNAME>\xC3</MAILINGNAME></LEDGER>"
      "<LEDGER><NAME>\xE2\x82 Euro &#8364;</NAME><GSTIN>27\xFF</GSTIN></LEDGER>"
      // End tags match start tags as text: two different invalid bytes both read U+FFFD.
      "<X\xFF><LEDGER NAME=\"n\"/></X\xFE></L>");
  ASSERT_TRUE(ledgers.ok()) << ledgers.error().display();
  EXPECT_EQ(*ledgers, (std::vector<TallyLedger>{{"Caf\xE9", "\xFF\xFE & Co", 0, std::nullopt},
                                                {"\xE2\x82 Euro \u20AC", "", 0, "27\xFF"}}));
  EXPECT_EQ(records_json(*ledgers),
            records_json(std::vector<TallyLedger>{{"Caf" + fffd, fffd + fffd + " & Co", 0, std::nullopt},
                                                  {fffd + " Euro \u20AC", "", 0, "27" + fffd}}));
  EXPECT_EQ(parse_ledgers("<L><LEDGER NAME=\"A\"><MAILINGNAME>\xFF&bogus;</MAILINGNAME></LEDGER></L>").error().kind(),
            TallyError::Kind::BadResponse);

  auto vouchers = parse_vouchers(
      "<V><VOUCHER VCHTYPE=\"S\xFF\"><DATE>20240401</DATE><VOUCHERNUMBER>\xFF" "1</VOUCHERNUMBER>"
      "<NARRATION>\xFF\x01\"</NARRATION><ALLLEDGERENTRIES.LIST><LEDGERNAME>L\xFF</LEDGERNAME><AMOUNT>1</AMOUNT>"
      "</ALLLEDGERENTRIES.LIST></VOUCHER></V>");
  ASSERT_TRUE(vouchers.ok()) << vouchers.error().display();
  EXPECT_EQ(records_json(*vouchers),
            R"({"date":"2024-04-01","entries":[{"amount":1.0,"ledgerName":"L)" + fffd + R"("}],"narration":")" + fffd +
                R"(\u0001\"","voucherNumber":")" + fffd + R"(1","voucherType":"S)" + fffd + R"("})");

  // The reported text is the decoded reply's first 300 characters.
  std::string reply = "<LINEERROR>";
  while (reply.size() < 2000) reply += "\xFF\xF0\x9F\x98\x80";
  reply += "</LINEERROR>";
  auto reported = parse_company_list(reply);
  ASSERT_FALSE(reported.ok());
  EXPECT_EQ(reported.error().payload(), first_chars_of(lossy_utf8(reply), 300));
}

// The reader's bound applies to what a parser keeps: a text or an attribute value of 2 MiB
// that no parser keeps is read over, one that it keeps refuses the reply with where it
// stands.
TEST(TallyReplies, BoundsApplyToWhatIsKept) {
  const std::string big(2 * tally_xml::MAX_TEXT_BYTES, 'x');
  const std::string at_bound(tally_xml::MAX_TEXT_BYTES, 'y');
  const std::string voucher_head = "<V><VOUCHER VCHTYPE=\"Sales\"><DATE>20240401</DATE><VOUCHERNUMBER>1</VOUCHERNUMBER>";
  EXPECT_EQ(*parse_company_list("<L><ADDRESS>" + big + "</ADDRESS><X A=\"" + big + "\"/><NAME>Acme</NAME></L>"),
            Names{"Acme"});
  EXPECT_EQ(*parse_ledgers("<L><JUNK>" + big + "</JUNK><LEDGER NAME=\"Cash\" REMOTEID=\"" + big + "\"><MAILINGNAME>" +
                           big + "</MAILINGNAME><NAME>" + big + "</NAME><PARENT>" + at_bound + "</PARENT></LEDGER></L>"),
            (std::vector<TallyLedger>{{"Cash", at_bound, 0, std::nullopt}}));
  auto vouchers = parse_vouchers(voucher_head + "<ADDRESS>" + big +
                                 "</ADDRESS><ALLLEDGERENTRIES.LIST><LEDGERNAME>L</LEDGERNAME><REMARKS>" + big +
                                 "</REMARKS><AMOUNT>1</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER></V>");
  ASSERT_TRUE(vouchers.ok()) << vouchers.error().display();
  EXPECT_EQ(*vouchers, (std::vector<TallyVoucher>{{"Sales", "1", "2024-04-01", {{"L", 1}}, std::nullopt}}));

  struct Refused { TallyResult<size_t> read; std::string error; };
  auto count = [](auto result) -> TallyResult<size_t> {
    if (!result.ok()) return std::move(result).error();
    return result->size();
  };
  const std::vector<Refused> refused = {
      {count(parse_company_list("<L><NAME>" + big + "</NAME></L>")), "XML error at byte 9: text longer than 1 MiB"},
      {count(parse_ledgers("<L><LEDGER NAME='" + big + "'/><LEDGER NAME='" + big + "'></LEDGER></L>")),
       fmt::format("XML error at byte {}: attribute value longer than 1 MiB", big.size() + 34)},
      {count(parse_ledgers("<L><LEDGER><PARENT>" + big + "</PARENT></LEDGER></L>")),
       "XML error at byte 19: text longer than 1 MiB"},
      {count(parse_vouchers(voucher_head + "<NARRATION>" + big + "</NARRATION></VOUCHER></V>")),
       fmt::format("XML error at byte {}: text longer than 1 MiB", voucher_head.size() + 11)},
  };
  for (const auto& r : refused) {
    ASSERT_FALSE(r.read.ok());
    EXPECT_EQ(r.read.error().kind(), TallyError::Kind::BadResponse);
    EXPECT_EQ(r.read.error().payload(), r.error);
  }
}

// Replies as some exports write them: a byte-order mark first, a document type whose
// internal subset holds a comment with an apostrophe, comments inside texts.
TEST(TallyReplies, ByteOrderMarkDoctypeAndComments) {
  const std::string head = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE ENVELOPE [\n <!-- Tally's export -->\n"
                           " <!ELEMENT ENVELOPE ANY>\n]>\n<ENVELOPE>";
  EXPECT_EQ(*parse_company_list(head + "<NAME>Acme<!-- renamed --> Traders</NAME></ENVELOPE>"), Names{"Acme Traders"});
  EXPECT_EQ(*parse_ledgers(head + "<LEDGER NAME=\"Cash\"><PARENT>Cash<!-- ' -->-in-Hand</PARENT></LEDGER></ENVELOPE>"),
            (std::vector<TallyLedger>{{"Cash", "Cash-in-Hand", 0, std::nullopt}}));
  auto vouchers = parse_vouchers(head + "<VOUCHER VCHTYPE=\"Sales\"><DATE>2024<!-- y -->0401</DATE>"
                                        "<VOUCHERNUMBER>S-1</VOUCHERNUMBER></VOUCHER></ENVELOPE>");
  ASSERT_TRUE(vouchers.ok()) << vouchers.error().display();
  ASSERT_EQ(vouchers->size(), 1u);
  EXPECT_EQ(vouchers->front().date, "2024-04-01");
}

// A reply handed over is read as the same reply, though the reader gives back what it has
// read past: elements opened before the part given back still close, or fail to, by name.
TEST(TallyReplies, AConsumedReplyReadsAsTheSameReply) {
  std::string vouchers = "<ENVELOPE><BODY><DATA>";
  std::string ledgers = "<ENVELOPE><BODY><DATA>";
  for (int i = 0; vouchers.size() < (size_t{20} << 20); ++i) {
    const std::string n = std::to_string(i);
    vouchers += "<VOUCHER VCHTYPE=\"Sales\"><DATE>20240401</DATE><VOUCHERNUMBER>S-" + n + "</VOUCHERNUMBER><NARRATION>" +
                std::string(static_cast<size_t>(i % 7) * 9000, 'n') + n +
                "</NARRATION><ALLLEDGERENTRIES.LIST><LEDGERNAME>L" + n +
                "</LEDGERNAME><AMOUNT>1</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>";
    ledgers += "<LEDGER NAME=\"C" + n + "\"><PARENT>" + std::string(static_cast<size_t>(i % 5) * 7000, 'p') +
               "</PARENT></LEDGER>";
  }
  vouchers += "</DATA></BODY></ENVELOPE>";
  ledgers += "</DATA></BODY></ENVELOPE>";
  auto as_view = parse_vouchers(std::string_view(vouchers));
  ASSERT_TRUE(as_view.ok()) << as_view.error().display();
  auto consumed = parse_vouchers(ConsumedReply{vouchers});
  ASSERT_TRUE(consumed.ok()) << consumed.error().display();
  EXPECT_GT(consumed->size(), 500u);
  EXPECT_TRUE(*consumed == *as_view);
  auto ledgers_consumed = parse_ledgers(ConsumedReply{ledgers});
  ASSERT_TRUE(ledgers_consumed.ok()) << ledgers_consumed.error().display();
  EXPECT_TRUE(*ledgers_consumed == *parse_ledgers(std::string_view(ledgers)));

  std::string mismatched = ledgers;
  mismatched.replace(mismatched.rfind("</BODY>"), 7, "</BOD>");
  auto refused = parse_ledgers(ConsumedReply{mismatched});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().payload(), parse_ledgers(std::string_view(mismatched)).error().payload());
  EXPECT_NE(refused.error().payload().find("end tag </BOD> does not match start tag <BODY>"), std::string::npos);

  // What the reader gave back reads as zeros; what it had not yet read is as it was.
  std::string doc = vouchers;
  tally_xml::PullReader reader(doc, tally_xml::PullReader::ReleaseRead{});
  size_t events = 0;
  while (true) {
    auto ev = reader.next();
    ASSERT_TRUE(ev.ok());
    if (ev->kind == tally_xml::EventKind::Eof) break;
    ++events;
  }
  EXPECT_GT(events, 1000u);
  EXPECT_EQ(doc.substr(1 << 20, 4096), std::string(4096, '\0'));
  EXPECT_EQ(doc.substr(doc.size() - 25), "</DATA></BODY></ENVELOPE>");
}

// The last readable attribute of a name counts; a repeat of the same raw name does not.
TEST(TallyLedgers, AttributeRules) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"<L><LEDGER NAME=\"a\" x:name=\"b\"><PARENT>P</PARENT></LEDGER></L>", "b"},
      {"<L><LEDGER NAME=\"a\" NAME=\"repeat\"><PARENT>P</PARENT></LEDGER></L>", "a"},
      {"<L><LEDGER NAME=\"a\" Name=\"&bogus;\"><PARENT>P</PARENT></LEDGER></L>", "a"},
      {"<L><LEDGER NAME=\"&lt;a&gt;\" OTHER=\"&bogus;\"><PARENT>P</PARENT></LEDGER></L>", "<a>"},
      {"<L><LEDGER NAME=unquoted><PARENT>P</PARENT></LEDGER></L>", std::nullopt},
  };
  for (const auto& [reply, name] : cases) {
    auto r = parse_ledgers(reply);
    ASSERT_TRUE(r.ok()) << reply;
    if (name) {
      ASSERT_EQ(r->size(), 1u) << reply;
      EXPECT_EQ((*r)[0].name, *name) << reply;
    } else {
      EXPECT_TRUE(r->empty()) << reply;
    }
  }
}

TEST(TallyVouchers, Fixture) {
  test::LogCapture logs(spdlog::level::warn);
  auto vouchers = parse_vouchers(fixture("vouchers.xml"));
  ASSERT_TRUE(vouchers.ok()) << vouchers.error().display();
  std::vector<TallyVoucher> want = {
      // VCHTYPE beats VOUCHERTYPENAME; the entry's own AMOUNT counts, not its bill
      // allocation's; "1,800.00 Cr" is no amount, so that entry is dropped.
      {"Sales", "S-001", "2024-04-01", {{"Acme Supplies Pvt Ltd", -11800.0}, {"Sales", 10000.0}}, "Goods sold to Acme & Co"},
      // The short entry-list form; the entry without a ledger is dropped.
      {"Payment", "P-7", "2024-04-01", {{"Cash", 500.0}}, std::nullopt},
      // (the Journal without a number is skipped)
      // A nested entry list is an entry of its own; the outer one keeps its own amount.
      {"Receipt", "R-1", "24-04-01", {{"Outer", 1.0}, {"Inner", 2.0}}, std::nullopt},
  };
  EXPECT_EQ(*vouchers, want);
  size_t warnings = 0;
  for (const auto& line : logs.lines()) warnings += line.find("Skipped a <VOUCHER> element missing type/number/date") != std::string::npos;
  EXPECT_EQ(warnings, 1u);

  EXPECT_EQ(record_json(want[0]),
            R"({"date":"2024-04-01","entries":[{"amount":-11800.0,"ledgerName":"Acme Supplies Pvt Ltd"},)"
            R"({"amount":10000.0,"ledgerName":"Sales"}],"narration":"Goods sold to Acme & Co","voucherNumber":"S-001","voucherType":"Sales"})");
  TallyVoucher odd{"J", "1", "d", {{"L", std::numeric_limits<double>::infinity()}}, std::nullopt};
  EXPECT_EQ(record_json(odd), R"({"date":"d","entries":[{"amount":null,"ledgerName":"L"}],"voucherNumber":"1","voucherType":"J"})");
}

TEST(TallyVouchers, Cases) {
  struct Case { std::string reply; std::vector<TallyVoucher> want; };
  const std::vector<Case> cases = {
      // Two vouchers, the first without a number: only the second.
      {"<C><VOUCHER VCHTYPE=\"A\"><DATE>20240101</DATE></VOUCHER>"
       "<VOUCHER><VOUCHERTYPENAME>B</VOUCHERTYPENAME><VOUCHERNUMBER>2</VOUCHERNUMBER><DATE>2-Jan-2024</DATE></VOUCHER></C>",
       {{"B", "2", "2024-01-02", {}, std::nullopt}}},
      // Later DATE, NUMBER and NARRATION replace earlier ones; a later type name does not.
      {"<C><VOUCHER><VOUCHERTYPENAME>T1</VOUCHERTYPENAME><VOUCHERTYPENAME>T2</VOUCHERTYPENAME>"
       "<VOUCHERNUMBER>1</VOUCHERNUMBER><VOUCHERNUMBER>2</VOUCHERNUMBER><DATE>x</DATE><DATE>20240202</DATE>"
       "<NARRATION>a</NARRATION><NARRATION>b</NARRATION></VOUCHER></C>",
       {{"T1", "2", "2024-02-02", {}, "b"}}},
      // DATE inside an entry list is no voucher date.
      {"<C><VOUCHER VCHTYPE=\"A\"><VOUCHERNUMBER>1</VOUCHERNUMBER><ALLLEDGERENTRIES.LIST><DATE>20240101</DATE>"
       "</ALLLEDGERENTRIES.LIST></VOUCHER></C>",
       {}},
      // Line ends read as an XML reader reads them: LF in a text, a space in an attribute.
      {"<C><VOUCHER VCHTYPE=\"Sales\r\nReturn\"><VOUCHERNUMBER>1</VOUCHERNUMBER><DATE>d</DATE>"
       "<NARRATION>first\r\nsecond\rthird</NARRATION></VOUCHER></C>",
       {{"Sales Return", "1", "d", {}, "first\nsecond\nthird"}}},
      // A self-closed voucher contributes nothing; the amount's inner blanks are dropped.
      {"<C><VOUCHER VCHTYPE=\"X\"/><VOUCHER VCHTYPE=\"A\"><VOUCHERNUMBER>1</VOUCHERNUMBER><DATE>d</DATE>"
       "<ALLLEDGERENTRIES.LIST><LEDGERNAME>L</LEDGERNAME><AMOUNT>- 1 500.50</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER></C>",
       {{"A", "1", "d", {{"L", -1500.5}}, std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto r = parse_vouchers(c.reply);
    ASSERT_TRUE(r.ok()) << c.reply << ": " << r.error().display();
    EXPECT_EQ(*r, c.want) << c.reply;
  }
  EXPECT_EQ(parse_vouchers("<C><VOUCHER><NARRATION>&#0;</NARRATION></VOUCHER></C>").error().kind(),
            TallyError::Kind::BadResponse);
  EXPECT_EQ(parse_vouchers(fixture("garbage.xml")).error().kind(), TallyError::Kind::BadResponse);
}

// What Tally writes for a bill split across invoices, and for an invoice with items.
TEST(TallyVouchers, EveryVoucherBalances) {
  const std::string head = "<ENVELOPE><BODY><DATA><VOUCHER VCHTYPE=\"{}\"><DATE>20240401</DATE><VOUCHERNUMBER>{}"
                           "</VOUCHERNUMBER>";
  struct Case {
    const char* what;
    std::string reply;
    std::vector<TallyVoucherEntry> want;
  };
  const std::vector<Case> cases = {
      {"a party entry split by two bill allocations",
       fmt::format(fmt::runtime(head), "Payment", "P-1") +
           "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Acme</LEDGERNAME><AMOUNT>1000.00</AMOUNT>"
           "<BILLALLOCATIONS.LIST><NAME>INV-1</NAME><BILLTYPE>Agst Ref</BILLTYPE><AMOUNT>600.00</AMOUNT>"
           "</BILLALLOCATIONS.LIST><BILLALLOCATIONS.LIST><NAME>INV-2</NAME><AMOUNT>400.00</AMOUNT>"
           "</BILLALLOCATIONS.LIST></ALLLEDGERENTRIES.LIST>"
           "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Bank</LEDGERNAME><AMOUNT>-1000.00</AMOUNT>"
           "<BANKALLOCATIONS.LIST><AMOUNT>-1000.00</AMOUNT><LEDGERNAME>Other</LEDGERNAME></BANKALLOCATIONS.LIST>"
           "</ALLLEDGERENTRIES.LIST></VOUCHER></DATA></BODY></ENVELOPE>",
       {{"Acme", 1000.0}, {"Bank", -1000.0}}},
      {"a sales invoice with items, its sales ledger in the items' accounting allocations",
       fmt::format(fmt::runtime(head), "Sales", "S-9") +
           "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Acme</LEDGERNAME><AMOUNT>-1180.00</AMOUNT>"
           "<BILLALLOCATIONS.LIST><NAME>S-9</NAME><AMOUNT>-1180.00</AMOUNT></BILLALLOCATIONS.LIST>"
           "</ALLLEDGERENTRIES.LIST>"
           "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Widget</STOCKITEMNAME><RATE>100.00/nos</RATE>"
           "<AMOUNT>1000.00</AMOUNT><ACTUALQTY> 10 nos</ACTUALQTY>"
           "<BATCHALLOCATIONS.LIST><GODOWNNAME>Main</GODOWNNAME><AMOUNT>1000.00</AMOUNT></BATCHALLOCATIONS.LIST>"
           "<ACCOUNTINGALLOCATIONS.LIST><LEDGERNAME>Sales</LEDGERNAME><AMOUNT>1000.00</AMOUNT>"
           "</ACCOUNTINGALLOCATIONS.LIST></ALLINVENTORYENTRIES.LIST>"
           "<ALLLEDGERENTRIES.LIST><LEDGERNAME>CGST</LEDGERNAME><AMOUNT>90.00</AMOUNT></ALLLEDGERENTRIES.LIST>"
           "<ALLLEDGERENTRIES.LIST><LEDGERNAME>SGST</LEDGERNAME><AMOUNT>90.00</AMOUNT></ALLLEDGERENTRIES.LIST>"
           "</VOUCHER></DATA></BODY></ENVELOPE>",
       {{"Acme", -1180.0}, {"Sales", 1000.0}, {"CGST", 90.0}, {"SGST", 90.0}}},
      {"a stray text after a nested AMOUNT is not the entry's amount",
       fmt::format(fmt::runtime(head), "Journal", "J-1") +
           "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><AMOUNT>5</AMOUNT><X><AMOUNT>7</AMOUNT>9</X>"
           "</ALLLEDGERENTRIES.LIST><ALLLEDGERENTRIES.LIST><LEDGERNAME>Bank</LEDGERNAME><AMOUNT>-5</AMOUNT>"
           "</ALLLEDGERENTRIES.LIST></VOUCHER></DATA></BODY></ENVELOPE>",
       {{"Cash", 5.0}, {"Bank", -5.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_vouchers(c.reply);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().entries, c.want);
    double sum = 0;
    for (const auto& e : r->front().entries) sum += e.amount;
    EXPECT_EQ(sum, 0.0);
  }
}

TEST(TallyVouchers, AVoucherTagOfMebibytesOfAttributes) {
  std::string attrs;
  for (int i = 0; i < 300000; ++i) attrs += " X" + std::to_string(i) + "=\"1\"";
  const std::string reply = "<C><VOUCHER" + attrs + " VCHTYPE=\"Sales\"><VOUCHERNUMBER>1</VOUCHERNUMBER>"
                            "<DATE>20240401</DATE></VOUCHER></C>";
  auto r = parse_vouchers(reply);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().voucher_type, "Sales");
}

TEST(TallyValues, VoucherDates) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"20240401", "2024-04-01"},    {"1-Apr-2024", "2024-04-01"}, {"01-Apr-2024", "2024-04-01"},
      {"15-Apr-2024", "2024-04-15"}, {"1-apr-2024", "1-apr-2024"}, {"2024-04-01", "2024-04-01"},
      {"1-Apr-24", "24-04-01"},      {"31-Dec-1999", "1999-12-31"}, {" 20240401 ", "2024-04-01"},
      {"2024040", "2024040"},        {"2024O401", "2024O401"},      {"x1y-Jan-2024", "2024-01-01"},
      {"-Feb-2024", "2024-02-"},     {"1-Apr-2024-x", "1-Apr-2024-x"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_voucher_date(in), out) << in;
}

TEST(TallyValues, Amounts) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"", 0.0},           {"   ", 0.0},          {"1500.50", 1500.5},     {"- 1 500.50", -1500.5},
      {"+42", 42.0},       {"\u00A01\u20032", 12.0}, {".5", 0.5},        {"5.", 5.0},
      {"1e3", 1000.0},     {"-2.5E-2", -0.025},   {"1e400", inf},          {"-1e400", -inf},
      {"1e-400", 0.0},     {"inf", inf},          {"-Infinity", -inf},     {"1,000.00", std::nullopt},
      {"1,5", std::nullopt}, {"500 Dr", std::nullopt}, {"\u20B9500", std::nullopt}, {".", std::nullopt},
      {"e5", std::nullopt}, {"1e", std::nullopt},  {"--1", std::nullopt},   {"0x10", std::nullopt},
      {"nan(1)", std::nullopt}, {"1.2.3", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    auto got = parse_tally_amount(in);
    ASSERT_EQ(got.has_value(), out.has_value()) << in;
    if (out) {
      EXPECT_EQ(*got, *out) << in;
    }
  }
  auto nan = parse_tally_amount("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(TallyRequests, BodiesByteForByte) {
  EXPECT_EQ(COMPANY_LIST_REQUEST.size(), 272u);
  EXPECT_EQ(COMPANY_LIST_REQUEST,
            "<ENVELOPE>\n<HEADER><TALLYREQUEST>Export Data</TALLYREQUEST></HEADER>\n<BODY><EXPORTDATA><REQUESTDESC>\n"
            "<REPORTNAME>List of Companies</REPORTNAME>\n"
            "<STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT></STATICVARIABLES>\n"
            "</REQUESTDESC></EXPORTDATA></BODY>\n</ENVELOPE>");

  EXPECT_EQ(build_ledger_request("").size(), 520u);
  EXPECT_EQ(build_ledger_request("Delta").size(), 525u);
  EXPECT_EQ(build_ledger_request("A & B <Traders> \"North\""),
            "<ENVELOPE>\n<HEADER><TALLYREQUEST>Export Data</TALLYREQUEST></HEADER>\n<BODY><EXPORTDATA>\n<REQUESTDESC>\n"
            "<REPORTNAME>Collection</REPORTNAME>\n<STATICVARIABLES>\n<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n"
            "<SVCURRENTCOMPANY>A &amp; B &lt;Traders&gt; &quot;North&quot;</SVCURRENTCOMPANY>\n"
            "</STATICVARIABLES>\n</REQUESTDESC>\n<TDL><TDLMESSAGE>\n"
            "<COLLECTION NAME=\"LedgerCollection\" ISMODIFY=\"No\">\n<TYPE>Ledger</TYPE>\n"
            "<FETCH>NAME</FETCH><FETCH>PARENT</FETCH><FETCH>OPENINGBALANCE</FETCH><FETCH>GSTIN</FETCH>\n"
            "</COLLECTION>\n</TDLMESSAGE></TDL>\n</EXPORTDATA></BODY>\n</ENVELOPE>");

  EXPECT_EQ(build_voucher_request("", "", "").size(), 619u);
  EXPECT_EQ(build_voucher_request("Farmers' Stores", "2024-04-01", "2025-03-31"),
            "<ENVELOPE>\n<HEADER><TALLYREQUEST>Export Data</TALLYREQUEST></HEADER>\n<BODY><EXPORTDATA>\n<REQUESTDESC>\n"
            "<REPORTNAME>Collection</REPORTNAME>\n<STATICVARIABLES>\n<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n"
            "<SVCURRENTCOMPANY>Farmers' Stores</SVCURRENTCOMPANY>\n"
            "<SVFROMDATE>20240401</SVFROMDATE>\n<SVTODATE>20250331</SVTODATE>\n"
            "</STATICVARIABLES>\n</REQUESTDESC>\n<TDL><TDLMESSAGE>\n"
            "<COLLECTION NAME=\"VoucherCollection\" ISMODIFY=\"No\">\n<TYPE>Voucher</TYPE>\n"
            "<FETCH>DATE</FETCH><FETCH>VOUCHERTYPENAME</FETCH><FETCH>VOUCHERNUMBER</FETCH><FETCH>NARRATION</FETCH>\n"
            "<FETCH>ALLLEDGERENTRIES.LIST</FETCH>\n</COLLECTION>\n</TDLMESSAGE></TDL>\n</EXPORTDATA></BODY>\n</ENVELOPE>");
  // A date that is not of the hyphen form passes through; one with markup is escaped.
  EXPECT_NE(build_voucher_request("C", "01/04/2024", "<x>").find("<SVFROMDATE>01/04/2024</SVFROMDATE>\n<SVTODATE>&lt;x&gt;</SVTODATE>"),
            std::string::npos);
}

TEST(TallyRequests, EscapeAndDates) {
  EXPECT_EQ(escape_xml("A & B <Traders> \"North\""), "A &amp; B &lt;Traders&gt; &quot;North&quot;");
  EXPECT_EQ(escape_xml("Farmers' Stores"), "Farmers' Stores");
  EXPECT_EQ(escape_xml("&amp;"), "&amp;amp;");
  EXPECT_EQ(escape_xml(""), "");
  EXPECT_EQ(to_tally_date("2024-04-01"), "20240401");
  EXPECT_EQ(to_tally_date("01/04/2024"), "01/04/2024");
  EXPECT_EQ(to_tally_date("--"), "");
  EXPECT_EQ(to_tally_date(""), "");
}

TEST(TallyErrors, DisplayTexts) {
  EXPECT_EQ(TallyError::not_reachable("http://localhost:9000", "Couldn't connect to server").display(),
            "Tally is not reachable at http://localhost:9000: Couldn't connect to server -- make sure Tally is "
            "running and its XML/ODBC gateway is enabled (Gateway of Tally > F11 > Connectivity)");
  EXPECT_EQ(TallyError::bad_response("oops").display(), "Tally responded but the response could not be parsed: oops");
  EXPECT_EQ(TallyError::no_companies().display(), "Tally returned no companies -- open a company in Tally first");
  EXPECT_EQ(TallyError::reported("x").display(), "Tally reported an error: x");
  EXPECT_EQ(fmt::format("{}", TallyError::reported("y")), "Tally reported an error: y");
}

}  // namespace
