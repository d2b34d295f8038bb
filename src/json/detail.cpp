// The text helpers that detail.hpp declares: error messages, string
// decoding, number reading and number formatting.

#include "json/detail.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace json::detail {

namespace {

// A byte as messages show it: 'x', '\n', '\x01', '\''.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

}  // namespace

std::string message(const ScanError& e) {
  using F = ScanError::Fault;
  std::string at = " at offset " + std::to_string(e.offset);
  switch (e.fault) {
    case F::EndOfInput: return "unexpected end of JSON input";
    case F::Depth: return "exceeded max depth" + at;
    case F::Range: {
      // A number can be as long as the text: quote its beginning only.
      constexpr std::size_t kQuoted = 40;
      if (e.number.size() <= kQuoted) return "number " + std::string(e.number) + " is out of range" + at;
      return "number " + std::string(e.number.substr(0, kQuoted)) + "... (" + std::to_string(e.number.size()) +
             " bytes) is out of range" + at;
    }
    case F::Character: break;
  }
  std::string m = "invalid character " + quoteChar(e.ch) + " " + e.context;
  if (e.expecting) m += " (expecting " + quoteChar(static_cast<unsigned char>(e.expecting)) + ")";
  return m + at;
}

std::uint32_t decodeEscape(const char* p, const char* end, std::size_t& len) {
  len = 2;
  switch (p[1]) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': break;
    default: return static_cast<unsigned char>(p[1]);  // " \ /
  }
  len = 6;
  std::uint32_t r = hex4(p + 2);
  if (r < 0xD800 || r > 0xDFFF) return r;
  if (r <= 0xDBFF && end - p >= 12 && p[6] == '\\' && p[7] == 'u') {
    std::uint32_t low = hex4(p + 8);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      len = 12;
      return 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return 0xFFFD;
}

void decodeString(std::string& out, std::string_view body) {
  const char* p = body.data();
  const char* end = p + body.size();
  while (p < end) {
    const char* slash = static_cast<const char*>(std::memchr(p, '\\', end - p));
    if (!slash) {
      out.append(p, end);
      return;
    }
    out.append(p, slash);
    std::size_t len;
    char utf8[4];
    out.append(utf8, encodeUtf8(utf8, decodeEscape(slash, end, len)));
    p = slash + len;
  }
}

bool toDouble(std::string_view number, double& out) {
  // An integer of up to 19 digits, the usual long number (identifiers,
  // counters), fits a uint64 exactly, and converting that to double rounds
  // as reading the text would.
  const bool negative = number[0] == '-';
  if (number.size() - negative <= 19) {
    std::uint64_t u = 0;
    std::size_t i = negative;
    for (; i < number.size() && isDigit(static_cast<unsigned char>(number[i])); ++i) u = u * 10 + (number[i] - '0');
    if (i == number.size()) {
      out = negative ? -static_cast<double>(u) : static_cast<double>(u);
      return true;
    }
  }
  auto r = std::from_chars(number.data(), number.data() + number.size(), out);
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range either way: overflow when the leading non-zero digit
  // stands at or above the units place, underflow (to a signed zero) below.
  std::size_t i = negative ? 1 : 0;
  long long intDigits = -1, digits = 0, firstNonZero = -1;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      intDigits = digits;
      continue;
    }
    if (firstNonZero < 0 && number[i] != '0') firstNonZero = digits;
    ++digits;
  }
  if (intDigits < 0) intDigits = digits;
  if (firstNonZero < 0) firstNonZero = digits;    // all zeros: not out of range in fact
  long long lead = intDigits - firstNonZero - 1;  // power of ten of that digit
  long long exp = 0;
  if (i < number.size()) {
    bool expNegative = ++i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    for (; i < number.size(); ++i) exp = std::min(exp * 10 + (number[i] - '0'), 1LL << 40);
    if (expNegative) exp = -exp;
  }
  if (lead + exp < 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  return false;
}

