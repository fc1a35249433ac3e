#pragma once
// The service's HTTP API. `ApiClient` is the interface the pipeline, the drain, health
// polling and the connection commands call (tests script it); `HttpApiClient` is the real
// one over the shared HTTP layer.
//
// Every call is given the server's base URL (trailing '/' removed here) and the complete
// Authorization value, which is sent unchanged as the request's only header of our own.
// The client keeps no state, retries nothing and leaves the circuit breaker to callers.
// A failed call's error tells how far it got (`CallOutcome`): a reply with a status is an
// answer; without one, or with a 2xx reply that cannot be read, it says whether the
// request was not sent, cut short, dropped by the service before any reply byte, or
// delivered whole with its outcome unknown.

#include "api/api_error.h"
#include "api/api_records.h"
#include "platform/runtime.h"
#include "util/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

// No real reply of the service comes near this; a larger one is refused unread (a JSON tree
// costs many times its text).
inline constexpr std::size_t MAX_SERVICE_REPLY_BYTES = 16 * 1024 * 1024;

// The reply to an upload, with the SHA-256 (lower-case hex) and length of the file bytes
// that were sent; empty and 0 when the file did not go out whole. The caller compares them
// with the fingerprint it took: a file can change between the two.
template <class T>
struct Uploaded {
  T reply;
  std::string sent_sha256;
  uint64_t sent_bytes = 0;
};

// The two moments of an upload worth recording, each run on the awaiting task's executor
// while the transfer waits for it:
// - `started`: once the call holds its connection, just before its first byte goes out
//   (never while it waits for a connection or a thread); false withdraws the call unsent
//   (ConnectionLost, NotSent);
// - `delivered`: once the service has acknowledged every byte, before its reply is
//   awaited (not run when the call ends before that).
using BeforeSend = std::function<Task<bool>()>;
struct SendMarks {
  BeforeSend started{};
  std::function<Task<void>()> delivered{};
};

class ApiClient {
 public:
  virtual ~ApiClient() = default;

  // GET {base}/health
  virtual Task<ApiResult<HealthResponse>> health_check(std::string base_url, std::string authorization) = 0;
  // GET {base}/api/v1/entities
  virtual Task<ApiResult<std::vector<EntityResponse>>> list_entities(std::string base_url,
                                                                     std::string authorization) = 0;
  // POST {base}/api/v1/documents/classify, the file as multipart part "file"
  virtual Task<ApiResult<ClassificationResponse>> classify_document(std::string base_url, std::string authorization,
                                                                    std::filesystem::path file_path) = 0;
  // POST {base}/api/v1/ap/invoices/upload-and-extract, the file as part "file". The
  // document type is the caller's guess; the service detects it itself, so it is not sent.
  virtual Task<ApiResult<Uploaded<ExtractionResponse>>> upload_and_extract(std::string base_url,
                                                                           std::string authorization,
                                                                           std::filesystem::path file_path,
                                                                           std::string document_type,
                                                                           SendMarks marks) = 0;
  // POST {base}/api/v1/ap/invoices/{id}/auto-post, no body
  virtual Task<ApiResult<PostEntryResponse>> auto_post_invoice(std::string base_url, std::string authorization,
                                                               std::string ap_invoice_id) = 0;
  // POST {base}/api/banking/accounts/{id}/import-document, the file as part "file"
  virtual Task<ApiResult<Uploaded<PostEntryResponse>>> import_bank_statement(std::string base_url,
                                                                             std::string authorization,
                                                                             std::string bank_account_id,
                                                                             std::filesystem::path file_path,
                                                                             SendMarks marks) = 0;
};

using ApiClientPtr = std::shared_ptr<ApiClient>;

struct ApiTimeouts {
  std::chrono::milliseconds connect{5000};   // every request
  std::chrono::milliseconds request{30000};  // whole request, reply body included
  std::chrono::milliseconds upload{60000};   // upload_and_extract and import_bank_statement
  // At a stop, a call the service holds whole waits this long for its reply, so a reply
  // on its way is not lost for want of a moment: most of the stop's 2 s, leaving time to
  // record how each call ended.
  std::chrono::milliseconds stop_grace{1500};
};

class HttpApiClient final : public ApiClient {
 public:
  // Fails only when the HTTP layer cannot be initialised. Requests and their file reads
  // run on `network_pool` (the runtime's), which must outlive the client. Once
  // `stop_requested` answers true, calls in flight end as soon as the stop wakes them
  // (`wake_http_transfers`) and new ones are not sent (ConnectionLost).
  static Result<std::shared_ptr<HttpApiClient>> create(NetworkPool& network_pool, ApiTimeouts timeouts = {},
                                                       std::function<bool()> stop_requested = {});

  Task<ApiResult<HealthResponse>> health_check(std::string base_url, std::string authorization) override;
  Task<ApiResult<std::vector<EntityResponse>>> list_entities(std::string base_url, std::string authorization) override;
  Task<ApiResult<ClassificationResponse>> classify_document(std::string base_url, std::string authorization,
                                                            std::filesystem::path file_path) override;
  Task<ApiResult<Uploaded<ExtractionResponse>>> upload_and_extract(std::string base_url, std::string authorization,
                                                                   std::filesystem::path file_path,
                                                                   std::string document_type,
                                                                   SendMarks marks) override;
  Task<ApiResult<PostEntryResponse>> auto_post_invoice(std::string base_url, std::string authorization,
                                                       std::string ap_invoice_id) override;
  Task<ApiResult<Uploaded<PostEntryResponse>>> import_bank_statement(std::string base_url,
                                                                     std::string authorization,
                                                                     std::string bank_account_id,
                                                                     std::filesystem::path file_path,
                                                                     SendMarks marks) override;

  const ApiTimeouts& timeouts() const { return timeouts_; }

 private:
  HttpApiClient(NetworkPool& network, ApiTimeouts t, std::function<bool()> stop)
      : network_(network), timeouts_(t), stop_requested_(std::move(stop)) {}
  NetworkPool& network_;
  ApiTimeouts timeouts_;
  std::function<bool()> stop_requested_;
};

// Text for one URL path segment: ASCII letters, digits, '-' and '_' stay; every other
// byte (each byte of a UTF-8 sequence too) becomes %XX in upper-case hex.
std::string escape_path_segment(std::string_view text);

// The base URL with every trailing '/' removed.
std::string trim_base_url(std::string_view base_url);

}  // namespace quorvik
