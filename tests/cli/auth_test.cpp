// The auth command and the signed-in client, with the session in memory
// and an HTTPS loopback authorization server.

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "cli/harness.hpp"
#include "oauth/credentials.hpp"
#include "support/https_server.hpp"
#include "support/memory_store.hpp"
#include "support/scripted_server.hpp"

using testing_support::AppHarness;
using testing_support::HttpsServer;
using testing_support::Recorded;
using testing_support::Reply;
using testing_support::sampleSession;
using testing_support::ScriptedServer;
using namespace std::chrono;

namespace {

// Points the harness's sign-in settings at `server`.
void signInAt(AppHarness& h, const HttpsServer& server) {
  // The server's certificate comes from the tests' own authority, so SSL_CERT_FILE must name that
  // authority's certificate or the HTTPS connection would be refused. The other three variables
  // are the ones that sign-in needs; a harness without them reports that OAuth is not configured.
  h.env["TIDEWHARF_AUTH0_DOMAIN"] = server.url();
  h.env["TIDEWHARF_AUTH0_CLIENT_ID"] = "client-1";
  h.env["TIDEWHARF_AUTH0_AUDIENCE"] = "https://api.example/";
  h.env["SSL_CERT_FILE"] = HttpsServer::ca().caCert;
}

}  // namespace

// These harnesses have neither a session nor sign-in settings, so an error about the words proves
// that they are checked first. The subcommand is case-sensitive, and an unknown one is quoted with
// its control characters escaped, so a tab shows as \t.
TEST(Auth, WordsAreCheckedBeforeAnythingElse) {
  struct Case {
    cli::Args args;
    std::string err;
  } cases[] = {
      {{"auth"}, "error: usage: tidewharf auth login|status|logout\n"},
      {{"auth", "login", "now"}, "error: usage: tidewharf auth login|status|logout\n"},
      {{"auth", "status", "extra"}, "error: usage: tidewharf auth login|status|logout\n"},
      {{"auth", "Status"}, "error: unknown auth command \"Status\"\n"},
      {{"auth", "log\tout"}, "error: unknown auth command \"log\\tout\"\n"},
  };
  for (const auto& c : cases) {
    AppHarness h;
    EXPECT_EQ(h.run(c.args), 1);
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_EQ(h.out.str(), "");
  }
}

TEST(Auth, LogoutRemovesTheSessionAndSaysSoEvenWhenNoneIsStored) {
  AppHarness h;
  h.store->put(sampleSession("https://auth.example", 3600s));
  // The second round finds the store already empty and must still succeed with the same message,
  // so logging out can be repeated without harm.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(h.run({"auth", "logout"}), 0);
    EXPECT_FALSE(h.store->text().has_value());
  }
  EXPECT_EQ(h.out.str(), "Signed out of TideWharf.\nSigned out of TideWharf.\n");
}

TEST(Auth, StatusPrintsTheSessionAndFailsWhenNoTokenCanBeHad) {
  AppHarness h;
  EXPECT_EQ(h.run({"auth", "status"}), 1);
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(), "error: not signed in; run tidewharf auth login\n");

  AppHarness usable;
  // Kept in a variable because the expected output needs the same expiry time, which depends on
  // when the test runs.
  oauth::Credentials c = sampleSession("https://auth.example", 3600s);
  usable.store->put(c);
  EXPECT_EQ(usable.run({"auth", "status"}), 0);
  EXPECT_EQ(usable.out.str(), "{\n  \"audience\": \"https://stored.example/\",\n  \"expires_at\": \"" +
                                  oauth::formatRFC3339(c.ExpiresAt) +
                                  "\",\n  \"issuer\": \"https://auth.example\",\n  \"refresh_available\": true,\n"
                                  "  \"scope\": [\n    \"openid\",\n    \"offline_access\"\n  ],\n"
                                  "  \"signed_in\": true\n}\n");

  // A stored session that cannot give a token: shown, then the reason.
  AppHarness expired;
  c = sampleSession("https://auth.example", -60s);
  // With no refresh token and an expiry a minute ago, there is nothing left to get a token with.
  // The session's details still go to standard output, with signed_in false, and the reason goes
  // to the error stream with exit code 1.
  c.RefreshToken.clear();
  expired.store->put(c);
  EXPECT_EQ(expired.run({"auth", "status"}), 1);
  EXPECT_NE(expired.out.str().find("\"refresh_available\": false,"), std::string::npos) << expired.out.str();
  EXPECT_NE(expired.out.str().find("\"signed_in\": false\n"), std::string::npos);
  EXPECT_EQ(expired.err.str(), "error: OAuth session expired; run tidewharf auth login\n");
}

