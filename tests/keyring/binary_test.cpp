// The built program signed in through the real gnome-keyring of the test's
// private session bus, against an HTTPS loopback authorization server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "keyring/keyring_probe.hpp"
#include "oauth/credentials.hpp"
#include "platform/text.hpp"
#include "support/https_server.hpp"
#include "support/memory_store.hpp"
#include "support/run_binary.hpp"
#include "support/run_on_terminal.hpp"
#include "support/scripted_server.hpp"
#include "support/session_json.hpp"
#include "support/temp_dir.hpp"

using keyring_probe::fromEnv;
using keyring_probe::storedText;
using keyring_probe::storeWithSecretTool;
using testing_support::HttpsServer;
using testing_support::Recorded;
using testing_support::Reply;
using testing_support::runBinary;
using testing_support::RunResult;
using testing_support::ScriptedServer;
using testing_support::sessionJSON;
using namespace std::chrono;

namespace {

const std::string kBinary = TIDEWHARF_BINARY;
const std::string kPrivateKeyring = std::string(TIDEWHARF_SOURCE_DIR) + "/scripts/private-keyring.sh";
// Runs a command without the bus variables, this session's run-time
// directory at /run/user/UID (UID 0 inside its namespace, whoever runs it).
const std::string kAtRunUser = std::string(TIDEWHARF_SOURCE_DIR) + "/tests/support/at-run-user.sh";
// The 0 in the path is the UID inside the namespace of at-run-user.sh, so the text is the same
// whoever runs the test.
const std::string kNoBusAnywhere =
    "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are not set, and /run/user/0/bus is not a "
    "socket of this user)";

// The program's environment: this test's session bus and runtime
// directory, the test authority, and `extra`.
testing_support::RunOptions session(std::vector<std::string> extra = {}) {
  extra.push_back("DBUS_SESSION_BUS_ADDRESS=" + fromEnv("DBUS_SESSION_BUS_ADDRESS"));
  extra.push_back("XDG_RUNTIME_DIR=" + fromEnv("XDG_RUNTIME_DIR"));
  extra.push_back("SSL_CERT_FILE=" + HttpsServer::ca().caCert);
  return testing_support::withEnv(extra);
}

// What another client may store: the token, when it ends and its issuer.
const std::string kBareSession = sessionJSON({.accessToken = "a",
                                              .refreshToken = "",
                                              .tokenType = "",
                                              .scope = "",
                                              .domain = "https://d",
                                              .clientID = "",
                                              .audience = ""});

// Holds no SSL_CERT_FILE: session() adds that, and a test that does not use session() has to add
// it itself.
std::vector<std::string> signInSettings(const HttpsServer& server) {
  return {"TIDEWHARF_AUTH0_DOMAIN=" + server.url(), "TIDEWHARF_AUTH0_CLIENT_ID=client-1",
          "TIDEWHARF_AUTH0_AUDIENCE=https://api.example/"};
}

}  // namespace

// Goes through the life of one session: sign-in by device code, status, a command that uses the
// token, sign-out, and the same command refused. The steps depend on each other through the one
// keyring entry, so their order matters.
TEST(BinaryKeyring, SignInStatusSignedInCommandAndSignOut) {
  int tokenPolls = 0;
  HttpsServer auth([&](const Recorded& r) {
    if (r.target == "/oauth/device/code")
      return testing_support::json(
          R"({"device_code":"dev-1","user_code":"ABCD-EFGH","verification_uri":"https://auth.example/activate",)"
          R"("expires_in":600,"interval":1})");
    // The first poll is told to wait and the second gets the tokens, so sign-in succeeds only if
    // the program goes on polling after authorization_pending, which comes with status 400.
    if (++tokenPolls == 1) return testing_support::json(R"({"error":"authorization_pending"})", 400);
    return testing_support::json(
        R"({"access_token":"access-1","refresh_token":"refresh-1","token_type":"Bearer","scope":"openid",)"
        R"("expires_in":86400})");
  });
  ScriptedServer service([](const Recorded&) { return testing_support::json(R"({"capabilities":[]})"); });
  auto opts = session(signInSettings(auth));
  opts.env.push_back("TIDEWHARF_BASE_URL=" + service.url());
  opts.env.push_back("PATH=/nonexistent");  // no browser opener to find

  // The polls wait for real: three seconds each.
  RunResult login = runBinary(kBinary, {"auth", "login"}, opts);
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out,
            "Open https://auth.example/activate\nEnter code: ABCD-EFGH\n"
            "Signed in to TideWharf. Credentials are stored in the operating-system keychain.\n");
  // With no opener on PATH the program asks the person to open the address, and it does so on
  // stderr, apart from the address and code on stdout.
  EXPECT_EQ(login.err, "Open the URL above to continue.\n");
  // Two polls of three seconds each make the 6 seconds, though the authority gave an interval of
  // 1.
  EXPECT_GE(login.elapsed, 6s);

  // Another Secret Service client reads what was stored.
  const std::string text = storedText();
  // The first 100 bytes end inside the name of the expiry member, because its value depends on
  // when the test runs.
  EXPECT_EQ(text.substr(0, 100),
            R"({"access_token":"access-1","refresh_token":"refresh-1","token_type":"Bearer","scope":"openid","expir)");
  EXPECT_NE(text.find(R"(,"domain":")" + auth.url() + R"(","client_id":"client-1","audience":"https://api.example/"})"),
            std::string::npos)
      << text;

  RunResult status = runBinary(kBinary, {"auth", "status"}, opts);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\"signed_in\": true"), std::string::npos) << status.out;

  RunResult call = runBinary(kBinary, {"workflow", "capabilities"}, opts);
  EXPECT_EQ(call.status, 0) << call.err;
  // This process got the token only through the keyring, so the header shows that the stored entry
  // was read back.
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer access-1");

  RunResult logout = runBinary(kBinary, {"auth", "logout"}, opts);
  EXPECT_EQ(logout.status, 0);
  EXPECT_EQ(logout.out, "Signed out of TideWharf.\n");
  EXPECT_EQ(keyring_probe::itemCount("tidewharf-cli", "oauth-session"), 0);
  RunResult after = runBinary(kBinary, {"workflow", "capabilities"}, opts);
  EXPECT_EQ(after.err, "error: not signed in; run tidewharf auth login\n");

  // No token of the session shows in any output.
  for (const RunResult* r : {&login, &status, &call, &logout, &after})
    EXPECT_EQ((r->out + r->err).find("access-1"), std::string::npos);
}

