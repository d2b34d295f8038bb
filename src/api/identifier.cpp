/*
 * Judges identifiers and paths by their text alone and changes nothing; isSafeToolID and
 * staysInside share isDotSegment, so both refuse the same spellings.
 */
#include "api/identifier.hpp"

#include "platform/text.hpp"

namespace api {

bool isDotSegment(std::string_view segment) {
  const auto dots = [](std::string_view s) { return s == "." || s == ".."; };
  return dots(segment) || dots(platform::text::percentDecode(segment));
}

bool isSafeID(std::string_view id) { return !id.empty() && id.find_first_of("/?#") == std::string_view::npos; }

bool isSafeToolID(std::string_view id) { return isSafeID(id) && !isDotSegment(id); }

bool staysInside(std::string_view path) {
  if (platform::text::hasControl(path)) return false;
  // Dots in a query are harmless here: "/a?x=/../b" is checked as "/a".
  path = path.substr(0, path.find_first_of("?#"));
  // With <=, the empty segment after a final slash is visited too, and passes.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (isDotSegment(segment)) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace api
