#pragma once
// An HTTPS loopback server for tests (cpp-httplib's SSLServer) with a
// certificate from a throwaway authority. It records every request and
// answers from a script, like ScriptedServer does for plain HTTP.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_server.hpp"
#include "support/tls.hpp"

namespace httplib {
class SSLServer;
}

namespace testing_support {

class HttpsServer {
 public:
  using Handler = ScriptedServer::Handler;  // Reply's cutAfter and hang are not supported

  explicit HttpsServer(Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string url() const;  // https://127.0.0.1:PORT
  std::vector<Recorded> requests() const;

  // The authority behind every HttpsServer of this test program, made on
  // first use; its certificate is what SSL_CERT_FILE should name.
  static const TestCA& ca();

 private:
  Handler handler_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
  std::thread thread_;
};

}  // namespace testing_support
