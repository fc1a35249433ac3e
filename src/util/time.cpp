/*
 * Converts system clock times to RFC 3339 text and back. Formatting splits the nanoseconds since
 * the epoch into whole seconds and a fraction, then into UTC date and time of day. Parsing reads
 * the fixed-width date and time by position, then an optional fraction and a required offset, and
 * subtracts the offset to reach UTC.
 */
#include "util/time.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace quorvik {

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms becomes second -1
  // with fraction 999000000, printed as 23:59:59.999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  auto days = floor<std::chrono::days>(sys_seconds{seconds{secs}});
  year_month_day ymd{days};
  hh_mm_ss hms{seconds{secs} - days.time_since_epoch()};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    // Zero padding keeps the place value: 5000 ns prints as ".000005".
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  // The number must fill the whole field, so "1x" fails instead of reading as 1.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return r.ec == std::errc{} && r.ptr == s.data() + pos + len;
  };
  int y, mo, d, h, mi, se;
  // 20 is the length with "Z" and no fraction; testing it first makes the fixed indexes valid.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, se))
    return std::nullopt;
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".123" adds 100000000, 20000000 and 3000000. After nine digits the scale is 0 and further
      // digits are dropped.
      if (scale > 0) frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (pos + 6 != s.size() || s[pos + 3] != ':' || !num(pos + 1, 2, oh) || !num(pos + 4, 2, om)) return std::nullopt;
    // Minutes east of UTC: "+05:30" gives 330, and subtracting it turns 09:30 into 04:00.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as February 30. Second 60 is allowed for leap seconds and rolls into
  // the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{frac_ns} - minutes{offset_min};
  return time_point_cast<system_clock::duration>(tp);
}

}  // namespace quorvik
