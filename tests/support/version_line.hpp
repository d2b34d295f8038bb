#pragma once
// Checks the shape of the version line without std::regex (whose inlined
// internals trip GCC's uninitialised-use warning in sanitizer builds).

#include <cctype>
#include <string>
#include <string_view>

namespace testing_support {

// "tidewharf 0.3.0 (commit <40 hex or unknown>, built YYYY-MM-DDTHH:MM:SSZ)\n"
inline bool isVersionLine(std::string_view s) {
  auto take = [&](std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
  };
  auto digits = [&](size_t n) {
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    s.remove_prefix(n);
    return true;
  };
  if (!take("tidewharf 0.3.0 (commit ")) return false;
  if (!take("unknown")) {
    if (s.size() < 40) return false;
    for (size_t i = 0; i < 40; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(s[i])) || std::isupper(static_cast<unsigned char>(s[i])))
        return false;
    s.remove_prefix(40);
  }
  return take(", built ") && digits(4) && take("-") && digits(2) && take("-") && digits(2) && take("T") && digits(2) &&
         take(":") && digits(2) && take(":") && digits(2) && take("Z)\n") && s.empty();
}

}  // namespace testing_support
