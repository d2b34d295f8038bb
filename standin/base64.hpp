#pragma once
// Base64 (RFC 4648, the standard alphabet with padding) for artifacts given
// in a scenario and request bodies in the journal that are not UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace standin {

std::string encodeBase64(std::string_view bytes);

// Nothing for a text that is not base64: a character outside the alphabet,
// a length that is not a multiple of four, or padding anywhere but at the
// end. White space is not skipped.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace standin