// The entry comes from another client, so reading it may not depend on anything that only the
// program's own writer adds. The empty refresh token shows as refresh_available false, and the
// scope "openid email" is split at the space into two array entries.
TEST(BinaryKeyring, StatusReadsAnEntryWrittenBySecretTool) {
  storeWithSecretTool(sessionJSON(
      {.accessToken = "a", .refreshToken = "", .scope = "openid email", .clientID = "c", .audience = "https://api/"}));
  RunResult r = runBinary(kBinary, {"auth", "status"}, session());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"audience\": \"https://api/\",\n  \"expires_at\": \"2999-01-01T00:00:00Z\",\n"
            "  \"issuer\": \"https://auth.example\",\n  \"refresh_available\": false,\n"
            "  \"scope\": [\n    \"openid\",\n    \"email\"\n  ],\n  \"signed_in\": true\n}\n");
}

// Status and sign-out both have to look beyond the login collection, and sign-out has to remove
// the item where it lies.
TEST(BinaryKeyring, ASessionInAnotherCollectionIsFoundAndSignedOut) {
  // Stored by a libsecret client in a collection other than login.
  EXPECT_EQ(keyring_probe::shell("printf %s " + platform::text::shellWord(kBareSession) +
                                 " | secret-tool store --collection=session --label=x service tidewharf-cli username "
                                 "oauth-session && echo stored"),
            "stored\n");
  RunResult status = runBinary(kBinary, {"auth", "status"}, session());
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\"issuer\": \"https://d\""), std::string::npos) << status.out;
  RunResult logout = runBinary(kBinary, {"auth", "logout"}, session());
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(keyring_probe::itemCount("tidewharf-cli", "oauth-session"), 0);
  RunResult after = runBinary(kBinary, {"auth", "status"}, session());
  EXPECT_EQ(after.err, "error: not signed in; run tidewharf auth login\n");
}

TEST(BinaryKeyring, WithoutALoginCollectionTheDefaultOneIsUsed) {
  // A keyring without a login collection whose "default" alias names the
  // session collection; the entry is written and removed by other tools.
  const std::string script =
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.SetAlias string:default "
      "objpath:/org/freedesktop/secrets/collection/session >/dev/null && "
      "printf %s \"$1\" | secret-tool store --label=x service tidewharf-cli username oauth-session && "
      "\"$0\" auth status && \"$0\" auth logout && "
      "! secret-tool lookup service tidewharf-cli username oauth-session";
  // sh -c takes the first argument after the script as $0 and the next as $1: here the program and
  // the session text. The steps are joined by &&, so status 0 means that each one succeeded, and
  // the ! at the end turns a lookup that finds nothing after sign-out into success.
  RunResult r = runBinary(kPrivateKeyring, {"--empty", "/bin/sh", "-c", script, kBinary, kBareSession},
                          testing_support::withEnv({}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"issuer\": \"https://d\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Signed out of TideWharf.\n"), std::string::npos) << r.out;
}

