#include "platform/http_client.h"

#include "platform/fd.h"
#include "util/encoding.h"
#include "util/log.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // its tcp_info has tcpi_bytes_acked
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace quorvik {
namespace {

constexpr std::string_view STOPPING_TEXT = "transfer stopped: the agent is shutting down";
constexpr std::string_view FILE_SHRANK_TEXT = "the file got shorter while it was being sent";
constexpr std::string_view WITHDRAWN_TEXT = "the request was withdrawn before it was sent";

auto logger() {
  static auto l = get_logger("http_client");
  return l;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// RFC 9110 token characters (header names, methods).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

HttpError refused(std::string message) {
  return HttpError{HttpErrorKind::InvalidRequest, std::move(message), std::nullopt};
}

// One easy handle per thread, driven by the thread's own multi handle: reusing them keeps
// the connections, DNS entries and TLS sessions alive between requests on that thread.
// The multi handle's wait is what a stop can interrupt at once (see wake_http_transfers);
// libcurl's own wait inside curl_easy_perform would look at the stop only at its next
// progress tick, up to a second later.
struct ThreadHandle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ThreadHandle() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~ThreadHandle() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

// The multi handles of the transfers running now, for wake_http_transfers.
struct RunningTransfers {
  std::mutex mutex;
  std::set<CURLM*> multis;
};
RunningTransfers& running_transfers() {
  static RunningTransfers r;
  return r;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// libcurl's read callback over an HttpBodySource; an exception must not cross into C.
size_t read_body_source(char* buf, size_t size, size_t n, void* arg) {
  try {
    return static_cast<const HttpBodySource*>(arg)->read(buf, size * n);
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

// Source of one multipart part: bytes in memory, or a file streamed in pieces and hashed
// on the way out.
struct PartSource {
  std::string_view data;
  uint64_t offset = 0;
  Fd file;
  uint64_t size = 0;  // the part's declared size
  std::unique_ptr<Sha256> hash;
  int read_errno = 0;
  bool shrank = false;

  static size_t read(char* buf, size_t size, size_t n, void* arg) {
    auto* self = static_cast<PartSource*>(arg);
    uint64_t want = size * n;
    uint64_t left = self->size - self->offset;
    if (want > left) want = left;
    if (want == 0) return 0;
    if (self->file.ok()) {
      ssize_t got = self->file.read(buf, static_cast<size_t>(want));
      if (got < 0) {
        self->read_errno = errno ? errno : EIO;
        return CURL_READFUNC_ABORT;
      }
      if (got == 0) {
        // Shorter than when it was opened: the declared length can no longer be sent.
        self->shrank = true;
        return CURL_READFUNC_ABORT;
      }
      self->hash->update(std::span(reinterpret_cast<const unsigned char*>(buf), static_cast<size_t>(got)));
      self->offset += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
    std::memcpy(buf, self->data.data() + self->offset, static_cast<size_t>(want));
    self->offset += want;
    return static_cast<size_t>(want);
  }
  // Only a rewind to the start is possible; the digest starts again with it.
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<PartSource*>(arg);
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    if (self->file.ok()) {
      if (::lseek(self->file.get(), 0, SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
      self->hash = std::make_unique<Sha256>();
    }
    self->offset = 0;
    return CURL_SEEKFUNC_OK;
  }
};

// A name or file name inside Content-Disposition, escaped as HTML forms do.
std::string disposition_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

std::string size_text(size_t bytes) {
  constexpr size_t MIB = 1024 * 1024;
  if (bytes >= MIB && bytes % MIB == 0) return fmt::format("{} MiB", bytes / MIB);
  return fmt::format("{} bytes", bytes);
}

// Methods that libcurl may send again on a fresh connection without harm.
bool may_reuse_connection(std::string_view method) { return method == "GET" || method == "HEAD"; }

// What became of what was written on a TCP socket. The figures stay readable after a
// reset, until the socket is closed.
struct AckState {
  bool known = false;
  int unacked = 0;          // bytes written but not acknowledged (SIOCOUTQ)
  int unsent = 0;           // of those, bytes never transmitted (SIOCOUTQNSD)
  uint64_t acked = 0;       // bytes acknowledged (TCP_INFO)
  uint32_t mss = 0;         // the connection's segment size
  // Read on the transfer's own thread, the only one that writes on the socket: what was
  // written stays put while the peer's acknowledgements move the other figures. The
  // acknowledged and unacknowledged counts are taken again until no acknowledgement came
  // between them, so that their sum is what was written; the unsent count comes last, as
  // close as can be to whatever follows the look.
  static AckState of(curl_socket_t fd) {
    AckState a;
    for (int attempt = 0; attempt < 8; ++attempt) {
      int before = 0, after = 0, notsent = 0;
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::ioctl(fd, SIOCOUTQ, &before) != 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
          ::ioctl(fd, SIOCOUTQ, &after) != 0)
        return a;
      if (before != after) continue;
      if (::ioctl(fd, SIOCOUTQNSD, &notsent) != 0) return a;
      a.known = true;
      a.unacked = after;
      a.unsent = notsent;
      a.acked = info.tcpi_bytes_acked;
      a.mss = info.tcpi_snd_mss;
      return a;
    }
    return a;  // acknowledgements kept coming: not known
  }
  // Every byte written on the socket (counted from its SYN, which the peer acknowledged
  // too), and of those, every byte that went out.
  uint64_t written() const { return acked + static_cast<uint64_t>(unacked); }
  uint64_t transmitted() const { return written() - static_cast<uint64_t>(unsent); }
  // A peer holds back its acknowledgement of up to two segments for a moment (delayed
  // ACK), and a reset in that moment never sends it: so few bytes unacknowledged at a
  // reset may well have been read.
  bool maybe_all_read() const {
    return known && acked > 0 && static_cast<uint64_t>(unacked) <= 2 * static_cast<uint64_t>(mss);
  }
  // Every byte written was acknowledged, and something was written.
  bool all_acknowledged() const { return known && unacked == 0 && acked > 0; }
};

struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  HttpResponse response;
  long current_status = 0;
  bool final_headers_done = false;
  bool declined = false;
  bool too_large = false;
  bool out_of_memory = false;
  bool aborted = false;
  bool withdrawn = false;      // before_send said no
  bool sending = false;        // the first byte was about to go out
  bool reply_started = false;  // a reply byte came back
  // On a connection of its own (never reused), what the peer acknowledged is followed:
  // `delivered` once every byte was, `body_end` the bytes written on the socket once the
  // whole body was (with TLS, alerts written later are not part of the request), and
  // `at_close` as the socket stood when it closed.
  bool track_acks = false;
  bool delivered = false;
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::optional<uint64_t> body_end;
  AckState at_close;
  bool reset_at_close = false;  // the close was a reset: nothing unsent went out after it
  std::optional<std::chrono::steady_clock::time_point> stop_seen;

  bool stop_requested() const { return request->stop_requested && request->stop_requested(); }

  // A stop abandons a request the peer does not hold whole at once; one it holds gets the
  // request's grace for its reply.
  bool should_stop() {
    if (!stop_requested()) return false;
    // The peer may have acknowledged the last bytes since the last look.
    check_delivered();
    if (!delivered || request->stop_grace.count() <= 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!stop_seen) stop_seen = now;
    return now - *stop_seen >= request->stop_grace;
  }

  // Whether libcurl has written the whole body (a request without one: its head).
  bool body_handed_over() const {
    curl_off_t sent = 0, length = -1;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &length);
    return length <= 0 || sent >= length;
  }

  // Between waits and after each step of libcurl's: once the whole request is written and
  // acknowledged (or a reply has begun, which the peer only sends for a request it read),
  // it counts as delivered.
  void check_delivered() {
    if (!track_acks || delivered || !sending) return;
    if (socket == CURL_SOCKET_BAD && open_sockets.size() == 1) socket = open_sockets.front();
    if (!reply_started) {
      if (socket == CURL_SOCKET_BAD || !body_handed_over()) return;
      const AckState now = AckState::of(socket);
      if (!body_end && now.known) body_end = now.written();
      if (!now.all_acknowledged()) return;
    }
    delivered = true;
    if (request->on_delivered) {
      try {  // it records; a failure there must not end the transfer
        request->on_delivered();
      } catch (...) {
      }
    }
  }

  // Waiting for the peer's acknowledgement, the transfer looks again soon rather than at
  // its next socket event.
  bool awaiting_ack() const { return track_acks && sending && !delivered && !reply_started && body_handed_over(); }

  // The sockets libcurl opened for the request and has not closed: once it holds its
  // connection (the first byte is about to go), the one left is that connection's.
  std::vector<curl_socket_t> open_sockets;
  static int on_socket(void* arg, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(arg)->open_sockets.push_back(fd);
    return CURL_SOCKOPT_OK;
  }

  // libcurl closes the connection of a request that may not be reused at the end of its
  // transfer, failed or not: the socket is read once more before it goes. One let go
  // before its request was answered (a stop, a time-out, a broken connection) is reset,
  // not closed: a closed socket goes on sending what it holds of the body, so a service
  // could read a whole request after we had counted it cut short. Read last, just before
  // the close, what it holds unsent is what the reset throws away.
  static int on_close(void* arg, curl_socket_t fd) {
    auto* t = static_cast<Transfer*>(arg);
    const bool ours = t->sending && (t->socket == CURL_SOCKET_BAD || t->socket == fd);
    if (!t->final_headers_done) {
      linger reset{1, 0};
      const bool is_reset = ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0;
      if (ours) t->reset_at_close = is_reset;
    }
    if (ours) t->at_close = AckState::of(fd);
    std::erase(t->open_sockets, fd);
    return ::close(fd);
  }

  // Once per transfer, on the connection it will use, before any request byte.
  static int on_prereq(void* arg, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(arg);
    if (t->sending) return CURL_PREREQFUNC_OK;
    if (t->stop_requested()) {
      t->aborted = true;
      return CURL_PREREQFUNC_ABORT;
    }
    if (t->request->before_send) {
      bool go = false;
      try {  // no exception may cross libcurl's C frames
        go = t->request->before_send();
      } catch (...) {
      }
      if (!go) {
        t->withdrawn = true;
        return CURL_PREREQFUNC_ABORT;
      }
    }
    // A stop that came while before_send ran still finds nothing sent.
    if (t->stop_requested()) {
      t->aborted = true;
      return CURL_PREREQFUNC_ABORT;
    }
    t->sending = true;
    return CURL_PREREQFUNC_OK;
  }

  static int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(arg);
    // libcurl calls this right after it writes, so the end of the body is noted even when
    // its own time-out then ends the transfer before the next wait.
    t->check_delivered();
    if (t->should_stop()) {
      t->aborted = true;
      return 1;
    }
    return 0;
  }

  // Exceptions must not cross libcurl's C frames: running out of memory ends the transfer.
  static size_t on_header(char* data, size_t size, size_t n, void* arg) {
    try {
      return header_line(static_cast<Transfer*>(arg), data, size * n);
    } catch (...) {
      static_cast<Transfer*>(arg)->out_of_memory = true;
      return 0;
    }
  }

  static size_t header_line(Transfer* t, char* data, size_t len) {
    t->reply_started = true;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line: 1xx interim replies come before the final one.
      t->response.headers.clear();
      auto sp = line.find(' ');
      long status = 0;
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          status = status * 10 + (line[i] - '0');
        }
      }
      t->current_status = status;
      return len;
    }
    if (line.empty()) {
      if (t->current_status >= 200) {
        t->final_headers_done = true;
        t->response.status = t->current_status;
        if (t->request->want_body && !t->request->want_body(t->current_status)) {
          t->declined = true;
          return 0;  // stops the transfer: the body is not wanted
        }
        reserve_stated_length(t);
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return len;
  }

  // A body of a stated length within the limit gets its whole buffer at once, so a large
  // one is not copied each time a growing buffer doubles.
  static void reserve_stated_length(Transfer* t) {
    const size_t max = t->request->max_response_bytes;
    auto stated = t->response.header("Content-Length");
    if (max == 0 || !stated) return;
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(stated->data(), stated->data() + stated->size(), length);
    if (ec == std::errc() && end == stated->data() + stated->size() && length <= max)
      t->response.body.reserve(static_cast<size_t>(length));
  }

  static size_t on_body(char* data, size_t size, size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    size_t len = size * n;
    size_t max = t->request->max_response_bytes;
    if (max != 0 && t->response.body.size() + len > max) {
      t->too_large = true;
      return 0;
    }
    try {
      t->response.body.append(data, len);
    } catch (...) {
      t->out_of_memory = true;
      return 0;
    }
    return len;
  }
};

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::InvalidRequest;
    default:
      return HttpErrorKind::Transport;
  }
}

// How much of a failed request the peer holds. On a connection of its own, what the
// socket says at its close decides; a reply byte means the peer read the request. On a
// reusable connection (GET, HEAD: nothing a second time would harm) bytes count once the
// socket took them. `ended_here`: we ended the transfer (a stop, our time-out), not the
// peer.
HttpDelivery delivery_of(const Transfer& t, bool ended_here) {
  if (!t.sending) return HttpDelivery::NotSent;
  if (t.delivered || t.reply_started) return HttpDelivery::Delivered;
  if (!t.body_handed_over()) return HttpDelivery::CutShort;
  if (!t.track_acks) return HttpDelivery::Delivered;
  const AckState& s = t.at_close;
  // A socket that could not be read leaves the doubt on the side of "the server may have it".
  if (!s.known) return HttpDelivery::Delivered;
  // Bytes of the body still unsent when the connection was reset never went out.
  if (t.reset_at_close && t.body_end && s.transmitted() < *t.body_end) return HttpDelivery::CutShort;
  // Every byte went out before we let it go (or where the body ended is not known): that
  // the peer has not acknowledged them may only mean its acknowledgement is on its way.
  if (ended_here) return HttpDelivery::Delivered;
  // The peer broke the connection: what it never acknowledged it threw away, unless few
  // enough bytes for a delayed acknowledgement were left.
  return s.all_acknowledged() || s.maybe_all_read() ? HttpDelivery::Delivered : HttpDelivery::CutShort;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (ascii_iequal(k, name)) return v;
  return std::nullopt;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

void wake_http_transfers() {
  auto& running = running_transfers();
  std::lock_guard lock(running.mutex);
  for (CURLM* multi : running.multis) curl_multi_wakeup(multi);
}

bool http_client_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

namespace {

// Runs the transfer set up on `handle.easy` to its end, as curl_easy_perform would, and
// answers its result. Between waits it asks the request whether to stop, at once when
// wake_http_transfers interrupts the wait; a stop ends it as the progress callback does.
CURLcode run_transfer(ThreadHandle& handle, Transfer& t) {
  CURLM* multi = handle.multi;
  if (curl_multi_add_handle(multi, handle.easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  auto& running = running_transfers();
  {
    std::lock_guard lock(running.mutex);
    running.multis.insert(multi);
  }
  CURLcode rc = CURLE_OK;
  for (;;) {
    int still_running = 0;
    if (curl_multi_perform(multi, &still_running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    int left = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle.easy) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    t.check_delivered();
    if (t.should_stop()) {
      t.aborted = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int wait_ms = t.awaiting_ack() ? 5 : 1000;
    if (t.stop_seen) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          t.request->stop_grace - (std::chrono::steady_clock::now() - *t.stop_seen));
      wait_ms = std::clamp(static_cast<int>(left.count()) + 1, 1, wait_ms);
    }
    // A wake-up left by wake_http_transfers after the look above ends this wait at once.
    if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  {
    std::lock_guard lock(running.mutex);
    running.multis.erase(multi);
  }
  curl_multi_remove_handle(multi, handle.easy);
  return rc;
}

HttpResult perform(const HttpRequest& request) {
  if (!http_client_init()) return HttpError{HttpErrorKind::Transport, "HTTP client could not be initialised", {}};

  // Parse the URL ourselves so the scheme can be checked before anything is sent; the
  // same parsed handle is then given to the transfer.
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return HttpError{HttpErrorKind::Transport, "out of memory", {}};
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK)
    return refused(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  {
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
      return refused("invalid URL: no scheme");
    std::string s(scheme);
    curl_free(scheme);
    if (s != "http" && s != "https") return refused(fmt::format("URL scheme {} is not allowed (only http and https)", s));
  }
  if (!is_token(request.method)) return refused("invalid HTTP method");
  if (request.stop_requested && request.stop_requested())
    return HttpError{HttpErrorKind::Aborted, std::string(STOPPING_TEXT), {}};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  bool has_content_type = false, has_expect = false;
  for (auto& [name, value] : request.headers) {
    if (!is_token(name)) return refused(fmt::format("invalid header name {:?}", name));
    if (!is_valid_header_value(value)) return refused(fmt::format("invalid value for header {}", name));
    if (ascii_iequal(name, "Content-Type")) has_content_type = true;
    if (ascii_iequal(name, "Expect")) has_expect = true;
    // libcurl reads "Name:" as "remove this header"; "Name;" sends it with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return HttpError{HttpErrorKind::Transport, "out of memory", {}};
  }
  // No "Expect: 100-continue" round trip before large bodies.
  if (!has_expect) append("Expect:");
  bool has_body = !request.parts.empty() || !request.body.empty() || request.body_source;
  // A request without a body carries no content type (libcurl would add a form type to POST).
  if (!has_body && !has_content_type) append("Content-Type:");

  static thread_local ThreadHandle handle;
  CURL* easy = handle.easy;
  if (!easy || !handle.multi) return HttpError{HttpErrorKind::Transport, "HTTP client could not be initialised", {}};
  curl_easy_reset(easy);

  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.request = &request;
  t.easy = easy;
  t.track_acks = !may_reuse_connection(request.method);

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::vector<std::unique_ptr<PartSource>> sources;
  PartSource* file_source = nullptr;
  if (!request.parts.empty()) {
    mime.reset(curl_mime_init(easy));
    if (!mime) return HttpError{HttpErrorKind::Transport, "out of memory", {}};
    for (auto& p : request.parts) {
      auto src = std::make_unique<PartSource>();
      if (p.file_path) {
        struct stat st {};
        auto opened = open_regular_file(p.file_path->c_str(), Links::Follow, &st);
        if (!opened) return HttpError{HttpErrorKind::LocalFile, opened.error().message, {}};
        src->file = std::move(*opened);
        src->size = static_cast<uint64_t>(st.st_size);
        src->hash = std::make_unique<Sha256>();
        file_source = src.get();
      } else {
        src->data = p.data;
        src->size = p.data.size();
      }
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (!part) return HttpError{HttpErrorKind::Transport, "out of memory", {}};
      // Our own Content-Disposition: with a file name libcurl would also add a Content-Type
      // guessed from its extension.
      std::string disposition = "Content-Disposition: form-data; name=\"" + disposition_value(p.name) + "\"";
      if (p.file_name) disposition += "; filename=\"" + disposition_value(*p.file_name) + "\"";
      curl_slist* part_headers = curl_slist_append(nullptr, disposition.c_str());
      if (!part_headers || curl_mime_headers(part, part_headers, 1) != CURLE_OK) {
        curl_slist_free_all(part_headers);
        return HttpError{HttpErrorKind::Transport, "out of memory", {}};
      }
      curl_mime_data_cb(part, static_cast<curl_off_t>(src->size), &PartSource::read, &PartSource::seek, nullptr,
                        src.get());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
      sources.push_back(std::move(src));
    }
  }

  curl_easy_setopt(easy, CURLOPT_CURLU, url.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  if (!may_reuse_connection(request.method)) {
    // libcurl resends a request whose reused connection was closed or reset before any
    // reply byte came back, and over HTTP/2 one whose stream was refused. Neither can
    // happen on a new HTTP/1.1 connection, so a POST reaches the service at most once.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Closed when the transfer ends, so the socket is read (what the peer acknowledged)
    // while this call's state is still there, and no later transfer finds the connection.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Transfer::on_socket);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &t);
  }

  const std::string& m = request.method;
  if (mime) {
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
    if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (!request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    }
  } else if (m == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body_source) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_body_source);
      curl_easy_setopt(easy, CURLOPT_READDATA, &*request.body_source);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_source->size));
    } else if (m == "POST" || !request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  CURLcode rc = run_transfer(handle, t);
  // Detach everything this call owns before it goes out of scope.
  curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  // The digest of the file part's bytes, once every one of them went out.
  auto take_sent_file = [file_source](auto& out) {
    if (!file_source || file_source->offset != file_source->size) return;
    out.file_sha256 = hex_lower(file_source->hash->finish());
    out.file_bytes = file_source->size;
  };
  if (rc == CURLE_OK || (t.declined && t.final_headers_done)) {
    take_sent_file(t.response);
    if (t.declined) {
      t.response.body.clear();
      t.response.body_read = false;
    }
    if (t.response.status == 0) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      t.response.status = code;
    }
    logger()->debug("{} {} -> {}", request.method, request.url.substr(0, request.url.find('?')), t.response.status);
    return std::move(t.response);
  }

  HttpError err;
  err.kind = kind_of(rc);
  err.message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (t.final_headers_done) err.status = t.response.status;
  err.delivery = delivery_of(t, t.aborted || rc == CURLE_OPERATION_TIMEDOUT);
  err.reply_started = t.reply_started;
  take_sent_file(err);
  if (t.too_large) {
    err.kind = HttpErrorKind::TooLarge;
    err.message = fmt::format("the reply is larger than the limit of {}", size_text(request.max_response_bytes));
  }
  if (t.out_of_memory) {
    err.kind = HttpErrorKind::Transport;
    err.message = "out of memory";
  }
  if (t.aborted) {
    err.kind = HttpErrorKind::Aborted;
    err.message = std::string(STOPPING_TEXT);
  }
  if (t.withdrawn) {
    err.kind = HttpErrorKind::Aborted;
    err.message = std::string(WITHDRAWN_TEXT);
  }
  for (auto& s : sources) {
    if (s->read_errno) {
      err.kind = HttpErrorKind::LocalFile;
      err.message = std::strerror(s->read_errno);
    } else if (s->shrank) {
      err.kind = HttpErrorKind::LocalFile;
      err.message = std::string(FILE_SHRANK_TEXT);
    }
  }
  logger()->debug("{} {} failed: {}", request.method, request.url.substr(0, request.url.find('?')), err.message);
  return err;
}

}  // namespace

HttpResult http_request(const HttpRequest& request) {
  try {
    return perform(request);
  } catch (const std::bad_alloc&) {
    return HttpError{HttpErrorKind::Transport, "out of memory", {}};
  } catch (const std::exception& e) {
    return HttpError{HttpErrorKind::Transport, e.what(), {}};
  } catch (...) {
    return HttpError{HttpErrorKind::Transport, "unexpected failure", {}};
  }
}

}  // namespace quorvik
