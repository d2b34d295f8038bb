#pragma once
// The caller: one tool of the remote MCP endpoint called once, for the
// simulation commands, and the reading rules of its reply.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "mcp/framing.hpp"
#include "mcp/remote.hpp"
#include "platform/context.hpp"

namespace mcp {

// Calls the remote tool `name` once (a single tools/call, no initialize
// before it) and returns its result as one JSON text: structuredContent
// unless missing or null, else the first text item whose text is valid
// JSON, else the whole raw result. Throws the errors of Remote::post,
// "TideWharf: %s" for a JSON-RPC error reply, "TideWharf tool could not
// complete: %s" with the raw result for a result marked isError, and a
// DecodeError for a reply that is not a JSON-RPC reply with a result (an
// empty body, as after a 204, included). The URL is not checked here: the
// callers make sure one is configured.
std::string Call(const platform::Context& ctx, const Remote& remote, std::string_view name,
                 const json::Object& arguments);

// A JSON-RPC reply as Call reads it. Result is the `result` member's raw
// text (empty when missing; "null" when null).
struct callReply {
  std::optional<rpcError> Error;  // absent when `error` is missing or null
  std::string_view Result;
};

struct contentItem {
  std::string Type;
  std::string Text;
};

// The result of a tool call as Call reads it. Structured is the raw text of
// `structuredContent` (empty when missing).
struct toolResult {
  bool IsError = false;
  std::string_view Structured;
  std::vector<contentItem> Content;
};

// The request body of a call of the tool `name`: {"id":1,"jsonrpc":"2.0",
// "method":"tools/call","params":{"arguments":...,"name":...}}, compact,
// members sorted, no line feed.
std::string toolCallBody(std::string_view name, const json::Object& arguments);

// Decoders of Call's reading rules; both throw DecodeError for text of the
// wrong shape. The views point into `text`.
callReply decodeCallReply(std::string_view text);
toolResult decodeToolResult(std::string_view text);

}  // namespace mcp
