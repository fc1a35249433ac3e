#pragma once
// Result<T>: a value or an Error. Operations that can fail return one of these;
// exceptions never cross a module boundary.

#include "util/expected.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorvik {

// An error message with an optional cause. Writing an Error with "{}" shows only its
// own message: the cause is for diagnostics (full_text) and never reaches users or logs
// by accident.
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, Error inner)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(inner))) {}

  // "outer: inner: innermost", for debug output.
  std::string full_text() const {
    std::string out = message;
    for (auto c = cause; c; c = c->cause) out += ": " + c->message;
    return out;
  }
};

template <class T>
class [[nodiscard]] Result : public Expected<T, Error> {
 public:
  using Expected<T, Error>::Expected;
  // No empty state: a Result is always made from a value or an error.
  Result() = delete;

  T value_or(T fallback) const& { return this->ok() ? this->value() : std::move(fallback); }
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

inline Result<void> ok_result() { return {}; }

}  // namespace quorvik

template <>
struct fmt::formatter<quorvik::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorvik::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
