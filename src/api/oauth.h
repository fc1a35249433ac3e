#pragma once
// Browser sign-in. The page asks for the sign-in page of a provider to be opened in the
// default browser; the authentication service sends the browser back to our deep link
// "quorvik-desktop://auth/callback?brimora_code=..."; the code goes to the page in the
// event "oauth-callback", and the page has it exchanged with exchange_oauth_code.
//
// A callback is only believed while a sign-in that open_oauth_browser started is
// pending (10 minutes, ended early by the page's code exchange): otherwise any web page
// could open our deep link with a code of its own at any time. While one is pending every
// callback reaches the page, so a link opened by another page cannot use up the sign-in
// and have the user's own callback refused. Nothing here logs or keeps the code or the
// exchange's reply.

#include "platform/clock.h"
#include "platform/runtime.h"
#include "platform/ui.h"
#include "util/json.h"
#include "util/result.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvik {

inline constexpr std::string_view OAUTH_REDIRECT_URI = "quorvik-desktop://auth/callback";
inline constexpr std::string_view OAUTH_CLIENT_ID = "quorvik-desktop";
inline constexpr const char* AUTH_URL_VARIABLE = "BRIMORA_AUTH_URL";
#ifndef QUORVIK_AUTH_ORIGIN
#define QUORVIK_AUTH_ORIGIN "https://auth.brimora.com"
#endif
inline constexpr std::string_view DEFAULT_AUTH_ORIGIN = QUORVIK_AUTH_ORIGIN;
inline constexpr std::chrono::milliseconds OAUTH_EXCHANGE_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds OAUTH_PENDING_WINDOW{10 * 60 * 1000};
inline constexpr std::string_view MISSING_CODE_TEXT = "Missing brimora_code in callback URL";
inline constexpr std::string_view NO_SIGN_IN_BEGUN_TEXT =
    "No sign-in was begun in Quorvik Desktop for this link: start the sign-in again";
inline constexpr std::string_view SIGN_IN_EXPIRED_TEXT = "This sign-in link has expired: start the sign-in again";
// In the data folder while a sign-in is pending: its expiry, so that the link which
// starts the agent again (the browser's hand-over after a restart) is still believed.
inline constexpr const char* SIGN_IN_RECORD_NAME = "sign-in-pending";

// Sign-ins started by open_oauth_browser and not yet called back. Thread-safe.
class OAuthSignIns {
 public:
  explicit OAuthSignIns(std::shared_ptr<Clock> clock = system_clock(),
                        std::chrono::milliseconds window = OAUTH_PENDING_WINDOW);
  // Keeps the pending sign-in's expiry in `data_dir` (SIGN_IN_RECORD_NAME, 0600) from now
  // on, and takes over the one a run before this left there, when it has not expired.
  void keep_in(const std::filesystem::path& data_dir);
  void started();
  // Undoes the latest started() (its browser could not be opened).
  void withdraw();
  // True while a sign-in is within its window.
  bool is_pending() const;
  // Ends every pending sign-in: the page is exchanging a code.
  void finished();
  std::size_t pending() const;
  // Why a callback is not believed now: SIGN_IN_EXPIRED_TEXT when the last sign-in ran
  // out of time, else NO_SIGN_IN_BEGUN_TEXT.
  std::string_view refusal() const;

 private:
  void drop_expired() const;
  void write_record() const;  // with m_ held
  std::shared_ptr<Clock> clock_;
  std::chrono::milliseconds window_;
  mutable std::mutex m_;
  mutable std::deque<Clock::Monotonic> started_;
  mutable bool expired_ = false;
  std::filesystem::path record_;  // empty: kept in memory only
};

// The program's one record of pending sign-ins.
OAuthSignIns& process_oauth_sign_ins();

// The authentication service's base: BRIMORA_AUTH_URL when set and valid text, else the
// built-in origin. Read at every call and used as it is (no '/' is trimmed).
std::string oauth_base_url();

// RFC 3986: unreserved characters stay, every other byte becomes %XX (upper case).
std::string percent_encode(std::string_view text);

// "{base}/oauth/{provider}?redirect_to={encoded redirect}&client_id=quorvik-desktop"
std::string oauth_sign_in_url(std::string_view base, std::string_view provider);

// Opens the sign-in page of "google" or "microsoft" and records a pending sign-in.
// Errors: "Unsupported OAuth provider: {}", "Failed to open browser: {}".
Result<void> open_oauth_browser(const std::string& provider, BrowserOpener& browser,
                                OAuthSignIns& sign_ins = process_oauth_sign_ins());

// Ends the pending sign-ins, then posts {"code": code} to {base}/oauth/exchange and
// answers the service's JSON reply. Errors: "OAuth code must not be empty", "Exchange
// request failed: {}", "Invalid exchange response: {}", "Exchange failed: HTTP {status}
// {reason}". The request runs on `network_pool`, the runtime's.
Task<Result<Json>> exchange_oauth_code(std::string code, NetworkPool& network_pool,
                                       std::chrono::milliseconds timeout = OAUTH_EXCHANGE_TIMEOUT,
                                       OAuthSignIns& sign_ins = process_oauth_sign_ins());

// Handles one deep-link URL: emits "oauth-callback" {"code"} for each callback while a
// sign-in is pending, "oauth-callback-error" {"error"} for a callback without a code or
// without a pending sign-in, and nothing for other links.
void handle_oauth_deep_link(EventEmitter& events, std::string_view url,
                            OAuthSignIns& sign_ins = process_oauth_sign_ins());

}  // namespace quorvik
