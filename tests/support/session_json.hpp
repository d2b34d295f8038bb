#pragma once
// The text of a stored session, written by hand as another tool (or a
// person) would write it, so that the tests of the built program do not
// take the program's own encoder on trust.

#include <string>

namespace testing_support {

// The members of a session's text; an empty value leaves its member out,
// as a text written elsewhere may.
struct StoredSession {
  std::string accessToken = "access-1";
  std::string refreshToken = "refresh-1";
  std::string tokenType = "Bearer";
  std::string scope = "openid";
  std::string expiresAt = "2999-01-01T00:00:00Z";
  std::string domain = "https://auth.example";
  std::string clientID = "client-1";
  std::string audience = "https://api.example/";
};

// One compact JSON object, its members in the order the program writes
// them; only '"' and '\' are escaped in a value.
inline std::string sessionJSON(const StoredSession& s = {}) {
  std::string out = "{";
  const auto member = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    if (out.size() > 1) out += ',';
    out += std::string("\"") + key + "\":\"";
    for (const char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  };
  member("access_token", s.accessToken);
  member("refresh_token", s.refreshToken);
  member("token_type", s.tokenType);
  member("scope", s.scope);
  member("expires_at", s.expiresAt);
  member("domain", s.domain);
  member("client_id", s.clientID);
  member("audience", s.audience);
  return out + "}";
}

}  // namespace testing_support
