// One session store over one connection to the real gnome-keyring of the
// test's private session bus: every Load still reads the entry anew, and a
// keyring or bus that goes away between two reads is found again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "keyring/bus_proxy.hpp"
#include "keyring/keyring_probe.hpp"
#include "oauth/keyring_store.hpp"
#include "support/errors.hpp"

using keyring_probe::fromEnv;
using keyring_probe::storeWithSecretTool;
using testing_support::errorOf;

namespace {

oauth::KeyringStore storeAt(const std::string& busAddress) {
  return oauth::KeyringStore({.busAddress = busAddress, .runtimeDir = "", .root = ""});
}

std::string sessionText(const std::string& token) {
  return R"({"access_token":")" + token + R"(","expires_at":"2999-01-01T00:00:00Z"})";
}

void clearWithSecretTool() { keyring_probe::shell("secret-tool clear service tidewharf-cli username oauth-session"); }

const std::string kNoKeyring =
    "read secure credential store: no Secret Service on the D-Bus session bus (nothing provides "
    "org.freedesktop.secrets)";

}  // namespace

TEST(KeyringStoreConnection, EveryLoadReadsTheEntryAnewOverOneConnection) {
  keyring_probe::Monitor monitor;
  oauth::KeyringStore store = storeAt(fromEnv("DBUS_SESSION_BUS_ADDRESS"));
  storeWithSecretTool(sessionText("a1"));
  EXPECT_EQ(store.Load({}).AccessToken, "a1");
  storeWithSecretTool(sessionText("a2"));  // the same item, its secret replaced
  EXPECT_EQ(store.Load({}).AccessToken, "a2");
  clearWithSecretTool();
  storeWithSecretTool(sessionText("a3"));  // another item
  EXPECT_EQ(store.Load({}).AccessToken, "a3");
  clearWithSecretTool();
  EXPECT_EQ(errorOf([&] { store.Load({}); }), "not signed in; run tidewharf auth login");
  oauth::Credentials c;
  c.AccessToken = "a4";
  store.Save({}, c);
  EXPECT_EQ(store.Load({}).AccessToken, "a4");
  store.Delete({});
  EXPECT_EQ(errorOf([&] { store.Load({}); }), "not signed in; run tidewharf auth login");

  // One connection (one sender) searched the keyring, at least once
  // for every Load, and opened one session; secret-tool's connections
  // search too, once each.
  const std::string calls = monitor.stop();
  const auto searchers = keyring_probe::callers(calls, "org.freedesktop.Secret.Service", "SearchItems");
  ASSERT_FALSE(searchers.empty()) << calls;
  const auto& [sender, searches] = *std::max_element(searchers.begin(), searchers.end(),
                                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_GE(searches, 7) << calls;
  EXPECT_EQ(keyring_probe::callers(calls, "org.freedesktop.Secret.Service", "OpenSession")[sender], 1) << calls;
}

TEST(KeyringStoreConnection, AKeyringDaemonThatRestartsIsFoundAgain) {
  oauth::KeyringStore store = storeAt(fromEnv("DBUS_SESSION_BUS_ADDRESS"));
  storeWithSecretTool(sessionText("a1"));
  EXPECT_EQ(store.Load({}).AccessToken, "a1");

  // Restarted between two reads: the kept session is gone.
  keyring_probe::stopKeyring();
  keyring_probe::startKeyring();
  EXPECT_EQ(store.Load({}).AccessToken, "a1");

  // Gone at the time of a read: that read fails as a first one would, and
  // the next finds the keyring again, with what another client wrote.
  keyring_probe::stopKeyring();
  EXPECT_EQ(errorOf([&] { store.Load({}); }), kNoKeyring);
  keyring_probe::startKeyring();
  storeWithSecretTool(sessionText("a2"));
  EXPECT_EQ(store.Load({}).AccessToken, "a2");
}

TEST(KeyringStoreConnection, ADroppedBusConnectionIsMadeAgainOnce) {
  keyring_probe::BusProxy proxy(fromEnv("XDG_RUNTIME_DIR") + "/bus");
  oauth::KeyringStore store = storeAt(proxy.address());
  storeWithSecretTool(sessionText("a1"));
  EXPECT_EQ(store.Load({}).AccessToken, "a1");

  proxy.cut();
  storeWithSecretTool(sessionText("a2"));
  EXPECT_EQ(store.Load({}).AccessToken, "a2");

  proxy.cut();
  proxy.close();
  EXPECT_EQ(errorOf([&] { store.Load({}); }),
            "read secure credential store: connect to D-Bus session bus: no such file or directory");
}
