#pragma once
// The service's remote MCP endpoint, as the bridge reaches it: one HTTP
// POST per message, with the service client's token and HTTP client (so
// every post goes over one kept-alive connection). Two things are built on
// it: the relay of an assistant's session (relay.hpp) and the one tool
// call of a simulation command (call.hpp). Nothing is kept between posts:
// no session, no initialize of its own, no header of a reply.

#include <string>
#include <string_view>

#include "api/client.hpp"
#include "platform/context.hpp"

namespace mcp {

// The largest reply body read from the endpoint; what lies beyond is not read.
inline constexpr std::size_t kRemoteReplyLimit = 16u << 20;  // 16 MiB

// What the endpoint answered to one post.
struct endpointReply {
  std::string Body;
  long Status = 0;
};

class Remote {
 public:
  // The endpoint at `url` (white space at both ends removed, so it may end
  // up empty), reached through `client`, which is not owned.
  static Remote NewRemote(std::string_view url, api::Client& client);

  const std::string& URL() const { return url_; }

  // POSTs `message` byte for byte with Accept "application/json,
  // text/event-stream", Content-Type "application/json" and the client's
  // bearer token (asked of its token source for every post); no tenant
  // header. Reads at most kRemoteReplyLimit bytes of the reply. Returns a
  // 2xx reply whose body is blank or valid JSON. Throws the token source's
  // and the transport's errors (Cancelled included), "TideWharf MCP
  // returned a non-JSON response" for any other 2xx body (an event stream,
  // or a body cut at the limit), and "TideWharf MCP returned HTTP %d: %s"
  // with the whole body trimmed for any other status.
  endpointReply post(const platform::Context& ctx, std::string_view message) const;

 private:
  Remote(std::string url, api::Client& client) : url_(std::move(url)), client_(&client) {}

  std::string url_;
  api::Client* client_;
};

}  // namespace mcp
