// The bridge to the remote MCP endpoint: the relay and the caller, both
// over one post.

#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>
#include <string>
#include <vector>

#include "mcp/call.hpp"
#include "mcp/relay.hpp"
#include "platform/line_reader.hpp"
#include "support/errors.hpp"
#include "support/scripted_server.hpp"

namespace io = platform::io;
using testing_support::errorOf;
using testing_support::Recorded;
using testing_support::Reply;
using testing_support::ScriptedServer;

namespace {

// Sent as the bearer token, and also searched for in error output, where it must not appear.
const std::string kToken = "remote-secret-token";

Reply reply(int status, std::string body, std::string contentType = "application/json") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// A loopback MCP endpoint and the service client whose token and HTTP
// client the bridge borrows.
struct Endpoint {
  // The token reaches the MCP posts through this client, but their address comes from url(), not
  // from BaseURL.
  explicit Endpoint(ScriptedServer::Handler handler) : server(std::move(handler)) {
    config::Config cfg;
    cfg.BaseURL = "http://127.0.0.1:1";  // the service itself is never asked
    cfg.Token = kToken;
    client = api::Client::New(cfg);
  }
  std::string url() const { return server.url() + "/mcp"; }

  // Relays `input` to its end; the output.
  std::string serve(std::string input, const platform::Context& ctx = {}) {
    io::StringReader in(std::move(input));
    io::StringWriter out;
    relay(url(), in, out).Serve(ctx);
    return out.str();
  }
  // The target is a parameter so that a test can name a dead port or a blank URL. Serve takes no
  // streams, so the relay works on in and out as given here, and both must outlive it. A new
  // Remote is made from *client at each call, which is why a test can change the client between
  // runs.
  mcp::Relay relay(std::string_view to, io::Reader& in, io::Writer& out) {
    return mcp::Relay::New(mcp::Remote::NewRemote(to, *client), in, out);
  }
  std::string call(std::string_view tool, const json::Object& arguments = {}) {
    return mcp::Call({}, mcp::Remote::NewRemote(url(), *client), tool, arguments);
  }

  ScriptedServer server;
  std::shared_ptr<api::Client> client;
};

// An endpoint that gives `r` to every post.
Endpoint answering(Reply r) {
  // The handler holds its own copy of r. The Endpoint is built directly in the caller's variable,
  // so no scripted server is moved.
  return Endpoint([r](const Recorded&) { return r; });
}

std::string relayError(std::string_view id, std::string_view messageJSON) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":-32000,"message":)" +
         std::string(messageJSON) + "}}\n";
}

// Writes nothing; every write fails as a closed pipe does.
class ClosedPipe : public io::Writer {
 public:
  void write(std::string_view) override { throw platform::Error("write /dev/stdout: broken pipe"); }
};

// Fails the test when read: for runs that must not read at all.
class Untouchable : public io::Reader {
 public:
  std::size_t read(const platform::Context&, char*, std::size_t) override {
    // Records the failure without throwing, then returns 0 bytes, the end of the input, so that
    // the run can finish.
    ADD_FAILURE() << "the input was read";
    return 0;
  }
};

// Has no newline, so it serves both as an input line and as the body expected in the post.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

}  // namespace

