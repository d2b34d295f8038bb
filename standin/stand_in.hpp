#pragma once
// The whole stand-in in one object: the service API (service_api.hpp) and
// the remote MCP endpoint (mcp_endpoint.hpp) on one HTTP server, and, when
// asked for, the authorization server on HTTPS (oauth_server.hpp), all
// behind one front door (front_door.hpp: the journal and a scenario's
// faults). All of them listen on 127.0.0.1 only, and all state lives here
// until the object goes.

#include <httplib.h>

#include <functional>
#include <memory>
#include <optional>

#include "front_door.hpp"
#include "listen.hpp"
#include "mcp_endpoint.hpp"
#include "oauth_server.hpp"
#include "scenario.hpp"
#include "service_api.hpp"

namespace standin {

class StandIn {
 public:
  struct Settings {
    int port = 0;  // of the service API and MCP endpoint; 0: any free port
    // Without it, no authorization server.
    std::optional<OAuthServer::Settings> oauth;
    Scenario scenario;
  };

  // Binds every server; connections wait until start(). Throws
  // std::runtime_error ("cannot listen on 127.0.0.1:8080", or the
  // authorization server's error).
  explicit StandIn(Settings settings);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const { return port_; }
  // 0 without an authorization server.
  int oauthPort() const { return oauth_ ? oauth_->port() : 0; }

  // Serves on threads of its own until stop(); `onFailure` is called, on
  // one of them, if the service API stops serving by itself.
  void start(std::function<void()> onFailure);
  // Ends every delay, stops taking connections and waits for the requests
  // in hand to be answered.
  void stop();

 private:
  FrontDoor door_;
  ServiceAPI api_;
  MCPEndpoint mcp_;
  std::unique_ptr<OAuthServer> oauth_;
  httplib::Server http_;   // after the areas its handlers use, so it goes first
  ServingThread serving_;  // after the server it serves, so it stops first
  int port_ = 0;
};

}  // namespace standin
