// The signed-in session after sign-in: reuse and refresh of the access
// token, status and sign-out.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "oauth/manager.hpp"
#include "oauth/rig.hpp"
#include "support/errors.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"

using oauth_test::Rig;
using testing_support::errorOf;
using testing_support::HttpsServer;
using testing_support::Recorded;
using testing_support::Reply;
using namespace std::chrono;

namespace {

// Carries neither a refresh token nor a scope, so a renewal answered with it leaves the stored
// refresh token in use. The access token differs from the "access-1" of a sample session, which
// lets a test tell a renewed token from a stored one.
const char* kRenewed = R"({"access_token":"access-2","token_type":"bearer","expires_in":3600})";

}  // namespace

// Pins the boundary as strict: with 61s left the stored token is returned and the server sees no
// request, while exactly 60s already costs one refresh. The rig's clock stands still unless the
// manager waits, so the time left is exact when it is checked.
TEST(AccessToken, StoredTokenWithMoreThanAMinuteLeftIsUsedAsIs) {
  struct Case {
    seconds left;
    std::string token;
  } cases[] = {
      {3600s, "access-1"}, {61s, "access-1"}, {60s, "access-2"}, {59s, "access-2"}, {-10s, "access-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.count());
    HttpsServer server([](const Recorded&) { return testing_support::json(kRenewed); });
    Rig rig(server.url());
    rig.store->put(rig.session(server.url(), c.left));
    EXPECT_EQ(rig.m.AccessToken({}), c.token);
    EXPECT_EQ(server.requests().size(), c.token == "access-1" ? 0u : 1u);
  }
}

// An hour of validity is not enough on its own: a session without an access token must be renewed
// however late it expires, or callers would be handed an empty string.
TEST(AccessToken, EmptyAccessTokenIsRefreshedAtOnce) {
  HttpsServer server([](const Recorded&) { return testing_support::json(kRenewed); });
  Rig rig(server.url());
  oauth::Credentials c = rig.session(server.url(), 3600s);
  c.AccessToken.clear();
  rig.store->put(c);
  EXPECT_EQ(rig.m.AccessToken({}), "access-2");
}

// The session still has 30s to run, but that is inside the one-minute margin, and without a
// refresh token there is no way to extend it. It is therefore reported as expired already. The
// failure must not alter or remove the stored text.
TEST(AccessToken, WithoutARefreshTokenAnExpiringSessionIsExpiredAndStaysStored) {
  Rig rig("");
  rig.store->put(rig.session("https://auth.example", 30s, ""));
  const std::string before = *rig.store->text();
  EXPECT_EQ(errorOf([&] { rig.m.AccessToken({}); }), "OAuth session expired; run tidewharf auth login");
  EXPECT_EQ(*rig.store->text(), before);
}

TEST(AccessToken, NothingStoredIsTheStoresError) {
  Rig rig("");
  EXPECT_EQ(errorOf([&] { rig.m.AccessToken({}); }), "not signed in; run tidewharf auth login");
}

// A session is renewed with the server and client it was issued by, not with those the environment
// names now. A refresh token means nothing to another server, so sending it to the configured one
// would fail and also disclose it there.
TEST(AccessToken, RefreshGoesToTheStoredServerAndKeepsTheSessionsBinding) {
  HttpsServer stored([](const Recorded&) {
    return testing_support::json(
        R"({"access_token":"access-2","token_type":"bearer","expires_in":3600,"scope":"openid"})");
  });
  HttpsServer configured([](const Recorded&) { return testing_support::json(kRenewed); });
  Rig rig(configured.url());  // the environment now names another server and client
  rig.store->put(rig.session(stored.url(), 10s));
  EXPECT_EQ(rig.m.AccessToken({}), "access-2");

  EXPECT_TRUE(configured.requests().empty());
  auto reqs = stored.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/oauth/token");
  // The client ID is the one kept in the session. The rig's environment says "client-1", which
  // must not appear here.
  EXPECT_EQ(reqs[0].body, "client_id=stored-client&grant_type=refresh_token&refresh_token=refresh-1");
  // The whole record is compared as text, which also pins the order of its members. The token,
  // type, scope and expiry come from the reply, with the expiry counted as 3600s from the rig's
  // clock. The refresh token stays "refresh-1" because the reply brought none, and domain, client
  // and audience are those of the old session.
  EXPECT_EQ(*rig.store->text(), R"({"access_token":"access-2","refresh_token":"refresh-1","token_type":"bearer",)"
                                R"("scope":"openid","expires_at":")" +
                                    oauth::formatRFC3339(oauth::localTime(rig.now, 3600)) + R"(","domain":")" +
                                    stored.url() +
                                    R"(","client_id":"stored-client","audience":"https://stored.example/"})");
}

