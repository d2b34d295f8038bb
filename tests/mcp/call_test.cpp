// The one tool call of a simulation command on the remote MCP endpoint:
// what is posted, and how the reply is read.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "mcp/remote_endpoint.hpp"

using namespace remote_endpoint;

// Both calls go to one endpoint, whose recorded requests are then compared in the order they were
// made.
TEST(Call, PostsOneToolCallAndReadsItsResult) {
  Endpoint endpoint = answering(reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"ok":1}}})"));
  EXPECT_EQ(endpoint.call("tidewharf_get_simulation_result"), R"({"ok":1})");
  // The arguments are handed over as request, then b, and the text holds angle brackets, an
  // ampersand and quotes, so the posted body shows both member order and escaping.
  EXPECT_EQ(endpoint.call("tidewharf_start_neural_response", {{"request", "<teens> & \"x\""}, {"b", 1.5}}),
            R"({"ok":1})");
  const auto got = endpoint.server.requests();
  ASSERT_EQ(got.size(), 2u);
  // A call without arguments still posts an empty arguments object. Members stand in alphabetical
  // order at both levels, and the id is 1 in this post and in the next.
  EXPECT_EQ(
      got[0].body,
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"tidewharf_get_simulation_result"}})");
  EXPECT_EQ(
      got[1].body,
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"b":1.5,"request":"\u003cteens\u003e \u0026 \"x\""},"name":"tidewharf_start_neural_response"}})");
  EXPECT_EQ(got[1].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(got[1].header("Accept"), "application/json, text/event-stream");
}

// A returned text and a thrown message end up in the same string, so one table covers results and
// failures alike.
TEST(Call, ReadsTheReplyByItsRules) {
  struct Case {
    std::string name;
    Reply answer;
    std::string want;  // the result, or "error: MESSAGE"
  };
  // Structured content wins over text and keeps its raw spelling, blanks and 1.0 included. When it
  // is null, content is searched in order: the image entry is passed over although its text [1] is
  // JSON, "not json" is passed over, and {"a":1} is taken before [2]. A result of null is a
  // result, but a missing result member is an error.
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
      // The prefix keeps a thrown message from being mistaken for a returned result of the same
      // text.
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, c.want);
    // One request in each case, failures included: a refused or unreadable reply is not asked for
    // again.
    EXPECT_EQ(endpoint.server.requests().size(), 1u);
  }
}
