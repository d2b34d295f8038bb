// The built program signed in through KeePassXC as a person at the desktop
// meets it: KeePassXC's default settings, its dialogs on a virtual display
// answered by a keyring_probe::Person, against an HTTPS loopback
// authorization server whose tokens live 30 seconds, so that every command
// renews the session (read, refresh, save over the item).

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "keyring/keyring_probe.hpp"
#include "keyring/person.hpp"
#include "oauth/credentials.hpp"
#include "support/https_server.hpp"
#include "support/memory_store.hpp"
#include "support/run_binary.hpp"
#include "support/run_on_terminal.hpp"
#include "support/scripted_server.hpp"

using keyring_probe::Answer;
using keyring_probe::fromEnv;
using keyring_probe::Person;
using testing_support::HttpsServer;
using testing_support::Recorded;
using testing_support::runBinary;
using testing_support::RunResult;
using testing_support::ScriptedServer;
using namespace std::chrono_literals;

namespace {

const std::string kBinary = TIDEWHARF_BINARY;
using Dialogs = std::map<std::string, int>;

// Signs in at the first poll; every refresh token is good once (a spent
// one is refused), and every access token lives 30 seconds.
class Authority {
 public:
  std::string url() const { return server_.url(); }
  int refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }
  std::string lastAccessToken() {
    std::lock_guard lock(mu_);
    return "access-" + std::to_string(issued_);
  }
  std::vector<Recorded> requests() const { return server_.requests(); }

 private:
  testing_support::Reply answer(const Recorded& r) {
    std::lock_guard lock(mu_);
    if (r.target == "/oauth/device/code")
      return testing_support::json(
          R"({"device_code":"dev-1","user_code":"ABCD-EFGH","verification_uri":"https://auth.example/activate",)"
          R"("expires_in":600,"interval":1})");
    if (r.body.find("grant_type=refresh_token") != std::string::npos) {
      // The form's fields go in name order: the refresh token last.
      if (!r.body.ends_with("refresh_token=refresh-" + std::to_string(issued_)))
        return testing_support::json(R"({"error":"invalid_grant","error_description":"refresh token reused"})", 400);
      ++refreshes_;
    }
    ++issued_;
    const std::string n = std::to_string(issued_);
    return testing_support::json(R"({"access_token":"access-)" + n + R"(","refresh_token":"refresh-)" + n +
                                 R"(","token_type":"Bearer","expires_in":30})");
  }

  std::mutex mu_;
  int issued_ = 0;
  int refreshes_ = 0;
  HttpsServer server_{[this](const Recorded& r) { return answer(r); }};
};

// The program's environment: this test's session bus and run-time
// directory, the test authority and `extra`.
testing_support::RunOptions session(std::vector<std::string> extra = {}) {
  extra.push_back("DBUS_SESSION_BUS_ADDRESS=" + fromEnv("DBUS_SESSION_BUS_ADDRESS"));
  extra.push_back("XDG_RUNTIME_DIR=" + fromEnv("XDG_RUNTIME_DIR"));
  extra.push_back("SSL_CERT_FILE=" + HttpsServer::ca().caCert);
  extra.push_back("PATH=/nonexistent");  // no browser opener to find
  return testing_support::withEnv(extra);
}

std::vector<std::string> settings(const Authority& auth, const ScriptedServer& service) {
  return {"TIDEWHARF_AUTH0_DOMAIN=" + auth.url(), "TIDEWHARF_AUTH0_CLIENT_ID=client-1",
          "TIDEWHARF_AUTH0_AUDIENCE=https://api.example/", "TIDEWHARF_BASE_URL=" + service.url()};
}

// A session another program stored, `left` from expiry.
void storeSession(const Authority& auth, std::chrono::seconds left) {
  oauth::Credentials c = testing_support::sampleSession(auth.url(), left);
  c.RefreshToken = "refresh-0";
  keyring_probe::storeWithSecretTool(oauth::encodeCredentials(c));
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"1"}}})"
    "\n";
const std::string kCapabilities =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tidewharf.workflow.capabilities",)"
    R"("arguments":{}}})"
    "\n";

}  // namespace

TEST(KeePassXCBinary, SignInCommandsMcpServeAndSignOutFlow) {
  Authority auth;
  ScriptedServer service([](const Recorded&) { return testing_support::json(R"({"capabilities":[]})"); });
  const auto opts = session(settings(auth, service));

  // Signing in creates the entry, which asks nothing.
  {
    Person person;
    RunResult login = runBinary(kBinary, {"auth", "login"}, opts);
    ASSERT_EQ(login.status, 0) << login.err;
    EXPECT_EQ(person.stop(), Dialogs{});
  }
  // Every later command is a process of its own, which KeePassXC asks the
  // person about once; its renewals (with a 30-second token, each time a
  // token is wanted) write over the item without asking.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"auth", "status"}, std::vector<std::string>{"workflow", "capabilities"}}) {
    SCOPED_TRACE(args[0]);
    Person person;
    RunResult r = runBinary(kBinary, args, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(person.stop(), (Dialogs{{"access", 1}}));
  }
  EXPECT_EQ(auth.refreshes(), 3);  // status once; the command for its client, then for its request
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer " + auth.lastAccessToken());

  // The server asks once at its start; each tool call renews over the same
  // connection.
  {
    Person person;
    auto serve = opts;
    serve.input = kInitialize + kCapabilities + kCapabilities;
    RunResult r = runBinary(kBinary, {"mcp", "serve"}, serve);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(person.stop(), (Dialogs{{"access", 1}}));
  }
  EXPECT_EQ(auth.refreshes(), 6);
  EXPECT_EQ(service.requests().size(), 3u);
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer " + auth.lastAccessToken());

  {
    Person person;
    RunResult logout = runBinary(kBinary, {"auth", "logout"}, opts);
    EXPECT_EQ(logout.status, 0) << logout.err;
    EXPECT_EQ(logout.out, "Signed out of TideWharf.\n");
    EXPECT_EQ(person.stop(), (Dialogs{{"access", 1}}));
  }
  EXPECT_EQ(keyring_probe::itemCount("tidewharf-cli", "oauth-session"), 0);
}

