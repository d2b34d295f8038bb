#pragma once
// Points in time as the stored session keeps them: nanosecond resolution,
// the UTC offset they are shown in, and RFC 3339 text. The range is wider
// than a std::chrono::system_clock time point (whose nanosecond count ends in
// 2262), so that any date-time RFC 3339 text can name reads back, and so that
// a record without an expiry can hold the zero time, 0001-01-01T00:00:00Z.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace oauth {

struct Timestamp {
  std::int64_t seconds = -62135596800;  // since 1970-01-01T00:00:00Z; this default is the zero time
  std::int32_t nanos = 0;               // 0 to 999999999
  std::int32_t offset = 0;              // seconds east of UTC it is shown in; not part of comparisons

  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.seconds == b.seconds && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// `t` plus `seconds` (saturating at the ends of the range instead of
// overflowing), shown in the machine's local time zone at that instant.
Timestamp localTime(std::chrono::system_clock::time_point t, std::int64_t seconds = 0);

// RFC 3339 text at nanosecond resolution in the timestamp's own offset:
// "2025-06-30T14:03:07.25+02:00"; the fraction only when not zero, trailing
// zeros removed; "Z" for a zero offset. Throws Error ("year outside of range
// [0,9999]") for a year that four digits cannot show.
std::string formatRFC3339(const Timestamp& t);

// Reads RFC 3339 date-time text ("T"/"t", "Z"/"z", any number of fraction
// digits, of which nine count). Throws Error naming the text otherwise,
// including for impossible dates (February 30) and leap seconds.
Timestamp parseRFC3339(std::string_view text);

}  // namespace oauth
