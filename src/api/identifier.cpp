#include "api/identifier.hpp"

#include <string>

namespace api {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` with every %XX decoded once; a "%" not followed by two hex digits
// stays as it is.
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isDotSegment(std::string_view s) { return s == "." || s == ".."; }

}  // namespace

bool isSafeID(std::string_view id) { return !id.empty() && id.find_first_of("/?#") == std::string_view::npos; }

bool isSafeToolID(std::string_view id) {
  return isSafeID(id) && !isDotSegment(id) && !isDotSegment(percentDecoded(id));
}

}  // namespace api
