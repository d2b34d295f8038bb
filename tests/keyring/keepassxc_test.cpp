// The secret store client against KeePassXC with its default settings:
// an item is locked to every new client until a person allows it in
// KeePassXC's access dialog, and a locked database asks for its password.
// Each test runs in a private session with KeePassXC on a virtual display
// (private-keyring.sh --provider keepassxc --display), whose dialogs a
// keyring_probe::Person answers, or nobody does.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "keyring/keyring_probe.hpp"
#include "keyring/person.hpp"
#include "secret_service/secret_service.hpp"

namespace ss = secret_service;
using keyring_probe::Answer;
using keyring_probe::fromEnv;
using keyring_probe::Person;
using namespace std::chrono_literals;

namespace {

constexpr const char* kService = "tidewharf-test";
constexpr const char* kAccount = "session";

std::string bus() { return fromEnv("DBUS_SESSION_BUS_ADDRESS"); }

// What another program stores: its item is locked to this one.
void storeElsewhere(const std::string& secret) {
  ASSERT_EQ(keyring_probe::shell("printf %s '" + secret + "' | secret-tool store --label=x service " + kService +
                                 " username " + kAccount + " && echo stored"),
            "stored\n");
}

// Keeps what the keyring tells of its dialogs, and may act on it.
struct Dialogs {
  std::mutex mu;
  std::vector<std::string> told;
  std::function<void(ss::Dialog)> onShown = [](ss::Dialog) {};

  ss::Options options(std::chrono::milliseconds limit = 60s) {
    return {.dialogs =
                [this](std::optional<ss::Dialog> d) {
                  {
                    std::lock_guard lock(mu);
                    told.push_back(!d                         ? "end"
                                   : *d == ss::Dialog::Unlock ? "unlock"
                                   : *d == ss::Dialog::Access ? "access"
                                                              : "other");
                  }
                  if (d) onShown(*d);
                },
            .promptLimit = limit};
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return told;
  }
};

template <typename F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const ss::NotFound&) {
    return "NotFound";
  } catch (const platform::Cancelled& e) {
    return e.what();
  } catch (const platform::Error& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(KeePassXC, ReadsAndWritesTheEntryOnceAPersonAllowsIt) {
  Person person;
  storeElsewhere("from another program");
  Dialogs dialogs;
  ss::Keyring keyring([] { return bus(); }, dialogs.options());
  EXPECT_EQ(keyring.get({}, kService, kAccount), "from another program");
  // Written over the item found, byte for byte, on the same connection:
  // allowed once, it asks no more.
  const std::string cases[] = {
      R"({"access_token":"\u003ca\u0026b\u003e","expires_at":"2025-06-30T14:03:07.25+02:00"})",
      "\xc3\xbcnic\xc3\xb6"
      "de \xe2\x9c\x93 and a line\nbreak",
      std::string(64 * 1024, 'x'),
  };
  for (const std::string& secret : cases) {
    SCOPED_TRACE(secret.substr(0, 40));
    keyring.set({}, kService, kAccount, secret);
    EXPECT_EQ(keyring.get({}, kService, kAccount), secret);
  }
  EXPECT_EQ(keyring_probe::itemCount(kService, kAccount), 1);
  EXPECT_EQ(person.stop(), (std::map<std::string, int>{{"access", 1}}));
  EXPECT_EQ(dialogs.seen(), (std::vector<std::string>{"access", "end"}));

  keyring.remove({}, kService, kAccount);
  EXPECT_EQ(keyring_probe::itemCount(kService, kAccount), 0);
  EXPECT_EQ(errorOf([&] { keyring.get({}, kService, kAccount); }), "NotFound");
}

TEST(KeePassXC, ALockedDatabaseIsUnlockedThroughItsDialogThenTheItemThroughItsOwn) {
  storeElsewhere("kept");
  keyring_probe::lockDatabase();
  Person person;
  Dialogs dialogs;
  ss::Keyring keyring([] { return bus(); }, dialogs.options());
  EXPECT_EQ(keyring.get({}, kService, kAccount), "kept");
  EXPECT_EQ(dialogs.seen(), (std::vector<std::string>{"unlock", "end", "access", "end"}));
  // Locked again under a kept connection, as KeePassXC's idle timeout
  // does while `mcp serve` runs: unlocked through the prompt again, not
  // left to the search's own dialog (nor the reply limit).
  keyring_probe::lockDatabase();
  EXPECT_EQ(keyring.get({}, kService, kAccount), "kept");
  std::map<std::string, int> answered = person.stop();
  EXPECT_EQ(answered["unlock"], 2);
  const std::vector<std::string> seen = dialogs.seen();
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 4, seen.begin() + 6), (std::vector<std::string>{"unlock", "end"}));
}