namespace {

// For a whole number 2^53 <= a < 1e19: the shortest decimal that reads
// back as a, found by rounding its digits to fewer and fewer places, or 0
// where the rounding could pick another decimal than the general path
// (a power of two, whose neighbours are not equally far, or a tie).
std::uint64_t shortestWhole(double a) {
  std::uint64_t bits;
  std::memcpy(&bits, &a, 8);
  if ((bits & ((std::uint64_t{1} << 52) - 1)) == 0) return 0;
  const auto n = static_cast<std::uint64_t>(a);
  // Rounded to one place fewer at a time, ties to even, for as long as the
  // result reads back: the numbers that read back as a lie evenly around
  // it (not a power of two), so once one count of places fails, every
  // smaller count does. Each step divides by the constant 10 (a multiply),
  // not by a power of ten chosen at run time.
  std::uint64_t best = n, q = n, p = 1;
  bool bestTie = false;
  while (q >= 10) {
    q /= 10;
    p *= 10;
    const std::uint64_t rem = n - q * p;
    const bool tie = rem * 2 == p;
    const std::uint64_t r = (rem * 2 > p || (tie && (q & 1))) ? (q + 1) * p : q * p;
    if (static_cast<double>(r) != a) break;
    best = r, bestTie = tie;
  }
  return bestTie ? 0 : best;
}

}  // namespace

// The shortest digits that read back to d, laid out as ECMAScript's
// Number::toString does: plain from 1e-6 up to below 1e21.
char* formatNumber(char* out, double d) {
  if (std::signbit(d)) *out++ = '-';
  if (d == 0) {
    *out++ = '0';
    return out;
  }
  // Whole numbers below 1e19 are written plain; below 2^53 their digits
  // are all needed.
  const double a = std::fabs(d);
  if (a < 1e19 && a == std::floor(a)) {
    std::uint64_t whole = a < 0x1p53 ? static_cast<std::uint64_t>(a) : shortestWhole(a);
    if (whole != 0) return std::to_chars(out, out + 20, whole).ptr;
  }
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific).ptr;
  char* e = std::find(buf, end, 'e');
  char digits[20];
  int k = 0;
  for (char* p = buf; p < e; ++p)
    if (*p != '.') digits[k++] = *p;
  int exp = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
  return layoutNumber(out, digits, k, exp + 1);
}

char* layoutNumber(char* out, const char* digits, int k, int n) {
  if (k <= n && n <= 21) {
    out = std::copy_n(digits, k, out);
    out = std::fill_n(out, n - k, '0');
  } else if (0 < n && n <= 21) {
    out = std::copy_n(digits, n, out);
    *out++ = '.';
    out = std::copy_n(digits + n, k - n, out);
  } else if (-6 < n && n <= 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -n, '0');
    out = std::copy_n(digits, k, out);
  } else {
    *out++ = digits[0];
    if (k > 1) {
      *out++ = '.';
      out = std::copy_n(digits + 1, k - 1, out);
    }
    *out++ = 'e';
    *out++ = n - 1 < 0 ? '-' : '+';
    out = std::to_chars(out, out + 8, std::abs(n - 1)).ptr;
  }
  return out;
}

char* formatNumberText(char* out, std::string_view number) {
  // Up to 15 significant digits read back as themselves: they are the
  // shortest digits of the double that the text reads as, and only their
  // layout is left to do. Out of the normal range that no longer holds.
  const bool negative = number[0] == '-';
  char digits[16];
  int k = 0, seen = 0;   // digits kept (to the last non-zero one), and seen from the first non-zero
  long long before = 0;  // digits before the point, from the first non-zero one
  bool point = false, leading = true;
  std::size_t i = negative;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    char c = number[i];
    if (c == '.') {
      point = true;
      continue;
    }
    if (leading && c == '0') {
      if (point) --before;
      continue;
    }
    leading = false;
    if (c != '0') {
      if (seen >= 15) return nullptr;
      k = seen + 1;
    }
    if (seen < 15) digits[seen] = c;
    ++seen;
    if (!point) ++before;
  }
  long long exp = 0;
  if (i < number.size()) {
    bool expNegative = number[++i] == '-';
    if (number[i] == '-' || number[i] == '+') ++i;
    for (; i < number.size(); ++i) exp = std::min(exp * 10 + (number[i] - '0'), 1LL << 40);
    if (expNegative) exp = -exp;
  }
  long long n = before + exp;  // the value is 0.digits * 10^n
  // Normal doubles only: from 10^-307 (above the least, 2.2e-308) up to
  // the largest (a text beyond it is out of range, refused before here).
  if (k > 0 && (n < -306 || n > 309)) return nullptr;
  if (negative) *out++ = '-';
  if (k == 0) {
    *out++ = '0';
    return out;
  }
  return layoutNumber(out, digits, k, static_cast<int>(n));
}

}  // namespace json::detail
