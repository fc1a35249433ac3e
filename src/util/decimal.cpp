/*
 * Turns decimal text into a double with std::from_chars, then works out by hand whether an
 * out-of-range number is infinity or zero, because from_chars reports both with the same error and
 * leaves the value untouched.
 */
#include "util/decimal.h"

#include <charconv>
#include <limits>

namespace quorvik {

std::optional<double> read_decimal(std::string_view text) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Comes before the error checks, so that trailing characters refuse the text even when the
  // number before them is out of range.
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;

  // Out of range: the power of ten of the first significant digit says which way.
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool exp_negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    // Far past any double's range either way; a longer exponent changes nothing.
    for (char c : digits)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    if (exp_negative) exponent = -exponent;
  }
  const size_t first = mantissa.find_first_of("123456789");
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  // The value is 0.d... times ten to this power: "1e400" gives 400 + 1 = 401, so infinity;
  // "0.001e-400" gives -400 - 3 + 1 = -402, so zero.
  const long long magnitude = exponent + (first < point ? static_cast<long long>(point - first)
                                                        : -static_cast<long long>(first - point) + 1);
  const double r = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -r : r;
}

}  // namespace quorvik
