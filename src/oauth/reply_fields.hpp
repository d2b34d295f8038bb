#pragma once
// Reading the members of one JSON object the way the session record and
// the authorization server's replies are read: unknown members ignored,
// absent or null ones empty, a member of the wrong type an error.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace oauth {

class ReplyFields {
 public:
  // Throws Error when `text` is not JSON, or is JSON other than an object
  // or null (null reads as an object without members).
  explicit ReplyFields(std::string_view text);

  // Whether `key` is present with a value other than null.
  bool has(std::string_view key) const;

  // The string member `key`; "" when absent or null. Throws Error for
  // another type.
  std::string text(std::string_view key) const;

  // The integer member `key` (written as an integer: 5, not 5.0 or 5e0);
  // 0 when absent or null. Throws Error for anything else, an integer
  // beyond 64 bits included.
  std::int64_t integer(std::string_view key) const;

 private:
  std::string_view source_;
  json::Value value_;
};

}  // namespace oauth
