#pragma once
// The stand-in's authorization server: the device authorization grant and
// refresh with rotating refresh tokens, on HTTPS with a certificate
// authority made at start (authority.hpp), so that `tidewharf auth login`
// runs end to end. Any client identifier is accepted; the user code is
// always WDJB-MJHT.
//
//   POST /oauth/device/code  a device code
//   POST /oauth/token        device_code grant: the scripted polls
//                            (authorization_pending or slow_down) in turn,
//                            then the outcome: the tokens, or access_denied
//                            or expired_token; refresh_token grant: new
//                            tokens, and with rotation the refresh token
//                            used is spent (a spent one used again revokes
//                            the whole grant); after `refuseAfter` refreshes
//                            every one is refused (invalid_grant)
//   GET  /activate           the verification page

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "front_door.hpp"

namespace standin {

class OAuthServer {
 public:
  struct Settings {
    std::string caFile;  // where the authority's certificate (PEM) goes
    int port = 0;        // on 127.0.0.1; 0: any free port
    // What the token polls of a sign-in answer before its outcome.
    std::vector<std::string> polls{2, "authorization_pending"};
    std::string outcome = "approved";         // or access_denied, expired_token
    std::string description;                  // of a refusal; empty: the usual one
    int codeLifetime = 300;                   // expires_in of a device code, in seconds
    int tokenLifetime = 3600;                 // expires_in of an access token, in seconds
    bool rotate = true;                       // a new refresh token with each refresh
    std::optional<std::int64_t> refuseAfter;  // refreshes answered before refusals
  };

  // Makes the authority, binds, then writes the authority's certificate
  // (PEM, mode 0600 when new) to `caFile`. Every request goes through
  // `door`, which must outlive this server. Throws on failure:
  // std::runtime_error ("cannot listen on 127.0.0.1:8443") or
  // platform::Error ("open FILE: no such file or directory").
  OAuthServer(const Settings& settings, FrontDoor& door);
  ~OAuthServer();

  int port() const;
  // Serves on a thread of its own until stop() or the end of this object.
  void start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
