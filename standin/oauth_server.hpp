#pragma once
// The stand-in's authorization server: the device authorization grant and
// refresh with rotating refresh tokens, on HTTPS with a certificate
// authority made at start (authority.hpp), so that `tidewharf auth login`
// runs end to end. Any client identifier is accepted; the user code is
// always WDJB-MJHT.
//
//   POST /oauth/device/code  a device code; the user code is approved by
//                            itself after `pendingPolls` token polls
//   POST /oauth/token        device_code grant: authorization_pending until
//                            then, the tokens after; refresh_token grant: new
//                            tokens, and the refresh token used is spent (a
//                            spent one used again revokes the whole grant)
//   GET  /activate           the verification page

#include <memory>
#include <string>

namespace standin {

class OAuthServer {
 public:
  struct Settings {
    std::string caFile;        // where the authority's certificate (PEM) goes
    int port = 0;              // on 127.0.0.1; 0: any free port
    int pendingPolls = 2;      // token polls answered authorization_pending
    int tokenLifetime = 3600;  // expires_in of an access token, in seconds
  };

  // Makes the authority, binds, then writes the authority's certificate
  // (PEM, mode 0600 when new) to `caFile`. Throws on failure:
  // std::runtime_error ("cannot listen on 127.0.0.1:8443") or
  // platform::Error ("open FILE: no such file or directory").
  explicit OAuthServer(const Settings& settings);
  ~OAuthServer();

  int port() const;
  // Serves on a thread of its own until destroyed.
  void start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
