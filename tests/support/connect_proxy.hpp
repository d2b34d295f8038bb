#pragma once
// An HTTP proxy on loopback that serves HTTPS as proxies do: the first
// request of each connection must be CONNECT to a loopback port; the proxy
// connects there, answers 200 and relays bytes both ways until either side
// closes. Anything else is answered 405 and the connection closed.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT

  // The target of each CONNECT, "127.0.0.1:PORT", in the order they came.
  std::vector<std::string> tunnels() const;

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> tunnels_;
  std::vector<int> fds_;  // every socket a worker uses, shut down when the proxy stops
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testing_support
