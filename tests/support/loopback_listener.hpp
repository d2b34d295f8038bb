#pragma once
// The sockets and threads of a test server on 127.0.0.1: one thread
// accepts, each connection is served on a thread of its own, and stopping
// shuts every socket down (so that no worker stays blocked in a read),
// joins the threads and closes the sockets.

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

class LoopbackListener {
 public:
  // Serves one accepted connection; `connection` counts from 1. The socket
  // is the listener's: it is closed once the listener has stopped.
  using Serve = std::function<void(int fd, int connection)>;

  // Listens on a free port (`name` says whose, should that fail) and starts
  // accepting at once: what `serve` uses must be ready before this is made.
  LoopbackListener(std::string_view name, int backlog, Serve serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }

  // Keeps another socket a worker uses (a proxy's way onward) with the
  // connections: shut down when the listener stops, closed after. False
  // once it is stopping: the worker should end.
  bool track(int fd);

  // Ends accepting and serving, and waits for every worker; the owner calls
  // it before anything its workers use goes. Once is enough, more is harmless.
  void stop();

 private:
  void acceptLoop();

  Serve serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Sends all of `data`; false when the peer is gone.
bool sendAll(int fd, std::string_view data);

}  // namespace testing_support
