#pragma once
// An HTTP proxy on loopback that serves HTTPS as proxies do: the first
// request of each connection must be CONNECT to a loopback port; the proxy
// connects there, answers 200 and relays bytes both ways until either side
// closes. Anything else is answered 405 and the connection closed.

#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_listener.hpp"

namespace testing_support {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy() { listener_.stop(); }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT

  // The target of each CONNECT, "127.0.0.1:PORT", in the order they came.
  std::vector<std::string> tunnels() const;

 private:
  void serve(int fd);

  mutable std::mutex mu_;
  std::vector<std::string> tunnels_;
  LoopbackListener listener_;  // last: its workers use the members above
};

}  // namespace testing_support