// The refresh token is the one member of the reply whose absence keeps the old value. Scope and
// token type are taken as the reply gives them, so leaving them out here stores empty strings and
// not the previous session's values.
TEST(AccessToken, ANewRefreshTokenReplacesTheStoredOneAndAMissingScopeIsNotCarriedOver) {
  HttpsServer server([](const Recorded&) {
    return testing_support::json(R"({"access_token":"access-2","refresh_token":"refresh-2","expires_in":3600})");
  });
  Rig rig(server.url());
  rig.store->put(rig.session(server.url(), 0s));
  rig.m.AccessToken({});
  oauth::Credentials c = rig.store->record();
  EXPECT_EQ(c.RefreshToken, "refresh-2");
  EXPECT_EQ(c.Scope, "");
  EXPECT_EQ(c.TokenType, "");
}

// A refusal is neither remembered nor taken as a reason to sign the user out. The second call
// sends the same form again, as the equal bodies show, and the stored text is unchanged after
// both.
TEST(AccessToken, RefusedRefreshLeavesTheSessionAndIsTriedAgainNextTime) {
  HttpsServer server([](const Recorded&) {
    return testing_support::json(R"({"error":"invalid_grant","error_description":"Unknown or invalid refresh token."})",
                                 403);
  });
  Rig rig(server.url());
  rig.store->put(rig.session(server.url(), 5s));
  const std::string before = *rig.store->text();
  const std::string want = "refresh OAuth session: invalid_grant: Unknown or invalid refresh token.";
  EXPECT_EQ(errorOf([&] { rig.m.AccessToken({}); }), want);
  EXPECT_EQ(errorOf([&] { rig.m.AccessToken({}); }), want);
  EXPECT_EQ(*rig.store->text(), before);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
}

// Covers three ways for a refresh to fail: an error status without a JSON body, a success status
// with an unreadable body, and no connection at all. Only the start of each message is compared,
// because the rest can depend on the JSON parser or the operating system.
TEST(AccessToken, RefreshFailuresAreWrappedAndNoTokenLeaksIntoThem) {
  HttpsServer server([](const Recorded& r) {
    // The stored domain may have a path of its own, to which "/oauth/token" is appended. That lets
    // one server play both the failing and the unreadable case.
    if (r.target == "/bad/oauth/token") return testing_support::json("not json");
    return testing_support::json("upstream down", 502);
  });
  Rig rig(server.url());
  struct Case {
    std::string domain;
    std::string want;
  } cases[] = {
      {server.url(), "refresh OAuth session: http_502: upstream down"},
      {server.url() + "/bad", "refresh OAuth session: invalid OAuth response: "},
      {"https://127.0.0.1:1", "refresh OAuth session: POST https://127.0.0.1:1/oauth/token: "},
  };
  for (const auto& c : cases) {
    // The rig's environment names the plain server throughout; the domain stored here is what
    // steers each case to its failure.
    rig.store->put(rig.session(c.domain, 0s));
    std::string error = errorOf([&] { rig.m.AccessToken({}); });
    EXPECT_EQ(error.substr(0, c.want.size()), c.want);
    EXPECT_EQ(error.find("refresh-1"), std::string::npos);
    EXPECT_EQ(error.find("access-1"), std::string::npos);
  }
}

