#pragma once
// The bridge to the service's remote MCP endpoint: relays an assistant's
// requests, one HTTP POST each, and writes the endpoint's replies back; and
// calls one remote tool for the simulation commands. It borrows the service
// client's token and HTTP client (so every post goes over one kept-alive
// connection) and keeps nothing between posts: no session, no initialize of
// its own, no header of a reply.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "mcp/framing.hpp"
#include "platform/context.hpp"
#include "platform/io.hpp"
#include "platform/json.hpp"

namespace mcp {

// The largest reply body read from the endpoint; what lies beyond is not read.
inline constexpr std::size_t kRemoteReplyLimit = 16u << 20;  // 16 MiB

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

// What the endpoint answered to one post.
struct posted {
  std::string Body;
  long Status = 0;
};

class Remote {
 public:
  // A bridge to `url` (white space at both ends removed). None of the three
  // is owned; `in` and `out` may be null for a bridge that only calls.
  static Remote NewRemote(std::string_view url, api::Client& client, platform::io::Reader* in,
                          platform::io::Writer* out);

  // Relays until end of input, then returns. A line is trimmed of white
  // space, skipped when blank, answered with the parse-error reply when it
  // does not decode, and dropped when it has no id (a notification);
  // otherwise its trimmed text is posted as it is. The endpoint's reply is
  // written back as it came, with one line feed after it; a reply that
  // itself holds a CR or LF is first stripped of the white space outside
  // its strings, so that it stays one line. A 204, or a blank body (such as
  // a 202's), writes nothing. A failed post is answered with a -32000
  // error carrying its message.
  // Throws "TIDEWHARF_MCP_URL is empty" before reading anything, the
  // input's read error (a line longer than 4,194,303 bytes included), and
  // the error of the first write that fails. `ctx` goes to every post and
  // is not watched here: after a signal every post fails with "context
  // canceled" while reading goes on to the end of input.
  void Serve(const platform::Context& ctx);

  // POSTs `message` byte for byte with Accept "application/json,
  // text/event-stream", Content-Type "application/json" and the client's
  // bearer token (asked of its token source for every post); no tenant
  // header. Reads at most kRemoteReplyLimit bytes of the reply. Returns a
  // 2xx reply whose body is blank or valid JSON. Throws the token source's
  // and the transport's errors (Cancelled included), "TideWharf MCP
  // returned a non-JSON response" for any other 2xx body (an event stream,
  // or a body cut at the limit), and "TideWharf MCP returned HTTP %d: %s"
  // with the whole body trimmed for any other status.
  posted post(const platform::Context& ctx, std::string_view message);

  // Calls the remote tool `name` once and returns its result as one JSON
  // text: structuredContent unless missing or null, else the first text
  // item whose text is valid JSON, else the whole raw result. Throws the
  // errors of post, "TideWharf: %s" for a JSON-RPC error reply,
  // "TideWharf tool could not complete: %s" with the raw result for a
  // result marked isError, and a decoding error for a reply that is not a
  // JSON-RPC reply with a result (an empty body included).
  std::string Call(const platform::Context& ctx, std::string_view name, const platform::json::Object& arguments);

 private:
  Remote(std::string url, api::Client& client, platform::io::Reader* in, platform::io::Writer* out)
      : url_(std::move(url)), client_(client), in_(in), out_(out) {}

  // Writes the endpoint's reply as one line.
  void relay(std::string& body);

  std::string url_;
  api::Client& client_;
  platform::io::Reader* in_;
  platform::io::Writer* out_;
};

// The request body of a call of the tool `name`: {"id":1,"jsonrpc":"2.0",
// "method":"tools/call","params":{"arguments":...,"name":...}}, compact,
// members sorted, no line feed.
std::string toolCallBody(std::string_view name, const platform::json::Object& arguments);

// Decoders of Call's reading rules; both throw DecodeError for text of the
// wrong shape. The views point into `text`.
callReply decodeCallReply(std::string_view text);
toolResult decodeToolResult(std::string_view text);

}  // namespace mcp
