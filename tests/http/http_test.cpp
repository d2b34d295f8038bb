#include "http/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/errors.hpp"
#include "support/scripted_server.hpp"
#include "support/tls.hpp"

using testing_support::Recorded;
using testing_support::Reply;
using testing_support::ScriptedServer;

namespace {

http::Request get(const std::string& url) {
  http::Request r;
  r.method = "GET";
  r.url = url;
  return r;
}

}  // namespace

TEST(Http, TwoExchangesOfOneClientShareOneConnection) {
  ScriptedServer server([](const Recorded&) { return testing_support::json("{}"); });
  http::Client client({.timeout = std::chrono::seconds(10)});
  EXPECT_EQ(client.send({}, get(server.url() + "/a")).status, 200);
  EXPECT_EQ(client.send({}, get(server.url() + "/b")).status, 200);
  EXPECT_EQ(server.connections(), 1);
}

TEST(Http, PathIsSentAsBuiltWithDotSegmentsAndQuery) {
  ScriptedServer server([](const Recorded&) { return testing_support::json("{}"); });
  http::Client client({.timeout = std::chrono::seconds(10)});
  client.send({}, get(server.url() + "/persona-sessions/../x/./y?query=a+b"));
  EXPECT_EQ(server.requests().at(0).target, "/persona-sessions/../x/./y?query=a+b");
}

TEST(Http, BodyPastTheCapIsNotReadAndIsNoError) {
  const std::string big(1000, 'x');
  ScriptedServer server([&](const Recorded&) { return testing_support::json(big); });
  http::Client client({.timeout = std::chrono::seconds(10)});
  auto req = get(server.url() + "/big");
  req.maxBody = 100;
  auto resp = client.send({}, req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, std::string(100, 'x'));
  // The client stays usable after a capped reply.
  req.maxBody = 2000;
  EXPECT_EQ(client.send({}, req).body, big);
}

TEST(Http, TheBodyIsSeenAsItArrivesUpToTheCap) {
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += std::to_string(i) + ',';
  ScriptedServer server([&](const Recorded&) { return testing_support::json(big); });
  http::Client client({.timeout = std::chrono::seconds(10)});
  for (std::size_t cap : {std::size_t{16} << 20, std::size_t{1} << 20}) {
    SCOPED_TRACE(cap);
    auto req = get(server.url() + "/big");
    req.maxBody = cap;
    std::vector<std::string> seen;
    req.bodySoFar = [&](std::string_view body) { seen.emplace_back(body); };
    const auto resp = client.send({}, req);
    ASSERT_GT(seen.size(), 1u);  // in parts
    EXPECT_EQ(seen.back(), resp.body);
    EXPECT_EQ(resp.body, big.substr(0, cap));
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].rfind(seen[i - 1], 0), 0u) << i;
  }
  // Its error ends the exchange and comes out of send(); the client stays
  // usable.
  auto req = get(server.url() + "/big");
  req.bodySoFar = [](std::string_view body) {
    if (body.size() > 100000) throw platform::Error("seen enough");
  };
  EXPECT_EQ(testing_support::errorOf([&] { client.send({}, req); }), "seen enough");
  EXPECT_EQ(client.send({}, get(server.url() + "/big")).body, big);
}

TEST(Http, HeadersGoOutInOrderAndBlankValuesSurvive) {
  ScriptedServer server([](const Recorded&) { return testing_support::json("{}"); });
  http::Client client({.timeout = std::chrono::seconds(10)});
  auto req = get(server.url() + "/h");
  req.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer "}, {"X-Blank", ""}, {"Z-Last", "z"}};
  client.send({}, req);
  std::vector<std::pair<std::string, std::string>> seen;
  const auto recorded = server.requests();
  for (const auto& h : recorded.at(0).headers)
    if (h.first != "Host") seen.push_back(h);
  std::vector<std::pair<std::string, std::string>> want = {
      {"Accept", "application/json"}, {"Authorization", "Bearer "}, {"X-Blank", ""}, {"Z-Last", "z"}};
  EXPECT_EQ(seen, want);
}

TEST(Http, HeaderValueWithLineBreakIsRefusedBeforeSending) {
  ScriptedServer server([](const Recorded&) { return testing_support::json("{}"); });
  http::Client client({.timeout = std::chrono::seconds(10)});
  auto req = get(server.url() + "/h");
  req.headers = {{"Subdomain", "a\r\nX-Injected: 1"}};
  EXPECT_EQ(testing_support::errorOf([&] { client.send({}, req); }), "invalid header field value for \"Subdomain\"");
  EXPECT_TRUE(server.requests().empty());
}

