/*
 * Turns six calls to the service into HTTP requests and sorts what comes back into a typed record
 * or an ApiError. Each public method fills a Call, hands it to exchange(), which runs send() on
 * the network pool while the coroutine is suspended, and then picks a result by status. Without a
 * status, exchange() builds the error itself and the method passes it on. With one, success bodies
 * go through read_reply(), and the two upload methods add the hash and length of the sent file
 * through uploaded(). Nothing is kept between calls beyond the pool, time limits and stop check
 * held by the client.
 */
#include "api/api_client.h"

#include "platform/http_client.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/log.h"
#include "util/utf8.h"

#include <optional>

namespace quorvik {
namespace {

auto logger() {
  static auto l = get_logger("quorvik_desktop_lib::api_client");
  return l;
}

// The methods below fill the first eight fields by position, so their order must stay as it is:
// swapping connect and timeout would still compile. The grace period is set by name afterwards,
// and the two send hooks are set in exchange().
struct Call {
  std::string method;
  std::string url;
  std::string authorization;
  std::optional<std::filesystem::path> file;  // sent as multipart part "file"
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds timeout{0};
  std::vector<long> read_statuses;  // statuses whose body is read; others are dropped unread
  std::function<bool()> stop_requested{};
  std::function<bool()> before_send{};
  std::function<void()> on_delivered{};
  std::chrono::milliseconds stop_grace{0};
};

// The last path component when it is a plain name in valid UTF-8, else "file".
std::string part_file_name(const std::filesystem::path& path) {
  // For example, "in/bill.pdf" gives "bill.pdf", while "in/" has an empty last component and gives
  // "file".
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "file";
  return name;
}

HttpResult send(const Call& call) {
  HttpRequest req;
  req.method = call.method;
  req.url = call.url;
  req.headers = {{"Authorization", call.authorization}};
  req.connect_timeout = call.connect;
  req.timeout = call.timeout;
  req.max_response_bytes = MAX_SERVICE_REPLY_BYTES;
  req.stop_requested = call.stop_requested;
  req.before_send = call.before_send;
  req.on_delivered = call.on_delivered;
  req.stop_grace = call.stop_grace;
  // Copied so that the predicate owns its list and does not refer back to the Call.
  auto statuses = call.read_statuses;
  req.want_body = [statuses](long status) {
    for (long s : statuses)
      if (s == status) return true;
    return false;
  };
  if (call.file) {
    // Streamed from the file: memory does not grow with its size.
    HttpPart part;
    part.name = "file";
    part.file_name = part_file_name(*call.file);
    part.file_path = *call.file;
    req.parts.push_back(std::move(part));
  }
  return http_request(req);
}

// A status can be present although the result is an error, for instance when a 200 arrived but its
// body could not be read. Having a status therefore does not mean r-> may be used; check r.ok()
// first.
std::optional<long> status_of(const HttpResult& r) { return r.ok() ? std::optional<long>(r->status) : r.error().status; }

// A reply that carries a status, with that status.
struct Answered {
  HttpResult http;
  long status = 0;
};

// The error with the file bytes that went out whole with the request, when they did.
ApiError with_sent_file(ApiError e, const HttpResult& r) {
  // The hash is looked up on both sides because a transfer can send the whole file and still fail
  // later, while waiting for or reading the reply.
  const auto& sha256 = r.ok() ? r->file_sha256 : r.error().file_sha256;
  if (!sha256) return e;
  return std::move(e).with_sent_file(*sha256, r.ok() ? r->file_bytes : r.error().file_bytes);
}

// A request the service acknowledged whole was dropped by it when the connection broke
// (not timed out, not stopped by us) before any reply byte.
CallOutcome outcome_of(const HttpError& e) {
  // Example: after full delivery, a Transport error with no reply byte is Dropped; the same error
  // after the reply began, or another kind of error such as a stop, is OutcomeUnknown.
  switch (e.delivery) {
    case HttpDelivery::NotSent: return CallOutcome::NotSent;
    case HttpDelivery::CutShort: return CallOutcome::CutShort;
    case HttpDelivery::Delivered:
      return e.kind == HttpErrorKind::Transport && !e.reply_started ? CallOutcome::Dropped
                                                                     : CallOutcome::OutcomeUnknown;
  }
  // Reached when the value matches none of the cases; the answer chosen makes callers assume that
  // the service may have acted.
  return CallOutcome::OutcomeUnknown;
}

// Sends the call. Fails when the file could not be read (the operating system's text) or
// when no status came back (the connection was lost, or the agent is stopping), with how
// far the request got. The marks run on the awaiting task's executor while the
// transfer waits for it on its own thread.
Task<ApiResult<Answered>> exchange(NetworkPool& network, Call call, SendMarks marks = {}) {
  // Taken here because the hooks below run on the transfer's thread, where this coroutine's
  // executor could not be asked for.
  auto ex = co_await asio::this_coro::executor;
  if (marks.started) {
    // get() blocks the transfer's thread until started() finishes on the executor. That works
    // because this coroutine is suspended in run_blocking meanwhile, leaving the executor free;
    // calling the hook from the executor's sole thread would deadlock. The wait also keeps the
    // captured callable alive while its task runs.
    call.before_send = [ex, started = std::move(marks.started)] {
      return asio::co_spawn(ex, started(), asio::use_future).get();
    };
  }
  if (marks.delivered) {
    call.on_delivered = [ex, delivered = std::move(marks.delivered)] {
      asio::co_spawn(ex, delivered(), asio::use_future).get();
    };
  }
  // Copied before the Call is moved into the job, because the error text further down still needs
  // the path.
  const std::optional<std::filesystem::path> file = call.file;
  auto job = [call = std::move(call)]() -> HttpResult {
    // An exception is turned into an HttpError without a status, so it takes the same path below
    // as a failed transfer.
    try {
      return send(call);
    } catch (const std::exception& e) {  // building the request ran out of memory
      return HttpError{HttpErrorKind::Transport, e.what(), std::nullopt};
    }
  };
  HttpResult http = co_await run_blocking(network, std::move(job));
  auto status = status_of(http);
  if (!status) {
    const CallOutcome outcome = outcome_of(http.error());
    // Tested before the general case, which would report an unreadable document as a lost
    // connection.
    if (http.error().kind == HttpErrorKind::LocalFile)
      co_return ApiError::local_failure(
          fmt::format("Could not read {}: {}", file ? lossy_utf8(file->native()) : std::string("the document"),
                      http.error().message),
          outcome);
    // The sent file's hash goes along, so after an unknown outcome the caller can still tell which
    // bytes the service may hold.
    auto lost = with_sent_file(ApiError::connection_lost(http.error().message, outcome), http);
    if (http.error().kind == HttpErrorKind::Aborted) lost = std::move(lost).as_stopped();
    co_return lost;
  }
  co_return Answered{std::move(http), *status};
}

// The record of a success status. The service said it did the work, so a body that
// cannot be read (cut, too large, not JSON, not the record) leaves its outcome unknown.
template <class T>
ApiResult<T> read_reply(const HttpResult& r, Result<T> (*reader)(std::string_view)) {
  // The status was a success but the transfer failed afterwards, for example on a body above
  // MAX_SERVICE_REPLY_BYTES. There is no body to parse, and the default outcome, Answered, would
  // wrongly say that the result is known.
  if (!r.ok()) return ApiError::server_error(r.error().message, CallOutcome::OutcomeUnknown);
  auto record = reader(r->body);
  if (!record) return ApiError::server_error(std::string(DECODE_ERROR_TEXT), CallOutcome::OutcomeUnknown);
  return std::move(record).value();
}

// Joins the parsed reply with the fingerprint of what was sent. An unreadable success keeps the
// fingerprint too, inside its error, so that both paths let the caller identify the file.
template <class T>
ApiResult<Uploaded<T>> uploaded(const HttpResult& r, ApiResult<T> reply) {
  if (!reply) return with_sent_file(std::move(reply).error(), r);
  if (!r.ok()) return Uploaded<T>{std::move(reply).value(), std::string(), 0};
  return Uploaded<T>{std::move(reply).value(), r->file_sha256.value_or(""), r->file_bytes};
}

// 413 is split off because too_large() sets a flag that callers can test; the text has the same
// form as for other statuses, such as "HTTP 500".
ApiError http_status_error(long status) {
  if (status == 413) return ApiError::too_large(fmt::format("HTTP {}", status));
  return ApiError::server_error(fmt::format("HTTP {}", status));
}

// The service's reason for refusing an auto-post: its JSON "message" when that is a
// string, else the whole body; "auto-post declined" when that comes out empty.
std::string auto_post_message(const HttpResult& r) {
  // The body is there to read only for statuses listed in the Call's read_statuses. Traced:
  // {"message":"closed"} gives "closed", {"message":5} gives the whole body, and {"message":""}
  // gives the fixed text, not the body.
  std::string body = r.ok() ? lossy_utf8(r->body) : std::string();
  std::string message = body;
  auto j = parse_json(body);
  if (j && j->is_object()) {
    auto it = j->find("message");
    if (it != j->end() && it->is_string()) message = it->get<std::string>();
  }
  if (message.empty()) message = "auto-post declined";
  return message;
}

}  // namespace

// "base//" becomes "base", so appending "/health" gives a single slash; a string of slashes alone
// becomes empty.
std::string trim_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

// Since '/' is escaped as well, an id such as "a/b" becomes "a%2Fb" and stays one segment instead
// of changing the route.
std::string escape_path_segment(std::string_view text) { return percent_escape(text, "-_"); }

Result<std::shared_ptr<HttpApiClient>> HttpApiClient::create(NetworkPool& network_pool, ApiTimeouts timeouts,
                                                             std::function<bool()> stop_requested) {
  // Initialisation comes first, so no client exists without a working HTTP layer.
  if (!http_client_init()) return Error("HTTP client could not be initialised");
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  return std::shared_ptr<HttpApiClient>(new HttpApiClient(network_pool, timeouts, std::move(stop_requested)));
}

Task<ApiResult<HealthResponse>> HttpApiClient::health_check(std::string base_url, std::string authorization) {
  Call call{"GET", trim_base_url(base_url) + "/health", std::move(authorization), std::nullopt,
            timeouts_.connect, timeouts_.request, {200}, stop_requested_};
  auto answered = co_await exchange(network_, std::move(call));
  if (!answered) co_return std::move(answered).error();
  const HttpResult& r = answered->http;
  const long status = answered->status;
  if (status == 200) co_return read_reply(r, &read_health_response);
  if (status == 401) co_return ApiError::auth_expired();
  // Both branches give a ServerError and differ in text: 503 reads "HTTP 503", 404 reads
  // "Unexpected HTTP 404".
  if (status >= 500) co_return http_status_error(status);
  co_return ApiError::server_error(fmt::format("Unexpected HTTP {}", status));
}

Task<ApiResult<std::vector<EntityResponse>>> HttpApiClient::list_entities(std::string base_url,
                                                                          std::string authorization) {
  // The body is read for 200 alone; the other statuses are judged by their number.
  Call call{"GET", trim_base_url(base_url) + "/api/v1/entities", std::move(authorization), std::nullopt,
            timeouts_.connect, timeouts_.request, {200}, stop_requested_};
  auto answered = co_await exchange(network_, std::move(call));
  if (!answered) co_return std::move(answered).error();
  const HttpResult& r = answered->http;
  const long status = answered->status;
  if (status == 200) co_return read_reply(r, &read_entity_list);
  if (status == 401) co_return ApiError::auth_expired();
  co_return http_status_error(status);
}

Task<ApiResult<ClassificationResponse>> HttpApiClient::classify_document(std::string base_url,
                                                                         std::string authorization,
                                                                         std::filesystem::path file_path) {
  // Although it sends a file, this call uses the ordinary request time limit and leaves stop_grace
  // at zero, unlike the two uploads below.
  Call call{"POST", trim_base_url(base_url) + "/api/v1/documents/classify", std::move(authorization),
            std::move(file_path), timeouts_.connect, timeouts_.request, {200}, stop_requested_};
  auto answered = co_await exchange(network_, std::move(call));
  if (!answered) co_return std::move(answered).error();
  const HttpResult& r = answered->http;
  const long status = answered->status;
  switch (status) {
    case 200: co_return read_reply(r, &read_classification_response);
    case 401: co_return ApiError::auth_expired();
    // Logged apart from other failures, but returned as an ordinary ServerError; the fallback
    // named in the log is left to the caller.
    case 404:
      logger()->warn(
          "classify_document endpoint returned 404 \u2014 endpoint not available, falling back to local "
          "classification");
      co_return ApiError::server_error("classify endpoint not available (404)");
    case 422: co_return ApiError::entry_rejected({"classification failed"});
    default: co_return http_status_error(status);
  }
}

Task<ApiResult<Uploaded<ExtractionResponse>>> HttpApiClient::upload_and_extract(std::string base_url,
                                                                                std::string authorization,
                                                                                std::filesystem::path file_path,
                                                                                std::string /*document_type*/,
                                                                                SendMarks marks) {
  Call call{"POST", trim_base_url(base_url) + "/api/v1/ap/invoices/upload-and-extract", std::move(authorization),
            std::move(file_path), timeouts_.connect, timeouts_.upload, {200}, stop_requested_};
  // Lets a stop wait briefly for the reply to a request already delivered, because abandoning it
  // would leave the outcome unknown.
  call.stop_grace = timeouts_.stop_grace;
  auto answered = co_await exchange(network_, std::move(call), std::move(marks));
  if (!answered) co_return std::move(answered).error();
  const HttpResult& r = answered->http;
  const long status = answered->status;
  switch (status) {
    case 200: co_return uploaded(r, read_reply(r, &read_extraction_response));
    case 401: co_return ApiError::auth_expired();
    case 422: co_return ApiError::entry_rejected({"extraction failed"});
    default: co_return http_status_error(status);
  }
}

Task<ApiResult<PostEntryResponse>> HttpApiClient::auto_post_invoice(std::string base_url, std::string authorization,
                                                                    std::string ap_invoice_id) {
  // 409 and 422 are listed beside the successes because their bodies carry the reason that
  // auto_post_message() extracts; without them the reason would be lost.
  Call call{"POST",
            trim_base_url(base_url) + "/api/v1/ap/invoices/" + escape_path_segment(ap_invoice_id) + "/auto-post",
            std::move(authorization),
            std::nullopt,
            timeouts_.connect,
            timeouts_.request,
            {200, 201, 409, 422},
            stop_requested_};
  call.stop_grace = timeouts_.stop_grace;
  auto answered = co_await exchange(network_, std::move(call));
  if (!answered) co_return std::move(answered).error();
  const HttpResult& r = answered->http;
  const long status = answered->status;
  switch (status) {
    case 200:
    case 201: co_return read_reply(r, &read_post_entry_response);
    case 401: co_return ApiError::auth_expired();
    // 403 is not among the statuses whose body is read, so its reason is fixed text.
    case 403:
      co_return ApiError::entry_rejected(
          {"auto-post not enabled for this tenant, or this API key lacks entity access"});
    case 404: co_return ApiError::server_error(fmt::format("Invoice {} not found", ap_invoice_id));
    // A conflict: the invoice is posted already.
    case 409: co_return ApiError::conflict({auto_post_message(r)});
    case 422: co_return ApiError::entry_rejected({auto_post_message(r)});
    default: co_return http_status_error(status);
  }
}

Task<ApiResult<Uploaded<PostEntryResponse>>> HttpApiClient::import_bank_statement(std::string base_url,
                                                                                  std::string authorization,
                                                                                  std::string bank_account_id,
                                                                                  std::filesystem::path file_path,
                                                                                  SendMarks marks) {
  Call call{"POST",
            trim_base_url(base_url) + "/api/banking/accounts/" + escape_path_segment(bank_account_id) +
                "/import-document",
            std::move(authorization),
            std::move(file_path),
            timeouts_.connect,
            timeouts_.upload,
            {200, 201},
            stop_requested_};
  call.stop_grace = timeouts_.stop_grace;
  auto answered = co_await exchange(network_, std::move(call), std::move(marks));
  if (!answered) co_return std::move(answered).error();
  const HttpResult& r = answered->http;
  const long status = answered->status;
  switch (status) {
    case 200:
    // A 201 counts as success like 200, and both must also appear in the Call's list or the record
    // would not be read.
    case 201: co_return uploaded(r, read_reply(r, &read_post_entry_response));
    case 401: co_return ApiError::auth_expired();
    case 422: co_return ApiError::entry_rejected({"bank statement import rejected"});
    default: co_return http_status_error(status);
  }
}

}  // namespace quorvik
