/*
 * Keeps the session as a single secret store entry, with each operation passed straight to the
 * keyring and its errors prefixed with what was being attempted.
 */
#include "oauth/keyring_store.hpp"

#include <optional>
#include <string>
#include <utility>

#include "oauth/wrap.hpp"

namespace oauth {

namespace ss = secret_service;

// The lambda owns the places it was given, so it stays usable after the constructor's arguments
// are gone.
KeyringStore::KeyringStore(platform::user_runtime::Places bus, secret_service::Options keyring)
    : keyring_([places = std::move(bus)] { return platform::user_runtime::sessionBus(places); }, std::move(keyring)) {}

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
          // A missing entry is a normal outcome, so it leaves wrapErrors() as nullopt and
          // loadStored() throws NotSignedIn without the prefix.
          return std::nullopt;
        }
      });
  return loadStored(text);
}

void KeyringStore::Save(const platform::Context& ctx, const Credentials& c) {
  // Encoded before the keyring is called, so a record that cannot be written leaves the stored
  // entry alone.
  const std::string text = encodeCredentials(c);
  wrapErrors("save OAuth session in secure credential store: ", [&] { keyring_.set(ctx, kService, kAccount, text); });
}

void KeyringStore::PrepareSave(const platform::Context& ctx) {
  wrapErrors("save OAuth session in secure credential store: ", [&] { keyring_.prepareSet(ctx, kService, kAccount); });
}

}  // namespace oauth
