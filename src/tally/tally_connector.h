#pragma once
// The Tally connector: a client of a Tally installation's XML gateway (company list,
// ledger export, voucher export), the readers of its replies, and the import that uploads
// one company's ledgers and vouchers to the service as a migration payload.
//
// The connector works outside the document pipeline: it has its own HTTP clients, never
// touches the ApiClient or the circuit breaker, and writes nothing to the database.

#include "api/auth.h"
#include "db/profile_repository.h"
#include "platform/runtime.h"
#include "util/expected.h"
#include "util/json.h"
#include "util/result.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvik {

// Tally's gateway listens on port 9000 of the machine it runs on.
inline constexpr std::string_view DEFAULT_TALLY_GATEWAY_URL = "http://localhost:9000";
inline constexpr int TALLY_REQUEST_TIMEOUT_SECS = 30;
inline constexpr int MIGRATION_UPLOAD_TIMEOUT_SECS = 120;
// A gateway reply larger than this is refused unread. A large company's year of vouchers
// fits in it several times over; the parsed records cost about as much again.
inline constexpr std::size_t TALLY_MAX_REPLY_BYTES = std::size_t{512} * 1024 * 1024;
inline constexpr std::string_view MIGRATION_UPLOAD_PATH = "/api/migration/upload-payload";
// A migration payload larger than this is not uploaded. Written from replies within their
// cap it is rarely larger than one of them: only texts that grow when written as JSON
// (control characters, quotes, bytes that are not UTF-8) take it past that.
inline constexpr std::uint64_t MIGRATION_MAX_PAYLOAD_BYTES = TALLY_MAX_REPLY_BYTES;

// ---------------------------------------------------------------------------------------
// Errors

class TallyError {
 public:
  enum class Kind { NotReachable, BadResponse, NoCompanies, Reported };

