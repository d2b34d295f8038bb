// The secret store client against a real gnome-keyring. Every test runs in
// its own private session bus (scripts/private-keyring.sh), so tests may lock the
// collection without disturbing each other.

#include "secret_service/secret_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "keyring/keyring_probe.hpp"

namespace ss = secret_service;
using keyring_probe::shell;

namespace {

constexpr const char* kService = "tidewharf-test";
constexpr const char* kAccount = "session";

// The private session bus of this test.
std::string bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

template <typename F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const ss::NotFound&) {
    return "NotFound";
  } catch (const platform::Error& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(SecretService, SetThenGetGivesTheSecretBackByteForByte) {
  const std::string cases[] = {
      "plain text",
      R"({"access_token":"\u003ca\u0026b\u003e","expires_at":"2025-06-30T14:03:07.25+02:00"})",
      "\xc3\xbcnic\xc3\xb6"
      "de \xe2\x9c\x93 and a line\nbreak",
      "",
      std::string(200 * 1024, 'x'),
  };
  for (const auto& secret : cases) {
    SCOPED_TRACE(secret.substr(0, 40));
    ss::set({}, bus(), kService, kAccount, secret);
    EXPECT_EQ(ss::get({}, bus(), kService, kAccount), secret);
  }
}

TEST(SecretService, SetReplacesTheItemOfTheSameServiceAndAccount) {
  ss::set({}, bus(), kService, kAccount, "first");
  ss::set({}, bus(), kService, kAccount, "second");
  ss::set({}, bus(), kService, "other-account", "third");
  EXPECT_EQ(ss::get({}, bus(), kService, kAccount), "second");
  EXPECT_EQ(ss::get({}, bus(), kService, "other-account"), "third");
  EXPECT_EQ(keyring_probe::itemCount(kService, kAccount), 1);
}

TEST(SecretService, MissingEntryIsNotFoundForGetAndRemove) {
  EXPECT_EQ(errorOf([] { ss::get({}, bus(), kService, kAccount); }), "NotFound");
  EXPECT_EQ(errorOf([] { ss::remove({}, bus(), kService, kAccount); }), "NotFound");
  ss::set({}, bus(), kService, kAccount, "x");
  ss::set({}, bus(), kService, "kept", "y");
  ss::remove({}, bus(), kService, kAccount);
  EXPECT_EQ(errorOf([] { ss::get({}, bus(), kService, kAccount); }), "NotFound");
  EXPECT_EQ(errorOf([] { ss::remove({}, bus(), kService, kAccount); }), "NotFound");
  EXPECT_EQ(ss::get({}, bus(), kService, "kept"), "y");
}

TEST(SecretService, EntryIsTheOneOtherSecretServiceClientsReadAndWrite) {
  // Written by secret-tool, read here.
  EXPECT_EQ(shell("printf %s 'from secret-tool' | secret-tool store --label=x service tidewharf-test username "
                  "session && echo stored"),
            "stored\n");
  EXPECT_EQ(ss::get({}, bus(), kService, kAccount), "from secret-tool");
  // secret-tool adds an attribute of its own (xdg:schema), so its item is
  // not the one a write here replaces: remove it first.
  ss::remove({}, bus(), kService, kAccount);
  EXPECT_EQ(keyring_probe::itemCount(kService, kAccount), 0);

  // Written here, read by secret-tool, with the label, attributes and
  // content type of a password entry.
  keyring_probe::Monitor monitor;
  ss::set({}, bus(), kService, kAccount, "from tidewharf");
  const std::string calls = monitor.stop();
  EXPECT_EQ(shell("secret-tool lookup service tidewharf-test username session"), "from tidewharf");
  keyring_probe::Entry entry = keyring_probe::entry(kService, kAccount);
  EXPECT_EQ(entry.collection, "/org/freedesktop/secrets/collection/login");
  EXPECT_EQ(entry.label, "Password for 'session' on 'tidewharf-test'");
  EXPECT_EQ(entry.attributes, "service=tidewharf-test username=session");
  // gnome-keyring gives every secret back as "text/plain"; what was sent
  // shows on the bus, with the session's algorithm.
  EXPECT_NE(calls.find("member=OpenSession\n   string \"plain\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("      string \"text/plain; charset=utf8\"\n   }\n   boolean true"), std::string::npos) << calls;
}

TEST(SecretService, FindsTheEntryInAnyCollectionWritesOverItAndRemovesEveryMatch) {
  // libsecret's clients store to a collection of their choosing (here the
  // session collection, not login); the entry is found there, and written
  // over where it is.
  EXPECT_EQ(shell("printf %s first | secret-tool store --collection=session --label=x service tidewharf-test "
                  "username session && echo stored"),
            "stored\n");
  EXPECT_EQ(ss::get({}, bus(), kService, kAccount), "first");
  ss::set({}, bus(), kService, kAccount, "second");
  EXPECT_EQ(keyring_probe::itemCount(kService, kAccount), 1);
  EXPECT_EQ(keyring_probe::entry(kService, kAccount).collection, "/org/freedesktop/secrets/collection/session");
  EXPECT_EQ(shell("secret-tool lookup service tidewharf-test username session"), "second");

  // A second one elsewhere: removing leaves none for the next read to find.
  EXPECT_EQ(shell("printf %s other | secret-tool store --label=x service tidewharf-test username session && echo "
                  "stored"),
            "stored\n");
  EXPECT_EQ(keyring_probe::itemCount(kService, kAccount), 2);
  ss::remove({}, bus(), kService, kAccount);
  EXPECT_EQ(keyring_probe::itemCount(kService, kAccount), 0);
  EXPECT_EQ(errorOf([] { ss::get({}, bus(), kService, kAccount); }), "NotFound");
}

TEST(SecretService, LockedCollectionWhosePromptIsDismissedIsAnError) {
  ss::set({}, bus(), kService, kAccount, "x");
  keyring_probe::lockLogin();
  const std::string want = "the collection is locked and its unlock prompt was dismissed";
  EXPECT_EQ(errorOf([] { ss::get({}, bus(), kService, kAccount); }), want);
  EXPECT_EQ(errorOf([] { ss::set({}, bus(), kService, kAccount, "y"); }), want);
  EXPECT_EQ(errorOf([] { ss::remove({}, bus(), kService, kAccount); }), want);
  EXPECT_EQ(errorOf([] { ss::Keyring([] { return bus(); }).prepareSet({}, kService, kAccount); }), want);
}

TEST(SecretService, ABusThatIsNotThereIsAnErrorNotAHang) {
  for (std::string address : {"unix:path=/nonexistent/bus", "unix:path=/nonexistent/bus;unix:path=/elsewhere/bus"}) {
    SCOPED_TRACE(address);
    const std::string want = "connect to D-Bus session bus: no such file or directory";
    EXPECT_EQ(errorOf([&] { ss::get({}, address, kService, kAccount); }), want);
    EXPECT_EQ(errorOf([&] { ss::set({}, address, kService, kAccount, "x"); }), want);
    EXPECT_EQ(errorOf([&] { ss::remove({}, address, kService, kAccount); }), want);
  }
}
