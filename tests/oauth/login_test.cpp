// Device authorization sign-in against an HTTPS loopback authorization
// server, with a clock that moves only when the manager waits.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stop_token>

#include "oauth/file_store.hpp"
#include "oauth/manager.hpp"
#include "oauth/rig.hpp"
#include "support/temp_dir.hpp"

using oauth_test::Rig;
using testing_support::HttpsServer;
using testing_support::Recorded;
using testing_support::Reply;
using namespace std::chrono;

namespace {

Reply text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.contentType = "text/plain";
  r.body = std::move(body);
  return r;
}

const char* kDevice =
    R"({"device_code":"dev-1","user_code":"ABCD-EFGH","verification_uri":"https://auth.example/activate",)"
    R"("verification_uri_complete":"https://auth.example/activate?user_code=ABCD-EFGH","expires_in":600,"interval":1})";
const char* kTokens = R"({"access_token":"access-new","refresh_token":"refresh-new","token_type":"Bearer",)"
                      R"("scope":"openid offline_access","expires_in":86400})";

// Answers /oauth/device/code with `device` and the n-th request to
// /oauth/token with tokens[n]; the last token reply repeats.
HttpsServer::Handler flow(Reply device, std::vector<Reply> tokens) {
  // std::function copies its target, and the copies of this lambda must count together, hence a
  // shared counter. It is atomic so that requests served on different threads cannot get the same
  // index.
  auto n = std::make_shared<std::atomic<size_t>>(0);
  return [=](const Recorded& r) {
    if (r.target == "/oauth/device/code") return device;
    size_t i = (*n)++;
    // With two replies the third request has i = 2, and min(2, 1) picks the last one again.
    // `tokens` must not be empty: size() - 1 would wrap round and the index would run past the
    // end.
    return tokens[std::min(i, tokens.size() - 1)];
  };
}

size_t tokenRequests(const HttpsServer& server) {
  size_t n = 0;
  for (const auto& r : server.requests()) n += r.target == "/oauth/token";
  return n;
}

struct Outcome {
  std::string error;  // "" on success
  std::string out, err;
};

// Turns an exception into Outcome::error so that a test can also look at what was printed before
// the failure; that is why the streams are read after the catch. An exception with an empty
// message would look like success.
Outcome login(Rig& rig, const platform::Context& ctx = {}) {
  platform::io::StringWriter out, err;
  Outcome o;
  try {
    rig.m.Login(ctx, out, err);
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  o.out = out.str();
  o.err = err.str();
  return o;
}

}  // namespace

TEST(Settings, EnvironmentOverBuiltInDefaultsWithDomainNormalised) {
  struct Case {
    std::string domain, clientID, audience;
    std::string wantDomain, wantClientID, wantAudience;
  } cases[] = {
      {"auth.example.com/", "c", "a", "https://auth.example.com", "c", "a"},
      {"auth.example.com///", "c", "a", "https://auth.example.com", "c", "a"},
      {"  https://auth.example.com/ ", " c ", " https://api/ ", "https://auth.example.com", "c", "https://api/"},
      {"http://auth.example.com", "c", "a", "https://http://auth.example.com", "c", "a"},
      {"HTTPS://auth.example.com", "c", "a", "https://HTTPS://auth.example.com", "c", "a"},
      {" \t", "   ", "", "https://default.example", "default-client", "https://default-api/"},
  };
  const oauth::Settings defaults{"default.example/", " default-client ", "https://default-api/"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    Rig rig("");
    rig.env["TIDEWHARF_AUTH0_DOMAIN"] = c.domain;
    rig.env["TIDEWHARF_AUTH0_CLIENT_ID"] = c.clientID;
    rig.env["TIDEWHARF_AUTH0_AUDIENCE"] = c.audience;
    rig.rebuild(defaults);
    EXPECT_EQ(rig.m.Domain, c.wantDomain);
    EXPECT_EQ(rig.m.ClientID, c.wantClientID);
    EXPECT_EQ(rig.m.Audience, c.wantAudience);
    // 87 is the length of the eight scopes joined by single blanks, from "openid" to
    // "research:run", the text the sign-in test below sees as `scope` in the request.
    EXPECT_EQ(rig.m.Scopes.size(), 87u);
  }
}