// The refresh itself succeeds here and only the save after it fails. Handing out the token anyway
// would hide that the stored session is now out of date.
TEST(AccessToken, TheStoresSaveFailurePassesThroughUnchangedAndTheRenewedTokenIsNotGivenOut) {
  // The store's message is already whole (KeyringStore's wrapping is
  // pinned in the keyring tests): the renewal adds no context of its own.
  HttpsServer server([](const Recorded&) { return testing_support::json(kRenewed); });
  Rig rig(server.url());
  rig.store->put(rig.session(server.url(), 0s));
  rig.store->failSaves("the store's own words");
  std::string token;
  EXPECT_EQ(errorOf([&] { token = rig.m.AccessToken({}); }), "the store's own words");
  // The exception leaves before the assignment, so the variable keeps its initial empty value.
  EXPECT_EQ(token, "");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Pins the order of a renewal: the store is prepared for the save first, and only then is the
// request sent. With the preparation failing, the server must see nothing and the old session must
// remain as it was.
TEST(AccessToken, ASessionThatCouldNotBeSavedIsNotRenewed) {
  // With a rotating refresh token, renewing first would spend it on a
  // session that is then lost.
  HttpsServer server([](const Recorded&) { return testing_support::json(kRenewed); });
  Rig rig(server.url());
  rig.store->put(rig.session(server.url(), 10s));
  const std::string before = *rig.store->text();
  rig.store->failPrepares("save OAuth session: create a file in /srv: read-only file system");
  EXPECT_EQ(errorOf([&] { rig.m.AccessToken({}); }),
            "save OAuth session: create a file in /srv: read-only file system");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(*rig.store->text(), before);

  // A usable token needs no save, so nothing is prepared for it.
  rig.store->put(rig.session(server.url(), 3600s));
  EXPECT_EQ(rig.m.AccessToken({}), "access-1");
  // The one preparation counted is the failed attempt of the first call; the second call returned
  // the stored token without adding to it.
  EXPECT_EQ(rig.store->prepares(), 1);
}

// The secret can come back in the form it was sent in or in its raw form, and both must be
// replaced wherever they occur. The rest of the reply stays readable, such as the client ID in the
// first case, so the message still helps to find the cause.
TEST(AccessToken, SecretsEchoedInAnErrorReplyAreRedacted) {
  // Some proxies and firewalls answer with the request they refused.
  const std::string refresh = "RT-1/a+b=c d";  // form-encoded: RT-1%2Fa%2Bb%3Dc+d
  struct Case {
    std::string name;
    std::function<Reply(const Recorded&)> reply;
    std::string want;
  } cases[] = {
      {"the form echoed as text", [](const Recorded& r) { return testing_support::json("refused: " + r.body, 400); },
       "refresh OAuth session: http_400: refused: client_id=stored-client&grant_type=refresh_token&refresh_token="
       "[redacted]"},
      {"the raw value in a description",
       [&](const Recorded&) {
         return testing_support::json(R"({"error":"invalid_grant","error_description":"token )" + refresh +
                                          R"( is revoked; )" + refresh + R"(!"})",
                                      400);
       },
       "refresh OAuth session: invalid_grant: token [redacted] is revoked; [redacted]!"},
      {"both forms side by side",
       [&](const Recorded& r) {
         // Takes everything after the last "=" of the form, which is the encoded token: the
         // refresh token is the last field, and its own "=" was sent as %3D. Raw and encoded value
         // then touch, and each must be replaced separately.
         return testing_support::json(R"({"error":"invalid_grant","error_description":")" + refresh +
                                          r.body.substr(r.body.rfind('=') + 1) + R"("})",
                                      400);
       },
       "refresh OAuth session: invalid_grant: [redacted][redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server(c.reply);
    Rig rig(server.url());
    rig.store->put(rig.session(server.url(), 0s, refresh));
    EXPECT_EQ(errorOf([&] { rig.m.AccessToken({}); }), c.want);
    ASSERT_EQ(server.requests().size(), 1u);
    // Proves that the token really went out in its encoded form, with the space as "+". Otherwise
    // the echo cases would not exercise two different spellings.
    EXPECT_NE(server.requests()[0].body.find("refresh_token=RT-1%2Fa%2Bb%3Dc+d"), std::string::npos);
  }
}

