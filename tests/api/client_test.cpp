/*
 * Runs the HTTP client against a scripted server and checks both directions: the headers, body and
 * target it sends, and how it turns a reply into text, a download or an error. A handler given to
 * ScriptedServer picks the reply, clientFor builds a client that points at that server, and the
 * test then reads server.requests() or the text that errorOf caught. Requests are looked up by
 * position, so the order of the calls in a test matters. Expected error texts are written out in
 * full, which makes the client's wording part of what is checked.
 */
#include "api/client.hpp"

#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "support/scripted_server.hpp"

using testing_support::errorOf;
using testing_support::Recorded;
using testing_support::Reply;
using testing_support::ScriptedServer;

namespace {

// The headers the client chose, without those the transport adds itself.
std::vector<std::pair<std::string, std::string>> chosenHeaders(const Recorded& r) {
  // The order of arrival is kept, since the tests compare the whole list and so pin the order of
  // the headers as well as their values.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : r.headers)
    if (h.first != "Host" && h.first != "Content-Length") out.push_back(h);
  return out;
}

// The server's address replaces any BaseURL in cfg, so a test that needs a path in the base has to
// call Client::New itself. cfg is a copy, and the caller's settings stay as they were.
std::shared_ptr<api::Client> clientFor(const ScriptedServer& server, config::Config cfg = {}) {
  cfg.BaseURL = server.url();
  return api::Client::New(cfg);
}

}  // namespace

