/*
 * Turns clock readings and RFC 3339 text into a Timestamp, and a Timestamp back into text. Seconds
 * count from the epoch in UTC throughout; the offset is added only to form the text and taken off
 * again when text is read. Both directions split a time into whole days and seconds within the day
 * and leave the calendar to std::chrono. Malformed text ends in one Error that quotes the whole
 * input.
 */
#include "oauth/timestamp.hpp"

#include <time.h>

#include <cstdio>
#include <limits>

#include "platform/error.hpp"
#include "platform/text.hpp"

namespace oauth {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::int64_t kSecondsPerDay = 86400;
// 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
constexpr std::int64_t kFirstFormattable = -62167219200;
constexpr std::int64_t kPastFormattable = 253402300800;

// Rounds towards negative infinity, where plain division rounds towards zero, so that the
// remainder stays non-negative for times before 1970. For -1 and 86400 the quotient is 0 with
// remainder -1, the signs differ, and the result is day -1, leaving second 86399 of that day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int32_t localOffset(std::int64_t seconds) {
  if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max()) return 0;
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

[[noreturn]] void badText(std::string_view text) {
  throw platform::Error("parsing time " + platform::text::quote(text) + ": not an RFC 3339 date-time");
}

// Reads exactly `n` digits at `pos`.
int digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) badText(text);
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') badText(text);
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

void expect(std::string_view text, std::size_t pos, std::string_view chars) {
  if (pos >= text.size() || chars.find(text[pos]) == std::string_view::npos) badText(text);
}

}  // namespace

Timestamp localTime(std::chrono::system_clock::time_point t, std::int64_t seconds) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Timestamp r;
  // One nanosecond before the epoch becomes second -1 and 999999999 nanos, which keeps nanos in
  // its range.
  r.seconds = floorDiv(ns, 1000000000);
  r.nanos = static_cast<std::int32_t>(ns - r.seconds * 1000000000);
  // A sum overflows only when both parts have the same sign, so the sign of `seconds` tells which
  // end to stop at.
  if (__builtin_add_overflow(r.seconds, seconds, &r.seconds))
    r.seconds = seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  r.offset = localOffset(r.seconds);
  return r;
}

std::string formatRFC3339(const Timestamp& t) {
  // The wall-clock time is the instant moved by the offset; its year must
  // fit in four digits.
  std::int64_t wall = 0;
  // The last second of 9999 in UTC passes with offset 0 but fails with 3600, since its wall-clock
  // year is then 10000.
  if (__builtin_add_overflow(t.seconds, std::int64_t{t.offset}, &wall) || wall < kFirstFormattable ||
      wall >= kPastFormattable)
    throw platform::Error("year outside of range [0,9999]");
  const std::int64_t day = floorDiv(wall, kSecondsPerDay);
  const std::int64_t secOfDay = wall - day * kSecondsPerDay;
  const year_month_day date{sys_days{days{day}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()), unsigned(date.month()),
                        unsigned(date.day()), int(secOfDay / 3600), int(secOfDay / 60 % 60), int(secOfDay % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    // The trimming stops before the point because nanos is not zero: 250000000 gives .250000000
    // and then .25.
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  if (t.offset == 0) return out + "Z";
  const int off = t.offset < 0 ? -t.offset : t.offset;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out + std::string(buf, static_cast<std::size_t>(n));
}

Timestamp parseRFC3339(std::string_view text) {
  // YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)
  const int year = digits(text, 0, 4);
  expect(text, 4, "-");
  const int month = digits(text, 5, 2);
  expect(text, 7, "-");
  const int day = digits(text, 8, 2);
  expect(text, 10, "Tt");
  const int hour = digits(text, 11, 2);
  expect(text, 13, ":");
  const int minute = digits(text, 14, 2);
  expect(text, 16, ":");
  const int second = digits(text, 17, 2);
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos, count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but cut off, not rounded. Fewer are scaled up below:
      // .25 gives 25, then seven times ten, 250000000.
      if (count++ < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) badText(text);
    for (; count < 9; ++count) nanos *= 10;
  }
  std::int32_t offset = 0;
  expect(text, pos, "Zz+-");
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else {
    const int sign = text[pos] == '-' ? -1 : 1;
    const int oh = digits(text, pos + 1, 2);
    expect(text, pos + 3, ":");
    const int om = digits(text, pos + 4, 2);
    if (oh > 23 || om > 59) badText(text);
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  }
  const year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                            std::chrono::day{unsigned(day)}};
  // Anything left after the zone is refused here, and the date must be known to be valid before it
  // is turned into days.
  if (pos != text.size() || !date.ok() || hour > 23 || minute > 59 || second > 59) badText(text);
  Timestamp t;
  // 14:03:07 at +02:00 has offset 7200 and is stored as 12:03:07 UTC.
  t.seconds = std::int64_t{sys_days{date}.time_since_epoch().count()} * kSecondsPerDay + hour * 3600 + minute * 60 +
              second - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

}  // namespace oauth
