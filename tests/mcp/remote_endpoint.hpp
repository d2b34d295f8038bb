#pragma once
// A loopback MCP endpoint for the tests of the relay and of the caller,
// with the service client whose token and HTTP client the bridge borrows.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.hpp"
#include "json/json.hpp"
#include "mcp/call.hpp"
#include "mcp/relay.hpp"
#include "platform/io.hpp"
#include "support/scripted_server.hpp"

namespace remote_endpoint {

namespace io = platform::io;
using testing_support::Recorded;
using testing_support::Reply;
using testing_support::ScriptedServer;

inline const std::string kToken = "remote-secret-token";

inline Reply reply(int status, std::string body, std::string contentType = "application/json") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

struct Endpoint {
  explicit Endpoint(ScriptedServer::Handler handler) : server(std::move(handler)) {
    config::Config cfg;
    cfg.BaseURL = "http://127.0.0.1:1";  // the service itself is never asked
    cfg.Token = kToken;
    client = api::Client::New(cfg);
  }
  std::string url() const { return server.url() + "/mcp"; }

  // Relays `input` to its end; the output.
  std::string serve(std::string input, const platform::Context& ctx = {}) {
    io::StringReader in(std::move(input));
    io::StringWriter out;
    relay(url(), in, out).Serve(ctx);
    return out.str();
  }
  mcp::Relay relay(std::string_view to, io::Reader& in, io::Writer& out) {
    return mcp::Relay::New(mcp::Remote::NewRemote(to, *client), in, out);
  }
  std::string call(std::string_view tool, const json::Object& arguments = {}) {
    return mcp::Call({}, mcp::Remote::NewRemote(url(), *client), tool, arguments);
  }

  ScriptedServer server;
  std::shared_ptr<api::Client> client;
};

// An endpoint that gives `r` to every post.
inline Endpoint answering(Reply r) {
  return Endpoint([r](const Recorded&) { return r; });
}

}  // namespace remote_endpoint
