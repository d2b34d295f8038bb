#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace platform::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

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
    if (i > 0 && kNotPrintable[i - 1].hi >= kNotPrintable[i].lo) return false;
  }
  return true;
}
static_assert(sortedAndDisjoint(), "the binary search needs ordered ranges");

bool isPrintable(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    return r >= 0xA1 && r != 0xAD;
  }
  auto it = std::upper_bound(kNotPrintable.begin(), kNotPrintable.end(), r,
                             [](char32_t c, const Range& range) { return c < range.lo; });
  return it == kNotPrintable.begin() || std::prev(it)->hi < r;
}

struct Decoded {
  char32_t rune;
  std::size_t width;  // 0 when the bytes at the front are not valid UTF-8
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
Decoded decodeRune(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width;
  char32_t r;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  if (s.size() < width) return {0, 0};
  for (std::size_t i = 1; i < width; ++i) {
    const unsigned char b = byte(i);
    if (b < lo || b > hi) return {0, 0};
    lo = 0x80;
    hi = 0xBF;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, width};
}

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, std::string_view encoded) {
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
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

// White space as UTF-8, matched whole at either end of a text.
constexpr std::array<std::string_view, 19> kUnicodeSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Width of the white-space character at the front (or back) of `s`, or 0.
std::size_t spaceWidth(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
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
    const Decoded d = decodeRune(s);
    if (d.width == 0) {
      appendHexByte(out, static_cast<unsigned char>(s.front()));
      s.remove_prefix(1);
      continue;
    }
    appendEscapedRune(out, d.rune, s.substr(0, d.width));
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0xF];
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (const std::size_t n = spaceWidth(s, false)) s.remove_prefix(n);
  while (const std::size_t n = spaceWidth(s, true)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> words;
  for (;;) {
    while (const std::size_t n = spaceWidth(s, false)) s.remove_prefix(n);
    if (s.empty()) return words;
    std::size_t end = 0;
    while (end < s.size() && spaceWidth(s.substr(end), false) == 0) ++end;
    words.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

std::string terminalSafe(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += '^';
      out += static_cast<char>(c ^ 0x40);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      auto next = static_cast<unsigned char>(s[++i]);
      out += "\\xc2\\x";
      out += kHex[next >> 4];
      out += kHex[next & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace platform::text
