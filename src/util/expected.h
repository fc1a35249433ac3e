#pragma once
// Expected<T, E>: a value or an error of a caller-chosen type, for modules whose callers
// decide by the kind of a failure (HTTP transport errors, service errors). Plain
// Result<T> (an Expected with an Error) stays the default everywhere else.

#include <type_traits>
#include <utility>
#include <variant>

namespace quorvik {

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  // Asio's futures need a default state; it holds a value-initialised T.
  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

}  // namespace quorvik
