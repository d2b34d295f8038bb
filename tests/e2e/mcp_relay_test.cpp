// `tidewharf mcp serve` with TIDEWHARF_MCP_URL set, run as an assistant host
// runs it: every request is posted to the remote endpoint and its reply
// written back, one line each, nothing on standard error while relaying.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/parse_error_reply.hpp"
#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"

using testing_support::Recorded;
using testing_support::Reply;
using testing_support::runBinary;
using testing_support::RunOptions;
using testing_support::ScriptedServer;

namespace {

// Runs the built program as a relay between scripted input and a scripted HTTP endpoint, then
// compares the exit status, both output streams and the requests the endpoint recorded. Each test
// starts its endpoint first and passes it with the input to one helper, which makes the run
// options; the test may still adjust these before the run. The tests cover a whole session, a
// signal while a post hangs, and the ways in which relaying ends.
const std::string kBinary = TIDEWHARF_BINARY;
const std::string kToken = "e2e-relay-secret-token";

// Takes only the endpoint's URL, so the caller must keep the server alive until the run is over.
RunOptions relaying(const ScriptedServer& endpoint, std::string input) {
  // The base URL is a different address from the relay URL, so a request sent there would be
  // missing from the endpoint's record. The subdomain and identity token are set so that the
  // session test can show that neither is forwarded as a header.
  RunOptions o = testing_support::withEnv({
      "TIDEWHARF_TOKEN=" + kToken,
      "TIDEWHARF_BASE_URL=http://127.0.0.1:1",
      "TIDEWHARF_MCP_URL=" + endpoint.url() + "/mcp",
      "TIDEWHARF_SUBDOMAIN=acme",
      "TIDEWHARF_IDENTITY_TOKEN=identity-secret",
  });
  o.input = std::move(input);
  return o;
}

std::string line(std::string_view s) { return std::string(s) + "\n"; }

}  // namespace

TEST(BinaryRelay, RelaysAnAssistantSessionToTheRemoteEndpoint) {
  ScriptedServer endpoint([](const Recorded& r) {
    // The quotes are part of the text searched for, so a body with notifications/initialized would
    // not match here.
    if (r.body.find("\"initialize\"") != std::string::npos)
      return testing_support::json(
          R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"remote","version":"1"}}})");
    // This reply is spread over several lines on purpose: the host reads one message per line, so
    // the relay has to write it back as one compact line.
    if (r.body.find("\"tools/list\"") != std::string::npos)
      return testing_support::json("{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1,\n  \"result\": {\"tools\": []}\n}\n");
    if (r.body.find("\"denied\"") != std::string::npos) return testing_support::json("denied", 403);
    return testing_support::json(R"({"jsonrpc":"2.0","id":2,"result":{"content":[]}})");
  });
  // Seven input lines give five output lines. The notification and the empty line get no answer,
  // and [1] gets the parse error reply without being posted.
  const std::string input =
      line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})") +
      line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") +
      line(R"(  {"jsonrpc":"2.0","id":1,"method":"tools/list"}  )") + line("") + line("[1]") +
      line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tidewharf_simulation_explore"}})") +
      R"({"jsonrpc":"2.0","id":3,"method":"denied"})";  // the last line has no line feed

  auto r = runBinary(kBinary, {"mcp", "serve"}, relaying(endpoint, input));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      line(
          R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"remote","version":"1"}}})") +
          line(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})") + line(testing_support::kParseErrorReply) +
          line(R"({"jsonrpc":"2.0","id":2,"result":{"content":[]}})") +
          line(
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"TideWharf MCP returned HTTP 403: denied"}})"));

  const auto got = endpoint.requests();
  // Initialize, tools/list, tools/call and the denied request are posted, which makes four. The
  // assertion also guards the index below.
  ASSERT_EQ(got.size(), 4u);
  // The request after initialize is tools/list, so the notification between them was not posted.
  // The spaces around the input line are gone from the body.
  EXPECT_EQ(got[1].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  for (const auto& g : got) {
    EXPECT_EQ(g.method + " " + g.target, "POST /mcp");
    EXPECT_EQ(g.header("Authorization"), "Bearer " + kToken);
    EXPECT_FALSE(g.hasHeader("Subdomain"));
    EXPECT_FALSE(g.hasHeader("X-Orbinthal-Identity"));
    EXPECT_EQ(g.connection, 1);  // one kept-alive connection for the session
  }
  EXPECT_EQ(r.out.find(kToken), std::string::npos);
}

TEST(BinaryRelay, AfterASignalPostsFailAndReadingGoesOnToTheEnd) {
  // The first post hangs at the endpoint until the signal cancels it.
  ScriptedServer endpoint([](const Recorded&) {
    Reply r;
    r.hang = true;
    return r;
  });
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string input = line(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})") +
                              line(R"({"jsonrpc":"2.0","id":2,"method":"ping"})") + line("x");
    auto opts = relaying(endpoint, input);
    // The endpoint keeps its record over both rounds, so requests are counted from here: the first
    // round goes from 0 to 1, the second from 1 to 2.
    const std::size_t before = endpoint.requests().size();
    opts.signal = sig;
    // Waits until the endpoint has the first post, so the signal arrives while that post hangs and
    // not before it was sent.
    opts.signalWhen = [&] { return endpoint.requests().size() > before; };
    auto r = runBinary(kBinary, {"mcp", "serve"}, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The line x still gets its parse error reply, which shows that input is read to the end after
    // the signal.
    EXPECT_EQ(r.out, line(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"context canceled"}})") +
                         line(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"context canceled"}})") +
                         line(testing_support::kParseErrorReply));
    EXPECT_EQ(endpoint.requests().size(), before + 1);  // the second post was never sent
  }
}

TEST(BinaryRelay, RelayingEndsWithOneErrorLine) {
  ScriptedServer endpoint([](const Recorded&) { return testing_support::json("{}"); });
  const std::string ping = line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  struct Case {
    std::string name;
    std::string input;
    bool closeStdout;
    int status;
    std::string out, err;
  };
  // 4u << 20 is 4194304 spaces, one more than the longest line allowed. The ping before that line
  // is answered, the one after it is not, and the error names the limit of 4194303.
  const std::vector<Case> cases = {
      {"end of input", ping + ping, false, 0, "{}\n{}\n", ""},
      {"a line too long", ping + std::string(4u << 20, ' ') + "\n" + ping, false, 1, "{}\n",
       "error: line too long: longer than 4194303 bytes\n"},
      {"stdout closed", ping + ping, true, 1, "", "error: write /dev/stdout: broken pipe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = relaying(endpoint, c.input);
    // Writing to a pipe without a reader raises SIGPIPE, which kills a process by default. The
    // expected error line can only appear if the program gets a failed write instead.
    opts.closeStdout = c.closeStdout;
    auto r = runBinary(kBinary, {"mcp", "serve"}, opts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}
