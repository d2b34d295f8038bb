/*
 * Runs the `simulation` subcommands against a scripted MCP endpoint and checks the exit status,
 * both output streams and the requests the server recorded. Each test walks a table, and every
 * case gets its own server and harness, so recorded requests belong to that case alone. The server
 * has to exist before the harness is set up, because its URL goes into the harness environment.
 * Successful calls are compared byte for byte with an expected JSON-RPC body, while refused
 * arguments must leave the server without a request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/harness.hpp"
#include "support/scripted_server.hpp"

using testing_support::Recorded;
using testing_support::ScriptedServer;

namespace {

using Harness = testing_support::AppHarness;

constexpr std::string_view kStructured = R"({"z":[1.0,"<a>"],"a":{"b":true}})";
constexpr std::string_view kPrinted =
    "{\n  \"a\": {\n    \"b\": true\n  },\n  \"z\": [\n    1,\n    \"\\u003ca\\u003e\"\n  ]\n}\n";

// A remote MCP endpoint whose every tool answers with kStructured.
ScriptedServer endpoint() {
  // The request is ignored, so a call to the wrong tool would still succeed; only the comparison
  // of the recorded body catches that.
  return ScriptedServer([](const Recorded&) {
    // The content list is empty, so the printed value can only come from structuredContent. The
    // closing braces end the result and then the envelope.
    return testing_support::json(R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"structuredContent":)" +
                                 std::string(kStructured) + "}}");
  });
}

// Points a run at the endpoint (with blanks around its URL, which are not
// part of it) with a static token.
void simulating(Harness& h, const ScriptedServer& server) {
  h.env["TIDEWHARF_TOKEN"] = "sim-token";
  // Nothing sent to this address reaches the scripted server, so finding the request recorded
  // there shows that the MCP URL was used.
  h.env["TIDEWHARF_BASE_URL"] = "http://127.0.0.1:1";
  h.env["TIDEWHARF_MCP_URL"] = " " + server.url() + "/mcp\t";
}

// The result is compared as text, so keys stand in sorted order without spaces. Both parameters
// are spliced in unescaped: arguments must already be compact JSON with sorted keys.
std::string callBody(std::string_view tool, std::string_view arguments) {
  return R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)" + std::string(arguments) +
         R"(,"name":")" + std::string(tool) + "\"}}";
}

const std::string kReview =
    "review the zero-credit daily-run allowance or paid credit estimate, then use: tidewharf simulation run "
    "APPROVAL_TOKEN --approve";
const std::string kListing =
    "Usage of simulation continue:\n  -answer value\n    \ttyped answer; JSON arrays/objects are accepted as values\n";

}  // namespace

// The tool names and arguments are checked together with the output, which is the same for every
// command because the endpoint has one answer.
TEST(SimulationCommands, EachCallsItsToolOnceAndPrintsTheResultIndented) {
  struct Case {
    cli::Args args;
    std::string tool;
    std::string arguments;
  };
  // Words of a request are joined by single spaces, so "a", "", "b" gives two spaces, and a
  // leading dash there is plain text. An answer is split at its first "=": a.c=x=y sets c inside a
  // to "x=y". Values that parse as JSON keep their type (500), others become strings (hello), and
  // the later of two answers for one path wins, so x ends as null.
  const std::vector<Case> cases = {
      {{"explore"}, "tidewharf_simulation_explore", "{}"},
      {{"quota"}, "tidewharf_get_neural_response_quota", "{}"},
      {{"neural", "How", "would", "teens", "react"},
       "tidewharf_start_neural_response",
       R"({"request":"How would teens react"})"},
      {{"neural", "a", "", "b"}, "tidewharf_start_neural_response", R"({"request":"a  b"})"},
      {{"neural", "--approve <x>"}, "tidewharf_start_neural_response", R"({"request":"--approve \u003cx\u003e"})"},
      {{"continue", "G1", "--answer", "budget=500", "--answer", R"(regions=["north","south"])"},
       "tidewharf_continue_simulation",
       R"({"answers":{"budget":500,"regions":["north","south"]},"guide_token":"G1"})"},
      {{"continue", "G1", "--answer", "note=hello", "-answer=a.b=1", "--answer", "a.c=x=y"},
       "tidewharf_continue_simulation",
       R"({"answers":{"a":{"b":1,"c":"x=y"},"note":"hello"},"guide_token":"G1"})"},
      {{"continue", "-G1", "--answer", "x=", "--answer", "x=null"},
       "tidewharf_continue_simulation",
       R"({"answers":{"x":null},"guide_token":"-G1"})"},
      {{"preview", "G1"}, "tidewharf_preview_simulation", R"({"guide_token":"G1"})"},
      {{"run", "A/1?#", "--approve"}, "tidewharf_run_simulation", R"({"approval_token":"A/1?#","approved":true})"},
      {{"status", "../j 1"}, "tidewharf_check_simulation_state", R"({"job_id":"../j 1"})"},
      {{"result", "J1"}, "tidewharf_get_simulation_result", R"({"job_id":"J1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.arguments);
    ScriptedServer server = endpoint();
    Harness h;
    simulating(h, server);
    cli::Args args = {"simulation"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(h.run(args), 0) << h.err.str();
    EXPECT_EQ(h.out.str(), kPrinted);
    EXPECT_EQ(h.err.str(), "");
    const auto got = server.requests();
    // This must be an ASSERT, since got[0] is read below and would be undefined on an empty
    // vector.
    ASSERT_EQ(got.size(), 1u);
    // Tokens such as "A/1?#" travel in the body, so the target stays the same for every case.
    EXPECT_EQ(got[0].method + " " + got[0].target, "POST /mcp");
    EXPECT_EQ(got[0].body, callBody(c.tool, c.arguments));
    EXPECT_EQ(got[0].header("Authorization"), "Bearer sim-token");
    EXPECT_FALSE(got[0].hasHeader("Subdomain"));
  }
}

// The table also fixes the order of the checks: a missing command is reported before a missing
// URL, and a missing URL before an unknown command, as "nonsense" shows.
TEST(SimulationCommands, WrongArgumentsSendNothing) {
  struct Case {
    cli::Args args;
    std::string err;  // the whole error stream
    bool mcpURL = true;
  };
  // Approval counts only as the exact word --approve after the token; --approve=true or the
  // reverse order is refused. For continue, a stray word before or after the answers is an error
  // even when an answer is present. Flag errors appear twice, around the listing, and -h also
  // exits with 1.
  const std::vector<Case> cases = {
      {{},
       "error: simulation command required: explore, neural, continue, preview, run, status, result, quota\n",
       false},
      {{}, "error: simulation command required: explore, neural, continue, preview, run, status, result, quota\n"},
      {{"explore"}, "error: set TIDEWHARF_MCP_URL to your authenticated Simulation Research connector URL\n", false},
      {{"nonsense"}, "error: set TIDEWHARF_MCP_URL to your authenticated Simulation Research connector URL\n", false},
      {{"Explore"}, "error: unknown simulation command \"Explore\"\n"},
      {{"tick\n"}, "error: unknown simulation command \"tick\\n\"\n"},
      {{"explore", "x"}, "error: this command takes no arguments\n"},
      {{"quota", ""}, "error: this command takes no arguments\n"},
      {{"neural"}, "error: usage: tidewharf simulation neural \"RESEARCH REQUEST\"\n"},
      {{"status"}, "error: usage: tidewharf simulation status TOKEN_OR_JOB_ID\n"},
      {{"status", "J1", "J2"}, "error: usage: tidewharf simulation status TOKEN_OR_JOB_ID\n"},
      {{"preview"}, "error: usage: tidewharf simulation preview TOKEN_OR_JOB_ID\n"},
      {{"result", "a", "b"}, "error: usage: tidewharf simulation result TOKEN_OR_JOB_ID\n"},
      {{"run", "A1"}, "error: " + kReview + "\n"},
      {{"run", "--approve", "A1"}, "error: " + kReview + "\n"},
      {{"run", "A1", "--approve", "extra"}, "error: " + kReview + "\n"},
      {{"run", "A1", "--approve=true"}, "error: " + kReview + "\n"},
      {{"continue"}, "error: usage: tidewharf simulation continue GUIDE_TOKEN --answer field=value\n"},
      {{"continue", "G1"}, "error: supply at least one --answer field=value\n"},
      {{"continue", "G1", "a=1", "--answer", "b=2"}, "error: supply at least one --answer field=value\n"},
      {{"continue", "G1", "--answer", "b=2", "stray"}, "error: supply at least one --answer field=value\n"},
      {{"continue", "G1", "--answer", "=1"}, "error: --input must use dotted.path=value: \"=1\"\n"},
      {{"continue", "G1", "--answer", "nothing"}, "error: --input must use dotted.path=value: \"nothing\"\n"},
      {{"continue", "G1", "--answer", "a..b=1"}, "error: invalid empty input path segment in \"a..b\"\n"},
      {{"continue", "G1", "--answer"},
       "flag needs an argument: -answer\n" + kListing + "error: flag needs an argument: -answer\n"},
      {{"continue", "G1", "--budget=5"},
       "flag provided but not defined: -budget\n" + kListing + "error: flag provided but not defined: -budget\n"},
      {{"continue", "G1", "-h"}, kListing + "error: flag: help requested\n"},
  };
  for (const auto& c : cases) {
    // The empty case is tested first because args[0] does not exist there.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args.back() : ""));
    ScriptedServer server = endpoint();
    Harness h;
    simulating(h, server);
    // This has to follow simulating(), which sets the variable.
    if (!c.mcpURL) h.env.erase("TIDEWHARF_MCP_URL");
    cli::Args args = {"simulation"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(h.run(args), 1);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_TRUE(server.requests().empty());
  }
}

// An empty err marks the case that must succeed.
TEST(SimulationCommands, RemoteFailuresAreReportedAsTheBridgeGivesThem) {
  struct Case {
    std::string name;
    testing_support::Reply reply;
    std::string err;
  };
  // The tool error is quoted as received, with isError still ahead of content, while blank lines
  // around an HTTP body are dropped and a NUL is shown as ^@. The length 11 (5 + 1 + 5) is needed
  // because a string built from the bare literal would end at the NUL. In the last case the text
  // is itself JSON and is printed as such.
  const std::vector<Case> cases = {
      {"a tool error",
       testing_support::json(R"({"result":{"isError":true,"content":[{"type":"text","text":"no credits"}]}})"),
       R"(error: TideWharf tool could not complete: {"isError":true,"content":[{"type":"text","text":"no credits"}]})"
       "\n"},
      {"a JSON-RPC error", testing_support::json(R"({"error":{"code":-32602,"message":"Unknown tool"}})"),
       "error: TideWharf: Unknown tool\n"},
      {"an HTTP error", testing_support::json("\nUnauthorized\n", 401),
       "error: TideWharf MCP returned HTTP 401: Unauthorized\n"},
      {"an HTTP error whose body holds a NUL", testing_support::json(std::string("line1\0line2", 11), 500),
       "error: TideWharf MCP returned HTTP 500: line1^@line2\n"},
      {"a text result that is JSON",
       testing_support::json(R"({"result":{"content":[{"type":"text","text":"[1,2]"}]}})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const Recorded&) { return c.reply; });
    Harness h;
    simulating(h, server);
    const int status = h.run({"simulation", "status", "J1"});
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_EQ(status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(h.out.str(), c.err.empty() ? "[\n  1,\n  2\n]\n" : "");
    // The bearer token must not show up in any message, including those that quote the server's
    // reply.
    EXPECT_EQ(h.err.str().find("sim-token"), std::string::npos);
  }
}
