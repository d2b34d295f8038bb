// What the HTTP client tells the trace: one line per exchange, and at the
// wire level libcurl's lines, the headers and the bodies, with what the
// structure of a message says is secret redacted.

#include <gtest/gtest.h>

#include <cctype>

#include "http/http.hpp"
#include "http/wire_trace.hpp"
#include "support/scripted_server.hpp"

using testing_support::Recorded;
using testing_support::Reply;
using testing_support::ScriptedServer;

namespace {

namespace trace = platform::trace;

// The trace's text with every duration, "(12.3 ms)" or "(1.25 s)", as "(T)".
std::string timeless(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i + 1;
    while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
    std::size_t unit = 0;
    if (s[i] == '(' && j > i + 1) {
      if (s.compare(j, 4, " ms)") == 0)
        unit = 4;
      else if (s.compare(j, 3, " s)") == 0)
        unit = 3;
    }
    if (unit != 0) {
      out += "(T)";
      i = j + unit;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// `s` without libcurl's own words for a failed connection, which vary with
// its version and the time it took.
std::string withoutCurlWords(std::string s) {
  const std::size_t from = s.find("Failed to connect to ");
  if (from == std::string::npos) return s;
  const std::size_t to = s.find(" ms: ", from);
  if (to != std::string::npos) s.erase(from, to + 5 - from);
  return s;
}

http::Request request(std::string method, std::string url, std::optional<std::string> body = std::nullopt) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

}  // namespace

TEST(HttpTrace, EachExchangeIsOneLineWhenItEnds) {
  ScriptedServer server([](const Recorded& r) {
    if (r.target == "/missing") return testing_support::json(R"({"detail":"no"})", 404);
    return testing_support::json(R"({"ok":true})");
  });
  platform::io::StringWriter err;
  auto sink = std::make_shared<trace::Sink>(err, trace::Level::Calls);
  http::Client client({.timeout = std::chrono::seconds(10), .trace = sink});
  client.send({}, request("GET", server.url() + "/a?q=1"));
  client.send({}, request("POST", server.url() + "/missing", "{}"));
  auto capped = request("GET", server.url() + "/a");
  capped.maxBody = 4;
  client.send({}, capped);
  EXPECT_THROW(client.send({}, request("GET", "http://u:pw@127.0.0.1:1/x")), platform::Error);
  EXPECT_EQ(withoutCurlWords(timeless(err.str())),
            "debug: http GET " + server.url() + "/a?q=1: 200, 11 bytes received (T)\n" + "debug: http POST " +
                server.url() + "/missing: 404, 15 bytes received (T)\n" +  //
                "debug: http GET " + server.url() + "/a: 200, 4 bytes received (the rest not read) (T)\n" +
                "debug: http GET http://u:xxxxx@127.0.0.1:1/x: failed: GET http://u:xxxxx@127.0.0.1:1/x: "
                "Couldn't connect to server (T)\n");

  // Cancelled before it starts: nothing was sent, so nothing is told.
  std::stop_source stop;
  stop.request_stop();
  err.clear();
  EXPECT_THROW(client.send(platform::Context(stop.get_token()), request("GET", server.url())), platform::Cancelled);
  EXPECT_EQ(err.str(), "");
}

TEST(HttpTrace, TheWireShowsHeadersAndBodiesWithoutTheirSecrets) {
  ScriptedServer server([](const Recorded&) {
    Reply r = testing_support::json(
        R"({"access_token":"AT-secret-1","expires_in":3600,"id_token":"ID-secret-2","refresh_token":"RT-secret-3"})");
    r.headers = {{"Set-Cookie", "session=CK-secret-4; HttpOnly"}};
    return r;
  });
  platform::io::StringWriter err;
  auto sink = std::make_shared<trace::Sink>(err, trace::Level::Wire);
  http::Client client({.timeout = std::chrono::seconds(10), .trace = sink});
  auto req = request("POST", server.url() + "/oauth/token",
                     "grant_type=refresh_token&refresh_token=RT%2Fsecret%2B5&code=CD-secret-6&client_id=c");
  req.headers = {{"Authorization", "Bearer BR-secret-7"},
                 {"Cookie", "a=CK-secret-8"},
                 {"Content-Type", "application/x-www-form-urlencoded"}};
  client.send({}, req);
  const std::string t = err.str();
  for (const char* secret : {"AT-secret-1", "ID-secret-2", "RT-secret-3", "CK-secret-4", "secret%2B5", "CD-secret-6",
                             "BR-secret-7", "CK-secret-8"})
    EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in\n" << t;
  for (const std::string& line : std::vector<std::string>{
           "debug: *   Trying 127.0.0.1:",
           "debug: > POST /oauth/token HTTP/1.1\n",
           "debug: > Authorization: Bearer [redacted]\n",
           "debug: > Cookie: [redacted]\n",
           "debug: >\n"
           "debug: > grant_type=refresh_token&refresh_token=[redacted]&code=[redacted]&client_id=c\n"
           "debug: * 83 bytes of body sent\n",
           "debug: < HTTP/1.1 200 OK\n",
           "debug: < Set-Cookie: [redacted]\n",
           "debug: <\n"
           "debug: < {\"access_token\":\"[redacted]\",\"expires_in\":3600,\"id_token\":\"[redacted]\","
           "\"refresh_token\":\"[redacted]\"}\n"
           "debug: * 103 bytes of body received\n",
           "debug: http POST " + server.url() + "/oauth/token: 200, 103 bytes received (",
       })
    EXPECT_NE(t.find(line), std::string::npos) << line << " not in\n" << t;
  // The exchange's own line comes last, after the body.
  EXPECT_EQ(t.rfind("debug: http POST "), t.rfind("debug: ") + 0);
}

TEST(HttpTrace, ALongBodyIsCutAndABinaryOneNotShown) {
  const std::string lines = std::string(5000, 'a') + "\n";
  const std::string binary("\x89PNG\r\n\x1a\n\0\0", 10);
  ScriptedServer server([&](const Recorded& r) {
    Reply reply = testing_support::json(r.target == "/long" ? lines : binary);
    reply.contentType = "application/octet-stream";
    return reply;
  });
  platform::io::StringWriter err;
  auto sink = std::make_shared<trace::Sink>(err, trace::Level::Wire);
  http::Client client({.timeout = std::chrono::seconds(10), .trace = sink});
  client.send({}, request("GET", server.url() + "/long"));
  EXPECT_NE(err.str().find("debug: < " + std::string(4096, 'a') +
                           "\ndebug: * 5001 bytes of body received, the first "
                           "4096 shown\n"),
            std::string::npos)
      << err.str();
  err.clear();
  client.send({}, request("GET", server.url() + "/png"));
  EXPECT_NE(err.str().find("debug: <\ndebug: * 10 bytes of body received, not shown: not text\n"), std::string::npos)
      << err.str();
  EXPECT_EQ(err.str().find("PNG"), std::string::npos);
}

TEST(HttpTrace, ProgressCountsTheBodyAgainstItsLength) {
  const std::string body(300000, 'x');
  ScriptedServer server([&](const Recorded&) { return testing_support::json(body); });
  http::Client client({.timeout = std::chrono::seconds(10)});
  std::vector<http::Received> seen;
  auto req = request("GET", server.url() + "/artifact");
  req.progress = [&](const http::Received& r) { seen.push_back(r); };
  client.send({}, req);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].bytes, seen[i - 1].bytes);
  EXPECT_EQ(seen.back().bytes, body.size());
  for (const auto& r : seen) EXPECT_EQ(r.total, body.size());
}

