#include "api/oauth.h"

#include "api/api_client.h"
#include "platform/http_client.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/utf8.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace quorvik {
namespace {

auto logger() {
  static auto l = get_logger("quorvik_desktop_lib::oauth");
  return l;
}

// The URL without its query (and what follows): the query carries the one-time code.
std::string_view without_query(std::string_view url) { return url.substr(0, url.find('?')); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The scheme of an absolute URL (letter, then letters, digits, '+', '-', '.'), or "".
std::string_view scheme_of(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  auto s = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return {};
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return lossy_utf8(out);
}

// The first value of `key` in a form-encoded query, or nullopt.
std::optional<std::string> first_form_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = form_decode(pair.substr(0, eq));
    if (name != key) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

OAuthSignIns::OAuthSignIns(std::shared_ptr<Clock> clock, std::chrono::milliseconds window)
    : clock_(std::move(clock)), window_(window) {}

void OAuthSignIns::drop_expired() const {
  auto now = clock_->now();
  while (!started_.empty() && now - started_.front() > window_) {
    started_.pop_front();
    expired_ = true;
  }
}

namespace {

using WallClock = std::chrono::system_clock;

int64_t wall_seconds(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The expiry a record holds (seconds since the epoch), or none for no readable record.
std::optional<int64_t> read_record(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[64] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(buf, &end, 10);
  if (end == buf) return std::nullopt;
  return v;
}

}  // namespace

// With m_ held. The latest sign-in's expiry, written whole under a new name and moved
// over the old one; no record while none is pending. A record that cannot be written
// costs only the hand-over after a restart, so its failure is logged, not raised.
void OAuthSignIns::write_record() const {
  if (record_.empty()) return;
  if (started_.empty()) {
    ::unlink(record_.c_str());
    return;
  }
  const auto left = window_ - std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started_.back());
  const int64_t expiry = wall_seconds(WallClock::now() + left);
  const auto tmp = record_.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  const std::string text = std::to_string(expiry) + "\n";
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  if (!written || ::rename(tmp.c_str(), record_.c_str()) != 0) {
    logger()->warn("Failed to keep the pending sign-in: {}", std::strerror(errno));
    ::unlink(tmp.c_str());
  }
}

void OAuthSignIns::keep_in(const std::filesystem::path& data_dir) {
  std::lock_guard l(m_);
  record_ = data_dir / SIGN_IN_RECORD_NAME;
  const auto expiry = read_record(record_);
  if (!expiry) return;
  const int64_t left_s = *expiry - wall_seconds(WallClock::now());
  if (left_s <= 0) {
    // Told as such to the link that comes with this start.
    expired_ = true;
    ::unlink(record_.c_str());
    return;
  }
  const auto left = std::min<std::chrono::milliseconds>(std::chrono::seconds(left_s), window_);
  started_.push_back(clock_->now() - (window_ - left));
}

void OAuthSignIns::started() {
  std::lock_guard l(m_);
  drop_expired();
  started_.push_back(clock_->now());
  expired_ = false;
  // A page that keeps opening sign-ins cannot grow this without bound.
  while (started_.size() > 16) started_.pop_front();
  write_record();
}

void OAuthSignIns::withdraw() {
  std::lock_guard l(m_);
  if (!started_.empty()) started_.pop_back();
  write_record();
}

bool OAuthSignIns::is_pending() const {
  std::lock_guard l(m_);
  drop_expired();
  return !started_.empty();
}

void OAuthSignIns::finished() {
  std::lock_guard l(m_);
  started_.clear();
  expired_ = false;
  write_record();
}

std::string_view OAuthSignIns::refusal() const {
  std::lock_guard l(m_);
  drop_expired();
  return expired_ ? SIGN_IN_EXPIRED_TEXT : NO_SIGN_IN_BEGUN_TEXT;
}

std::size_t OAuthSignIns::pending() const {
  std::lock_guard l(m_);
  drop_expired();
  return started_.size();
}

OAuthSignIns& process_oauth_sign_ins() {
  static OAuthSignIns sign_ins;
  return sign_ins;
}

std::string oauth_base_url() {
  const char* v = std::getenv(AUTH_URL_VARIABLE);
  if (v && is_valid_utf8(v)) return v;
  return std::string(DEFAULT_AUTH_ORIGIN);
}

std::string percent_encode(std::string_view text) { return percent_escape(text, "-._~"); }

std::string oauth_sign_in_url(std::string_view base, std::string_view provider) {
  return fmt::format("{}/oauth/{}?redirect_to={}&client_id={}", base, provider, percent_encode(OAUTH_REDIRECT_URI),
                     OAUTH_CLIENT_ID);
}

Result<void> open_oauth_browser(const std::string& provider, BrowserOpener& browser, OAuthSignIns& sign_ins) {
  if (provider != "google" && provider != "microsoft") return Error("Unsupported OAuth provider: " + provider);
  std::string url = oauth_sign_in_url(oauth_base_url(), provider);
  logger()->debug("Opening OAuth browser for provider={} url={}", provider, url);
  // Pending from before the browser starts: a fast callback must not find nothing.
  sign_ins.started();
  if (auto r = browser.open(url); !r) {
    sign_ins.withdraw();
    // The system's own reason, which an opener keeps as the innermost cause.
    const Error* reason = &r.error();
    while (reason->cause) reason = reason->cause.get();
    return Error("Failed to open browser: " + reason->message);
  }
  logger()->info("OAuth browser opened for provider={}", provider);
  return {};
}

Task<Result<Json>> exchange_oauth_code(std::string code, NetworkPool& network_pool,
                                       std::chrono::milliseconds timeout, OAuthSignIns& sign_ins) {
  // The page has its code: later callbacks are no longer believed.
  sign_ins.finished();
  if (code.empty()) co_return Error("OAuth code must not be empty");
  std::string base = oauth_base_url();
  logger()->debug("Exchanging OAuth code with Brimora at {}/oauth/exchange", base);
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/oauth/exchange";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json_dump(Json{{"code", code}});
  req.timeout = timeout;
  req.max_response_bytes = MAX_SERVICE_REPLY_BYTES;
  req.want_body = [](long status) { return status >= 200 && status <= 299; };
  auto job = [req = std::move(req)] { return http_request(req); };
  HttpResult r = co_await run_blocking(network_pool, std::move(job));

  std::optional<long> status = r.ok() ? std::optional<long>(r->status) : r.error().status;
  if (!status) co_return Error("Exchange request failed: " + r.error().message);
  if (*status >= 200 && *status <= 299) {
    if (!r.ok()) co_return Error("Invalid exchange response: " + r.error().message);
    auto reply = parse_json(r->body);
    if (!reply) co_return Error("Invalid exchange response: " + reply.error().message);
    logger()->info("OAuth code exchange succeeded");
    co_return std::move(*reply);
  }
  // The reply body of a failed exchange may echo the code or carry tokens: only the
  // status is logged.
  std::string status_text = fmt::format("{} {}", *status, http_reason_phrase(*status));
  logger()->warn("OAuth exchange failed: HTTP {}", status_text);
  co_return Error("Exchange failed: HTTP " + status_text);
}

void handle_oauth_deep_link(EventEmitter& events, std::string_view url, OAuthSignIns& sign_ins) {
  std::string_view shown = without_query(url);
  logger()->debug("Deep-link received: {}", shown);

  std::string_view scheme = scheme_of(url);
  if (scheme.empty()) {
    logger()->warn("Failed to parse deep-link URL '{}': {}", shown, "relative URL without a base");
    return;
  }
  if (ascii_lower(scheme) != "quorvik-desktop") return;

  CurlUrl parsed;
  std::string text(url);
  if (auto rc = curl_url_set(parsed.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    logger()->warn("Failed to parse deep-link URL '{}': {}", shown, curl_url_strerror(rc));
    return;
  }
  auto host = parsed.get(CURLUPART_HOST);
  auto path = parsed.get(CURLUPART_PATH).value_or("");
  if (host != "auth" || path != "/callback") {
    logger()->debug("Ignoring unrecognised deep-link host/path: {}{}", host.value_or("<no host>"), path);
    return;
  }

  auto code = first_form_value(parsed.get(CURLUPART_QUERY).value_or(""), "brimora_code");
  // Told to the workspace once it has loaded: a link that started the agent arrives
  // before the workspace page is there to hear it.
  if (!code || code->empty()) {
    logger()->warn("Deep-link oauth callback missing or empty brimora_code parameter");
    events.emit_to_workspace("oauth-callback-error", Json{{"error", std::string(MISSING_CODE_TEXT)}});
    return;
  }
  if (!sign_ins.is_pending()) {
    logger()->warn("OAuth callback without a pending sign-in, ignored");
    events.emit_to_workspace("oauth-callback-error", Json{{"error", std::string(sign_ins.refusal())}});
    return;
  }
  logger()->info("OAuth callback received, emitting oauth-callback event");
  events.emit_to_workspace("oauth-callback", Json{{"code", *code}});
}

}  // namespace quorvik