TEST(Auth, StatusInterruptedWhileRenewingPrintsNothingButTheCancellation) {
  // Declared ahead of the server because the handler refers to it: locals are destroyed in reverse
  // order, so the server goes first.
  std::stop_source stop;
  HttpsServer server([&](const Recorded&) {
    stop.request_stop();  // Ctrl-C while the renewal is on its way
    // Holds the reply back so that the client notices the cancellation before a new token arrives;
    // an immediate answer could let the renewal succeed.
    std::this_thread::sleep_for(200ms);
    return testing_support::json(R"({"access_token":"access-2","expires_in":3600})");
  });
  AppHarness h;
  signInAt(h, server);
  // Ten seconds are left, so the session is still valid, but that is close enough to its end for
  // status to renew it first. The test depends on this: with a longer life no request would reach
  // the server, and nothing would ask for the stop.
  h.store->put(sampleSession(server.url(), 10s));
  EXPECT_EQ(h.run({"auth", "status"}, platform::Context(stop.get_token())), 1);
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(), "error: context canceled\n");
}

TEST(Auth, LoginUsesTheAppsLauncherAndStore) {
  // Plays both steps of the device sign-in: the first request gets the code and the page to open,
  // and any other target gets the tokens at once, as if the user had already approved.
  HttpsServer server([](const Recorded& r) {
    if (r.target == "/oauth/device/code")
      return testing_support::json(
          R"({"device_code":"d","user_code":"U-1","verification_uri_complete":"https://v/x","expires_in":60})");
    return testing_support::json(R"({"access_token":"access-9","refresh_token":"r","expires_in":3600})");
  });
  AppHarness h;
  signInAt(h, server);
  // The slash at the end is deliberate: the stored Domain is compared with the plain address
  // below, so it must be dropped on the way.
  h.env["TIDEWHARF_AUTH0_DOMAIN"] = server.url() + "/";
  ASSERT_EQ(h.run({"auth", "login"}), 0) << h.err.str();
  EXPECT_EQ(h.out.str(),
            "Open https://v/x\nEnter code: U-1\n"
            "Signed in to TideWharf. Credentials are stored in the operating-system keychain.\n");
  ASSERT_EQ(h.launched.size(), 1u);
  EXPECT_EQ(h.launched[0].program, "xdg-open");
  EXPECT_EQ(h.launched[0].args, std::vector<std::string>{"https://v/x"});
  // The launcher must not wait for the browser, since login still has to fetch the tokens while
  // the page is open.
  EXPECT_EQ(h.launched[0].wait, platform::process::Wait::No);
  EXPECT_EQ(h.store->record().AccessToken, "access-9");
  EXPECT_EQ(h.store->record().Domain, server.url());

  // No sign-in variables are set here, so login has to stop with the names of the settings it
  // needs.
  AppHarness unconfigured;
  EXPECT_EQ(unconfigured.run({"auth", "login"}), 1);
  EXPECT_EQ(unconfigured.err.str(),
            "error: TideWharf OAuth is not configured in this build; set TIDEWHARF_AUTH0_DOMAIN, "
            "TIDEWHARF_AUTH0_CLIENT_ID, and TIDEWHARF_AUTH0_AUDIENCE\n");
}

TEST(SignedInClient, WithoutAStaticTokenTheSessionsTokenIsSent) {
  ScriptedServer service([](const Recorded&) { return testing_support::json(R"({"ok":true})"); });
  AppHarness h;
  h.env["TIDEWHARF_BASE_URL"] = service.url();
  h.store->put(sampleSession("https://auth.example", 3600s));
  EXPECT_EQ(h.run({"workflow", "capabilities"}), 0) << h.err.str();
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer access-1");

  AppHarness none;
  none.env["TIDEWHARF_BASE_URL"] = service.url();
  EXPECT_EQ(none.run({"workflow", "capabilities"}), 1);
  EXPECT_EQ(none.err.str(), "error: not signed in; run tidewharf auth login\n");
  // Still the one request from the first harness: without a session the command fails before it
  // contacts the service.
  EXPECT_EQ(service.requests().size(), 1u);

  // A static token wins, and the store is not read.
  AppHarness token;
  token.env["TIDEWHARF_BASE_URL"] = service.url();
  token.env["TIDEWHARF_TOKEN"] = "static";
  token.store->put(sampleSession("https://auth.example", 3600s));
  EXPECT_EQ(token.run({"workflow", "capabilities"}), 0);
  // The stored session is valid and would give access-1, so seeing "static" here shows which of
  // the two is preferred.
  EXPECT_EQ(service.requests().at(1).header("Authorization"), "Bearer static");
}

// Follows one command across a renewal. The run and the first two polls use access-1; while
// answering the second poll the service handler swaps in a session with 30 seconds left, so the
// third poll finds it about to run out, renews it and goes out with access-2. That works only
// because the client asks for a token before each request instead of keeping the first one.
TEST(SignedInClient, ATokenThatRunsOutDuringAJobWaitIsRenewed) {
  HttpsServer auth([](const Recorded&) {
    return testing_support::json(R"({"access_token":"access-2","refresh_token":"refresh-2","expires_in":3600})");
  });
  AppHarness h;
  signInAt(h, auth);
  h.store->put(sampleSession(auth.url(), 3600s));
  int polls = 0;
  ScriptedServer service([&](const Recorded& r) {
    if (r.target == "/workflow/run") return testing_support::json(R"({"job_id":"J1"})");
    if (r.target == "/workflow/jobs/J1/result") return testing_support::json(R"({"done":true})");
    // The session runs out while the job is under way.
    if (++polls == 2) h.store->put(sampleSession(auth.url(), 30s));
    // polls was raised just above, so polls 1 and 2 answer running and poll 3 completed. The swap
    // at poll 2 thus leaves one more poll and the result to be fetched with the new token.
    return testing_support::json(polls < 3 ? R"({"status":"running"})" : R"({"status":"completed"})");
  });
  h.env["TIDEWHARF_BASE_URL"] = service.url();
  // Keeps the pauses between polls from slowing the test down.
  h.app.PollInterval = milliseconds(1);
  EXPECT_EQ(h.run({"workflow", "run", "goal", "--wait"}), 0) << h.err.str();
  std::vector<std::string> seen;
  for (const auto& r : service.requests()) seen.push_back(r.target + " " + r.header("Authorization"));
  EXPECT_EQ(seen, (std::vector<std::string>{"/workflow/run Bearer access-1", "/workflow/jobs/J1 Bearer access-1",
                                            "/workflow/jobs/J1 Bearer access-1", "/workflow/jobs/J1 Bearer access-2",
                                            "/workflow/jobs/J1/result Bearer access-2"}));
  // One renewal serves both the third poll and the result, so the new session must have been
  // stored and reused. The next line checks that the new refresh token was saved with it, which
  // matters where a server accepts each refresh token only once.
  EXPECT_EQ(auth.requests().size(), 1u);
  EXPECT_EQ(h.store->record().RefreshToken, "refresh-2");
}
