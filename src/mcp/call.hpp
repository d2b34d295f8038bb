#pragma once
// The caller: one tool of the remote MCP endpoint called once, for the
// simulation commands, and the reading rules of its reply.

#include <string>
#include <string_view>

#include "json/json.hpp"
#include "mcp/framing.hpp"  // DecodeError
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

}  // namespace mcp