// Percent-encoding allows many spellings of one value: hex digits in either case, and escapes for
// characters that need none. Redaction has to recognise them all, in the error code as well as in
// the description, yet leave text that differs by a single character.
TEST(AccessToken, SecretsEchoedInAnyPercentEncodingOrInTheCodeAreRedacted) {
  const std::string refresh = "RT/OLD+SECRET=1~x";  // sent as RT%2FOLD%2BSECRET%3D1~x
  std::string everyByte;
  // Escapes even the letters and digits: "R" is 0x52 and becomes %52, "/" is 0x2F and becomes %2f.
  for (unsigned char c : refresh) {  // mixed case too
    everyByte += '%';
    everyByte += "0123456789ABCDEF"[c >> 4];
    everyByte += "0123456789abcdef"[c & 15];
  }
  struct Case {
    std::string name;
    std::string error;        // the member "error"
    std::string description;  // the member "error_description"
    std::string want;         // after "refresh OAuth session: "
  } cases[] = {
      {"lower-case escapes", "invalid_grant", "reused RT%2fOLD%2bSECRET%3d1~x", "invalid_grant: reused [redacted]"},
      {"mixed case, and ~ as %7E", "invalid_grant", "RT%2FOLD%2bSECRET%3D1%7ex!", "invalid_grant: [redacted]!"},
      {"every byte escaped", "invalid_grant", "<" + everyByte + ">", "invalid_grant: <[redacted]>"},
      {"in the code", "bad_token_RT/OLD+SECRET=1~x", "", "bad_token_[redacted]"},
      {"in the code, encoded", "bad_token_RT%2fOLD%2BSECRET%3d1%7Ex", "and RT/OLD+SECRET=1~x",
       "bad_token_[redacted]: and [redacted]"},
      {"a look-alike stays", "invalid_grant", "RT/OLD+SECRET=2~x", "invalid_grant: RT/OLD+SECRET=2~x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object reply{{"error", c.error}};
    // With no description the member is left out altogether, and the expected message then ends
    // after the code, without a colon.
    if (!c.description.empty()) reply["error_description"] = c.description;
    const std::string body = json::write(json::Value(std::move(reply)));
    HttpsServer server([&](const Recorded&) { return testing_support::json(body, 400); });
    Rig rig(server.url());
    rig.store->put(rig.session(server.url(), 0s, refresh));
    try {
      rig.m.AccessToken({});
      ADD_FAILURE() << "no error";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.message(), "refresh OAuth session: " + c.want);
    }
  }
}

// Callers compare the code to decide what to do next, so the field keeps the server's exact text,
// even where it contains a secret. Only the message built for people has it redacted. The
// description serves no such comparison and is already redacted in its field: "dev%2d1" decodes to
// "dev-1".
TEST(OAuthErrorReply, TheCodeIsKeptAsSentForCallersToActOn) {
  HttpsServer server([](const Recorded&) {
    return testing_support::json(R"({"error":"slow_down_dev-1","error_description":"dev%2d1"})", 400);
  });
  Rig rig(server.url());
  try {
    // The secret here is a device code passed straight to postForm, so the redaction covers more
    // than refresh tokens.
    rig.m.postForm<oauth::tokenResponse>({}, server.url() + "/oauth/token", {{"device_code", "dev-1"}});
    ADD_FAILURE() << "no error";
  } catch (const oauth::OAuthError& e) {
    EXPECT_EQ(e.Code, "slow_down_dev-1");
    EXPECT_EQ(e.Description, "[redacted]");
    EXPECT_EQ(e.message(), "slow_down_[redacted]: [redacted]");
  }
}

// Another holder of the lock may be in the middle of a renewal, so giving up must not fall back to
// refreshing without it: no request is sent and the session stays as stored. The error names the
// lock file and the limit, which tells the user what to look for.
TEST(AccessToken, ALockHeldElsewhereIsWaitedForOnlySoLongThenNamed) {
  HttpsServer server([](const Recorded&) { return testing_support::json(kRenewed); });
  testing_support::TempDir runtime;
  Rig rig(server.url());
  rig.env["XDG_RUNTIME_DIR"] = runtime.path();
  rig.rebuild();
  // Has to come after rebuild(), which replaces the whole manager and with it any limit set
  // before.
  rig.m.LockLimit = 300ms;
  rig.store->put(rig.session(server.url(), 10s));
  const std::string before = *rig.store->text();
  testing_support::LockHolder other(runtime / "tidewharf-oauth.lock");
  EXPECT_EQ(errorOf([&] { rig.m.AccessToken({}); }), "refresh OAuth session: lock " +
                                                         (runtime / "tidewharf-oauth.lock") +
                                                         ": still held by another process after 300ms");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(*rig.store->text(), before);
  // The 300ms above is for the test only; a manager built without changes waits for
  // kExchangeLimit.
  EXPECT_EQ(oauth::Manager::New([](std::string_view) { return ""; }).LockLimit, oauth::kExchangeLimit);
}