// Each case runs one line through a fresh endpoint and checks what was posted and what was
// written. The two sides follow different rules: a request loses its outer white space, and a
// one-line JSON reply is passed on byte for byte.
TEST(Remote, RelaysEachRequestAndWritesTheReplyAsOneLine) {
  struct Case {
    std::string name;
    std::string line;
    Reply answer;
    std::string posted;  // "" when nothing may be sent
    std::string output;
  };
  // Expected to lose only the line breaks and blanks between tokens: 1.50, 1E3 and -0 keep their
  // spelling, the two spaces inside the string stay, and the lone byte FF passes through though it
  // is not UTF-8.
  const std::string pretty =
      "{\n  \"jsonrpc\": \"2.0\",\r\n\t\"id\": 1,\n  \"result\": {\"z\": 1.50, \"a\": [1E3, -0],"
      " \"s\": \"two  spaces <b> & \\\"q\\\" \\n\", \"u\": \"\xC3\xA9\xFF\"}\n}\n";
  const std::vector<Case> cases = {
      {"a JSON reply, unchanged", kPing, reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})"), kPing,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"
       "\n"},
      {"white space around the request is not posted", " \t" + kPing + " \xC2\xA0\r",
       reply(200, R"({"id":1,"result":{}})"), kPing,
       R"({"id":1,"result":{}})"
       "\n"},
      {"a reply's surrounding blanks, kept when it is one line", kPing, reply(200, "  {\"id\":1} \t"), kPing,
       "  {\"id\":1} \t\n"},
      {"a reply over several lines, stripped of white space outside its strings", kPing, reply(200, pretty), kPing,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"z\":1.50,\"a\":[1E3,-0],"
       "\"s\":\"two  spaces <b> & \\\"q\\\" \\n\",\"u\":\"\xC3\xA9\xFF\"}}\n"},
      {"a reply ending in CR LF", kPing, reply(200, "{\"id\":1}\r\n"), kPing, "{\"id\":1}\n"},
      {"the id is passed through as it is", R"({"id":null,"method":"x","params":{"b" : 1}})",
       reply(200, R"({"id":null})"), R"({"id":null,"method":"x","params":{"b" : 1}})",
       R"({"id":null})"
       "\n"},
      {"202 with an empty body", kPing, reply(202, "", ""), kPing, ""},
      {"204", kPing, reply(204, "", ""), kPing, ""},
      {"a blank 200", kPing, reply(200, " \r\n "), kPing, ""},
      {"an event stream", kPing, reply(200, "event: message\ndata: {}\n\n", "text/event-stream"), kPing,
       relayError("1", R"("TideWharf MCP returned a non-JSON response")")},
      {"HTML on a 200", kPing, reply(200, "<html></html>", "text/html"), kPing,
       relayError("1", R"("TideWharf MCP returned a non-JSON response")")},
      {"401 with a body to trim", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", reply(401, " denied ", ""),
       R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})",
       relayError("7", R"("TideWharf MCP returned HTTP 401: denied")")},
      {"500 with a long body, not shortened", R"({"id":"a<b","method":"m"})", reply(500, std::string(3000, 'x')),
       R"({"id":"a<b","method":"m"})",
       relayError(R"("a\u003cb")", "\"TideWharf MCP returned HTTP 500: " + std::string(3000, 'x') + "\"")},
      {"500 whose body holds a NUL: the whole message", kPing, reply(500, std::string("line1\0line2", 11)), kPing,
       relayError("1", R"("TideWharf MCP returned HTTP 500: line1\u0000line2")")},
      {"a notification is neither sent nor answered", R"({"jsonrpc":"2.0","method":"ping"})", reply(200, R"({"x":1})"),
       "", ""},
      {"notifications/initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       reply(200, R"({"x":1})"), "", ""},
      {"a blank line", " \t ", reply(200, R"({"x":1})"), "", ""},
      {"the line null", "null", reply(200, R"({"x":1})"), "", ""},
      {"a batch", "[" + kPing + "]", reply(200, R"({"x":1})"), "", std::string(mcp::kParseErrorReply)},
      {"a method that is not a string", R"({"id":1,"method":5})", reply(200, R"({"x":1})"), "",
       std::string(mcp::kParseErrorReply)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint endpoint = answering(c.answer);
    EXPECT_EQ(endpoint.serve(c.line + "\n"), c.output);
    const auto got = endpoint.server.requests();
    // These endpoints would answer {"x":1}, so a line posted by mistake would show in the output
    // too.
    if (c.posted.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].method + " " + got[0].target, "POST /mcp");
      EXPECT_EQ(got[0].body, c.posted);
    }
  }
}

// The first body has a CR between two members and no LF. CR is white space in JSON, so dropping it
// leaves the value unchanged.
TEST(Remote, AReplyBrokenByABareCarriageReturnIsWrittenAsOneLine) {
  // Some readers end a line at a CR alone.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"id\":1,\r\"result\":{}}", "{\"id\":1,\"result\":{}}\n"},
      {"{\"id\":1}\r", "{\"id\":1}\n"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(body));
    EXPECT_EQ(answering(reply(200, body)).serve(kPing + "\n"), want);
  }
}

