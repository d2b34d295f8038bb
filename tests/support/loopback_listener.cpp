/*
 * Accepts loopback connections on one thread and gives each a worker thread running the serve
 * callback. The stopping flag, the descriptors and the worker list are shared under mu_. Stopping
 * goes in a fixed order: shut the sockets down, join the acceptor, join the workers, and only then
 * close.
 */
#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testing_support {

LoopbackListener::LoopbackListener(std::string_view name, int backlog, Serve serve) : serve_(std::move(serve)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, backlog) != 0) {
    ::close(listenFd_);
    throw std::runtime_error(std::string(name) + ": cannot listen on loopback");
  }
  // Bound with port 0, the socket got a free port from the kernel; it is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Shut down but not closed: workers still hold these numbers, and a closed one could be reused
    // for another file.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  // No worker is added once the acceptor has ended.
  for (auto& t : workers_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
}

bool LoopbackListener::track(int fd) {
  std::lock_guard lock(mu_);
  fds_.push_back(fd);
  // A socket that arrives after stop() went through the list is shut down here; it stays listed,
  // so stop() still closes it.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
  return !stopping_;
}

void LoopbackListener::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The same lock as in stop(): a new connection is either listed in time to be shut down there,
    // or closed here.
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    const int n = ++connections_;
    fds_.push_back(fd);
    workers_.emplace_back([this, fd, n] { serve_(fd, n); });
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a vanished peer an
    // error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace testing_support