TEST(Client, SendsTheHeaderSetInOrder) {
  ScriptedServer server([](const Recorded&) { return testing_support::json("{}"); });
  using H = std::vector<std::pair<std::string, std::string>>;
  json::Value body = json::Object{{"b", 1}, {"a", "<x>"}};

  auto bare = clientFor(server);
  bare->JSON({}, "GET", "/plain");
  bare->JSON({}, "POST", "/with-body", &body);
  bare->JSON({}, "POST", "/no-body");

  config::Config tenant;
  // The leading blank shows that the token is not trimmed: the header becomes "Bearer", two
  // blanks, then "tok".
  tenant.Token = " tok";
  tenant.Subdomain = "acme";
  tenant.Domain = "acme.example";
  tenant.Identity = "id-token";
  clientFor(server, tenant)->JSON({}, "POST", "/tenant", &body);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // An empty token still sends "Bearer " with its blank.
  EXPECT_EQ(chosenHeaders(reqs[0]), (H{{"Accept", "application/json"}, {"Authorization", "Bearer "}}));
  EXPECT_EQ(chosenHeaders(reqs[1]),
            (H{{"Accept", "application/json"}, {"Authorization", "Bearer "}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(reqs[1].body, "{\"a\":\"\\u003cx\\u003e\",\"b\":1}");
  EXPECT_EQ(chosenHeaders(reqs[2]), (H{{"Accept", "application/json"}, {"Authorization", "Bearer "}}));
  // A POST without a body still states its length, 0, but carries no Content-Type.
  EXPECT_EQ(reqs[2].header("Content-Length"), "0");
  EXPECT_EQ(chosenHeaders(reqs[3]), (H{{"Accept", "application/json"},
                                       {"Authorization", "Bearer  tok"},
                                       {"Content-Type", "application/json"},
                                       {"Subdomain", "acme"},
                                       {"Domain", "acme.example"},
                                       {"X-Orbinthal-Identity", "id-token"}}));
}

// Blanks around a header value are not part of the value in HTTP, so the server reads "   " as an
// empty string. What counts is that the header is there at all: a setting of blanks must not be
// treated as an unset one.
TEST(Client, TenantValuesOfBlanksAreStillSent) {
  ScriptedServer server([](const Recorded&) { return testing_support::json("{}"); });
  config::Config tenant;
  tenant.Subdomain = "   ";
  tenant.Domain = "\t";
  tenant.Identity = " ";
  clientFor(server, tenant)->JSON({}, "GET", "/x");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].hasHeader("Subdomain"));
  EXPECT_EQ(reqs[0].header("Subdomain"), "");
  EXPECT_TRUE(reqs[0].hasHeader("Domain"));
  EXPECT_TRUE(reqs[0].hasHeader("X-Orbinthal-Identity"));
}

TEST(Client, AsksTheTokenSourceBeforeEveryRequestAndNotForARelativePath) {
  ScriptedServer server([](const Recorded&) { return testing_support::json("[]"); });
  auto c = clientFor(server);
  // Set only to be passed over: with a token source in place, the headers below carry fresh-1 and
  // fresh-2, not this value.
  c->Config.Token = "static-unused";
  int calls = 0;
  c->tokenSource = [&](const platform::Context&) { return "fresh-" + std::to_string(++calls); };
  c->JSON({}, "GET", "/one");
  c->JSON({}, "GET", "/two");
  // The path is checked before the token source is asked, so these two calls leave the count at 2
  // and send nothing.
  EXPECT_EQ(errorOf([&] { c->JSON({}, "GET", "workflow/recipes"); }), "TideWharf path must be absolute");
  EXPECT_EQ(errorOf([&] { c->JSON({}, "GET", ""); }), "TideWharf path must be absolute");
  EXPECT_EQ(calls, 2);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer fresh-1");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer fresh-2");

  c->tokenSource = [](const platform::Context&) -> std::string {
    throw platform::Error("not signed in; run tidewharf auth login");
  };
  // The source's own message reaches the caller unchanged, and the request is not sent: the server
  // still has just the two from before.
  EXPECT_EQ(errorOf([&] { c->JSON({}, "GET", "/three"); }), "not signed in; run tidewharf auth login");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(Client, UnsuccessfulRepliesBecomeShortErrors) {
  struct Case {
    int status;
    std::string body;
    std::string contentType;
    std::string want;
  };
  // At 3013 bytes this is past the 2000 that an error quotes. The case that uses it puts a newline
  // and two blanks in front, and the expected text begins at "<html>", so trimming comes before
  // the cut.
  const std::string html = "<html>" + std::string(3000, 'h') + "</html>";
  // A body with a "detail" member is reduced to that member, rewritten as compact JSON with sorted
  // keys, so 1.50 becomes 1.5; a null detail still counts and prints as null. Other bodies are
  // quoted whole after trimming, and an empty one leaves the message ending in a colon and a
  // blank.
  std::vector<Case> cases = {
      {404, R"({"detail":"Not found"})", "application/json", R"(TideWharf returned HTTP 404: "Not found")"},
      {422, R"({"detail":{"b":1,"a":[404,1.50]}})", "application/json",
       R"(TideWharf returned HTTP 422: {"a":[404,1.5],"b":1})"},
      {400, R"({"detail":null})", "application/json", "TideWharf returned HTTP 400: null"},
      {400, R"({"detail":"<b> & \u2028"})", "application/json",
       R"(TideWharf returned HTTP 400: "\u003cb\u003e \u0026 \u2028")"},
      {500, " {\"error\":\"boom\"}\n", "application/json", R"(TideWharf returned HTTP 500: {"error":"boom"})"},
      {500, "null", "application/json", "TideWharf returned HTTP 500: null"},
      {500, "[1,2]", "application/json", "TideWharf returned HTTP 500: [1,2]"},
      {502, "\n  " + html, "text/html", "TideWharf returned HTTP 502: " + html.substr(0, 2000)},
      {500, "", "", "TideWharf returned HTTP 500: "},
      {401, "  Unauthorized  ", "text/plain", "TideWharf returned HTTP 401: Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedServer server([&](const Recorded&) {
      Reply r = testing_support::json(c.body, c.status);
      r.contentType = c.contentType;
      return r;
    });
    auto client = clientFor(server);
    EXPECT_EQ(errorOf([&] { client->JSON({}, "GET", "/x"); }), c.want);
    EXPECT_EQ(errorOf([&] { client->Download({}, "/x"); }), c.want);
  }
}

