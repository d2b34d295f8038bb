// `tidewharf mcp serve` run as an assistant host runs it: requests on
// standard input, one reply line each on standard output, nothing on
// standard error while serving.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/parse_error_reply.hpp"
#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"

using testing_support::Recorded;
using testing_support::runBinary;
using testing_support::RunOptions;
using testing_support::ScriptedServer;

namespace {

// Runs the built program as a tool server on standard input, with a scripted HTTP service behind
// it, and compares the exit status, both output streams and the requests the service recorded. One
// helper makes the run options, and two others split the output into lines and check that it holds
// only JSON objects and no token. Expected replies are compared as text, so key order and escaping
// count too. The tests cover a mixed session, malformed lines, the ways in which serving ends, and
// a signal during a tool call.
const std::string kBinary = TIDEWHARF_BINARY;
const std::string kToken = "e2e-secret-token";
const std::string kParseError(testing_support::kParseErrorReply);

RunOptions serving(const ScriptedServer& server, std::string input) {
  RunOptions o = testing_support::withEnv({"TIDEWHARF_TOKEN=" + kToken, "TIDEWHARF_BASE_URL=" + server.url()});
  o.input = std::move(input);
  return o;
}

// Splits at each line feed and drops it. Text after the last one is kept with a marker, so "a\nb"
// gives "a" and "b (no line feed)", and an unfinished last reply cannot equal the expected one.
// Empty output gives an empty list.
std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  std::size_t from = 0;
  for (std::size_t lf; (lf = out.find('\n', from)) != std::string::npos; from = lf + 1)
    v.push_back(out.substr(from, lf - from));
  if (from < out.size()) v.push_back(out.substr(from) + " (no line feed)");
  return v;
}

// Every line of `out` is one JSON object that holds no token.
void expectMessagesOnly(const std::string& out) {
  for (const auto& line : lines(out)) {
    // The order of the two checks matters: front() needs a non-empty string, and an empty line is
    // already refused as invalid JSON. The cut to 200 bytes keeps a failure message readable when
    // the line is huge.
    EXPECT_TRUE(json::valid(line) && line.front() == '{') << line.substr(0, 200);
  }
  EXPECT_EQ(out.find(kToken), std::string::npos);
}

}  // namespace

TEST(BinaryMCP, AnswersAnAssistantSessionLineByLine) {
  ScriptedServer server([](const Recorded& r) {
    if (r.target == "/persona-cohorts") return testing_support::json(R"([{"id":"c1"}])");
    if (r.target == "/workflow/jobs/missing") return testing_support::json(R"({"detail":"no such job"})", 404);
    // Answers both the workflow run and the recipes request. The angle brackets in the job id are
    // there to show how they are escaped in the replies.
    return testing_support::json(R"({"status":"queued","job_id":"j<1>"})");
  });
  struct Case {
    std::string line;
    std::string reply;  // "" for none
  };
  // The rows show which form a failure takes. An HTTP 404 and a refused job_id come back as a
  // result with isError, while an unknown method and bad parameters come back as a JSON-RPC error.
  // An object from the service is also given as structuredContent, with job_id before status
  // although the service sent them the other way round; an array is given as text only. Initialize
  // asks for one protocol version and is answered with another. A carriage return at the end of a
  // line does no harm.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"tidewharf","version":"0.3.0"}}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tidewharf.workflow.run","arguments":{"goal":"Compare <a> & <b>","max_steps":2.0}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\"status\":\"queued\",\"job_id\":\"j\u003c1\u003e\"}","type":"text"}],"structuredContent":{"job_id":"j\u003c1\u003e","status":"queued"}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tidewharf.persona.cohort.list","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"[{\"id\":\"c1\"}]","type":"text"}]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tidewharf.workflow.status","arguments":{"job_id":"missing"}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"TideWharf returned HTTP 404: \"no such job\"","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"tidewharf.workflow.status","arguments":{"job_id":"../admin#"}}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"text":"job_id is required and must be a safe identifier","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":"x"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid tool parameters"}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/"
       "call\",\"params\":{\"name\":\"tidewharf.workflow.recipes\"}}\r",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"{\"status\":\"queued\",\"job_id\":\"j\u003c1\u003e\"}","type":"text"}],"structuredContent":{"job_id":"j\u003c1\u003e","status":"queued"}}})"},
      {"   ", ""},
      {R"([{"jsonrpc":"2.0","id":8,"method":"ping"}])", kParseError},
      {R"({"jsonrpc":"2.0","id":9,"method":"ping"})", R"({"jsonrpc":"2.0","id":9,"result":{}})"},
  };
  std::string input;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    input += c.line + "\n";
    // A row without a reply still goes into the input but adds nothing here, so any output for the
    // notification or the blank line would shift the list and fail the comparison.
    if (!c.reply.empty()) want.push_back(c.reply);
  }
  input.pop_back();  // the last line has no line feed

  auto r = runBinary(kBinary, {"mcp", "serve"}, serving(server, input));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines(r.out), want);
  expectMessagesOnly(r.out);

  const auto got = server.requests();
  // Only four of the tool calls reach the service. The job_id "../admin#" is refused before a
  // request is made, and so are the parameters that are not an object.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].method + " " + got[0].target, "POST /workflow/run");
  EXPECT_EQ(got[0].body, R"({"goal":"Compare \u003ca\u003e \u0026 \u003cb\u003e","max_steps":2})");
  EXPECT_EQ(got[1].method + " " + got[1].target, "GET /persona-cohorts");
  EXPECT_EQ(got[2].method + " " + got[2].target, "GET /workflow/jobs/missing");
  EXPECT_EQ(got[3].method + " " + got[3].target, "GET /workflow/recipes");
  for (const auto& g : got) {
    EXPECT_EQ(g.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(g.connection, 1);  // one client, one kept-alive connection
  }
}