// The authority takes each refresh token once. If both processes sent refresh-1, the later one
// would get invalid_grant and fail, so one has to renew while the other waits and then uses what
// was saved.
TEST(BinaryKeyring, TwoProcessesRenewingAtOnceSendOneRefresh) {
  // Guards current and issued in case the handler runs for two requests at once. The sleep comes
  // before the lock, so it does not hold up the other request.
  std::mutex mu;
  std::string current = "refresh-1";
  int issued = 0;
  HttpsServer auth([&](const Recorded& r) {
    std::this_thread::sleep_for(300ms);  // both processes are renewing meanwhile
    std::lock_guard lock(mu);
    if (r.body.find("refresh_token=" + current) == std::string::npos)
      return testing_support::json(R"({"error":"invalid_grant","error_description":"reused refresh token"})", 400);
    // With issued at 0 the first renewal makes it 1 and the new token refresh-2, and refresh-1 is
    // refused from then on.
    current = "refresh-" + std::to_string(++issued + 1);
    return testing_support::json(R"({"access_token":"access-2","refresh_token":")" + current +
                                 R"(","expires_in":3600})");
  });
  ScriptedServer service([](const Recorded&) { return testing_support::json("{}"); });
  // The session is stored so near its end that both processes find it due for renewal.
  storeWithSecretTool(oauth::encodeCredentials(testing_support::sampleSession(auth.url(), 30s)));
  auto opts = session({"TIDEWHARF_BASE_URL=" + service.url()});

  // Each run writes its own element and join comes before the reads, so the results need no lock.
  RunResult results[2];
  std::thread other([&] { results[1] = runBinary(kBinary, {"workflow", "capabilities"}, opts); });
  results[0] = runBinary(kBinary, {"workflow", "capabilities"}, opts);
  other.join();
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
  // A second renewal sent with refresh-2 would succeed as well, so the exit statuses alone do not
  // prove that there was just one; the count does.
  EXPECT_EQ(auth.requests().size(), 1u);
  auto calls = service.requests();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_EQ(c.header("Authorization"), "Bearer access-2");
  EXPECT_NE(storedText().find(R"("refresh_token":"refresh-2")"), std::string::npos);
}

// Each case runs twice, once with its output captured and once at a terminal. The error must be
// the same both times; the hint belongs to the terminal alone, and there only to the cases where a
// session file would help.
TEST(BinaryKeyring, UnreachableStoresAreClearErrorsNotHangs) {
  testing_support::TempDir dir;
  // A session bus that nothing on it provides, and none that could start, a Secret Service.
  std::ofstream(dir / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>\n"
         "<policy context=\"default\"><allow send_destination=\"*\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/>"
         "</policy></busconfig>\n";
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    testing_support::RunOptions opts;
    std::string reason;
    bool hint;  // at a terminal, the way to a session file follows the error
  } cases[] = {
      {"no bus", kAtRunUser, {"--empty", kBinary, "auth", "status"}, session(), kNoBusAnywhere, true},
      {"no Secret Service",
       "/usr/bin/dbus-run-session",
       {"--config-file=" + (dir / "bus.conf"), "--", kBinary, "auth", "status"},
       testing_support::withEnv({}),
       "no Secret Service on the D-Bus session bus (nothing provides org.freedesktop.secrets)",
       true},
      {"no default collection",
       kPrivateKeyring,
       {"--empty", kBinary, "auth", "status"},
       testing_support::withEnv({}),
       "the Secret Service has no default collection",
       true},
      // A person can unlock it: a file is no answer to that.
      {"locked",
       kPrivateKeyring,
       {"--locked", kBinary, "auth", "status"},
       testing_support::withEnv({}),
       "the collection is locked and its unlock prompt was dismissed",
       false},
  };
  // Ends in \r\n because a terminal turns each newline written to it into a carriage return and a
  // newline.
  const std::string hint =
      "hint: on a machine without a desktop keyring, keep the session in a file: "
      "TIDEWHARF_SESSION_FILE=~/.config/tidewharf/session.json tidewharf auth login\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runBinary(c.program, c.args, c.opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The bus daemon may have a word of its own to say first.
    const std::string line = "error: read secure credential store: " + c.reason + "\n";
    EXPECT_TRUE(r.err.ends_with(line)) << r.err;

    testing_support::TerminalOptions terminal;
    // The same environment as the captured run, plus a terminal type, so that what differs is the
    // terminal.
    terminal.env = c.opts.env;
    terminal.env.push_back("TERM=xterm");
    auto t = testing_support::runOnTerminal(c.program, c.args, terminal);
    EXPECT_EQ(t.status, 1);
    const std::string shown = "error: read secure credential store: " + c.reason + "\r\n" + (c.hint ? hint : "");
    EXPECT_TRUE(t.output.ends_with(shown)) << t.output;
  }
}

