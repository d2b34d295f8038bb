/*
 * Plays an HTTPS authorization server on loopback that offers the device-code sign-in and the
 * refresh of tokens. The constructor makes the certificate authority, adds the routes, binds the
 * port and writes the authority's certificate; start then begins serving. A request to
 * /oauth/device/code records a pending Device, and polls of /oauth/token walk it through the
 * scripted answers to its outcome. Approval hands out tokens through issue, whose refresh tokens
 * the refresh handler later accepts, rotates or refuses. The handlers share the maps and counters
 * in Impl under mu.
 */
#include "oauth_server.hpp"

#include <httplib.h>
#include <openssl/rand.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "authority.hpp"
#include "json/json.hpp"
#include "listen.hpp"
#include "platform/io.hpp"
#include "reply.hpp"

namespace standin {

namespace {

// Twelve random bytes become 24 hex digits, high half first, so a byte 0xaf adds "af". The kind
// only makes a token recognizable; lookups use the whole string.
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

// Status 401 is kept for invalid_client, and every other code goes out with 400, including the
// pending answers to a poll.
void oauthError(httplib::Response& res, const std::string& code, const std::string& description) {
  reply(res, json::Object{{"error", code}, {"error_description", description}}, code == "invalid_client" ? 401 : 400);
}

}  // namespace

// The description of a refusal that the scenario left out.
std::string refusal(const std::string& code) {
  return code == "access_denied" ? "The user denied the sign-in." : "The device code has expired.";
}

struct OAuthServer::Impl {
  explicit Impl(const Settings& s) : settings(s) {}

  const Settings settings;
  // Must stay before srv, whose initializer takes the certificate and key from it; members are
  // initialized in the order of declaration.
  LoopbackAuthority authority;
  httplib::SSLServer srv{authority.serverCertificate(), authority.serverKey()};
  int port = 0;
  ServingThread serving;  // after the server, so that it stops first

  struct Device {
    std::string clientID, scope;
    int polls = 0;
  };
  // Guards the maps, the set and the counter below. The token route holds it for the whole
  // request, so issue, device and refresh run with it held and must not lock it again.
  std::mutex mu;
  std::map<std::string, Device> devices;             // device code -> pending sign-in
  std::map<std::string, std::string> refreshScopes;  // live refresh token -> scope
  std::set<std::string> spent;                       // refresh tokens used once
  std::int64_t refreshes = 0;                        // refresh requests answered so far

  // New tokens; a new refresh token unless `fresh` is false (a refresh
  // without rotation keeps the one used).
  json::Value issue(const std::string& scope, bool fresh = true) {
    json::Object out{{"access_token", token("access")},
                     {"token_type", "Bearer"},
                     {"scope", scope},
                     {"expires_in", settings.tokenLifetime}};
    if (fresh) {
      const std::string refresh = token("refresh");
      refreshScopes[refresh] = scope;
      out["refresh_token"] = refresh;
    }
    return out;
  }

  void device(const httplib::Request& req, httplib::Response& res) {
    auto it = devices.find(req.get_param_value("device_code"));
    if (it == devices.end()) return oauthError(res, "expired_token", "The device code is unknown or used up.");
    // Tested before the poll is counted, so a request with the wrong client uses up none of the
    // scripted answers.
    if (it->second.clientID != req.get_param_value("client_id"))
      return oauthError(res, "invalid_client", "The client does not own this device code.");
    // Counts from 0: with two entries in settings.polls, the first and second polls get those
    // answers and the third gets the outcome.
    const std::size_t poll = static_cast<std::size_t>(it->second.polls++);
    if (poll < settings.polls.size()) {
      const std::string& answer = settings.polls[poll];
      return oauthError(res, answer,
                        answer == "slow_down" ? "Polling too often; wait longer." : "Waiting for the user to approve.");
    }
    // Copied because the erase destroys the Device. The code is used up by a refusal as well as by
    // an approval, so a further poll gets expired_token.
    const std::string scope = it->second.scope;
    devices.erase(it);
    if (settings.outcome != "approved")
      return oauthError(res, settings.outcome,
                        settings.description.empty() ? refusal(settings.outcome) : settings.description);
    reply(res, issue(scope));
  }