TEST(BinaryMCP, BadInputGetsTheParseErrorReplyAndServingGoesOn) {
  ScriptedServer server([](const Recorded&) { return testing_support::json("{}"); });
  // Each entry must stay free of line feeds, because it has to count as one line. The entries with
  // NUL bytes give their length, since a string built from the bare literal would stop at the
  // first NUL: 24 characters of JSON and one NUL make 25. The entry of (4u << 20) - 1 bytes is
  // just short enough to be read, so it gets a reply and does not end the serving. The last entry
  // is valid JSON, but its method is not a string.
  const std::vector<std::string> bad = {
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
      R"("ping")",
      "3.5",
      "false",
      std::string(100000, '[') + std::string(100000, ']'),
      std::string(100000, '{'),
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"pi\xFF\xFEng\"",
      "\xC0\x80\xED\xA0\x80",
      std::string("{\"id\":1,\"method\":\"ping\"}\0", 25),
      std::string("\0\0\0", 3),
      std::string((4u << 20) - 1, '#'),
      R"({"jsonrpc":"2.0","id":1,"method":["ping"]})",
  };
  std::string input;
  for (const auto& b : bad) input += b + "\n";
  // A request after all of it is still answered, and one whose strings
  // are not UTF-8 gets them back as U+FFFD.
  input += "{\"id\":\"a\xFF\",\"method\":\"ping\"}\n";

  auto r = runBinary(kBinary, {"mcp", "serve"}, serving(server, input));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // One reply per line, so the batch of two pings also gets a single parse error.
  std::vector<std::string> want(bad.size(), kParseError);
  want.push_back(R"({"jsonrpc":"2.0","id":"a\ufffd","result":{}})");
  EXPECT_EQ(lines(r.out), want);
  expectMessagesOnly(r.out);
  EXPECT_TRUE(server.requests().empty());
}

TEST(BinaryMCP, ServingEndsWithOneErrorLine) {
  ScriptedServer server([](const Recorded&) { return testing_support::json("{}"); });
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n";
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})"
                           "\n";
  struct Case {
    std::string name;
    std::string input;
    bool closeStdout;
    int status;
    std::string out, err;
  };
  // The two length rows sit on either side of the limit: 4194303 spaces are skipped as a blank
  // line and both pings are answered, while one space more ends the serving after the first reply.
  // With stdout closed, a parse error reply that cannot be written does not change the status, but
  // the reply to a request that cannot be written ends the run with status 1. The ping without an
  // id is a notification, so nothing is written for it and the status stays 0.
  const std::vector<Case> cases = {
      {"end of input", ping + ping, false, 0, pong + pong, ""},
      {"the longest line", ping + std::string((4u << 20) - 1, ' ') + "\n" + ping, false, 0, pong + pong, ""},
      {"a line too long", ping + std::string(4u << 20, ' ') + "\n" + ping, false, 1, pong,
       "error: line too long: longer than 4194303 bytes\n"},
      {"stdout closed, parse errors only", "x\ny\n", true, 0, "", ""},
      {"stdout closed, a request", "x\n" + ping + ping, true, 1, "", "error: write /dev/stdout: broken pipe\n"},
      {"stdout closed, a notification",
       R"({"method":"ping"})"
       "\n",
       true, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = serving(server, c.input);
    opts.closeStdout = c.closeStdout;
    auto r = runBinary(kBinary, {"mcp", "serve"}, opts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(BinaryMCP, AfterASignalToolCallsFailAndReadingGoesOnToTheEnd) {
  // The first tool call hangs at the service until the signal cancels it.
  ScriptedServer server([](const Recorded&) {
    testing_support::Reply r;
    r.hang = true;
    return r;
  });
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tidewharf.workflow.recipes"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tidewharf.persona.cohort.list"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
        "\n";
    auto opts = serving(server, input);
    // The server is shared by both rounds and keeps its record, so each round counts from its own
    // start.
    const std::size_t before = server.requests().size();
    opts.signal = sig;
    // Holds the signal back until the first call has reached the service. Sent earlier, it could
    // cancel that call before its request, and the count at the end would be too low.
    opts.signalWhen = [&] { return server.requests().size() > before; };
    auto r = runBinary(kBinary, {"mcp", "serve"}, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // A canceled tool call is reported as a tool result with isError, not as a JSON-RPC error.
    const std::string canceled = R"({"content":[{"text":"context canceled","type":"text"}],"isError":true})";
    // The ping gets its normal reply even after the signal, because it is answered without the
    // service.
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                R"({"jsonrpc":"2.0","id":1,"result":)" + canceled + "}",
                                R"({"jsonrpc":"2.0","id":2,"result":)" + canceled + "}",
                                R"({"jsonrpc":"2.0","id":3,"result":{}})",
                            }));
    EXPECT_EQ(server.requests().size(), before + 1);  // the second call sent nothing
  }
}
