/*
 * Pins down how a line of input becomes a JSON-RPC request and how a response becomes a line of
 * output. decodeRequest must give the expected four strings or throw DecodeError, and writeMessage
 * must give the exact bytes. An id is held as raw JSON text on both sides: decoding keeps it as
 * spelled, and writing compacts and escapes it. An empty string stands for an absent member.
 */
#include "mcp/framing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/parse_error_reply.hpp"

using mcp::DecodeError;
using mcp::decodeRequest;

TEST(DecodeRequest, KeepsIdAndParamsAsTheirRawText) {
  struct Case {
    std::string line;
    std::string jsonrpc, id, method, params;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "2.0", "1", "ping", ""},
      {R"({"method":"ping","id":"x"})", "", R"("x")", "ping", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "2.0", "null", "ping", ""},
      {R"({"id":"","method":"a"})", "", R"("")", "a", ""},
      {R"({"id":0})", "", "0", "", ""},
      {R"( { "id" : [ 1 , {"b": 2} ] , "params" : { "x" : [ ] } } )", "", R"([ 1 , {"b": 2} ])", "",
       R"({ "x" : [ ] })"},
      {R"({"id":1.50,"params":null})", "", "1.50", "", "null"},
      {R"({"jsonrpc":null,"method":null,"id":1})", "", "1", "", ""},
      {R"({"jsonrpc":"1.0","method":"p\u0069ng","id":1})", "1.0", "1", "ping", ""},
      // Other members are ignored; names match exactly; the last of a
      // repeated member counts.
      {R"({"ID":1,"Method":"ping","extra":{"id":2}})", "", "", "", ""},
      {R"({"id":1,"id":2,"method":"a","method":"b"})", "", "2", "b", ""},
      {"null", "", "", "", ""},
      {" null\t", "", "", "", ""},
      {"{}", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    mcp::request r = decodeRequest(c.line);
    EXPECT_EQ(r.JSONRPC, c.jsonrpc);
    EXPECT_EQ(r.ID, c.id);
    EXPECT_EQ(r.Method, c.method);
    EXPECT_EQ(r.Params, c.params);
  }
}

TEST(DecodeRequest, RefusesAnythingButOneObjectOrNull) {
  // The NUL case needs its length of 9, the 8 bytes of the object and the NUL; without it the
  // string would end early and be a valid request. The 100000 nested brackets must end in a
  // DecodeError too, not in an exhausted stack.
  for (const std::string& line : std::vector<std::string>{
           R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
           R"({"jsonrpc":"2.0","id":1,"method":5})",
           R"({"jsonrpc":2,"id":1,"method":"ping"})",
           R"({"method":["ping"],"id":1})",
           R"("ping")",
           "1",
           "true",
           "[]",
           R"({"id":1} {"id":2})",
           R"({"id":1}x)",
           R"({"id":1)",
           R"({'id':1})",
           "nul",
           std::string("{\"id\":1}\0", 9),
           std::string(100000, '[') + std::string(100000, ']'),
       }) {
    // Cut to 60 bytes, since the nested case is 200000 bytes long.
    SCOPED_TRACE(line.substr(0, 60));
    EXPECT_THROW(decodeRequest(line), DecodeError);
  }
}

TEST(WriteMessage, WritesMembersInOrderAndTheIdCompactWithTheWritersEscapes) {
  struct Case {
    std::string id;
    std::optional<std::string> result;
    std::optional<mcp::rpcError> error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"1", "{}", std::nullopt, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"null", "{}", std::nullopt, R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"("a<b>&c")", "{}", std::nullopt, R"({"jsonrpc":"2.0","id":"a\u003cb\u003e\u0026c","result":{}})"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", "1", std::nullopt, R"({"jsonrpc":"2.0","id":"\u2028\u2029","result":1})"},
      // Escapes stay as written; white space goes, except inside strings.
      {R"( [ 1 , { "k" : "a b\u00e9\"" } ] )", "{}", std::nullopt,
       R"({"jsonrpc":"2.0","id":[1,{"k":"a b\u00e9\""}],"result":{}})"},
      {"1e400", "{}", std::nullopt, R"({"jsonrpc":"2.0","id":1e400,"result":{}})"},
      // Bytes that are not UTF-8 cannot stand in a JSON text.
      {"\"a\xFF\xC3\xA9\xC3\"", "{}", std::nullopt,
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\\ufffd\xC3\xA9\\ufffd\",\"result\":{}}"},
      {R"("x")", std::nullopt, mcp::rpcError{-32601, "Method not found"},
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found"}})"},
      {"7", std::nullopt, mcp::rpcError{-32000, "TideWharf MCP returned HTTP 401: <denied>"},
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"TideWharf MCP returned HTTP 401: \u003cdenied\u003e"}})"},
      {"", std::nullopt, mcp::rpcError{-32700, "Parse error"}, std::string(testing_support::kParseErrorReply)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    platform::io::StringWriter out;
    mcp::response r{c.id, std::nullopt, c.error};
    if (c.result) r.Result = *c.result;
    mcp::writeMessage(out, r);
    // writeMessage ends the line itself; the table leaves the newline out.
    EXPECT_EQ(out.str(), c.text + "\n");
  }
}