TEST(KeePassXCBinary, ALockedDatabaseIsUnlockedThroughItsDialogSaidOnTheStatusLine) {
  Authority auth;
  ScriptedServer service([](const Recorded&) { return testing_support::json("{}"); });
  storeSession(auth, 3600s);
  keyring_probe::lockDatabase();
  {
    Person person;
    testing_support::TerminalOptions terminal;
    terminal.env = session().env;
    testing_support::TerminalResult r = testing_support::runOnTerminal(kBinary, {"auth", "status"}, terminal);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(person.stop(), (Dialogs{{"access", 1}, {"unlock", 1}}));
    // Each wait is told, then erased before anything else is written.
    EXPECT_NE(r.output.find("\rwaiting for the keyring's unlock dialog\x1b[K\r\x1b[K"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\rwaiting for the keyring's access dialog\x1b[K\r\x1b[K{"), std::string::npos) << r.output;
  }
  // On a pipe, nothing of it.
  keyring_probe::lockDatabase();
  Person person;
  RunResult r = runBinary(kBinary, {"auth", "status"}, session());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(person.stop(), (Dialogs{{"access", 1}, {"unlock", 1}}));
}

TEST(KeePassXCBinary, TheServiceLeavingAtItsDialogEndsTheCommandAtOnce) {
  Authority auth;
  storeSession(auth, 3600s);
  std::chrono::steady_clock::time_point left;
  std::thread crash([&] {
    for (int i = 0; i < 1200; ++i) {
      if (!keyring_probe::shell("xdotool search --onlyvisible --name 'Access Request' 2>/dev/null").empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    keyring_probe::killKeePassXC();
    left = std::chrono::steady_clock::now();
  });
  RunResult r = runBinary(kBinary, {"auth", "status"}, session());
  const auto ended = std::chrono::steady_clock::now();
  crash.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: read secure credential store: the item is locked and the Secret Service left the bus before its "
            "access prompt was answered\n");
  EXPECT_LT(ended - left, 20s);
}

TEST(KeePassXCBinary, CtrlCAtADialogEndsTheCommandAtOnceAndWithdrawsIt) {
  Authority auth;
  storeSession(auth, 3600s);
  keyring_probe::Monitor monitor;
  testing_support::TerminalOptions terminal;
  terminal.env = session().env;
  terminal.interruptWhen = [](const std::string& output) {
    return output.find("waiting for the keyring's access dialog") != std::string::npos;
  };
  const auto start = std::chrono::steady_clock::now();
  testing_support::TerminalResult r = testing_support::runOnTerminal(kBinary, {"auth", "status"}, terminal);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.output.ends_with("\r\x1b[Kerror: context canceled\r\n")) << r.output;
  const std::string calls = monitor.stop();
  EXPECT_NE(calls.find("interface=org.freedesktop.Secret.Prompt; member=Dismiss"), std::string::npos) << calls;
}

TEST(KeePassXCBinary, ASaveThePersonDeniesStopsTheRenewalBeforeItsTokenIsSpent) {
  // Allowed for one read at a time ("Remember" unticked), the entry is
  // locked again when the renewal is about to save: asked then, before the
  // refresh token goes out, and denied.
  Authority auth;
  ScriptedServer service([](const Recorded&) { return testing_support::json("{}"); });
  storeSession(auth, 30s);
  Person person({Answer::AllowOnce, Answer::AllowOnce, Answer::Deny});
  RunResult r = runBinary(kBinary, {"workflow", "capabilities"}, session(settings(auth, service)));
  EXPECT_EQ(person.stop(), (Dialogs{{"access", 3}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: save OAuth session in secure credential store: the item is locked and its access prompt was "
            "dismissed\n");
  EXPECT_TRUE(auth.requests().empty());
  EXPECT_TRUE(service.requests().empty());
}

TEST(KeePassXCWithoutConfirmation, ARenewalInANewProcessAsksNothing) {
  // Without "confirm access" KeePassXC asks nothing of a read; saving over
  // an item another process wrote with CreateItem would still ask (its
  // 2.7.4 does), where the item's own SetSecret does not.
  Authority auth;
  ScriptedServer service([](const Recorded&) { return testing_support::json("{}"); });
  storeSession(auth, 30s);
  Person person;
  for (int i = 0; i < 2; ++i) {
    RunResult r = runBinary(kBinary, {"workflow", "capabilities"}, session(settings(auth, service)));
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(person.stop(), Dialogs{});
  EXPECT_EQ(auth.refreshes(), 4);
  EXPECT_EQ(keyring_probe::itemCount("tidewharf-cli", "oauth-session"), 1);
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer " + auth.lastAccessToken());
}
