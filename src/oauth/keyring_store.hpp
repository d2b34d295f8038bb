#pragma once
// The session in the desktop's secret store, the store a signed-in user
// has unless TIDEWHARF_SESSION_FILE names a file.

#include <string_view>

#include "oauth/credentials.hpp"
#include "platform/context.hpp"
#include "platform/user_runtime.hpp"
#include "secret_service/secret_service.hpp"

namespace oauth {

// The one entry "oauth-session" of the service "tidewharf-cli" in the
// desktop's secret store, shared by every run of the same user. Every Load
// reads the entry anew; what the store keeps from one operation to the next
// is its connection to the secret store (made by the first, made again once
// when a kept one fails), so that a long `mcp serve` pays for connecting
// once. An operation may wait for one of the keyring's dialogs (unlock the
// keyring, allow this program the entry), for at most five minutes.
// Errors:
//   Load: "read secure credential store: %s", "invalid stored OAuth session: %s"
//   Save, PrepareSave: "save OAuth session in secure credential store: %s"
//         (an expiry that cannot be written is thrown as encodeCredentials
//         throws it)
//   Delete: "delete OAuth session: %s"
// "no D-Bus session bus (...)" and "the collection is locked and its unlock
// prompt was dismissed" are such %s.
class KeyringStore : public Store {
 public:
  static constexpr std::string_view kService = "tidewharf-cli";
  static constexpr std::string_view kAccount = "oauth-session";

  // `bus`: where the session bus is looked for, again whenever a
  // connection is made; `keyring`: what the keyring is told (who to tell
  // about its dialogs, how long they may go unanswered).
  explicit KeyringStore(platform::user_runtime::Places bus, secret_service::Options keyring = {});

  void Delete(const platform::Context& ctx) override;
  Credentials Load(const platform::Context& ctx) override;
  void Save(const platform::Context& ctx, const Credentials& c) override;
  // Unlocks the entry, or the collection a new one goes to (which may
  // show a dialog), so that the Save after a token exchange asks nothing:
  // a locked keyring, or a dialog dismissed now, ends the command before
  // the device code or the refresh token is spent.
  void PrepareSave(const platform::Context& ctx) override;

 private:
  secret_service::Keyring keyring_;
};

}  // namespace oauth