TEST(Remote, PostsWithTheBridgeHeadersOnlyAndOneConnection) {
  Endpoint endpoint = answering(reply(200, R"({"ok":true})"));
  // Set so that the comparison below fails if one of the three adds a header to the posts.
  endpoint.client->Config.Subdomain = "acme";
  endpoint.client->Config.Domain = "acme.example";
  endpoint.client->Config.Identity = "id-token";
  const std::string ok = R"({"ok":true})"
                         "\n";
  // The last request has no newline and is still relayed.
  EXPECT_EQ(endpoint.serve(kPing + "\n" + kPing + "\n" + kPing), ok + ok + ok);
  const auto got = endpoint.server.requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    std::vector<std::pair<std::string, std::string>> chosen;
    // Host holds the server's port and Content-Length the size of the body. The rest are compared
    // as a list, so an extra header or another order fails.
    for (const auto& h : r.headers)
      if (h.first != "Host" && h.first != "Content-Length") chosen.push_back(h);
    EXPECT_EQ(chosen, (std::vector<std::pair<std::string, std::string>>{
                          {"Accept", "application/json, text/event-stream"},
                          {"Content-Type", "application/json"},
                          {"Authorization", "Bearer " + kToken},
                      }));
    // All three posts came over the first connection, so it was kept open between them.
    EXPECT_EQ(r.connection, 1);
  }
}

TEST(Remote, AsksTheTokenSourceBeforeEveryPost) {
  Endpoint endpoint = answering(reply(200, "{}"));
  int asked = 0;
  endpoint.client->tokenSource = [&](const platform::Context&) -> std::string {
    ++asked;
    // The second request fails before its post, and the text thrown here becomes the message of
    // its error reply. The relay then goes on and asks again, which gives renewed-3.
    if (asked == 2) throw platform::Error("not signed in; run tidewharf auth login");
    return "renewed-" + std::to_string(asked);
  };
  const std::string out = endpoint.serve(kPing + "\n" + kPing + "\n" + kPing + "\n");
  EXPECT_EQ(out, "{}\n" + relayError("1", R"("not signed in; run tidewharf auth login")") + "{}\n");
  EXPECT_EQ(asked, 3);
  const auto got = endpoint.server.requests();
  ASSERT_EQ(got.size(), 2u);  // nothing was sent without a token
  EXPECT_EQ(got[0].header("Authorization"), "Bearer renewed-1");
  EXPECT_EQ(got[1].header("Authorization"), "Bearer renewed-3");

  // Without a token source the static token goes out, even an empty one.
  endpoint.client->tokenSource = nullptr;
  endpoint.client->Config.Token = "";
  endpoint.serve(kPing);
  // An empty token does not stop the post: the header still goes out, as Bearer and a blank.
  EXPECT_EQ(endpoint.server.requests().back().header("Authorization"), "Bearer ");
}

TEST(Remote, ReplyBodiesAreReadUpTo16MiB) {
  const std::size_t limit = mcp::kRemoteReplyLimit;
  // The two quotes count, so the body is exactly limit bytes.
  const std::string whole = "\"" + std::string(limit - 2, 'a') + "\"";
  Endpoint exact = answering(reply(200, whole));
  EXPECT_EQ(exact.serve(kPing), whole + "\n");

  // One byte more is cut, and a cut body is not passed on, even when the
  // part read is valid JSON.
  for (const std::string& body : {"\"" + std::string(limit, 'a') + "\"", std::string(limit, '1') + "2"}) {
    // The first body loses its closing quote at the limit. The second is limit digits and one
    // more, so its first limit bytes would pass as a number by themselves; only noticing the cut
    // can reject it.
    Endpoint over = answering(reply(200, body));
    EXPECT_EQ(over.serve(kPing), relayError("1", R"("TideWharf MCP returned a non-JSON response")"));
  }
}

TEST(Remote, TheLongestLineIsPostedWholeAndALongerOneEndsServing) {
  Endpoint endpoint = answering(reply(200, "{}"));
  const std::string head = R"({"id":1,"method":"tools/call","params":{"pad":")";
  // The 3 is for the closing quote and two braces, the 1 for the newline: with a kMaxBuffer of
  // 4194304 the line is 4194303 bytes.
  const std::string longest = head + std::string(io::LineReader::kMaxBuffer - 1 - head.size() - 3, 'p') + "\"}}";
  ASSERT_EQ(longest.size(), 4194303u);
  EXPECT_EQ(endpoint.serve(longest + "\n"), "{}\n");
  ASSERT_EQ(endpoint.server.requests().size(), 1u);
  EXPECT_EQ(endpoint.server.requests()[0].body, longest);

  io::StringReader in(kPing + "\n" + longest + " \n" + kPing + "\n");
  io::StringWriter out;
  EXPECT_EQ(errorOf([&] { endpoint.relay(endpoint.url(), in, out).Serve({}); }),
            "line too long: longer than 4194303 bytes");
  EXPECT_EQ(out.str(), "{}\n");  // the line before it was answered
  // One post from the run above and one for the first line here; the line after the long one is
  // never reached.
  EXPECT_EQ(endpoint.server.requests().size(), 2u);
}

