#pragma once
// Binding a stand-in server to loopback.

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace standin {

// Binds `srv` to `port` on 127.0.0.1 (0: any free port) and returns the
// port; throws std::runtime_error ("cannot listen on 127.0.0.1:8080") when
// the port is taken. The socket gets SO_REUSEADDR alone: cpp-httplib's
// default adds SO_REUSEPORT, with which a second stand-in on a taken port
// would start and share its connections with the first.
inline int bindLoopback(httplib::Server& srv, int port) {
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int bound = 0;
  if (port == 0)
    bound = srv.bind_to_any_port("127.0.0.1");
  else if (srv.bind_to_port("127.0.0.1", port))
    bound = port;
  if (bound <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  return bound;
}

// Serves a bound server on a thread of its own.
class ServingThread {
 public:
  ServingThread() = default;
  ~ServingThread() { stop(); }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // Serves `srv`, which must outlive this object; `failed` runs on the
  // thread when serving ends by itself rather than through stop().
  void start(httplib::Server& srv, std::function<void()> failed = {}) {
    srv_ = &srv;
    thread_ = std::thread([this, failed] {
      const bool served = srv_->listen_after_bind();
      done_ = true;
      if (!served && !stopping_ && failed) failed();
    });
  }

  // Stops the server and waits for the requests in hand; nothing before
  // start(), and nothing the second time.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    // Server::stop() does nothing to a server that has not begun to listen.
    while (!done_ && !srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    srv_->stop();
    thread_.join();
  }

 private:
  httplib::Server* srv_ = nullptr;
  std::thread thread_;
  std::atomic<bool> done_ = false, stopping_ = false;
};

}  // namespace standin