  static TallyError not_reachable(std::string_view gateway_url, std::string_view client_error) {
    return TallyError(Kind::NotReachable, fmt::format("{}: {}", gateway_url, client_error));
  }
  static TallyError bad_response(std::string text) { return TallyError(Kind::BadResponse, std::move(text)); }
  static TallyError no_companies() { return TallyError(Kind::NoCompanies, {}); }
  static TallyError reported(std::string text) { return TallyError(Kind::Reported, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // The text the user sees.
  std::string display() const;

 private:
  TallyError(Kind k, std::string payload) : kind_(k), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

// A value or a TallyError (callers decide by the kind).
template <class T>
using TallyResult = Expected<T, TallyError>;

// ---------------------------------------------------------------------------------------
// Gateway client and requests

struct TallyClient {
  std::string gateway_url;  // used verbatim as the request URL
  std::chrono::milliseconds timeout{std::chrono::seconds(TALLY_REQUEST_TIMEOUT_SECS)};
  NetworkPool* network = nullptr;  // the runtime's network pool: curl calls block there
  std::size_t max_reply_bytes = TALLY_MAX_REPLY_BYTES;
};

TallyClient build_tally_client(NetworkPool& network, std::string gateway_url);

// POSTs one request body as text/xml and answers the whole reply body (any status),
// decoded as UTF-8 with invalid bytes replaced.
Task<TallyResult<std::string>> post_xml(TallyClient client, std::string body);

extern const std::string_view COMPANY_LIST_REQUEST;
std::string build_ledger_request(std::string_view company);
std::string build_voucher_request(std::string_view company, std::string_view from_date,
                                  std::string_view to_date);

std::string escape_xml(std::string_view text);
std::string to_tally_date(std::string_view date);

// ---------------------------------------------------------------------------------------
// Records read from the replies (JSON: keys in byte order, non-finite numbers as null)
//
// Their texts hold the reply's bytes as sent, references and line ends resolved: bytes
// that are not UTF-8 are kept as they are, and replaced by U+FFFD only as the JSON is
// written, so that a record never costs more than its part of the reply.

struct TallyLedger {
  std::string name;
  std::string parent_group;
  double opening_balance = 0;
  std::optional<std::string> gstin;
  bool operator==(const TallyLedger&) const = default;
};

struct TallyVoucherEntry {
  std::string ledger_name;
  double amount = 0;
  bool operator==(const TallyVoucherEntry&) const = default;
};

struct TallyVoucher {
  std::string voucher_type;
  std::string voucher_number;
  std::string date;
  std::vector<TallyVoucherEntry> entries;
  std::optional<std::string> narration;
  bool operator==(const TallyVoucher&) const = default;
};

// Appends the record's compact JSON.
void append_json(std::string& out, const TallyLedger& ledger);
void append_json(std::string& out, const TallyVoucherEntry& entry);
void append_json(std::string& out, const TallyVoucher& voucher);

// ---------------------------------------------------------------------------------------
// Reply parsers

TallyResult<std::vector<std::string>> parse_company_list(std::string_view reply);
TallyResult<std::vector<TallyLedger>> parse_ledgers(std::string_view reply);
TallyResult<std::vector<TallyVoucher>> parse_vouchers(std::string_view reply);

// A reply handed over whole to be read once: the parser gives the memory of what it has
// read back to the system as it goes (the text is spoiled), so that a large reply and
// the records read from it are not held in full at once.
struct ConsumedReply {
  std::string text;
};
TallyResult<std::vector<TallyLedger>> parse_ledgers(ConsumedReply reply);
TallyResult<std::vector<TallyVoucher>> parse_vouchers(ConsumedReply reply);
std::string normalize_voucher_date(std::string_view text);
std::optional<double> parse_tally_amount(std::string_view text);

// ---------------------------------------------------------------------------------------
// Operations

// The company names (sorted, no duplicates, never empty) or why there are none.
Task<TallyResult<std::vector<std::string>>> list_companies(TallyClient client);

struct TallyExport {
  std::string company;
  std::string from_date;
  std::string to_date;
  std::vector<TallyLedger> ledgers;
  std::vector<TallyVoucher> vouchers;
};

// Ledgers first, then vouchers, one request at a time.
Task<TallyResult<TallyExport>> fetch_tally_export(TallyClient client, std::string company,
                                                   std::string from_date, std::string to_date);

// The record argument of tally_import, fields in declaration order.
struct TallyImportRequest {
  std::optional<std::string> profile_id;
  std::string entity_id;
  std::string company;
  std::string from_date;
  std::string to_date;
  std::optional<std::string> gateway_url;
};

struct TallyImportResult {
  std::string job_id;
  uint64_t ledger_count = 0;
  uint64_t voucher_count = 0;
};
OrderedJson to_json(const TallyImportResult& result);

// The compact migration payload, keys in byte order, written a piece at a time (its
// head, a ledger, the start of a voucher, an entry, the end of a voucher, its tail), so
// that the whole text need never be held. The request and the export must outlive it.
class MigrationPayload {
 public:
  MigrationPayload(const TallyImportRequest& request, const TallyExport& data);
  // Appends the next piece to `out`; false once the payload is complete.
  bool next(std::string& out);

 private:
  enum class Stage { Head, Ledgers, Middle, VoucherHead, Entries, Done };
  const TallyImportRequest* request_;
  const TallyExport* data_;
  Stage stage_ = Stage::Head;
  size_t record_ = 0;
  size_t entry_ = 0;
};

// The whole payload as one text, and its size without holding it.
std::string build_migration_payload(const TallyImportRequest& request, const TallyExport& data);
uint64_t migration_payload_size(const TallyImportRequest& request, const TallyExport& data);

// The time limits of one import and the largest payload it uploads; tests lower them.
struct TallyImportLimits {
  std::chrono::milliseconds gateway{std::chrono::seconds(TALLY_REQUEST_TIMEOUT_SECS)};
  std::chrono::milliseconds upload{std::chrono::seconds(MIGRATION_UPLOAD_TIMEOUT_SECS)};
  std::uint64_t max_payload_bytes = MIGRATION_MAX_PAYLOAD_BYTES;
};

// Chooses the profile, reads its credentials, exports from the gateway and uploads the
// payload. The first failure ends it with the text for the user.
// The database is touched only inside the profile look-up and the credential read.
Task<Result<TallyImportResult>> run_tally_import(ProfileRepository profiles, AuthProviderPtr auth,
                                                 NetworkPool& network, TallyImportRequest request,
                                                 TallyImportLimits limits = {});

}  // namespace quorvik

template <>
struct fmt::formatter<quorvik::TallyError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorvik::TallyError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