TEST(Remote, FailedPostsAreAnsweredAndRelayingGoesOn) {
  // A port nobody listens on: the transport error, with no token in it.
  Endpoint endpoint = answering(reply(200, "{}"));
  io::StringReader in(kPing + "\n" + kPing + "\n");
  io::StringWriter out;
  endpoint.relay("http://127.0.0.1:1/mcp", in, out).Serve({});
  // Only the start is compared, as the rest is the transport's own text for the failure.
  ASSERT_EQ(
      out.str().find(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"POST http://127.0.0.1:1/mcp: )"), 0u)
      << out.str();
  EXPECT_EQ(std::count(out.str().begin(), out.str().end(), '\n'), 2);
  EXPECT_EQ(out.str().find(kToken), std::string::npos);

  // An endpoint that never answers is bounded by the client's time limit.
  Reply hang;
  hang.hang = true;
  Endpoint silent = answering(hang);
  // The same Config with a limit of 300 ms, so the test ends soon. url() comes from server and
  // stays as it was.
  silent.client = api::Client::New(silent.client->Config, std::chrono::milliseconds(300));
  const std::string timedOut = silent.serve(kPing);
  EXPECT_NE(timedOut.find(R"("code":-32000,"message":"POST )"), std::string::npos) << timedOut;
  EXPECT_NE(timedOut.find("timed out"), std::string::npos) << timedOut;

  // After a cancellation every post fails at once and reading goes on.
  std::stop_source stop;
  stop.request_stop();
  Endpoint endpoint2 = answering(reply(200, "{}"));
  // The second line is answered under its own id, 2, which shows that reading is not stopped by
  // the cancelled context.
  EXPECT_EQ(endpoint2.serve(kPing + "\n" + R"({"id":2,"method":"ping"})" + "\n", platform::Context(stop.get_token())),
            relayError("1", R"("context canceled")") + relayError("2", R"("context canceled")"));
  EXPECT_TRUE(endpoint2.server.requests().empty());
}

TEST(Remote, ServingEndsAtTheFirstFailedWriteOrWithoutAURL) {
  Endpoint endpoint = answering(reply(200, "{}"));
  ClosedPipe closed;
  // A relayed reply, and the parse-error reply; the request after either
  // is never posted.
  for (const std::string& line : {kPing, std::string("not json")}) {
    SCOPED_TRACE(line);
    io::StringReader in(line + "\n" + kPing + "\n");
    const std::size_t before = endpoint.server.requests().size();
    EXPECT_EQ(errorOf([&] { endpoint.relay(endpoint.url(), in, closed).Serve({}); }), "write /dev/stdout: broken pipe");
    // The ping was already posted when its reply failed to be written; the bad line never leads to
    // a post.
    EXPECT_EQ(endpoint.server.requests().size() - before, line == kPing ? 1u : 0u);
  }
  // A failed post's error reply that cannot be written ends serving too.
  io::StringReader in(kPing + "\n");
  EXPECT_EQ(errorOf([&] { endpoint.relay("http://127.0.0.1:1/mcp", in, closed).Serve({}); }),
            "write /dev/stdout: broken pipe");

  Untouchable untouched;
  io::StringWriter out;
  // Building the relay and serving are in one lambda, so the test holds whichever of the two
  // refuses the URL. White space alone counts as empty.
  for (const std::string url : {"", " \t\n"}) {
    EXPECT_EQ(errorOf([&] { endpoint.relay(url, untouched, out).Serve({}); }), "TIDEWHARF_MCP_URL is empty");
  }
  EXPECT_EQ(out.str(), "");
}

// Unlike the relay, call builds the request itself, so its exact bytes are checked. Only the
// result comes back; the envelope with jsonrpc and id is dropped.
TEST(Remote, CallPostsOneToolCallAndReadsItsResult) {
  Endpoint endpoint = answering(reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"ok":1}}})"));
  EXPECT_EQ(endpoint.call("tidewharf_get_simulation_result"), R"({"ok":1})");
  EXPECT_EQ(endpoint.call("tidewharf_start_neural_response", {{"request", "<teens> & \"x\""}, {"b", 1.5}}),
            R"({"ok":1})");
  const auto got = endpoint.server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[0].body,
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"tidewharf_get_simulation_result"}})");
  // Members are sorted, so b comes before request although it was given second, and the angle
  // brackets and the ampersand are escaped.
  EXPECT_EQ(
      got[1].body,
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"b":1.5,"request":"\u003cteens\u003e \u0026 \"x\""},"name":"tidewharf_start_neural_response"}})");
  EXPECT_EQ(got[1].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(got[1].header("Accept"), "application/json, text/event-stream");
}