TEST(KeePassXC, ADialogThePersonDismissesIsTheOperationsAnswer) {
  struct Case {
    std::string name;
    bool lockFirst;
    Answer access, unlock;
    std::string want;
  } cases[] = {
      {"access denied", false, Answer::Deny, Answer::Allow, "the item is locked and its access prompt was dismissed"},
      {"unlock cancelled", true, Answer::Allow, Answer::Deny,
       "the collection is locked and its unlock prompt was dismissed"},
  };
  storeElsewhere("kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lockFirst) keyring_probe::lockDatabase();
    Person person({c.access}, c.unlock);
    ss::Keyring keyring([] { return bus(); });
    EXPECT_EQ(errorOf([&] { keyring.get({}, kService, kAccount); }), c.want);
    EXPECT_EQ(errorOf([&] { keyring.set({}, kService, kAccount, "other"); }), c.want);
    EXPECT_EQ(errorOf([&] { keyring.prepareSet({}, kService, kAccount); }), c.want);
    EXPECT_EQ(errorOf([&] { keyring.remove({}, kService, kAccount); }), c.want);
    // (A search of a locked database waits for its unlock dialog.)
    if (!c.lockFirst) {
      EXPECT_EQ(keyring_probe::itemCount(kService, kAccount), 1);
    }
  }
}

// Reads with nobody at the dialog that `dialog` names ("access", or
// "unlock" for a locked database), which must end after the two seconds
// given, the dialog withdrawn, with `want`.
void expectUnanswered(const std::string& dialog, const std::string& want) {
  storeElsewhere("kept");
  if (dialog == "unlock") keyring_probe::lockDatabase();
  keyring_probe::Monitor monitor;
  Dialogs dialogs;
  ss::Keyring keyring([] { return bus(); }, dialogs.options(2s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { keyring.get({}, kService, kAccount); }), want);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 30s);
  EXPECT_EQ(dialogs.seen(), (std::vector<std::string>{dialog, "end"}));
  const std::string calls = monitor.stop();
  EXPECT_NE(calls.find("interface=org.freedesktop.Secret.Prompt; member=Dismiss"), std::string::npos) << calls;
}

TEST(KeePassXC, AnAccessDialogNobodyAnswersEndsAtTheLimitAndIsWithdrawn) {
  expectUnanswered("access", "the item is locked and its access prompt went unanswered for 2 seconds");
}

TEST(KeePassXC, AnUnlockDialogNobodyAnswersEndsAtTheLimitAndIsWithdrawn) {
  // KeePassXC holds back the answer to a search of its locked database
  // until its own unlock dialog is answered: the read waits on its prompt
  // instead, within the limit.
  expectUnanswered("unlock", "the collection is locked and its unlock prompt went unanswered for 2 seconds");
}

TEST(KeePassXC, TheServiceLeavingEndsTheWaitAtOnce) {
  storeElsewhere("kept");
  Dialogs dialogs;
  std::chrono::steady_clock::time_point left;
  dialogs.onShown = [&](ss::Dialog) {
    keyring_probe::killKeePassXC();
    left = std::chrono::steady_clock::now();
  };
  ss::Keyring keyring([] { return bus(); }, dialogs.options(120s));
  EXPECT_EQ(errorOf([&] { keyring.get({}, kService, kAccount); }),
            "the item is locked and the Secret Service left the bus before its access prompt was answered");
  EXPECT_LT(std::chrono::steady_clock::now() - left, 30s);
  EXPECT_EQ(dialogs.seen(), (std::vector<std::string>{"access", "end"}));
  // Gone for good: the next operation says so at once.
  EXPECT_EQ(errorOf([&] { keyring.get({}, kService, kAccount); }),
            "no Secret Service on the D-Bus session bus (nothing provides org.freedesktop.secrets)");
}

TEST(KeePassXC, AnInterruptWithdrawsTheDialogAndDropsTheConnection) {
  storeElsewhere("kept");
  keyring_probe::Monitor monitor;
  std::stop_source interrupt;
  Dialogs dialogs;
  dialogs.onShown = [&](ss::Dialog) { interrupt.request_stop(); };
  ss::Keyring keyring([] { return bus(); }, dialogs.options());
  EXPECT_EQ(errorOf([&] { keyring.get(platform::Context(interrupt.get_token()), kService, kAccount); }),
            "context canceled");
  {
    Person person;
    EXPECT_EQ(keyring.get({}, kService, kAccount), "kept");
  }
  const std::string calls = monitor.stop();
  EXPECT_NE(calls.find("interface=org.freedesktop.Secret.Prompt; member=Dismiss"), std::string::npos) << calls;
  // The read after the interrupt came from a connection of its own.
  EXPECT_EQ(keyring_probe::callers(calls, "org.freedesktop.Secret.Service", "SearchItems").size(), 2u) << calls;
}
