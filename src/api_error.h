#pragma once
// The one error of every service call. Callers decide by its kind; users see its text.

#include "util/expected.h"
#include "util/result.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace quorvik {

class ApiError {
 public:
  enum class Kind { ConnectionLost, AuthExpired, EntryRejected, ServerError, PeriodLocked };

  static ApiError connection_lost(std::string text) { return {Kind::ConnectionLost, std::move(text), {}}; }
  static ApiError auth_expired() { return {Kind::AuthExpired, {}, {}}; }
  static ApiError entry_rejected(std::vector<std::string> reasons) { return {Kind::EntryRejected, {}, std::move(reasons)}; }
  static ApiError server_error(std::string text) { return {Kind::ServerError, std::move(text), {}}; }
  static ApiError period_locked(std::string text) { return {Kind::PeriodLocked, std::move(text), {}}; }

  Kind kind() const { return kind_; }
  // The payload of ConnectionLost, ServerError and PeriodLocked (empty for the others).
  const std::string& detail() const { return detail_; }
  // The reasons of EntryRejected (empty for the others).
  const std::vector<std::string>& reasons() const { return reasons_; }

  // The text users see, e.g. "Quorvik connection lost: timed out".
  std::string text() const;
  Error to_error() const { return Error(text()); }

  bool operator==(const ApiError&) const = default;

 private:
  ApiError(Kind k, std::string d, std::vector<std::string> r) : kind_(k), detail_(std::move(d)), reasons_(std::move(r)) {}
  Kind kind_;
  std::string detail_;
  std::vector<std::string> reasons_;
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
