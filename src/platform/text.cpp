/*
 * Text helpers that work on raw bytes: quoting for messages, percent and shell escaping,
 * white-space trimming and splitting, making text fit for a terminal, strict UTF-8 decoding and
 * printing durations. The escapers share one path: a loop sorts the input into kept and escaped
 * parts, and hex digits come from a single lookup that looks only at the low four bits. The
 * percent decoders and the prefix matcher share one parser for a single %XX, so they agree on what
 * an escape is. The functions hold no state between calls. Those returning string views point into
 * the caller's text, which must outlive the result.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace platform::text {
namespace {

// The hex digit of the low four bits of `v`.
char hexDigitOf(unsigned v, HexCase hexCase) {
  // The mask lets callers pass a value that was only shifted: for 0x20AC shifted right by 4 the
  // argument is 0x20A, and the digit is "a".
  return (hexCase == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 0xF];
}

// Both ends belong to the range, so a single code point is written with lo equal to hi.
struct Range {
  char32_t lo;
  char32_t hi;
};

// Code points above U+00FF that are not printable. This approximates the
// Unicode graphic set (letters, marks, numbers, punctuation, symbols) without
// a full character database: it lists the spaces, format characters,
// surrogates, private use areas and noncharacters (the last two code points
// of every plane fall inside these ranges), plus the large unassigned
// stretches that are cheap to name. Small unassigned gaps inside assigned
// blocks count as printable.
constexpr std::array kNotPrintable{
    Range{0x0600, 0x0605},   Range{0x061C, 0x061C},    Range{0x06DD, 0x06DD},   Range{0x070F, 0x070F},
    Range{0x0890, 0x0891},   Range{0x08E2, 0x08E2},    Range{0x1680, 0x1680},   Range{0x180E, 0x180E},
    Range{0x2000, 0x200F},   Range{0x2028, 0x202F},    Range{0x205F, 0x206F},   Range{0x3000, 0x3000},
    Range{0xD800, 0xF8FF},   Range{0xFDD0, 0xFDEF},    Range{0xFEFF, 0xFEFF},   Range{0xFFF0, 0xFFFB},
    Range{0xFFFE, 0xFFFF},   Range{0x110BD, 0x110BD},  Range{0x110CD, 0x110CD}, Range{0x13430, 0x1343F},
    Range{0x1BCA0, 0x1BCA3}, Range{0x1D173, 0x1D17A},  Range{0x1FC00, 0x1FFFF}, Range{0x2FA20, 0x2FFFF},
    Range{0x323B0, 0xE00FF}, Range{0xE01F0, 0x10FFFF},
};

constexpr bool sortedAndDisjoint() {
  for (std::size_t i = 0; i < kNotPrintable.size(); ++i) {
    if (kNotPrintable[i].lo > kNotPrintable[i].hi) return false;
    // Using >= also rejects two ranges that share an end point, because both ends are inclusive.
    // Ranges that merely touch, such as one ending just before the next begins, pass.
    if (i > 0 && kNotPrintable[i - 1].hi >= kNotPrintable[i].lo) return false;
  }
  return true;
}
static_assert(sortedAndDisjoint(), "the binary search needs ordered ranges");

bool isPrintable(char32_t r) {
  // Latin-1 is settled here because the table starts above it: 0x7F to 0xA0 and the soft hyphen
  // 0xAD are not printable.
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    return r >= 0xA1 && r != 0xAD;
  }
  // Finds the first range that starts after `r`; only the one before it can contain `r`. For
  // U+2029 that is 0x2028..0x202F, so it is not printable; for U+2010 it is 0x2000..0x200F, which
  // ends too early, so it is printable.
  auto it = std::upper_bound(kNotPrintable.begin(), kNotPrintable.end(), r,
                             [](char32_t c, const Range& range) { return c < range.lo; });
  return it == kNotPrintable.begin() || std::prev(it)->hi < r;
}

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  appendHex(out, b, HexCase::Lower);
}

void appendEscapedRune(std::string& out, char32_t r, std::string_view encoded) {
  // Must come before the printable test: both characters are printable and would otherwise be
  // copied unescaped, ending the quoted text early or starting a false escape.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintable(r)) {
    out += encoded;
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  const int digits = r < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigitOf(r >> shift, HexCase::Lower);
}

// White space as UTF-8, matched whole at either end of a text.
constexpr std::array<std::string_view, 19> kUnicodeSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

enum class End { Front, Back };

// Width of the white-space character at the front (or back) of `s`, or 0.
std::size_t spaceWidth(std::string_view s, End end) {
  if (s.empty()) return 0;
  // From the back, only the last byte is looked at first. If it is 0x80 or above, the whole
  // sequence must match, so a character that merely ends in the same byte as a space is not cut.
  const bool atEnd = end == End::Back;
  const char edge = atEnd ? s.back() : s.front();
  if (isAsciiSpace(edge)) return 1;
  // The others are UTF-8 sequences, every byte of which is 0x80 or above.
  if (static_cast<unsigned char>(edge) < 0x80) return 0;
  const auto matches = [&](std::string_view space) { return atEnd ? s.ends_with(space) : s.starts_with(space); };
  for (std::string_view space : kUnicodeSpaces) {
    if (matches(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Rune r = decodeUtf8(s);
    // The test is on `bytes`, not `code`, since a NUL byte is a valid character with code 0. On
    // bad input just one byte is consumed and decoding starts afresh at the next: E2 80 41 becomes
    // \xe2\x80A.
    if (r.bytes == 0) {
      appendHexByte(out, static_cast<unsigned char>(s.front()));
      s.remove_prefix(1);
      continue;
    }
    appendEscapedRune(out, r.code, s.substr(0, r.bytes));
    s.remove_prefix(r.bytes);
  }
  out += '"';
  return out;
}

void appendHex(std::string& out, unsigned char b, HexCase hexCase) {
  out += hexDigitOf(b >> 4, hexCase);
  out += hexDigitOf(b, hexCase);
}

std::string percentEncode(std::string_view s, bool (*keep)(unsigned char), HexCase hexCase, Plus plus) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // Plain char may be signed; the conversion gives `keep` and the hex writer values from 0 to
    // 255 for bytes above 0x7F.
    const auto b = static_cast<unsigned char>(c);
    if (keep(b)) {
      out += c;
    } else if (c == ' ' && plus == Plus::Blank) {
      out += '+';
    } else {
      out += '%';
      appendHex(out, b, hexCase);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  const auto unreserved = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
  };
  return percentEncode(s, unreserved, HexCase::Upper, Plus::Blank);
}

std::string_view trimSpace(std::string_view s) {
  while (const std::size_t n = spaceWidth(s, End::Front)) s.remove_prefix(n);
  while (const std::size_t n = spaceWidth(s, End::Back)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> words;
  for (;;) {
    while (const std::size_t n = spaceWidth(s, End::Front)) s.remove_prefix(n);
    if (s.empty()) return words;
    // The front is no white space here, so the scan moves at least one byte and the outer loop
    // makes progress. From " ab c" the blank is dropped, `end` stops at 2, "ab" is stored and " c"
    // is left for the next round.
    std::size_t end = 0;
    while (end < s.size() && spaceWidth(s.substr(end), End::Front) == 0) ++end;
    words.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

namespace {

// The caller must pass an `i` inside `s`; the byte after it is bounds-checked here, so a C2 at the
// very end is not a match.
bool isC1At(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

// The bidirectional embedding, override or isolate that begins at s[i]
// (E2 80 AA..AE, E2 81 A6..A9), or 0.
char32_t bidiControlAt(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) != 0xE2 || i + 2 >= s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  // The result is rebuilt from the low six bits of the last two bytes: E2 80 AE gives 0x2000 | 0 |
  // 0x2E = U+202E, and E2 81 A6 gives 0x2000 | 0x40 | 0x26 = U+2066.
  if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9))
    return 0x2000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
  return 0;
}

}  // namespace

std::string terminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += '^';
      // Flipping bit 6 yields the caret letter: 0x1B becomes 0x5B "[", and 0x7F becomes 0x3F "?".
      out += static_cast<char>(c ^ 0x40);
    } else if (isC1At(s, i)) {
      // Moves `i` onto the second byte so that it is not copied raw on the next turn as well.
      auto next = static_cast<unsigned char>(s[++i]);
      out += "\\xc2\\x";
      appendHex(out, next, HexCase::Lower);
    } else if (const char32_t bidi = bidiControlAt(s, i)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hexDigitOf(bidi >> shift, HexCase::Lower);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f || isC1At(s, i)) return true;
  }
  return false;
}

std::string shellWord(std::string_view s) {
  // An empty word is not plain, since unquoted it would vanish from the command line. The loop
  // below then withdraws `plain` for some "=" positions: "a=b" stays bare, "a==b" gets quotes.
  bool plain = !s.empty() && s.find_first_not_of(
                                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                 "0123456789_@%+=:,./-") == std::string_view::npos;
  // zsh replaces "=cmd" at a word's start by the command's path, and (with
  // MAGIC_EQUAL_SUBST) after "=" or ":" in an assignment-like word.
  for (std::size_t eq = s.find('='); plain && eq != std::string_view::npos; eq = s.find('=', eq + 1))
    plain = eq > 0 && s[eq - 1] != '=' && s[eq - 1] != ':';
  if (plain) return std::string(s);
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Explicit ranges rather than tolower keep the result independent of the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// The byte that the %XX at s[i] stands for, or -1 when there is none.
int encodedByteAt(std::string_view s, std::size_t i) {
  // Both digits must lie inside `s`: with "%4" at the end, i + 2 equals the size or exceeds it,
  // and there is no escape.
  if (s[i] != '%' || i + 2 >= s.size()) return -1;
  const int hi = hexDigit(s[i + 1]);
  const int lo = hexDigit(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Zero counts as a decoded byte (%00). Skipping the digits means a decoded "%" is never read
    // again as the start of another escape.
    if (const int b = encodedByteAt(s, i); b >= 0) {
      out += static_cast<char>(b);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> percentDecodeStrict(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    const int b = encodedByteAt(s, i);
    if (b < 0) return std::nullopt;
    out += static_cast<char>(b);
    i += 2;
  }
  return out;
}

std::size_t encodedPrefix(std::string_view s, std::string_view want, Plus plus) {
  const auto literal = [&](std::size_t at, char w) {
    return s[at] == w || (plus == Plus::Blank && w == ' ' && s[at] == '+');
  };
  const auto encoded = [&](std::size_t at, char w) { return encodedByteAt(s, at) == static_cast<unsigned char>(w); };
  // A cheap early exit: a match has to begin with the first wanted byte, its "+" form or a "%".
  if (want.empty() || s.empty() || (!literal(0, want[0]) && s[0] != '%')) return 0;
  if (want.find('%') == std::string_view::npos) {
    // Only a "%" can be both itself and the start of an escape: without
    // one in `want`, every byte has one way to match.
    std::size_t at = 0;
    for (const char w : want) {
      if (at >= s.size()) return 0;
      if (literal(at, w))
        at += 1;
      else if (encoded(at, w))
        at += 3;
      else
        return 0;
    }
    return at;
  }
  // Every end in `s` that the bytes of `want` matched so far can reach: a
  // "%" in `want` may match "%" or "%25", so more than one can.
  std::vector<std::size_t> ends{0}, next;
  for (const char w : want) {
    next.clear();
    for (const std::size_t at : ends) {
      if (at >= s.size()) continue;
      if (literal(at, w)) next.push_back(at + 1);
      if (encoded(at, w)) next.push_back(at + 3);
    }
    // Two ends can lead to the same place, one by a single byte and one by an escape, so
    // duplicates are dropped before they multiply. Sorting also puts the longest match last. With
    // `want` "%25" and `s` "%2525" the ends go {0}, {1, 3}, {2, 4}, {3, 5}, and the result is 5.
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    if (next.empty()) return 0;
    std::swap(ends, next);
  }
  return ends.back();
}

Rune decodeUtf8(std::string_view s) {
  if (s.empty()) return {0, 0};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width;
  char32_t r;
  // The second byte's range rules out overlong forms, surrogates and code
  // points above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    r = b0 & 0x0F;
    // E0 followed by less than A0 would encode something below U+0800, and ED followed by more
    // than 9F a surrogate. The F0 and F4 limits below likewise keep four-byte forms within U+10000
    // to U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes 80 to BF, the always overlong C0 and C1, and F5 upward cannot start a
    // character.
    return {0, 0};
  }
  if (s.size() < width) return {0, 0};
  for (std::size_t i = 1; i < width; ++i) {
    const unsigned char b = byte(i);
    if (b < lo || b > hi) return {0, 0};
    // The narrowed range holds for the second byte alone; later bytes may be anything from 80 to
    // BF. Each adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    lo = 0x80;
    hi = 0xBF;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, width};
}

std::string duration(std::chrono::nanoseconds d, Fraction fraction) {
  using std::chrono::duration_cast;
  const auto ms = std::max<std::int64_t>(0, duration_cast<std::chrono::milliseconds>(d).count());
  // Only a remainder in whole milliseconds counts: 1500 ms prints as "1500ms", while 2000 ms falls
  // through to "2s", and so does 0.4 ms to "0s".
  if (fraction == Fraction::Milliseconds && ms % 1000 != 0) return std::to_string(ms) + "ms";
  const std::int64_t total = std::max<std::int64_t>(0, duration_cast<std::chrono::seconds>(d).count());
  // For 3723 seconds: h = 1, m = 62 % 60 = 2, s = 3, printed as "1h 02m 03s". Hours have no upper
  // wrap into days.
  const std::int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  char buf[64];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lldh %02lldm %02llds", static_cast<long long>(h), static_cast<long long>(m),
                  static_cast<long long>(s));
  } else if (m > 0) {
    std::snprintf(buf, sizeof buf, "%lldm %02llds", static_cast<long long>(m), static_cast<long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  }
  return buf;
}

}  // namespace platform::text
