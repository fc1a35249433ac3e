#pragma once
// The one error of every service call. Callers decide by its kind; users see its text.

#include "util/expected.h"
#include "util/result.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvik {

// What a failed call did at the service, as far as the agent can tell.
enum class CallOutcome {
  Answered,        // the service answered with a status that says what it did
  NotSent,         // nothing reached it: no connection, refused, stopped, file unreadable
  CutShort,        // the request broke off before the service acknowledged its last byte:
                   // it holds no whole request
  Dropped,         // the service acknowledged the whole request, then closed or reset the
                   // connection before any byte of a reply: most often a restart or a
                   // balancer that dropped it unprocessed, but it may have acted on it
  OutcomeUnknown,  // the service acknowledged the whole request and no usable reply came
                   // back (a time-out, a stop, an unreadable success): it very likely acted
                   // on it
};

class ApiError {
 public:
  enum class Kind { ConnectionLost, AuthExpired, EntryRejected, ServerError, PeriodLocked };

  static ApiError connection_lost(std::string text, CallOutcome outcome = CallOutcome::NotSent) {
    return {Kind::ConnectionLost, std::move(text), {}, outcome};
  }
  static ApiError auth_expired() { return {Kind::AuthExpired, {}, {}, CallOutcome::Answered}; }
  static ApiError entry_rejected(std::vector<std::string> reasons) {
    return {Kind::EntryRejected, {}, std::move(reasons), CallOutcome::Answered};
  }
  // A refusal because the work asked for is already done at the service (a conflict).
  static ApiError conflict(std::vector<std::string> reasons) {
    ApiError e{Kind::EntryRejected, {}, std::move(reasons), CallOutcome::Answered};
    e.conflict_ = true;
    return e;
  }
  static ApiError server_error(std::string text, CallOutcome outcome = CallOutcome::Answered) {
    return {Kind::ServerError, std::move(text), {}, outcome};
  }
  static ApiError period_locked(std::string text) { return {Kind::PeriodLocked, std::move(text), {}, CallOutcome::Answered}; }
  // A failure on this machine (the document could not be read), handled as a server
  // error but told as what it is: its text is shown as it stands.
  static ApiError local_failure(std::string text, CallOutcome outcome = CallOutcome::NotSent) {
    ApiError e{Kind::ServerError, std::move(text), {}, outcome};
    e.local_ = true;
    return e;
  }

  Kind kind() const { return kind_; }
  CallOutcome outcome() const { return outcome_; }
  // The whole request arrived without a usable reply: sending it again may make a second
  // document.
  bool outcome_unknown() const { return outcome_ == CallOutcome::OutcomeUnknown || outcome_ == CallOutcome::Dropped; }
  // ... and of those, the ones the service dropped before it began a reply.
  bool dropped() const { return outcome_ == CallOutcome::Dropped; }
  // The call ended because the agent is stopping (not the service's doing).
  bool stopped() const { return stopped_; }
  ApiError as_stopped() && {
    stopped_ = true;
    return std::move(*this);
  }
  // The service refused the request for its size (HTTP 413): the same file is refused
  // again for as long as it stays as it is.
  static ApiError too_large(std::string text) {
    ApiError e{Kind::ServerError, std::move(text), {}, CallOutcome::Answered};
    e.too_large_ = true;
    return e;
  }
  bool is_too_large() const { return too_large_; }
  bool is_conflict() const { return conflict_; }
  bool is_local() const { return local_; }
  // An upload whose file went out whole: the SHA-256 (lower-case hex) and length of the
  // bytes sent, which the service may hold when the outcome is unknown; empty and 0
  // otherwise.
  const std::string& sent_sha256() const { return sent_sha256_; }
  uint64_t sent_bytes() const { return sent_bytes_; }
  ApiError with_sent_file(std::string sha256, uint64_t bytes) && {
    sent_sha256_ = std::move(sha256);
    sent_bytes_ = bytes;
    return std::move(*this);
  }
  // The payload of ConnectionLost, ServerError and PeriodLocked (empty for the others).
  const std::string& detail() const { return detail_; }
  // The reasons of EntryRejected (empty for the others).
  const std::vector<std::string>& reasons() const { return reasons_; }

  // The text users see, e.g. "Quorvik connection lost: timed out".
  std::string text() const;
  Error to_error() const { return Error(text()); }

  bool operator==(const ApiError&) const = default;

 private:
  ApiError(Kind k, std::string d, std::vector<std::string> r, CallOutcome o)
      : kind_(k), detail_(std::move(d)), reasons_(std::move(r)), outcome_(o) {}
  Kind kind_;
  std::string detail_;
  std::vector<std::string> reasons_;
  CallOutcome outcome_;
  bool conflict_ = false;
  bool too_large_ = false;
  bool local_ = false;
  bool stopped_ = false;
  std::string sent_sha256_;
  uint64_t sent_bytes_ = 0;
};

// A service reply record or an ApiError.
template <class T>
using ApiResult = Expected<T, ApiError>;

}  // namespace quorvik

template <>
struct fmt::formatter<quorvik::ApiError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorvik::ApiError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