// At either level the trace has to name both uses of the store, the read and the save after the
// renewal, and may show neither the tokens that were stored nor those issued.
TEST(BinaryKeyring, TheTraceTellsEachUseOfTheStoreAndNothingOfTheSession) {
  HttpsServer auth([](const Recorded&) {
    return testing_support::json(
        R"({"access_token":"AT/issuedAccess2+x","refresh_token":"RT/issuedRefresh3+x","expires_in":3600})");
  });
  ScriptedServer service([](const Recorded&) { return testing_support::json("{}"); });
  oauth::Credentials stored = testing_support::sampleSession(auth.url(), 30s);
  stored.AccessToken = "AT/storedAccess0+x";
  stored.RefreshToken = "RT/storedRefresh1+x";
  for (const std::string level : {"1", "api"}) {
    SCOPED_TRACE(level);
    // The first round's renewal saves a session good for 3600 seconds. Without the old one put
    // back, the second round would have nothing to renew and no save to trace.
    storeWithSecretTool(oauth::encodeCredentials(stored));  // renewed on each run
    auto opts = session({"TIDEWHARF_BASE_URL=" + service.url(), "TIDEWHARF_DEBUG=" + level});
    RunResult r = runBinary(kBinary, {"workflow", "capabilities"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string line :
         {"debug: session read from the secret store: found (", "debug: session save to the secret store: done ("})
      EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    // Every token that was or is the session's: the word in its middle
    // stays as it is however a form or a JSON text escapes the rest.
    for (const char* word : {"storedAccess0", "storedRefresh1", "issuedAccess2", "issuedRefresh3"})
      EXPECT_EQ(r.err.find(word), std::string::npos) << word << "\n" << r.err;
  }
  EXPECT_EQ(service.requests().size(), 2u);
}

// The program is given no bus address and has to find the socket under /run/user/UID by itself.
// The same directory has to serve for the lock that the renewal takes.
TEST(BinaryKeyring, WithoutTheBusVariablesTheSessionIsFoundUnderRunUser) {
  HttpsServer auth([](const Recorded&) {
    return testing_support::json(R"({"access_token":"access-2","refresh_token":"refresh-2","expires_in":3600})");
  });
  ScriptedServer service([](const Recorded&) { return testing_support::json("{}"); });
  storeWithSecretTool(oauth::encodeCredentials(testing_support::sampleSession(auth.url(), 30s)));
  // The script reads XDG_RUNTIME_DIR to mount it, then unsets both.
  auto opts = session({"TIDEWHARF_BASE_URL=" + service.url()});
  // The script mounts this directory at /run/user/UID, so a lock file the program makes there
  // appears here outside.
  const std::string lock = fromEnv("XDG_RUNTIME_DIR") + "/tidewharf-oauth.lock";

  // Checks the script first: if it left either variable set, the runs below could pass without the
  // fallback being used.
  RunResult env = runBinary(kAtRunUser, {"/usr/bin/env"}, opts);
  EXPECT_EQ(env.out.find("DBUS_SESSION_BUS_ADDRESS="), std::string::npos) << env.out;
  EXPECT_EQ(env.out.find("XDG_RUNTIME_DIR="), std::string::npos) << env.out;

  // Renewed on the way, under the lock in /run/user/UID.
  RunResult call = runBinary(kAtRunUser, {kBinary, "workflow", "capabilities"}, opts);
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer access-2");
  EXPECT_EQ(auth.requests().size(), 1u);
  // access returns 0 when the file exists, so the lock file is still there after the program has
  // ended.
  EXPECT_EQ(::access(lock.c_str(), F_OK), 0);

  RunResult status = runBinary(kAtRunUser, {kBinary, "auth", "status"}, opts);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\"signed_in\": true"), std::string::npos) << status.out;
}

// If the store were tried only after the approval, the person would have signed in for nothing.
// The store error must therefore come before any request to the authority and before any output on
// stdout.
TEST(BinaryKeyring, SignInAsksTheStoreFirstAndSendsNothingWhenItCannotBeUsed) {
  HttpsServer auth([](const Recorded&) { return testing_support::json(R"({"error":"unexpected"})", 400); });
  auto settings = signInSettings(auth);
  // Lets the program reach the authority if it tries to. Without the CA a sign-in that did ask too
  // early could fail in the TLS handshake, and the empty request list at the end would prove
  // nothing.
  settings.push_back("SSL_CERT_FILE=" + HttpsServer::ca().caCert);
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {"locked",
       kPrivateKeyring,
       {"--locked", kBinary, "auth", "login"},
       "the collection is locked and its unlock prompt was dismissed"},
      {"no bus", kAtRunUser, {"--empty", kBinary, "auth", "login"}, kNoBusAnywhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runBinary(c.program, c.args, testing_support::withEnv(settings));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with("error: read secure credential store: " + c.reason + "\n")) << r.err;
  }
  EXPECT_TRUE(auth.requests().empty());
}