// Where the relay writes nothing for an empty 200 or a 204, call reports both as invalid replies,
// since it has a result to return.
TEST(Remote, CallReadsTheReplyByItsRules) {
  struct Case {
    std::string name;
    Reply answer;
    std::string want;  // the result, or "error: MESSAGE"
  };
  // An error or structuredContent member of null counts as absent, whereas a result of null is
  // returned as the text null. isError, content and the error message are checked for their type,
  // and a wrong one is reported by name. Without structured content the first text entry that
  // parses is taken; failing that, the whole result is returned, {} for an empty one.
  const std::vector<Case> cases = {
      {"structured content as written",
       reply(200,
             R"({"result":{"content":[{"type":"text","text":"{\"t\":1}"}],"structuredContent":{ "b" : 2 ,"a":1.0 }}})"),
       R"({ "b" : 2 ,"a":1.0 })"},
      {"null structured content: the first text that is JSON",
       reply(
           200,
           R"({"result":{"structuredContent":null,"content":[{"type":"image","text":"[1]"},{"type":"text","text":"not json"},{"type":"text","text":"{\"a\":1}"},{"type":"text","text":"[2]"}]}})"),
       R"({"a":1})"},
      {"no text that is JSON: the whole result",
       reply(200, R"({"id":1,"result":{"content":[{"type":"text","text":"plain words"}]} })"),
       R"({"content":[{"type":"text","text":"plain words"}]})"},
      {"a result of null", reply(200, R"({"jsonrpc":"2.0","id":1,"result":null})"), "null"},
      {"an empty result", reply(200, R"({"result":{}})"), "{}"},
      {"a JSON-RPC error", reply(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom"}})"),
       "error: TideWharf: boom"},
      {"an error member of null is no error", reply(200, R"({"error":null,"result":{"structuredContent":[1]}})"),
       "[1]"},
      {"a tool error", reply(200, R"({"result":{"isError":true,"content":[{"type":"text","text":"out of credits"}]}})"),
       R"(error: TideWharf tool could not complete: {"isError":true,"content":[{"type":"text","text":"out of credits"}]})"},
      {"an HTTP error", reply(403, R"({"detail":"forbidden"})"),
       R"(error: TideWharf MCP returned HTTP 403: {"detail":"forbidden"})"},
      {"an empty 200", reply(200, ""), "error: TideWharf MCP returned an invalid reply: empty body"},
      {"204", reply(204, "", ""), "error: TideWharf MCP returned an invalid reply: empty body"},
      {"no result member", reply(200, R"({"jsonrpc":"2.0","id":1})"),
       "error: TideWharf MCP returned an invalid reply: no result"},
      {"a reply that is not an object", reply(200, "[]"),
       "error: TideWharf MCP returned an invalid reply: not a JSON object"},
      {"a result that is not an object", reply(200, R"({"result":"done"})"),
       "error: TideWharf MCP returned an invalid reply: result is not an object"},
      {"isError of the wrong type", reply(200, R"({"result":{"isError":"yes"}})"),
       "error: TideWharf MCP returned an invalid reply: isError is not a boolean"},
      {"content of the wrong type", reply(200, R"({"result":{"content":{}}})"),
       "error: TideWharf MCP returned an invalid reply: content is not a list"},
      {"an error message of the wrong type", reply(200, R"({"error":{"code":1,"message":2}})"),
       "error: TideWharf MCP returned an invalid reply: error message is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint endpoint = answering(c.answer);
    std::string got;
    try {
      got = endpoint.call("tidewharf_simulation_explore");
    } catch (const std::exception& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, c.want);
    // Failures are not retried, whether they come from the HTTP status, the reply's shape or the
    // tool.
    EXPECT_EQ(endpoint.server.requests().size(), 1u);
  }
}
