#include "api/identifier.hpp"

#include "platform/text.hpp"

namespace api {

bool isDotSegment(std::string_view segment) {
  const auto dots = [](std::string_view s) { return s == "." || s == ".."; };
  return dots(segment) || dots(platform::text::percentDecode(segment));
}

bool isSafeID(std::string_view id) { return !id.empty() && id.find_first_of("/?#") == std::string_view::npos; }

bool isSafeToolID(std::string_view id) { return isSafeID(id) && !isDotSegment(id); }

}  // namespace api
