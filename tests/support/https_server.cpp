/*
 * Runs an httplib TLS server on a thread of its own and passes each GET or POST, whatever its
 * path, to the test's handler. A request is copied into a Recorded, stored under mu_, and only
 * then answered from the handler's Reply. The constructor returns once the server is running, so
 * url() can be used at once.
 */
#include "support/https_server.hpp"

#include <httplib.h>

#include <chrono>

namespace testing_support {

const TestCA& HttpsServer::ca() {
  static const TestCA shared;
  return shared;
}

HttpsServer::HttpsServer(Handler handler) : handler_(std::move(handler)) {
  server_ = std::make_unique<httplib::SSLServer>(ca().serverCert.c_str(), ca().serverKey.c_str());
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
    r.body = req.body;
    {
      // The lock is dropped before the handler runs, so a handler may call requests() and already
      // finds this request there.
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    Reply reply = handler_(r);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.contentType);
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  // Binding comes before the thread starts, so port_ is set before anything can read it.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

HttpsServer::~HttpsServer() {
  server_->stop();
  thread_.join();
}

std::string HttpsServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<Recorded> HttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace testing_support