// A lock that others could hold or redirect must not be able to block the user's sign-in. These
// cases differ from a properly held lock, which is waited for and ends in an error: here the
// renewal succeeds and reports nothing.
TEST(AccessToken, ALockFileThatIsNotSafelyTheUsersIsPassedOverSilently) {
  // Another user's process holds the lock in each case; the renewal goes on
  // without the lock instead of waiting for it.
  struct Case {
    std::string name;
    std::function<void(const testing_support::TempDir&)> prepare;
  } cases[] = {
      {"a shared sticky directory", [](const auto& d) { ::chmod(d.path().c_str(), 01777); }},
      {"a symbolic link in the lock's place",
       [](const auto& d) { ::symlink((d / "elsewhere").c_str(), (d / "tidewharf-oauth.lock").c_str()); }},
      {"a directory in the lock's place", [](const auto& d) { ::mkdir((d / "tidewharf-oauth.lock").c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server([](const Recorded&) { return testing_support::json(kRenewed); });
    testing_support::TempDir runtime;
    // Runs before the holder is created, so that the holder meets the directory or link as this
    // case wants it.
    c.prepare(runtime);
    std::optional<testing_support::LockHolder> other;
    // The directory case goes without a holder, since the lock's name is already taken there.
    if (!c.name.starts_with("a directory")) other.emplace(runtime / "tidewharf-oauth.lock");
    Rig rig(server.url());
    rig.env["XDG_RUNTIME_DIR"] = runtime.path();
    rig.rebuild();
    rig.m.LockLimit = 10min;  // beyond the test's time-out, were the lock taken
    rig.store->put(rig.session(server.url(), 10s));
    EXPECT_EQ(errorOf([&] { rig.m.AccessToken({}); }), "(no error)");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// Three managers stand in for three processes that share one store and one run-time directory.
// Whoever gets the lock first renews; the others must look at the store again once they hold it
// and find a session with an hour left. Were they to use the session read before waiting, they
// would send the spent "refresh-1" and lose the grant.
TEST(AccessToken, ConcurrentRenewalsSendOneRefreshAndAllGetItsToken) {
  // The server rotates refresh tokens and, as current advice has it, treats
  // a spent one used again as theft: it revokes the grant.
  std::mutex mu;
  // The state of the pretend grant, guarded by the mutex because requests may be handled at the
  // same time.
  std::string current = "refresh-1";
  bool revoked = false;
  int issued = 0;
  HttpsServer server([&](const Recorded& r) {
    std::this_thread::sleep_for(200ms);  // long enough for every renewal to start meanwhile
    std::lock_guard lock(mu);
    const std::string token = r.body.substr(r.body.rfind('=') + 1);
    if (revoked || token != current) {
      revoked = true;
      return testing_support::json(R"({"error":"invalid_grant","error_description":"reused refresh token"})", 400);
    }
    // The first renewal raises the count to 1 and hands out "refresh-2" with "access-2". A second
    // one would give "access-3", so the token alone shows how many took place.
    current = "refresh-" + std::to_string(++issued + 1);
    return testing_support::json(R"({"access_token":"access-)" + std::to_string(issued + 1) + R"(","refresh_token":")" +
                                 current + R"(","expires_in":3600})");
  });
  testing_support::TempDir runtime;
  Rig first(server.url()), second(server.url()), third(server.url());
  second.store = third.store = first.store;
  // Rebuilding must follow the sharing of the store: each manager was given its own rig's store at
  // construction, and rebuild() passes on the shared one along with the new environment.
  for (Rig* rig : {&first, &second, &third}) {
    rig->env["XDG_RUNTIME_DIR"] = runtime.path();
    rig->rebuild();
  }
  first.store->put(first.session(server.url(), 30s));

  std::string tokens[3];
  std::string errors[3];
  std::vector<std::thread> threads;
  Rig* rigs[] = {&first, &second, &third};
  // Each thread writes only the slots of its own index, and the results are read after the joins,
  // so the arrays need no lock.
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] { errors[i] = errorOf([&] { tokens[i] = rigs[i]->m.AccessToken({}); }); });
  for (auto& t : threads) t.join();

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(errors[i], "(no error)") << i;
    EXPECT_EQ(tokens[i], "access-2") << i;
  }
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(first.store->record().RefreshToken, "refresh-2");
  struct stat st {};
  // The lock file is left in place after use, readable and writable by its owner alone.
  ASSERT_EQ(::stat((runtime / "tidewharf-oauth.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Status goes through the same renewal as AccessToken before it reports. A session that cannot be
// renewed still yields an object, with the failure carried beside it in the report instead of
// being thrown.
TEST(Status, ShowsTheSessionAfterAccessTokenHadItsChance) {
  HttpsServer server([](const Recorded&) { return testing_support::json(kRenewed); });
  Rig rig(server.url());
  auto show = [](const oauth::StatusReport& r) { return json::write(json::Value(r.object), json::Indent::TwoSpaces); };

  // Usable: shown as stored.
  oauth::Credentials usable = rig.session(server.url(), 3600s);
  // Uneven blanks and a tab check that the scope is split on runs of white space, without empty
  // entries at either end.
  usable.Scope = " openid\t offline_access  ";
  rig.store->put(usable);
  oauth::StatusReport report = rig.m.Status({});
  EXPECT_FALSE(report.error);
  EXPECT_EQ(show(report),
            "{\n"
            "  \"audience\": \"https://stored.example/\",\n"
            "  \"expires_at\": \"" +
                oauth::formatRFC3339(usable.ExpiresAt) +
                "\",\n"
                "  \"issuer\": \"" +
                server.url() +
                "\",\n"
                "  \"refresh_available\": true,\n"
                "  \"scope\": [\n"
                "    \"openid\",\n"
                "    \"offline_access\"\n"
                "  ],\n"
                "  \"signed_in\": true\n"
                "}");

  // Renewable: refreshed first, and the renewed session is shown.
  rig.store->put(rig.session(server.url(), 10s));
  report = rig.m.Status({});
  EXPECT_FALSE(report.error);
  EXPECT_EQ(report.object["expires_at"], json::Value(oauth::formatRFC3339(oauth::localTime(rig.now, 3600))));
  // The renewing reply has no scope, which shows as an empty array and not as null or a missing
  // member.
  EXPECT_EQ(report.object["scope"], json::Value(json::Array{}));
  EXPECT_EQ(report.object["signed_in"], json::Value(true));

  // Expired: the stored session is shown as not signed in, with the error.
  oauth::Credentials expired = rig.session(server.url(), -5s, "");
  rig.store->put(expired);
  report = rig.m.Status({});
  ASSERT_TRUE(report.error);
  EXPECT_EQ(errorOf([&] { std::rethrow_exception(report.error); }), "OAuth session expired; run tidewharf auth login");
  EXPECT_EQ(report.object["signed_in"], json::Value(false));
  EXPECT_EQ(report.object["refresh_available"], json::Value(false));
  EXPECT_EQ(report.object["expires_at"], json::Value(oauth::formatRFC3339(expired.ExpiresAt)));
}

// Unlike an expired session, a cancellation is thrown out of Status, so no report is made.
// Stopping from inside the handler guarantees that the refresh has already been sent, and the
// pause keeps its reply back until the wait has been given up.
TEST(Status, ACancellationWhileRenewingEndsItWithNothingToShow) {
  std::stop_source stop;
  HttpsServer server([&](const Recorded&) {
    stop.request_stop();  // Ctrl-C while the refresh is on its way
    std::this_thread::sleep_for(200ms);
    return testing_support::json(kRenewed);
  });
  Rig rig(server.url());
  rig.store->put(rig.session(server.url(), 10s));
  const std::string before = *rig.store->text();
  EXPECT_EQ(errorOf([&] { rig.m.Status(platform::Context(stop.get_token())); }), "context canceled");
  EXPECT_EQ(*rig.store->text(), before);
}

// An absent session is an error, but a stored record with nothing in it is still shown: its unset
// expiry prints as the first day of year 1, and it counts as not signed in.
TEST(Status, NothingStoredGivesNoObject) {
  Rig rig("");
  EXPECT_EQ(errorOf([&] { rig.m.Status({}); }), "not signed in; run tidewharf auth login");
  rig.store->put(oauth::decodeCredentials("{}"));
  oauth::StatusReport report = rig.m.Status({});
  EXPECT_EQ(report.object["expires_at"], json::Value("0001-01-01T00:00:00Z"));
  EXPECT_EQ(report.object["signed_in"], json::Value(false));
}

// The second sign-out finds the store empty and must return normally; an exception there would
// fail the test.
TEST(Logout, RemovesTheSessionAndNothingStoredIsNoError) {
  Rig rig("");
  rig.store->put(rig.session("https://auth.example", 3600s));
  rig.m.Logout({});
  EXPECT_FALSE(rig.store->text().has_value());
  rig.m.Logout({});
}
