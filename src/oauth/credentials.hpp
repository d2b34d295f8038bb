#pragma once
// The signed-in session: the record, the exact text it is stored as, the
// token endpoint's reply it is made from, and what every store of it
// offers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oauth/timestamp.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace oauth {

// The three sign-in settings: the authorization server, the OAuth client
// and the API audience.
struct Settings {
  std::string Domain;
  std::string ClientID;
  std::string Audience;
};

struct Credentials {
  std::string AccessToken;
  std::string RefreshToken;  // "" when the server granted none
  std::string TokenType;     // as the server reported it; never interpreted
  std::string Scope;         // space-separated, as the server reported it
  Timestamp ExpiresAt;       // the zero time when the stored text had none
  std::string Domain;        // the issuing authorization server; refreshes go there
  std::string ClientID;      // sent again with every refresh
  std::string Audience;
};

// The stored text: one compact JSON object, members in the field order
// above with the keys access_token, refresh_token, token_type, scope,
// expires_at, domain, client_id, audience; refresh_token and scope left out
// when empty; expires_at as formatRFC3339 writes it. Throws Error only for
// an expiry year outside 0 to 9999.
std::string encodeCredentials(const Credentials& c);

// Reads a stored text: a JSON object (or null, giving an empty record);
// unknown keys are ignored, absent or null ones leave their field empty. A
// value of the wrong type or an expires_at that is not RFC 3339 text throws
// Error with the decoder's message.
Credentials decodeCredentials(std::string_view text);

// A successful reply of the token endpoint.
struct tokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  std::string Scope;
  std::int64_t ExpiresIn = 0;  // seconds

  // Reads the reply as decodeCredentials reads a record; expires_in must be
  // an integer JSON number (3600, not 3600.0 or "3600").
  static tokenResponse decode(std::string_view text);

  // The session this reply grants at `now`: the tokens, type and scope as
  // sent, ExpiresAt = now + ExpiresIn seconds (now itself without
  // expires_in), and the issuer's Domain, ClientID and Audience.
  Credentials credentials(std::chrono::system_clock::time_point now, const Settings& issuer) const;
};

// Load's error when nothing is stored.
class NotSignedIn : public platform::Error {
 public:
  NotSignedIn() : platform::Error("not signed in; run tidewharf auth login") {}
};

// Load's error when the stored text is no session record: "invalid stored
// OAuth session: %s" with the decoder's message. Signing in replaces it.
class InvalidSession : public platform::Error {
 public:
  explicit InvalidSession(const std::string& reason) : platform::Error("invalid stored OAuth session: " + reason) {}
};

// A failure of the store because it cannot be reached at all (the
// desktop's secret store without a session bus, without a Secret Service on
// it, or without a collection to keep the entry in): the operation's error
// as any other, of a kind that lets the command line point to a store that
// needs none of these.
class StoreUnreachable : public platform::Error {
 public:
  using platform::Error::Error;
};

// Where the session is kept. Every operation is a fresh exchange with the
// backing store: nothing is cached. A cancellation goes up as Cancelled.
class Store {
 public:
  virtual ~Store() = default;
  // Nothing stored is no error.
  virtual void Delete(const platform::Context& ctx) = 0;
  // Throws NotSignedIn when nothing is stored and InvalidSession when the
  // stored text is no record; any other error is the store's own failure.
  virtual Credentials Load(const platform::Context& ctx) = 0;
  virtual void Save(const platform::Context& ctx, const Credentials& c) = 0;

  // Throws when a session could not be saved now, changing nothing that
  // is stored: asked before a device code or a refresh token is spent, so
  // that a session is never granted only to be lost. A store that can
  // tell only by saving checks nothing (the default).
  virtual void PrepareSave(const platform::Context&) {}

  // The file that holds the session unencrypted, which sign-in warns
  // about and names; "" for a store that encrypts it (the default).
  virtual std::string UnencryptedFile() const { return ""; }
};

// The end of every store's Load: the record in the stored text, where
// nullopt is nothing stored. Throws NotSignedIn for nothing stored and
// InvalidSession with the decoder's whole message for a text that is no
// record.
Credentials loadStored(const std::optional<std::string>& stored);

}  // namespace oauth