TEST(Http, NothingOfAnExchangeCarriesOverToTheNext) {
  ScriptedServer server([](const Recorded&) { return testing_support::json("{}"); });
  http::Client client({.timeout = std::chrono::seconds(10)});
  http::Request put;
  put.method = "PUT";
  put.url = server.url() + "/first";
  put.body = "{\"a\":1}";
  put.headers = {{"X-Once", "1"}, {"Content-Type", "application/json"}};
  client.send({}, put);
  client.send({}, get(server.url() + "/second"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[1].hasHeader("X-Once"));
  EXPECT_FALSE(reqs[1].hasHeader("Content-Type"));
  EXPECT_EQ(server.connections(), 1);
}

TEST(Http, PostWithoutBodyHasNoContentTypeAndZeroLength) {
  ScriptedServer server([](const Recorded&) { return testing_support::json("{}"); });
  http::Client client({.timeout = std::chrono::seconds(10)});
  http::Request req;
  req.method = "POST";
  req.url = server.url() + "/p";
  client.send({}, req);
  auto rec = server.requests().at(0);
  EXPECT_EQ(rec.method, "POST");
  EXPECT_FALSE(rec.hasHeader("Content-Type"));
  EXPECT_EQ(rec.header("Content-Length"), "0");
  EXPECT_FALSE(rec.hasHeader("Expect"));
}

TEST(Http, RedirectTurnsPostIntoGetAndKeepsAuthorizationOffOtherHosts) {
  ScriptedServer other([](const Recorded&) { return testing_support::json("{\"moved\":true}"); });
  ScriptedServer first([&](const Recorded& r) {
    Reply reply;
    reply.status = 303;
    // "localhost" is another host name than 127.0.0.1, as far as credentials go.
    reply.headers = {{"Location", r.target == "/same"
                                      ? "/landed"
                                      : "http://localhost:" + std::to_string(other.port()) + "/elsewhere"}};
    if (r.target == "/landed") return testing_support::json("{}");
    return reply;
  });
  http::Client client({.timeout = std::chrono::seconds(10)});
  http::Request req;
  req.method = "POST";
  req.url = first.url() + "/same";
  req.body = "{}";
  req.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(client.send({}, req).status, 200);
  auto same = first.requests();
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].method, "GET");
  EXPECT_EQ(same[1].header("Authorization"), "Bearer secret");

  req.url = first.url() + "/away";
  EXPECT_EQ(client.send({}, req).status, 200);
  auto away = other.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].hasHeader("Authorization"));
}

TEST(Http, CancellationEndsAnExchangeWaitingOnAnIdleConnection) {
  ScriptedServer server([](const Recorded& r) {
    Reply reply;
    reply.hang = r.target == "/hang";
    return reply;
  });
  // Neither the time limit nor the poll interval ends the wait before the
  // test's own time-out: only the wake-up of the cancellation can.
  http::Client client({.timeout = std::chrono::minutes(10), .pollInterval = std::chrono::minutes(10)});
  client.send({}, get(server.url() + "/warm"));  // an idle keep-alive connection now exists
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  EXPECT_THROW(client.send(platform::Context(stop.get_token()), get(server.url() + "/hang")), platform::Cancelled);
  canceller.join();
}

TEST(Http, TransportFailuresAreErrorsNamingMethodAndURL) {
  ScriptedServer cut([](const Recorded&) {
    Reply r = testing_support::json("{\"partial\":\"xxxxxxxxxx\"}");
    r.cutAfter = 5;
    return r;
  });
  ScriptedServer hang([](const Recorded&) {
    Reply r;
    r.hang = true;
    return r;
  });
  http::Client client({.timeout = std::chrono::milliseconds(300)});
  struct Case {
    std::string url;
    std::string prefix;
  } cases[] = {
      {cut.url() + "/cut", "GET " + cut.url() + "/cut: "},
      {hang.url() + "/slow", "GET " + hang.url() + "/slow: "},
      {"http://127.0.0.1:1/closed", "GET http://127.0.0.1:1/closed: "},
      {"http://user:hunter2@127.0.0.1:1/x", "GET http://user:xxxxx@127.0.0.1:1/x: "},
      {"not a url", "GET not a url: "},
      {"file:///etc/passwd", "GET file:///etc/passwd: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      client.send({}, get(c.url));
      ADD_FAILURE() << "no error";
    } catch (const platform::Cancelled&) {
      ADD_FAILURE() << "cancelled";
    } catch (const platform::Error& e) {
      std::string msg = e.what();
      EXPECT_EQ(msg.substr(0, c.prefix.size()), c.prefix) << msg;
      EXPECT_GT(msg.size(), c.prefix.size());
      EXPECT_EQ(msg.find("hunter2"), std::string::npos);
    }
  }
}

TEST(Http, HttpsIsVerifiedAgainstTheGivenAuthorities) {
  testing_support::TestCA ca;
  httplib::SSLServer server(ca.serverCert.c_str(), ca.serverKey.c_str());
  server.Get("/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"tls\":true}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/secure";

  {
    http::Client untrusting({.timeout = std::chrono::seconds(10)});
    EXPECT_THROW(untrusting.send({}, get(url)), platform::Error);
  }
  {
    http::Client trusting({.timeout = std::chrono::seconds(10), .caFile = ca.caCert});
    auto resp = trusting.send({}, get(url));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "{\"tls\":true}");
    EXPECT_EQ(resp.header("content-type"), "application/json");
  }
  {
    http::Client trustingDir({.timeout = std::chrono::seconds(10), .caDir = ca.caDir});
    EXPECT_EQ(trustingDir.send({}, get(url)).status, 200);
  }
  server.stop();
  t.join();
}
