#include "oauth/credentials.hpp"

#include "oauth/reply_fields.hpp"
#include "platform/json.hpp"
#include "platform/secret_service.hpp"

namespace oauth {

namespace ss = platform::secret_service;

std::string encodeCredentials(const Credentials& c) {
  std::string out;
  platform::json::Writer w(out);
  w.beginObject();
  w.key("access_token");
  w.string(c.AccessToken);
  if (!c.RefreshToken.empty()) {
    w.key("refresh_token");
    w.string(c.RefreshToken);
  }
  w.key("token_type");
  w.string(c.TokenType);
  if (!c.Scope.empty()) {
    w.key("scope");
    w.string(c.Scope);
  }
  w.key("expires_at");
  w.string(formatRFC3339(c.ExpiresAt));
  w.key("domain");
  w.string(c.Domain);
  w.key("client_id");
  w.string(c.ClientID);
  w.key("audience");
  w.string(c.Audience);
  w.endObject();
  return out;
}

Credentials decodeCredentials(std::string_view text) {
  ReplyFields f(text);
  Credentials c;
  c.AccessToken = f.text("access_token");
  c.RefreshToken = f.text("refresh_token");
  c.TokenType = f.text("token_type");
  c.Scope = f.text("scope");
  if (f.has("expires_at")) c.ExpiresAt = parseRFC3339(f.text("expires_at"));
  c.Domain = f.text("domain");
  c.ClientID = f.text("client_id");
  c.Audience = f.text("audience");
  return c;
}

tokenResponse tokenResponse::decode(std::string_view text) {
  ReplyFields f(text);
  tokenResponse t;
  t.AccessToken = f.text("access_token");
  t.RefreshToken = f.text("refresh_token");
  t.TokenType = f.text("token_type");
  t.Scope = f.text("scope");
  t.ExpiresIn = f.integer("expires_in");
  return t;
}

void KeyringStore::Delete(const platform::Context& ctx) {
  try {
    ss::remove(ctx, kService, kAccount);
  } catch (const ss::NotFound&) {
    // Signing out when nobody is signed in is no error.
  } catch (const platform::Cancelled&) {
    throw;
  } catch (const platform::Error& e) {
    throw platform::Error(std::string("delete OAuth session: ") + e.what());
  }
}

Credentials KeyringStore::Load(const platform::Context& ctx) {
  std::string text;
  try {
    text = ss::get(ctx, kService, kAccount);
  } catch (const ss::NotFound&) {
    throw platform::Error("not signed in; run tidewharf auth login");
  } catch (const platform::Cancelled&) {
    throw;
  } catch (const platform::Error& e) {
    throw platform::Error(std::string("read secure credential store: ") + e.what());
  }
  try {
    return decodeCredentials(text);
  } catch (const platform::Error& e) {
    throw platform::Error(std::string("invalid stored OAuth session: ") + e.what());
  }
}

void KeyringStore::Save(const platform::Context& ctx, const Credentials& c) {
  const std::string text = encodeCredentials(c);
  try {
    ss::set(ctx, kService, kAccount, text);
  } catch (const platform::Cancelled&) {
    throw;
  } catch (const platform::Error& e) {
    throw platform::Error(std::string("save OAuth session in secure credential store: ") + e.what());
  }
}

}  // namespace oauth
