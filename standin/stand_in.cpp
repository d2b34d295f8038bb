#include "stand_in.hpp"

#include <string>

#include "listen.hpp"
#include "reply.hpp"

namespace standin {

namespace {

// Like the service, the stand-in wants a bearer token on every request; any
// token will do.
bool hasBearerToken(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  return auth.starts_with("Bearer ") && auth.size() > 7;
}

}  // namespace

StandIn::StandIn(const Settings& settings) {
  http_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (hasBearerToken(req)) return httplib::Server::HandlerResponse::Unhandled;
    fail(res, 401, "missing bearer token");
    return httplib::Server::HandlerResponse::Handled;
  });
  api_.route(http_);
  mcp_.route(http_);
  // A path that no route takes gets the service's error form too.
  http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) fail(res, 404, "not found");
  });

  port_ = bindLoopback(http_, settings.port);
  // Last, since it writes the certificate file: a stand-in that cannot
  // start leaves none behind.
  if (settings.oauth) {
    oauth_ = std::make_unique<OAuthServer>(*settings.oauth);
    oauth_->start();
  }
}

bool StandIn::serve() { return http_.listen_after_bind(); }

}  // namespace standin
