// The session store on a real gnome-keyring, each test in its own private
// session bus.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "keyring/keyring_probe.hpp"
#include "oauth/keyring_store.hpp"
#include "support/errors.hpp"

using keyring_probe::fromEnv;
using keyring_probe::storedText;
using keyring_probe::storeWithSecretTool;
using testing_support::errorOf;

namespace {

// The store as the program makes it, in this test's private session.
oauth::KeyringStore keyring() {
  // Both values are read from the environment at each call, and a variable that is not set comes
  // through as "".
  return oauth::KeyringStore(
      {.busAddress = fromEnv("DBUS_SESSION_BUS_ADDRESS"), .runtimeDir = fromEnv("XDG_RUNTIME_DIR"), .root = ""});
}

// RefreshToken stays empty here, so the text expected after a first save has no such key. The
// expiry has a fraction and an offset other than UTC, and both must come back as written.
oauth::Credentials session() {
  oauth::Credentials c;
  c.AccessToken = "access-1";
  c.TokenType = "Bearer";
  c.ExpiresAt = oauth::parseRFC3339("2025-06-30T14:03:07.25+02:00");
  c.Domain = "https://auth.example";
  c.ClientID = "client";
  c.Audience = "https://api/";
  return c;
}

}  // namespace

TEST(KeyringStore, SavesTheStoredTextInTheOneEntryAndLoadsItBack) {
  oauth::KeyringStore store = keyring();
  store.Save({}, session());
  EXPECT_EQ(storedText(),
            R"({"access_token":"access-1","token_type":"Bearer","expires_at":"2025-06-30T14:03:07.25+02:00",)"
            R"("domain":"https://auth.example","client_id":"client","audience":"https://api/"})");
  // Differs from the first record by its refresh token alone, so a Load that still gave the first
  // one would fail the comparison below.
  oauth::Credentials second = session();
  second.RefreshToken = "refresh-1";
  store.Save({}, second);
  // The count covers every collection, so a second Save that added an item instead of replacing
  // the first would give 2.
  EXPECT_EQ(keyring_probe::itemCount("tidewharf-cli", "oauth-session"), 1);
  oauth::Credentials back = store.Load({});
  // Compared in encoded form, which takes in every field the encoding writes with one check.
  EXPECT_EQ(oauth::encodeCredentials(back), oauth::encodeCredentials(second));
  EXPECT_EQ(keyring_probe::entry("tidewharf-cli", "oauth-session").label,
            "Password for 'oauth-session' on 'tidewharf-cli'");
}

// Delete takes a missing entry as done, where the client beneath it reports NotFound. The last
// Load shows that the second Delete did remove the entry.
TEST(KeyringStore, NothingStoredIsNotSignedInAndDeletingIsNoError) {
  oauth::KeyringStore store = keyring();
  EXPECT_EQ(errorOf([&] { store.Load({}); }), "not signed in; run tidewharf auth login");
  EXPECT_EQ(errorOf([&] { store.Delete({}); }), "(no error)");
  store.Save({}, session());
  EXPECT_EQ(errorOf([&] { store.Delete({}); }), "(no error)");
  EXPECT_EQ(errorOf([&] { store.Load({}); }), "not signed in; run tidewharf auth login");
}

// An empty object is a valid record with every field at its default. Text that is not JSON and a
// date that does not parse fail alike; the 30 characters compared are exactly the prefix, so the
// parser's own detail may vary.
TEST(KeyringStore, TextsWrittenByOthersAreReadByTheRecordRules) {
  oauth::KeyringStore store = keyring();
  storeWithSecretTool("{}");
  EXPECT_EQ(oauth::encodeCredentials(store.Load({})), oauth::encodeCredentials(oauth::Credentials{}));
  store.Delete({});
  storeWithSecretTool("not json");
  EXPECT_EQ(errorOf([&] { store.Load({}); }).substr(0, 30), "invalid stored OAuth session: ");
  // An entry that Load rejects can still be deleted: an exception here would fail the test.
  store.Delete({});
  storeWithSecretTool(R"({"expires_at":"tomorrow"})");
  EXPECT_EQ(errorOf([&] { store.Load({}); }).substr(0, 30), "invalid stored OAuth session: ");
}

TEST(KeyringStore, PreparingASaveChangesNothing) {
  oauth::KeyringStore store = keyring();
  store.PrepareSave({});
  EXPECT_EQ(keyring_probe::itemCount("tidewharf-cli", "oauth-session"), 0);
  store.Save({}, session());
  // Read through secret-tool, so the comparison does not rest on the store's own Load.
  const std::string stored = storedText();
  store.PrepareSave({});
  EXPECT_EQ(storedText(), stored);
}

TEST(KeyringStore, StoreFailuresAreWrappedPerOperation) {
  oauth::KeyringStore store = keyring();
  // Saved before the lock, so that Load and Delete meet a locked entry and not a missing one.
  store.Save({}, session());
  keyring_probe::lockLogin();
  const std::string locked = "the collection is locked and its unlock prompt was dismissed";
  EXPECT_EQ(errorOf([&] { store.Load({}); }), "read secure credential store: " + locked);
  EXPECT_EQ(errorOf([&] { store.Save({}, session()); }), "save OAuth session in secure credential store: " + locked);
  EXPECT_EQ(errorOf([&] { store.Delete({}); }), "delete OAuth session: " + locked);
  // PrepareSave reports a locked collection under the same prefix as Save, before anything is
  // written.
  EXPECT_EQ(errorOf([&] { store.PrepareSave({}); }), "save OAuth session in secure credential store: " + locked);

  // The test's own environment does name a bus; the error is still expected, since the store goes
  // by the places it is given.
  oauth::KeyringStore nowhere({.busAddress = "", .runtimeDir = "", .root = ""});
  const std::string noBus = "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are not set)";
  EXPECT_EQ(errorOf([&] { nowhere.Load({}); }), "read secure credential store: " + noBus);
  EXPECT_EQ(errorOf([&] { nowhere.Save({}, session()); }), "save OAuth session in secure credential store: " + noBus);
  EXPECT_EQ(errorOf([&] { nowhere.Delete({}); }), "delete OAuth session: " + noBus);
}

TEST(KeyringStore, FindsTheSessionBusInTheRunTimeDirectoryWithoutItsAddress) {
  // The private session's run-time directory is ROOT/UID, as under /run/user.
  const std::string runtime = fromEnv("XDG_RUNTIME_DIR");
  // With "/run/user/1000" this gives "/run/user". The assertion below stops the test if the last
  // part is not the effective user id, as the second place depends on it.
  const std::string root = runtime.substr(0, runtime.rfind('/'));
  ASSERT_EQ(runtime, root + "/" + std::to_string(::geteuid()));
  // Saved through the bus address, then loaded without it: finding the token shows that both ways
  // lead to the same bus.
  keyring().Save({}, session());
  const platform::user_runtime::Places withoutAddress[] = {{.busAddress = "", .runtimeDir = runtime, .root = ""},
                                                           {.busAddress = "", .runtimeDir = "", .root = root}};
  for (const auto& places : withoutAddress) {
    oauth::KeyringStore store(places);
    EXPECT_EQ(store.Load({}).AccessToken, "access-1");
  }
}