// The sources in order: XDG_RUNTIME_DIR unless it is blank, then a directory named after the
// effective user id under runtimeRoot, then none, which leaves LockPath empty.
TEST(Settings, TheRenewalLockLiesInTheUsersRunTimeDirectory) {
  testing_support::TempDir root;
  const std::string own = root / std::to_string(::geteuid());
  Rig rig("");
  rig.runtimeRoot = root.path();
  rig.env["XDG_RUNTIME_DIR"] = "/run/user/1000";
  rig.rebuild();
  EXPECT_EQ(rig.m.LockPath, "/run/user/1000/tidewharf-oauth.lock");
  rig.env["XDG_RUNTIME_DIR"] = " ";
  rig.rebuild();
  EXPECT_EQ(rig.m.LockPath, "");  // no directory of the user's under the root yet
  // The manager does not make this directory; the path names it only once it exists.
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  rig.rebuild();
  EXPECT_EQ(rig.m.LockPath, own + "/tidewharf-oauth.lock");
  rig.runtimeRoot = "";
  rig.rebuild();
  EXPECT_EQ(rig.m.LockPath, "");
}

TEST(Login, RefusesToRunUnconfiguredAndSendsNothing) {
  // This server would complete a sign-in if asked, so the refusals below come from the settings
  // and not from a reply.
  HttpsServer server(flow(testing_support::json(kDevice), {testing_support::json(kTokens)}));
  for (const char* missing : {"TIDEWHARF_AUTH0_DOMAIN", "TIDEWHARF_AUTH0_CLIENT_ID", "TIDEWHARF_AUTH0_AUDIENCE"}) {
    Rig rig(server.url());
    // A blank value counts as missing, and one missing setting out of the three is enough to
    // refuse.
    rig.env[missing] = " ";
    rig.rebuild();
    EXPECT_EQ(login(rig).error,
              "TideWharf OAuth is not configured in this build; set TIDEWHARF_AUTH0_DOMAIN, "
              "TIDEWHARF_AUTH0_CLIENT_ID, and TIDEWHARF_AUTH0_AUDIENCE");
  }
  EXPECT_TRUE(server.requests().empty());
}

// The clock moves only in waits, so the token reply arrives 3 x 3s = 9s after kStart, and the
// stored expiry is that moment plus the reply's 86400 seconds. Domain, client and audience are not
// in the reply; they come from the manager.
TEST(Login, ShowsTheAddressPollsAndStoresTheSession) {
  HttpsServer server(
      flow(testing_support::json(kDevice),
           {testing_support::json(R"({"error":"authorization_pending"})", 400),
            testing_support::json(R"({"error":"authorization_pending"})", 400), testing_support::json(kTokens)}));
  Rig rig(server.url());
  Outcome o = login(rig);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.out,
            "Open https://auth.example/activate?user_code=ABCD-EFGH\n"
            "Enter code: ABCD-EFGH\n"
            "Signed in to TideWharf. Credentials are stored in the operating-system keychain.\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(rig.launched,
            (std::vector<std::vector<std::string>>{{"xdg-open", "https://auth.example/activate?user_code=ABCD-EFGH"}}));
  // A wait comes before each poll, the first included, so three token replies mean three waits.
  EXPECT_EQ(rig.waits, (std::vector<nanoseconds>{3s, 3s, 3s}));  // an interval of 1 is raised to 3

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The members go out in order of their names, with blanks as "+" and the characters ":" and "/"
  // percent-encoded.
  EXPECT_EQ(reqs[0].body,
            "audience=https%3A%2F%2Fapi.example%2F&client_id=client-1&scope=openid+profile+email+offline_access+"
            "workflow%3Arun+workflow%3Aread+persona%3Arun+research%3Arun");
  EXPECT_EQ(reqs[3].target, "/oauth/token");
  EXPECT_EQ(reqs[3].body,
            "client_id=client-1&device_code=dev-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_FALSE(r.hasHeader("Authorization"));
  }

  // Stored with this manager's settings, expiring a day after the reply.
  EXPECT_EQ(*rig.store->text(), R"({"access_token":"access-new","refresh_token":"refresh-new","token_type":"Bearer",)"
                                R"("scope":"openid offline_access","expires_at":")" +
                                    oauth::formatRFC3339(oauth::localTime(oauth_test::kStart + 9s, 86400)) +
                                    R"(","domain":")" + server.url() +
                                    R"(","client_id":"client-1","audience":"https://api.example/"})");
}

