/*
 * Carries a session between the token endpoint's reply, the Credentials record and the JSON text
 * kept as one secret store entry. A reply goes through decode() and credentials(), which adds the
 * expiry time and issuer, and Save() then encodes the record. Load() runs the other way, and turns
 * a missing entry and an unreadable one into two distinct errors.
 */
#include "oauth/credentials.hpp"

#include <optional>

#include "json/json.hpp"
#include "oauth/reply_fields.hpp"
#include "oauth/wrap.hpp"
#include "secret_service/secret_service.hpp"

namespace oauth {

namespace ss = secret_service;

std::string encodeCredentials(const Credentials& c) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("access_token");
  w.string(c.AccessToken);
  // Leaving out an empty token loses nothing, since decodeCredentials() reads an absent key back
  // as empty text. Scope works the same way.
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
  // Without this check an absent expiry would reach the parser as empty text and fail; skipped, it
  // leaves the zero time.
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

Credentials tokenResponse::credentials(std::chrono::system_clock::time_point now, const Settings& issuer) const {
  Credentials c;
  c.AccessToken = AccessToken;
  c.RefreshToken = RefreshToken;
  c.TokenType = TokenType;
  c.Scope = Scope;
  // Turns a lifetime into a point in time: a reply at 12:00:00 with 3600 seconds expires at
  // 13:00:00.
  c.ExpiresAt = localTime(now, ExpiresIn);
  // The issuer comes from the settings because tokenResponse has no such fields, and later
  // refreshes need it.
  c.Domain = issuer.Domain;
  c.ClientID = issuer.ClientID;
  c.Audience = issuer.Audience;
  return c;
}

// The lambda holds its own copy of the places. Since bus_ and options_ are read while keyring_ is
// initialised, they must be declared before it.
KeyringStore::KeyringStore(platform::user_runtime::Places bus, secret_service::Options keyring)
    : bus_(std::move(bus)),
      options_(std::move(keyring)),
      keyring_([places = bus_] { return platform::user_runtime::sessionBus(places); }, options_) {}

void KeyringStore::Delete(const platform::Context& ctx) {
  wrapErrors("delete OAuth session: ", [&] {
    try {
      keyring_.remove(ctx, kService, kAccount);
    } catch (const ss::NotFound&) {
      // Signing out when nobody is signed in is no error.
    }
  });
}

Credentials KeyringStore::Load(const platform::Context& ctx) {
  const std::optional<std::string> text =
      wrapErrors("read secure credential store: ", [&]() -> std::optional<std::string> {
        try {
          return keyring_.get(ctx, kService, kAccount);
        } catch (const ss::NotFound&) {
          return std::nullopt;
        }
      });
  // Thrown outside wrapErrors(), so being signed out does not read as a store failure.
  if (!text) throw NotSignedIn();
  try {
    return decodeCredentials(*text);
  } catch (const platform::Error& e) {
    throw InvalidSession(e.what());
  }
}

void KeyringStore::Save(const platform::Context& ctx, const Credentials& c) {
  // Encoding comes first, so an expiry that cannot be written fails before the store is touched.
  const std::string text = encodeCredentials(c);
  wrapErrors("save OAuth session in secure credential store: ", [&] { keyring_.set(ctx, kService, kAccount, text); });
}

void KeyringStore::PrepareSave(const platform::Context& ctx) {
  wrapErrors("save OAuth session in secure credential store: ", [&] { keyring_.prepareSet(ctx, kService, kAccount); });
}

}  // namespace oauth
