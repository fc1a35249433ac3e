#pragma once
// A small blocking HTTP client over libcurl, shared by every module that talks HTTP
// (the service API, the sign-in code exchange, the Tally gateway, the update feed).
//
// `http_request` blocks the calling thread: call it on the runtime's network pool through
// `run_blocking(runtime.network_pool(), ...)`, never on a runtime worker, nor on the
// blocking pool, which a slow peer would fill.
//
// What it guarantees for every request:
// - only http:// and https:// URLs are used (anything else is refused before sending),
//   and redirects are never followed, so a configured address cannot make the client read
//   a local file or carry an Authorization header to another host;
// - header names must be tokens and header values must not hold CR, LF, NUL or any other
//   control character (a tab is allowed): such a request is refused before sending, since
//   libcurl would put the bytes on the wire as they are;
// - a failure says what went wrong (`HttpErrorKind`), whether the reply's status had
//   already arrived, and how much of the request the peer acknowledged (`HttpDelivery`),
//   so callers can tell a request the server never had from one it may have acted on;
// - one call sends one request: a request that is not GET or HEAD always goes out on a new
//   connection, because libcurl silently sends a request again when a reused connection
//   turns out to be closed or reset, and a POST sent twice is two drafts at the service;
// - a file part is streamed from the file (memory does not grow with its size), and the
//   SHA-256 of the bytes that went out is reported with the reply.
//
// Connections are kept per thread and reused by later GET and HEAD requests on that
// thread.

#include "util/expected.h"
#include "util/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvik {

// One part of a multipart/form-data body. Its headers are Content-Disposition (name, and
// filename when set) and Content-Type only when `content_type` is set: nothing is guessed
// from the file name.
struct HttpPart {
  std::string name{};                        // the form field name
  std::optional<std::string> file_name{};    // filename="..." when set
  std::optional<std::string> content_type{}; // Content-Type of the part when set
  std::string data{};                        // the content, unless file_path is set
  // Streamed from this file at send time: its size when opened is the part's size. A file
  // that gets shorter while it is sent ends the request with `LocalFile`; bytes added
  // meanwhile are not sent.
  std::optional<std::filesystem::path> file_path{};
};

// A body written while it is sent, for one too large to be held whole: `size` bytes in
// all, asked for in order; each call fills at most `max` bytes at `out` and answers how
// many (0 only once all are given). One that ends early, or throws, fails the request.
struct HttpBodySource {
  std::uint64_t size = 0;
  std::function<std::size_t(char* out, std::size_t max)> read{};
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, ... (sent as given)
  std::string url{};           // absolute http:// or https:// URL
  std::vector<std::pair<std::string, std::string>> headers{};  // sent in this order
  std::string body{};          // raw body; ignored when `parts` is not empty
  std::vector<HttpPart> parts{};  // multipart/form-data body when not empty
  // The body, written while it is sent, in place of `body` (not for GET or HEAD).
  std::optional<HttpBodySource> body_source{};
  // 0 means "no limit of our own" (libcurl's default connect time-out then applies).
  std::chrono::milliseconds connect_timeout{0};
  // From the start of the request until the whole reply body is read; 0 = none.
  std::chrono::milliseconds timeout{0};
  // A reply body longer than this fails with `TooLarge`; 0 = unlimited.
  std::size_t max_response_bytes = 0;
  // Asked once the final status has arrived; answering false stops the transfer there and
  // the response comes back with an empty body (for statuses whose body is not wanted).
  // Unset: every body is read.
  std::function<bool(long status)> want_body{};
  // Asked before sending, about once a second while the transfer runs (more often while
  // data flows) and at once after wake_http_transfers; answering true ends it with
  // `Aborted`. For a prompt stop.
  std::function<bool()> stop_requested{};
  // Called once the request holds its connection, just before its first byte goes out
  // (after any wait for a connection); answering false withdraws it unsent (`Aborted`,
  // `NotSent`). It blocks the transfer while it runs: for recording that the request is
  // being sent.
  std::function<bool()> before_send{};
  // Called once the peer (or a proxy on the way) has acknowledged every byte of the
  // request, before the reply is awaited; at most once, on the transfer's thread, which
  // waits while it runs: for recording that the request has arrived whole. Only for
  // methods other than GET and HEAD.
  std::function<void()> on_delivered{};
  // Once `stop_requested` answers true, a request the peer has acknowledged whole is given
  // this long for its reply before it is abandoned (one that has not is abandoned at once):
  // its reply says what became of it. 0: abandoned at once too.
  std::chrono::milliseconds stop_grace{0};
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final reply, as received
  std::string body;
  bool body_read = true;  // false when want_body declined it
  // SHA-256 (lower-case hex) and length of the bytes sent from the request's file part,
  // when it has one.
  std::optional<std::string> file_sha256;
  uint64_t file_bytes = 0;

  // First header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind {
  InvalidRequest,  // refused before sending: bad URL, scheme, method or header
  LocalFile,       // a part's file could not be opened
  Connect,         // host not resolved or connection refused/unreachable
  Timeout,         // connect or overall time-out passed
  TooLarge,        // the reply body exceeded max_response_bytes
  Aborted,         // stop_requested answered true
  Transport,       // anything else: TLS, broken connection, malformed reply, ...
};

// How much of a failed request reached the peer, as the socket tells it just before it is
// closed (its figures stay known after a reset), not as the local socket took the bytes.
// A connection let go before its reply (a stop, a time-out, a failure) is reset, so what
// it still held unsent never goes out: such bytes make the request cut short. When the
// peer broke the connection, what it never acknowledged it threw away; when we ended it,
// bytes sent but not yet acknowledged may well have arrived.
enum class HttpDelivery {
  NotSent,    // not one byte: no connection, refused, withdrawn or stopped before sending
  CutShort,   // part of it: some bytes never left, or the peer dropped those it had not acknowledged
  Delivered,  // all of it, then the reply failed (time-out, close, reset, stop, bad body)
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;         // libcurl's text, or ours for a refused request
  std::optional<long> status;  // set when the final status had arrived before the failure
  HttpDelivery delivery = HttpDelivery::NotSent;
  bool reply_started = false;  // some byte of a reply had come back
  // As in HttpResponse: the file part's bytes, once they all went out.
  std::optional<std::string> file_sha256{};
  uint64_t file_bytes = 0;
  Error to_error() const { return Error(message); }
};

using HttpResult = Expected<HttpResponse, HttpError>;

// Sends one request and waits for the whole reply. Never throws: a failure of any kind,
// running out of memory included, comes back as an HttpError.
HttpResult http_request(const HttpRequest& request);

// Checks a header value the way http_request does: no control characters but tab.
bool is_valid_header_value(std::string_view value);

// The standard reason phrase of a status ("Unauthorized" for 401), or
// "<unknown status code>" for a number without one.
std::string_view http_reason_phrase(long status);

// Makes every transfer running now ask its `stop_requested` at once rather than at its next
// progress tick (up to a second away). Any thread may call it; the stop calls it once it
// has been requested.
void wake_http_transfers();

// Prepares libcurl once for the process; false when it cannot be. http_request calls it
// too, so calling it is only needed to fail early at start-up.
bool http_client_init();

}  // namespace quorvik