// An absent, small or negative interval becomes 3 seconds. slow_down raises the interval for good,
// not for one wait: two in a row give 3, 8, 13, and an interval of 5 becomes 10 and stays there
// through the pending reply that follows.
TEST(Login, PollingIntervalHasAFloorOfThreeSecondsAndSlowDownAddsFive) {
  const Reply slow = testing_support::json(R"({"error":"slow_down"})", 400);
  struct Case {
    std::string interval;  // member text, "" for none
    std::vector<Reply> tokens;
    std::vector<nanoseconds> waits;
  } cases[] = {
      {"", {testing_support::json(kTokens)}, {3s}},
      {R"(,"interval":1)", {testing_support::json(kTokens)}, {3s}},
      {R"(,"interval":-4)", {testing_support::json(kTokens)}, {3s}},
      {R"(,"interval":10)", {testing_support::json(kTokens)}, {10s}},
      {"", {slow, slow, testing_support::json(kTokens)}, {3s, 8s, 13s}},
      {R"(,"interval":5)",
       {slow, testing_support::json(R"({"error":"authorization_pending"})", 400), testing_support::json(kTokens)},
       {5s, 10s, 10s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    HttpsServer server(
        flow(testing_support::json(R"({"device_code":"d","verification_uri":"https://v","expires_in":600)" +
                                   c.interval + "}"),
             c.tokens));
    Rig rig(server.url());
    EXPECT_EQ(login(rig).error, "");
    EXPECT_EQ(rig.waits, c.waits);
  }
}

// The complete address is preferred; an absent or empty one gives way to verification_uri, and
// with neither the line reads "Open " with nothing after it. Upper or lower case in the scheme
// does not matter. A "file:" address, or "--help", which an opener could take for an option, is
// shown but not opened. None of these rows ends the sign-in, since the user can still open an
// address by hand.
TEST(Login, AddressAndCodeFallBackAndOnlyWebAddressesAreOpened) {
  struct Case {
    std::string device;  // members after device_code
    bool launchFails;
    std::string out;  // before the confirmation line
    bool opened;
  } cases[] = {
      {R"("verification_uri":"https://v/activate","user_code":"U-1")", false,
       "Open https://v/activate\nEnter code: U-1\n", true},
      {R"("verification_uri":"https://v/activate","verification_uri_complete":"")", false, "Open https://v/activate\n",
       true},
      {R"("verification_uri_complete":"HTTP://v/x")", false, "Open HTTP://v/x\n", true},
      {R"("verification_uri_complete":"https://v/x")", true, "Open https://v/x\n", false},
      {R"("verification_uri_complete":"file:///etc/passwd")", false, "Open file:///etc/passwd\n", false},
      {R"("verification_uri_complete":"--help")", false, "Open --help\n", false},
      {R"("user_code":"U-2")", false, "Open \nEnter code: U-2\n", false},
      // Control characters and spaces never reach the opener; the address
      // is still shown, in caret form.
      {R"("verification_uri_complete":"https://v/\u001b]8;;x\n","user_code":"\u001b[2J")", false,
       "Open https://v/^[]8;;x^J\nEnter code: ^[[2J\n", false},
      {R"("verification_uri_complete":"https://v/x\ry")", false, "Open https://v/x^My\n", false},
      {R"("verification_uri_complete":"https://v/x\ty")", false, "Open https://v/x\ty\n", false},
      {R"("verification_uri_complete":"https://v/x\u007f")", false, "Open https://v/x^?\n", false},
      {R"("verification_uri_complete":"https://v/x\u009b1m")", false, "Open https://v/x\\xc2\\x9b1m\n", false},
      {R"("verification_uri_complete":"https://v/x --new-window")", false, "Open https://v/x --new-window\n", false},
      {R"("verification_uri_complete":"https://v/x?q=%20\u00e9")", false, "Open https://v/x?q=%20\u00e9\n", true},
  };
  // U+009B is a control character that UTF-8 writes as the bytes c2 9b, and it is shown as those
  // bytes escaped. A tab is printed as it is, yet still keeps the address from being opened.
  // U+00E9 is a printable letter and does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    HttpsServer server(flow(testing_support::json(R"({"device_code":"d","expires_in":60,)" + c.device + "}"),
                            {testing_support::json(kTokens)}));
    Rig rig(server.url());
    rig.launchFails = c.launchFails;
    Outcome o = login(rig);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.out, c.out + "Signed in to TideWharf. Credentials are stored in the operating-system keychain.\n");
    EXPECT_EQ(o.err, c.opened ? "" : "Open the URL above to continue.\n");
    // The rig does not record a launch that fails, so the launchFails row expects 0 as well.
    EXPECT_EQ(rig.launched.size(), c.opened ? 1u : 0u);
  }
}

// The count of token requests tells where the sign-in stopped: 0 means before the first poll,
// otherwise it is the number of the poll that came last. A missing expires_in counts as no
// lifetime at all, so the code has run out before it is polled. access_denied and expired_token
// show their description alone, while invalid_grant is put in front of its own.
TEST(Login, FailuresEndTheSignInAndKeepTheStoredSession) {
  struct Case {
    std::string name;
    Reply device;
    std::vector<Reply> tokens;
    std::string error;
    size_t tokenRequests;
  } cases[] = {
      {"denied",
       testing_support::json(kDevice),
       {testing_support::json(R"({"error":"access_denied","error_description":"User refused"})", 403)},
       "User refused",
       1},
      {"denied without description",
       testing_support::json(kDevice),
       {testing_support::json(R"({"error":"access_denied"})", 403)},
       "access_denied",
       1},
      {"expired at the server",
       testing_support::json(kDevice),
       {testing_support::json(R"({"error":"authorization_pending"})", 400),
        testing_support::json(R"({"error":"expired_token","error_description":"Code expired"})", 400)},
       "Code expired",
       2},
      {"other code",
       testing_support::json(kDevice),
       {testing_support::json(R"({"error":"invalid_grant","error_description":"Bad code"})", 400)},
       "invalid_grant: Bad code",
       1},
      {"plain-text 5xx while polling",
       testing_support::json(kDevice),
       {text("Bad Gateway\n", 502)},
       "http_502: Bad Gateway",
       1},
      {"undecodable token reply",
       testing_support::json(kDevice),
       {testing_support::json(R"({"access_token":7})")},
       "invalid OAuth response: ",
       1},
      {"device code refused",
       testing_support::json(R"({"error":"unauthorized_client"})", 401),
       {testing_support::json(kTokens)},
       "unauthorized_client",
       0},
      {"no lifetime",
       testing_support::json(R"({"device_code":"d","verification_uri":"https://v"})"),
       {testing_support::json(kTokens)},
       "device authorization expired; run tidewharf auth login again",
       0},
      // Polls at 3, 6 and 9 seconds; the last wait ends at the deadline.
      {"lifetime over",
       testing_support::json(R"({"device_code":"d","verification_uri":"https://v","expires_in":10})"),
       {testing_support::json(R"({"error":"authorization_pending"})", 400)},
       "device authorization expired; run tidewharf auth login again",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server(flow(c.device, c.tokens));
    Rig rig(server.url());
    // A session for another domain is already stored, so a failed sign-in that wrote or erased
    // anything would change the text compared below.
    rig.store->put(rig.session("https://earlier.example", 3600s));
    const std::string before = *rig.store->text();
    Outcome o = login(rig);
    EXPECT_EQ(o.error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(tokenRequests(server), c.tokenRequests);
    EXPECT_EQ(*rig.store->text(), before);
    EXPECT_EQ(o.out.find("Signed in"), std::string::npos);
  }
}

TEST(Login, InterruptDuringTheWaitEndsAtOnceAndStoresNothing) {
  HttpsServer server(
      flow(testing_support::json(kDevice), {testing_support::json(R"({"error":"authorization_pending"})", 400)}));
  Rig rig(server.url());
  std::stop_source stop;
  int waits = 0;
  // Takes the place of the rig's own wait. The first call returns at once and one poll is made;
  // the second requests the stop, and check() throws inside that same wait. A manager that polled
  // once more would raise the count below to 2.
  rig.m.Wait = [&](const platform::Context& ctx, nanoseconds) {
    if (++waits == 2) stop.request_stop();
    ctx.check();
  };
  Outcome o = login(rig, platform::Context(stop.get_token()));
  EXPECT_EQ(o.error, "context canceled");
  EXPECT_EQ(tokenRequests(server), 1u);
  EXPECT_FALSE(rig.store->text().has_value());
}

// The store is read before the first request, so trouble with it shows before the user has
// approved a code whose session could not be kept.
TEST(Login, AStoreThatCannotBeUsedEndsTheSignInBeforeAnythingIsSent) {
  HttpsServer server(flow(testing_support::json(kDevice), {testing_support::json(kTokens)}));
  Rig rig(server.url());
  rig.store->failLoads("read secure credential store: the collection is locked and its unlock prompt was dismissed");
  Outcome o = login(rig);
  EXPECT_EQ(o.error, "read secure credential store: the collection is locked and its unlock prompt was dismissed");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(rig.launched.empty());
}

// Reading the store is not enough: one that loads without error may still refuse writes, as on a
// read-only file system, so Login also prepares the save before it sends anything.
TEST(Login, AStoreThatCouldNotSaveEndsTheSignInBeforeAnythingIsSent) {
  HttpsServer server(flow(testing_support::json(kDevice), {testing_support::json(kTokens)}));
  Rig rig(server.url());
  rig.store->failPrepares("save OAuth session: create a file in /srv: read-only file system");
  Outcome o = login(rig);
  EXPECT_EQ(o.error, "save OAuth session: create a file in /srv: read-only file system");
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_TRUE(server.requests().empty());
}

TEST(Login, WithTheSessionInAFileItWarnsOnceAndSaysWhere) {
  HttpsServer server(flow(testing_support::json(kDevice), {testing_support::json(kTokens)}));
  testing_support::TempDir dir;
  const std::string file = dir / "config/tidewharf/session.json";
  Rig rig(server.url());
  // The store is swapped in directly, so the warning has to come from what the store says of
  // itself and not from how the manager was configured.
  rig.m.Store = std::make_shared<oauth::FileStore>(file, "");
  Outcome o = login(rig);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.err, "warning: the session will be stored unencrypted in " + file + " (TIDEWHARF_SESSION_FILE)\n");
  EXPECT_EQ(o.out,
            "Open https://auth.example/activate?user_code=ABCD-EFGH\nEnter code: ABCD-EFGH\n"
            "Signed in to TideWharf. Credentials are stored in " +
                file + ".\n");
  EXPECT_EQ(rig.m.Store->Load({}).AccessToken, "access-new");
}

// A load that finds nothing, or text it cannot decode, does not stop a sign-in, since the new
// session takes its place. A store that cannot be read at all does, as the test with failLoads
// shows.
TEST(Login, NothingStoredOrAnUnreadableRecordIsWhatSignInReplaces) {
  for (std::optional<std::string> stored : {std::optional<std::string>(), std::optional<std::string>("not json")}) {
    SCOPED_TRACE(stored.value_or("(nothing)"));
    HttpsServer server(flow(testing_support::json(kDevice), {testing_support::json(kTokens)}));
    Rig rig(server.url());
    if (stored) rig.store->putText(*stored);
    EXPECT_EQ(login(rig).error, "");
    EXPECT_EQ(rig.store->loads(), 1);  // read once, before the device authorization request
    EXPECT_EQ(rig.store->record().AccessToken, "access-new");
  }
}

TEST(Login, TheDeviceCodeEchoedInAnErrorReplyIsRedacted) {
  // A proxy that answers with the request it refused, raw or decoded.
  const std::string code = "dev/1+x y";  // form-encoded: dev%2F1%2Bx+y
  HttpsServer server([&](const Recorded& r) {
    if (r.target == "/oauth/device/code")
      return testing_support::json(R"({"device_code":")" + code +
                                   R"(","verification_uri":"https://v","expires_in":600})");
    // Echoes the code twice: r.body holds it form-encoded, the parentheses hold it as it was
    // issued. Both spellings have to be replaced, while the other members of the form stay
    // readable.
    return text("blocked " + r.body + " (device_code " + code + ")", 403);
  });
  Rig rig(server.url());
  EXPECT_EQ(login(rig).error,
            "http_403: blocked client_id=client-1&device_code=[redacted]&grant_type=urn%3Aietf%3Aparams%3Aoauth%3A"
            "grant-type%3Adevice_code (device_code [redacted])");
}

TEST(Login, FailedSaveIsTheStoresError) {
  HttpsServer server(flow(testing_support::json(kDevice), {testing_support::json(kTokens)}));
  Rig rig(server.url());
  // Loading and preparing still succeed, so the whole exchange runs and just the last step fails;
  // the confirmation line must therefore wait for the save.
  rig.store->failSaves("save OAuth session in secure credential store: the collection is locked");
  Outcome o = login(rig);
  EXPECT_EQ(o.error, "save OAuth session in secure credential store: the collection is locked");
  EXPECT_EQ(o.out.find("Signed in"), std::string::npos);
}

// The message is "code: description", or the code alone if the description is empty. A body
// without a string `error` member, JSON or not, gives "http_" and the status as its code, and the
// body without its final newline as the description. So {"error":5,"error_description":"x"} is
// kept whole, and its "x" is not picked out.
TEST(PostForm, ErrorRepliesBecomeOAuthErrors) {
  struct Case {
    Reply reply;
    std::string code, description, message;
    int status;
  } cases[] = {
      {text("Service Unavailable\n", 503), "http_503", "Service Unavailable", "http_503: Service Unavailable", 503},
      {testing_support::json(R"({"error_description":"no code"})", 400), "http_400",
       R"({"error_description":"no code"})", R"(http_400: {"error_description":"no code"})", 400},
      {testing_support::json(R"({"error":"invalid_client"})", 401), "invalid_client", "", "invalid_client", 401},
      {testing_support::json(R"({"error":"invalid_client","error_description":"Unknown client"})", 401),
       "invalid_client", "Unknown client", "invalid_client: Unknown client", 401},
      {testing_support::json(R"({"error":5,"error_description":"x"})", 400), "http_400",
       R"({"error":5,"error_description":"x"})", R"(http_400: {"error":5,"error_description":"x"})", 400},
      {text("", 500), "http_500", "", "http_500", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    HttpsServer server([&](const Recorded&) { return c.reply; });
    Rig rig(server.url());
    try {
      rig.m.postForm<oauth::tokenResponse>({}, server.url() + "/oauth/token", {{"a", "1"}});
      ADD_FAILURE() << "no error";
    } catch (const oauth::OAuthError& e) {
      EXPECT_EQ(e.Code, c.code);
      EXPECT_EQ(e.Description, c.description);
      EXPECT_EQ(e.Status, c.status);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(PostForm, RepliesAreReadUpToOneMebibyteAndRedirectsAreNotFollowed) {
  // 2u << 20 is 2,097,152 bytes, twice the limit, so reading has to stop in the middle of both
  // large replies.
  const std::string big(2u << 20, 'x');
  HttpsServer server([&](const Recorded& r) {
    if (r.target == "/big") return text(big, 500);
    if (r.target == "/big-json") return testing_support::json(R"({"access_token":")" + big + R"("})");
    // 307 tells a client to repeat the POST with its body, so following it would send the device
    // code on to the address in Location.
    Reply moved = testing_support::json("{}", 307);
    moved.headers = {{"Location", "/elsewhere"}};
    return moved;
  });
  Rig rig(server.url());
  try {
    rig.m.postForm<oauth::tokenResponse>({}, server.url() + "/big", {});
    ADD_FAILURE() << "no error";
  } catch (const oauth::OAuthError& e) {
    // An error reply that is too long is cut, not rejected: its first 1,048,576 bytes become the
    // description.
    EXPECT_EQ(e.Description.size(), 1u << 20);
  }
  try {
    rig.m.postForm<oauth::tokenResponse>({}, server.url() + "/big-json", {});
    ADD_FAILURE() << "no error";
  } catch (const platform::Error& e) {
    // The cut removes the closing quote and brace, so the JSON no longer parses. An overlong
    // successful reply therefore fails instead of yielding a shortened token.
    EXPECT_EQ(std::string(e.what()).substr(0, 24), "invalid OAuth response: ");
  }
  try {
    rig.m.postForm<oauth::tokenResponse>({}, server.url() + "/moving", {{"device_code", "secret"}});
    ADD_FAILURE() << "no error";
  } catch (const oauth::OAuthError& e) {
    EXPECT_EQ(e.Code, "http_307");
  }
  auto reqs = server.requests();
  // One request for each call; a followed redirect would have added a fourth, to /elsewhere.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].target, "/moving");
}

// The address is judged by its scheme before a connection is tried, and one without a scheme is
// refused too. The message names the address but not the values in the form.
TEST(PostForm, FormsGoOnlyToHttpsURLs) {
  Rig rig("");
  for (std::string url : {"http://127.0.0.1:1/oauth/token", "ftp://x/oauth/token", "/oauth/token"}) {
    try {
      rig.m.postForm<oauth::tokenResponse>({}, url, {{"refresh_token", "r"}});
      ADD_FAILURE() << "no error";
    } catch (const platform::Error& e) {
      EXPECT_EQ(std::string(e.what()), "refusing to send an OAuth form to \"" + url + "\": not an https URL");
    }
  }
}

// A wait lasts for the interval or for the time left, whichever is shorter. Interval 10, lifetime
// 12: wait 10, poll, wait 2, and the code is over, so there is no second poll. Interval 5 with
// slow_down: the next wait would be 10, but 12 - 5 leaves 7. The two huge intervals do not fit in
// 64 bits as nanoseconds, so they have to be limited before they are converted.
TEST(Login, NoWaitGoesPastTheCodesLifetime) {
  const Reply pending = testing_support::json(R"({"error":"authorization_pending"})", 400);
  struct Case {
    std::string members;  // interval and lifetime
    std::vector<Reply> tokens;
    std::vector<nanoseconds> waits;
    size_t tokenRequests;
  } cases[] = {
      // An interval of years: the code's end comes first, and nothing is polled.
      {R"("interval":31536000000,"expires_in":600)", {testing_support::json(kTokens)}, {600s}, 0},
      {R"("interval":9223372036854775807,"expires_in":600)", {testing_support::json(kTokens)}, {600s}, 0},
      {R"("interval":10,"expires_in":12)", {pending}, {10s, 2s}, 1},
      // slow_down stretches the interval past what is left.
      {R"("interval":5,"expires_in":12)", {testing_support::json(R"({"error":"slow_down"})", 400)}, {5s, 7s}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    HttpsServer server(flow(
        testing_support::json(R"({"device_code":"d","verification_uri":"https://v",)" + c.members + "}"), c.tokens));
    Rig rig(server.url());
    Outcome o = login(rig);
    EXPECT_EQ(o.error, "device authorization expired; run tidewharf auth login again");
    EXPECT_EQ(rig.waits, c.waits);
    EXPECT_EQ(tokenRequests(server), c.tokenRequests);
  }
}

TEST(Login, AtATerminalAStatusLineCountsDownAndIsErasedBeforeTheOutcome) {
  const std::string line = "\rwaiting for approval; the code expires in ";
  struct Case {
    std::vector<Reply> tokens;
    std::string error;
  } cases[] = {
      {{testing_support::json(R"({"error":"authorization_pending"})", 400), testing_support::json(kTokens)}, ""},
      {{testing_support::json(R"({"error":"authorization_pending"})", 400),
        testing_support::json(R"({"error":"access_denied","error_description":"User refused"})", 403)},
       "User refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    HttpsServer server(
        flow(testing_support::json(R"({"device_code":"device-1","verification_uri":"https://v","expires_in":600})"),
             c.tokens));
    Rig rig(server.url());
    platform::io::StringWriter out, err;
    std::string error;
    try {
      // The fourth argument gives the width of the terminal, here 80 columns, and passing it is
      // what brings the status line; login() above leaves it out, and its tests expect no such
      // text.
      rig.m.Login({}, out, err, [] { return std::size_t{80}; });
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    // One status for each one-second wait, from 600 seconds left down to 595. "\r" goes back to
    // the start of the line and "\x1b[K" erases what follows the new text, so a shorter one leaves
    // no tail. The bare "\r\x1b[K" appears once, at the end; the pending reply after the third
    // status does not cause one.
    EXPECT_EQ(err.str(), line + "10m 00s\x1b[K" + line + "9m 59s\x1b[K" + line + "9m 58s\x1b[K" + line +
                             "9m 57s\x1b[K" + line + "9m 56s\x1b[K" + line + "9m 55s\x1b[K\r\x1b[K");
    // The same polling as without a terminal, in steps of a second.
    EXPECT_EQ(rig.waits, std::vector<nanoseconds>(6, 1s));
    EXPECT_EQ(tokenRequests(server), 2u);
    EXPECT_EQ(out.str(), "Open https://v\n" + std::string(c.error.empty() ? "Signed in to TideWharf. Credentials are "
                                                                            "stored in the operating-system keychain.\n"
                                                                          : ""));
  }
}