TEST(WireRedaction, HeadersKeepTheirSchemeOnly) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"Authorization: Bearer abc.def", "Authorization: Bearer [redacted]"},
      {"authorization:Basic dXNlcjpwdw==", "authorization:Basic [redacted]"},
      {"Proxy-Authorization: Basic dXNlcjpwdw==", "Proxy-Authorization: Basic [redacted]"},
      {"Authorization: token-without-scheme", "Authorization: [redacted]"},
      {"Cookie: a=1; b=2", "Cookie: [redacted]"},
      {"set-cookie: s=1; Path=/", "set-cookie: [redacted]"},
      {"Content-Type: application/json", "Content-Type: application/json"},
      {"X-Authorization-Hint: keep", "X-Authorization-Hint: keep"},
      {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::redactHeader(c.line), c.want) << c.line;
}

TEST(WireRedaction, SecretMembersOfJSONHoweverWrittenOrCut) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"access_token" : "a\"b","token_type":"Bearer"})",
       R"({"access_token" : "[redacted]","token_type":"Bearer"})"},
      {R"({"refresh\u005ftoken":"r","x":["access_token","id_token"]})",
       R"({"refresh\u005ftoken":"[redacted]","x":["access_token","id_token"]})"},
      {R"({"device_code":12345,"interval":5})", R"({"device_code":[redacted],"interval":5})"},
      {R"({"detail":"the access_token: was wrong"})", R"({"detail":"the access_token: was wrong"})"},
      {R"({"a":{"id_token":"x"}})", R"({"a":{"id_token":"[redacted]"}})"},
      {R"({"id_token":"cut off her)", R"({"id_token":"[redacted]")"},
      {"<html>access_token</html>", "<html>access_token</html>"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::redactJSONMembers(c.body), c.want) << c.body;
}

TEST(WireRedaction, SecretFieldsOfAFormAndPasswordsOfURLs) {
  EXPECT_EQ(http::redactFormFields("device%5Fcode=d1&code=c&client_id=x&refresh_token=&codex=y"),
            "device%5Fcode=[redacted]&code=[redacted]&client_id=x&refresh_token=[redacted]&codex=y");
  EXPECT_EQ(http::redactURLPasswords("Uses proxy env variable https_proxy == 'http://ann:s3cr%40t@proxy:3128'"),
            "Uses proxy env variable https_proxy == 'http://ann:[redacted]@proxy:3128'");
  EXPECT_EQ(http::redactURLPasswords("http://ann@host/ and https://h/a:b@c"), "http://ann@host/ and https://h/a:b@c");
}
