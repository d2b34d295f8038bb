#pragma once
// The stand-in's authorization server: the device authorization grant and
// refresh with rotating refresh tokens, on HTTPS with a certificate
// authority made at start, so that `tidewharf auth login` runs end to end.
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
  // Makes the authority and the loopback certificate, writes the
  // authority's certificate (PEM) to `caFile` for SSL_CERT_FILE, and binds
  // to `port` on 127.0.0.1 (0: any). Throws std::runtime_error on failure.
  OAuthServer(const std::string& caFile, int port, int pendingPolls, int tokenLifetime);
  ~OAuthServer();

  int port() const;
  // Serves on a thread of its own until destroyed.
  void start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
