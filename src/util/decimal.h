#pragma once
// Decimal numbers as text, read the way a decimal reader rounds them.

#include <optional>
#include <string_view>

namespace quorvik {

// The double nearest to a decimal written as [-]digits[.digits][(e|E)[+|-]digits] (either
// side of the point may be empty, not both). One too large for a double is infinity, one
// too small is zero, each with its sign; nothing when the text is not such a number.
std::optional<double> read_decimal(std::string_view text);

}  // namespace quorvik