// The two bytes of the accented letter stand at offsets 1999 and 2000, so a limit of 2000 bytes
// keeps the first and drops the second. The result may therefore end in half a character, and code
// that prints it must cope with that.
TEST(Client, CompactErrorCutsBytesNotCharacters) {
  std::string body = std::string(1999, 'a') + "\xC3\xA9" + "tail";
  std::string got = api::compactError(body);
  EXPECT_EQ(got.size(), 2000u);
  EXPECT_EQ(got, std::string(1999, 'a') + "\xC3");
}

// Whether a reply is JSON depends on the body, not on its label: the last case is declared as
// application/json but has text after the object, and is refused. The declared type only goes into
// the message, and a missing one leaves the brackets empty.
TEST(Client, NonJSONSuccessNamesTheContentType) {
  struct Case {
    std::string body;
    std::string contentType;
    std::string want;
  } cases[] = {
      {"", "", "TideWharf returned a non-JSON response ()"},
      {"<html></html>", "text/html; charset=utf-8",
       "TideWharf returned a non-JSON response (text/html; charset=utf-8)"},
      {"{\"a\":1} trailing", "application/json", "TideWharf returned a non-JSON response (application/json)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedServer server([&](const Recorded&) {
      Reply r = testing_support::json(c.body);
      r.contentType = c.contentType;
      return r;
    });
    EXPECT_EQ(errorOf([&] { clientFor(server)->JSON({}, "GET", "/x"); }), c.want);
  }
}

TEST(Client, JSONRepliesAreReturnedByteForByte) {
  // Parsing and writing this again would change it: the blanks and key order would go, 1.50 would
  // become 1.5, and 1e400 is too large for a double. Getting the same bytes back shows that the
  // reply is only checked, not rewritten.
  const std::string reply = " {\"b\": 1.50, \"a\" : [1e400]}\n";
  ScriptedServer server([&](const Recorded&) { return testing_support::json(reply); });
  EXPECT_EQ(clientFor(server)->JSON({}, "GET", "/x"), reply);
}

TEST(Client, ReadLimitsCutJSONAt16MiBAndRefuseDownloadsPast64MiB) {
  const size_t mib = 1u << 20;
  // A string value that runs past the JSON limit: cut, then not valid.
  std::string longJSON = "\"" + std::string(16 * mib, 'j') + "\"";
  // Two quotes and 16 MiB - 2 letters make exactly 16 MiB, the longest reply that still passes.
  // The string above is two bytes longer, so the cut takes its closing quote.
  std::string exactJSON = "\"" + std::string(16 * mib - 2, 'k') + "\"";
  ScriptedServer server([&](const Recorded& r) {
    if (r.target == "/long") return testing_support::json(longJSON);
    if (r.target == "/exact") return testing_support::json(exactJSON);
    Reply reply = testing_support::json(std::string(r.target == "/file" ? 64 * mib : 64 * mib + 1, 'd'));
    reply.contentType = "application/pdf";
    return reply;
  });
  auto c = clientFor(server);
  EXPECT_EQ(errorOf([&] { c->JSON({}, "GET", "/long"); }), "TideWharf returned a non-JSON response (application/json)");
  EXPECT_EQ(c->JSON({}, "GET", "/exact").size(), 16 * mib);
  auto d = c->Download({}, "/file");
  EXPECT_EQ(d.body.size(), 64 * mib);
  EXPECT_EQ(d.contentType, "application/pdf");
  // One byte more would make a shortened file look whole.
  EXPECT_EQ(errorOf([&] { c->Download({}, "/longer"); }), "TideWharf artifact is larger than 64 MiB");
}

TEST(Client, BaseURLIsJoinedToThePathByPlainConcatenation) {
  ScriptedServer server([](const Recorded&) { return testing_support::json("{}"); });
  config::Config cfg;
  // Set here and not through clientFor, which would overwrite the "/api" part.
  cfg.BaseURL = server.url() + "/api";
  api::Client::New(cfg)->JSON({}, "GET", "/workflow/jobs/a b?x=%2F");
  // A blank cannot stand in a request line: it goes out %-encoded; escapes
  // already in the path are left alone.
  EXPECT_EQ(server.requests().at(0).target, "/api/workflow/jobs/a%20b?x=%2F");
}
