// How much of a company fits in the Tally gateway's reply cap: builds a voucher export in
// the form the gateway writes it (every ledger entry with its empty sub-lists, a bill
// allocation on the party line), prints the bytes per voucher, the vouchers the cap holds
// and how long the reader takes over them.
//
//   build/bench/bench_tally_reply_size [vouchers, default 50000]

#include "tally/tally_connector.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quorvik;

namespace {

// Names stand here without their ".LIST" ending, which entry() adds to both tags. A name of k
// letters costs 2k + 29 bytes per ledger entry: RATEDETAILS (11) takes 51, so 204 over a voucher's
// four entries.
const char* EMPTY_LISTS[] = {"SERVICETAXDETAILS",   "BANKALLOCATIONS",      "INTERESTCOLLECTION",
                             "OLDAUDITENTRIES",     "ACCOUNTAUDITENTRIES",  "AUDITENTRIES",
                             "INPUTCRALLOCS",       "DUTYHEADDETAILS",      "EXCISEDUTYHEADDETAILS",
                             "RATEDETAILS",         "SUMMARYALLOCS",        "STPYMTDETAILS",
                             "EXCISEPAYMENTALLOCATIONS", "TAXBILLALLOCATIONS", "TAXOBJECTALLOCATIONS",
                             "TDSEXPENSEALLOCATIONS", "VATSTATUTORYDETAILS", "COSTTRACKALLOCATIONS",
                             "REFVOUCHERDETAILS",   "INVOICEWISEDETAILS",   "VATITCDETAILS",
                             "ADVANCETAXDETAILS"};

// Appends one ledger entry to `out`. `ledger` and `amount` go in unescaped, so they must hold no
// XML special characters such as & or <. `n` is read only when `party` is true; the other callers
// pass 0.
void entry(std::string& out, const std::string& ledger, const std::string& amount, bool party, int n) {
  out += "     <ALLLEDGERENTRIES.LIST>\n      <OLDAUDITENTRYIDS.LIST TYPE=\"Number\">\n"
         "       <OLDAUDITENTRYIDS>-1</OLDAUDITENTRYIDS>\n      </OLDAUDITENTRYIDS.LIST>\n";
  out += "      <LEDGERNAME>" + ledger + "</LEDGERNAME>\n      <GSTCLASS/>\n";
  // The flag follows the sign of the amount: "-11800.00" gives Yes, "900.00" gives No.
  out += std::string("      <ISDEEMEDPOSITIVE>") + (amount[0] == '-' ? "Yes" : "No") + "</ISDEEMEDPOSITIVE>\n";
  out += "      <LEDGERFROMITEM>No</LEDGERFROMITEM>\n      <REMOVEZEROENTRIES>No</REMOVEZEROENTRIES>\n";
  out += std::string("      <ISPARTYLEDGER>") + (party ? "Yes" : "No") + "</ISPARTYLEDGER>\n";
  out += "      <AMOUNT>" + amount + "</AMOUNT>\n";
  // One bill takes the whole amount of the entry, and its name S-n equals the VOUCHERNUMBER that
  // main writes for the same voucher.
  if (party)
    out += "      <BILLALLOCATIONS.LIST>\n       <NAME>S-" + std::to_string(n) +
           "</NAME>\n       <BILLTYPE>New Ref</BILLTYPE>\n       <AMOUNT>" + amount +
           "</AMOUNT>\n      </BILLALLOCATIONS.LIST>\n";
  for (const char* l : EMPTY_LISTS) out += std::string("      <") + l + ".LIST>       </" + l + ".LIST>\n";
  out += "     </ALLLEDGERENTRIES.LIST>\n";
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 50000;
  std::string reply = "<ENVELOPE>\n <HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER>\n <BODY>\n  <DATA>\n"
                      "   <COLLECTION>\n";
  for (long i = 0; i < count; ++i) {
    // Adding 100000 keeps the number six digits wide up to i = 899999, so the ids are distinct and
    // of equal length.
    reply += "    <VOUCHER REMOTEID=\"4a1c2b3d-0000-" + std::to_string(100000 + i) +
             "\" VCHKEY=\"4a1c2b3d-0000:00000008\" VCHTYPE=\"Sales\" ACTION=\"Create\" OBJVIEW=\"Invoice Voucher View\">\n"
             "     <DATE>20240401</DATE>\n     <VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>\n     <VOUCHERNUMBER>S-" +
             std::to_string(i) + "</VOUCHERNUMBER>\n     <NARRATION>Goods sold as per order " + std::to_string(i) +
             "</NARRATION>\n";
    // The four amounts sum to zero: -11800 + 10000 + 900 + 900. Customer names repeat after 5000
    // vouchers, so voucher 5000 is again for Customer 0.
    entry(reply, "Customer " + std::to_string(i % 5000) + " Pvt Ltd", "-11800.00", true, static_cast<int>(i));
    entry(reply, "Sales 18%", "10000.00", false, 0);
    entry(reply, "Output CGST 9%", "900.00", false, 0);
    entry(reply, "Output SGST 9%", "900.00", false, 0);
    reply += "    </VOUCHER>\n";
  }
  reply += "   </COLLECTION>\n  </DATA>\n </BODY>\n</ENVELOPE>\n";

  // The average includes the envelope around the vouchers, a fixed cost that fades as the count
  // grows.
  const double per_voucher = static_cast<double>(reply.size()) / static_cast<double>(count);
  // The clock starts once the reply is complete, so building the text is not counted as reading.
  auto start = std::chrono::steady_clock::now();
  auto parsed = parse_vouchers(reply);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The count is compared too, since a time for a partial read would mean nothing. ok() comes
  // first because size() needs a parsed result.
  if (!parsed.ok() || parsed->size() != static_cast<size_t>(count)) {
    std::printf("reading failed\n");
    return 1;
  }
  const double mib = 1024.0 * 1024.0;
  std::printf("vouchers: %ld (4 ledger entries each)\n", count);
  std::printf("reply: %.1f MiB, %.0f bytes per voucher\n", static_cast<double>(reply.size()) / mib, per_voucher);
  // Scaled from the average, not measured: at 1000 bytes per voucher, each MiB of cap would hold
  // about 1049.
  std::printf("cap: %.0f MiB holds %.0f such vouchers\n", static_cast<double>(TALLY_MAX_REPLY_BYTES) / mib,
              static_cast<double>(TALLY_MAX_REPLY_BYTES) / per_voucher);
  std::printf("reading: %.2f s\n", seconds);
  return 0;
}
