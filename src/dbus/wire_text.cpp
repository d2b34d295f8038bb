/*
 * Checks the names, paths, signatures and strings of D-Bus messages, and shortens text for
 * display. Interface, member and bus names share one scanner of dotted elements, and each caller
 * passes its own character rules. The three signature functions share a recursive parser that
 * consumes its view from the front, so what is left of the view tells how far it got. No state is
 * kept between calls, and a check answers bad input with false, or a length of 0, instead of
 * throwing.
 */
#include "dbus/wire_text.hpp"

#include <cstring>

namespace dbus {

namespace {

constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxSignature = 255;
constexpr int kMaxNesting = 32;  // arrays, and structs, each

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Elements separated by single dots, each made of characters that
// `inside` accepts and beginning with one that `first` accepts; at least
// `minElements` of them.
template <typename First, typename Inside>
bool dotted(std::string_view s, std::size_t minElements, First first, Inside inside) {
  if (s.empty() || s.size() > kMaxName) return false;
  std::size_t elements = 0;
  while (true) {
    const std::size_t dot = s.find('.');
    const std::string_view element = s.substr(0, dot);
    if (element.empty() || !first(element.front())) return false;
    for (char c : element)
      if (!inside(c)) return false;
    ++elements;
    if (dot == std::string_view::npos) break;
    // After a trailing dot, as in "a.b.", the rest is empty and the next pass refuses it as an
    // empty element.
    s.remove_prefix(dot + 1);
  }
  return elements >= minElements;
}

// strchr also finds the terminating NUL of its list, so without the first test a NUL byte would
// pass as a type.
bool isBasic(char c) { return c != '\0' && std::strchr("ybnqiuxtdsogh", c) != nullptr; }

// Takes one complete type off the front of `s`; false when it holds none.
bool takeType(std::string_view& s, int arrays, int structs) {
  if (s.empty()) return false;
  const char c = s.front();
  s.remove_prefix(1);
  if (isBasic(c) || c == 'v') return true;
  if (c == 'a') {
    // The counts are passed by value, so only enclosing containers add up: "aaai" reaches 3, while
    // the two arrays of "aiai" reach 1 each.
    if (++arrays > kMaxNesting) return false;
    if (s.empty() || s.front() != '{') return takeType(s, arrays, structs);
    s.remove_prefix(1);
    if (++structs > kMaxNesting || s.empty() || !isBasic(s.front())) return false;
    s.remove_prefix(1);
    // Exactly one value type may follow the key: "a{sv}" passes, but "a{sii}" has an "i" where the
    // "}" must be.
    if (!takeType(s, arrays, structs) || s.empty() || s.front() != '}') return false;
    s.remove_prefix(1);
    return true;
  }
  if (c == '(') {
    if (++structs > kMaxNesting || s.empty() || s.front() == ')') return false;
    while (!s.empty() && s.front() != ')')
      if (!takeType(s, arrays, structs)) return false;
    // The text ran out before the closing ")", as in "(ii".
    if (s.empty()) return false;
    s.remove_prefix(1);
    return true;
  }
  return false;  // "{" outside an array, ")", "}" or no type at all
}

}  // namespace

bool isObjectPath(std::string_view s) {
  if (s.empty() || s.front() != '/') return false;
  if (s.size() == 1) return true;
  char last = '/';
  for (char c : s.substr(1)) {
    // Two slashes in a row would enclose an empty element, as in "/a//b".
    if (c == '/' && last == '/') return false;
    if (c != '/' && !isAlpha(c) && !isDigit(c)) return false;
    last = c;
  }
  return last != '/';
}

bool isInterfaceName(std::string_view s) {
  return dotted(s, 2, isAlpha, [](char c) { return isAlpha(c) || isDigit(c); });
}

bool isMemberName(std::string_view s) {
  // The 1 given to dotted is only a minimum, so a name with dots has to be refused here.
  return s.find('.') == std::string_view::npos &&
         dotted(s, 1, isAlpha, [](char c) { return isAlpha(c) || isDigit(c); });
}

bool isBusName(std::string_view s) {
  auto inside = [](char c) { return isAlpha(c) || isDigit(c) || c == '-'; };
  // The size is tested with the colon included; dotted sees the text after it and would let 256
  // bytes through.
  if (s.starts_with(':')) return s.size() <= kMaxName && dotted(s.substr(1), 2, inside, inside);
  return dotted(
      s, 2, [](char c) { return isAlpha(c) || c == '-'; }, inside);
}

bool isSignature(std::string_view s) {
  if (s.size() > kMaxSignature) return false;
  while (!s.empty())
    if (!takeType(s, 0, 0)) return false;
  return true;
}

bool isSingleCompleteType(std::string_view s) {
  // An empty text has length 0 and size 0, which match, hence the last test.
  return s.size() <= kMaxSignature && completeTypeLength(s) == s.size() && !s.empty();
}

std::size_t completeTypeLength(std::string_view signature) {
  std::string_view rest = signature.substr(0, kMaxSignature);
  if (!takeType(rest, 0, 0)) return 0;
  // What was consumed is the difference: "si" leaves "i", so 2 - 1 = 1.
  return signature.substr(0, kMaxSignature).size() - rest.size();
}

bool isString(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c == 0) return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    char32_t cp, min;
    if ((c & 0xe0) == 0xc0) {
      n = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      n = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      n = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Must come before the loop, which reads up to p[n - 1].
    if (static_cast<std::size_t>(end - p) < n) return false;
    for (std::size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = cp << 6 | (p[i] & 0x3f);
    }
    // `min` is the smallest code point that needs n bytes, so C0 80, which decodes to 0, is
    // refused as overlong.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += n;
  }
  return true;
}

std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[cut] is the first byte left out. With "abc€" and a limit of 4 it is inside the euro sign,
  // so the cut moves back to 3. The ellipsis comes on top of the limit.
  std::size_t cut = limit;
  // Back to the start of the character that the limit falls in (a
  // character takes four bytes at most).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++i) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace dbus
