#include "oauth_server.hpp"

#include <httplib.h>
#include <openssl/rand.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "authority.hpp"
#include "listen.hpp"
#include "platform/io.hpp"
#include "platform/json.hpp"
#include "reply.hpp"

namespace standin {

namespace json = platform::json;

namespace {

std::string token(const char* kind) {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("openssl: no random bytes");
  std::string out = std::string("standin-") + kind + "-";
  for (unsigned char b : bytes) {
    static const char hex[] = "0123456789abcdef";
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

void oauthError(httplib::Response& res, const std::string& code, const std::string& description) {
  reply(res, json::Object{{"error", code}, {"error_description", description}}, code == "invalid_client" ? 401 : 400);
}

}  // namespace

struct OAuthServer::Impl {
  explicit Impl(const Settings& s) : settings(s) {}

  const Settings settings;
  LoopbackAuthority authority;
  httplib::SSLServer srv{authority.serverCertificate(), authority.serverKey()};
  int port = 0;
  std::thread thread;

  struct Device {
    std::string clientID, scope;
    int polls = 0;
  };
  std::mutex mu;
  std::map<std::string, Device> devices;             // device code -> pending sign-in
  std::map<std::string, std::string> refreshScopes;  // live refresh token -> scope
  std::set<std::string> spent;                       // refresh tokens used once

  json::Value issue(const std::string& scope) {
    const std::string refresh = token("refresh");
    refreshScopes[refresh] = scope;
    return json::Object{{"access_token", token("access")},
                        {"refresh_token", refresh},
                        {"token_type", "Bearer"},
                        {"scope", scope},
                        {"expires_in", settings.tokenLifetime}};
  }

  void routes() {
    srv.Post("/oauth/device/code", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("client_id").empty()) return oauthError(res, "invalid_client", "client_id is missing");
      const std::string code = token("device");
      {
        std::lock_guard lock(mu);
        devices[code] = {req.get_param_value("client_id"), req.get_param_value("scope")};
      }
      const std::string base = "https://127.0.0.1:" + std::to_string(port);
      reply(res, json::Object{{"device_code", code},
                              {"user_code", "WDJB-MJHT"},
                              {"verification_uri", base + "/activate"},
                              {"verification_uri_complete", base + "/activate?user_code=WDJB-MJHT"},
                              {"expires_in", 300},
                              {"interval", 1}});
    });
    srv.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string grant = req.get_param_value("grant_type");
      std::lock_guard lock(mu);
      if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
        auto it = devices.find(req.get_param_value("device_code"));
        if (it == devices.end()) return oauthError(res, "expired_token", "The device code is unknown or used up.");
        if (it->second.clientID != req.get_param_value("client_id"))
          return oauthError(res, "invalid_client", "The client does not own this device code.");
        if (it->second.polls++ < settings.pendingPolls)
          return oauthError(res, "authorization_pending", "Waiting for the user to approve.");
        const std::string scope = it->second.scope;
        devices.erase(it);
        return reply(res, issue(scope));
      }
      if (grant == "refresh_token") {
        const std::string used = req.get_param_value("refresh_token");
        auto it = refreshScopes.find(used);
        if (it == refreshScopes.end()) {
          // A spent token used again: the grant is taken to be stolen.
          if (spent.count(used)) refreshScopes.clear();
          return oauthError(res, "invalid_grant", "Unknown or invalid refresh token.");
        }
        const std::string scope = it->second;
        refreshScopes.erase(it);
        spent.insert(used);
        return reply(res, issue(scope));
      }
      oauthError(res, "unsupported_grant_type", "Unsupported grant type.");
    });
    srv.Get("/activate", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Stand-in sign-in</title><p>Approved. Return to the terminal.</p>\n",
                      "text/html");
    });
  }
};

OAuthServer::OAuthServer(const Settings& settings) : impl_(std::make_unique<Impl>(settings)) {
  if (!impl_->srv.is_valid()) throw std::runtime_error("cannot set up TLS");
  impl_->routes();
  impl_->port = bindLoopback(impl_->srv, settings.port);
  // Last, so that a stand-in that cannot start leaves no file behind.
  platform::io::writeFile(settings.caFile, impl_->authority.certificatePEM());
}

OAuthServer::~OAuthServer() {
  impl_->srv.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int OAuthServer::port() const { return impl_->port; }

void OAuthServer::start() {
  impl_->thread = std::thread([this] { impl_->srv.listen_after_bind(); });
}

}  // namespace standin
