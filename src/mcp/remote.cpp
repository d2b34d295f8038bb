#include "mcp/remote.hpp"

#include "json/json.hpp"
#include "platform/text.hpp"

namespace mcp {

namespace text = platform::text;

Remote Remote::NewRemote(std::string_view url, api::Client& client) {
  return Remote(std::string(text::trimSpace(url)), client);
}

posted Remote::post(const platform::Context& ctx, std::string_view message) const {
  http::Response resp =
      client_->RawPost(ctx, url_, "application/json, text/event-stream", std::string(message), kRemoteReplyLimit);
  if (resp.status < 200 || resp.status > 299) {
    throw platform::Error("TideWharf MCP returned HTTP " + std::to_string(resp.status) + ": " +
                          std::string(text::trimSpace(resp.body)));
  }
  // A body cut at the limit is never passed on as if it were whole, even
  // when what was read happens to be valid JSON.
  if (resp.truncated || (!text::isBlank(resp.body) && !json::valid(resp.body)))
    throw platform::Error("TideWharf MCP returned a non-JSON response");
  return {std::move(resp.body), resp.status};
}

}  // namespace mcp
