#pragma once
// The whole stand-in in one object: the service API (service_api.hpp) and
// the remote MCP endpoint (mcp_endpoint.hpp) on one HTTP server, and, when
// asked for, the authorization server on HTTPS (oauth_server.hpp). All of
// them listen on 127.0.0.1 only, and all state lives here until the object
// goes.

#include <httplib.h>

#include <memory>
#include <optional>

#include "mcp_endpoint.hpp"
#include "oauth_server.hpp"
#include "service_api.hpp"

namespace standin {

class StandIn {
 public:
  struct Settings {
    int port = 0;  // of the service API and MCP endpoint; 0: any free port
    // Without it, no authorization server.
    std::optional<OAuthServer::Settings> oauth;
  };

  // Binds every server and starts the authorization server's thread; the
  // service API accepts connections (they wait) until serve() takes them.
  // Throws std::runtime_error ("cannot listen on 127.0.0.1:8080", or the
  // authorization server's error).
  explicit StandIn(const Settings& settings);

  int port() const { return port_; }
  // 0 without an authorization server.
  int oauthPort() const { return oauth_ ? oauth_->port() : 0; }

  // Serves the service API and the MCP endpoint on this thread, for as long
  // as the process runs; false when serving fails.
  bool serve();

 private:
  ServiceAPI api_;
  MCPEndpoint mcp_;
  std::unique_ptr<OAuthServer> oauth_;
  httplib::Server http_;  // after the areas its handlers use, so it goes first
  int port_ = 0;
};

}  // namespace standin
