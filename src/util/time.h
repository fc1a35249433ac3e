#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvik {

// RFC 3339 UTC text with the offset "+00:00" and the fraction of the second in the
// fewest of 0, 3, 6 or 9 digits that hold it exactly: "2026-04-01T09:30:15.123+00:00".
std::string format_rfc3339(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

// Parses RFC 3339 text with any offset ("Z" or ±hh:mm); nullopt when malformed.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace quorvik