  void refresh(const httplib::Request& req, httplib::Response& res) {
    const std::string used = req.get_param_value("refresh_token");
    auto it = refreshScopes.find(used);
    if (it == refreshScopes.end()) {
      // A spent token used again: the grant is taken to be stolen.
      if (spent.count(used)) refreshScopes.clear();
      return oauthError(res, "invalid_grant", "Unknown or invalid refresh token.");
    }
    // The count covers all refresh tokens together. With refuseAfter 2, two refreshes succeed and
    // each later one is refused, though its token stays in the map.
    if (settings.refuseAfter && refreshes >= *settings.refuseAfter)
      return oauthError(res, "invalid_grant", "The refresh token has been revoked.");
    ++refreshes;
    const std::string scope = it->second;
    // Without rotation the used token stays live and the reply holds no refresh_token, so the
    // client keeps the one it has.
    if (!settings.rotate) return reply(res, issue(scope, false));
    refreshScopes.erase(it);
    // Remembered so that a second use is told apart from a token never issued: it drops every live
    // refresh token, not only the successor of this one.
    spent.insert(used);
    reply(res, issue(scope));
  }

  void routes(Routes& srv) {
    srv.post("/oauth/device/code", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("client_id").empty()) return oauthError(res, "invalid_client", "client_id is missing");
      const std::string code = token("device");
      {
        std::lock_guard lock(mu);
        devices[code] = {req.get_param_value("client_id"), req.get_param_value("scope")};
      }
      // The port is the one actually bound, set in the constructor before serving starts, so it is
      // read here without the lock.
      const std::string base = "https://127.0.0.1:" + std::to_string(port);
      reply(res, json::Object{{"device_code", code},
                              {"user_code", "WDJB-MJHT"},
                              {"verification_uri", base + "/activate"},
                              {"verification_uri_complete", base + "/activate?user_code=WDJB-MJHT"},
                              {"expires_in", settings.codeLifetime},
                              {"interval", 1}});
    });
    srv.post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string grant = req.get_param_value("grant_type");
      std::lock_guard lock(mu);
      if (grant == "urn:ietf:params:oauth:grant-type:device_code") return device(req, res);
      if (grant == "refresh_token") return refresh(req, res);
      oauthError(res, "unsupported_grant_type", "Unsupported grant type.");
    });
    srv.get("/activate", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Stand-in sign-in</title><p>Approved. Return to the terminal.</p>\n",
                      "text/html");
    });
    // Any other address: a 404 without a body.
    srv.finish([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  }
};

OAuthServer::OAuthServer(const Settings& settings, FrontDoor& door) : impl_(std::make_unique<Impl>(settings)) {
  if (!impl_->srv.is_valid()) throw std::runtime_error("cannot set up TLS");
  Routes routes(impl_->srv, door, Side::OAuth);
  impl_->routes(routes);
  // With port 0 in the settings the bound port is known only from this return value, which port()
  // and the verification addresses use.
  impl_->port = bindLoopback(impl_->srv, settings.port);
  // Last, so that a stand-in that cannot start leaves no file behind.
  platform::io::writeFile(settings.caFile, impl_->authority.certificatePEM());
}

// Serving has to stop before impl_ is destroyed: the handlers point into Impl, and its lock and
// maps, declared after serving, would be destroyed ahead of it.
OAuthServer::~OAuthServer() { stop(); }

void OAuthServer::stop() { impl_->serving.stop(); }

int OAuthServer::port() const { return impl_->port; }

void OAuthServer::start() { impl_->serving.start(impl_->srv); }

}  // namespace standin
