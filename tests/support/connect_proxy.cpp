/*
 * Carries a test's TLS traffic through a CONNECT tunnel on loopback. Each accepted connection runs
 * serve() on a thread of the listener: it reads one request head, checks the target, connects
 * onward, records the target and, after answering 200, copies bytes both ways without looking at
 * them. The listener keeps both sockets of a tunnel, so stopping it also wakes a relay blocked in
 * poll. The recorded targets are shared between those threads and the test under mu_.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

namespace testing_support {

namespace {

// A connection to 127.0.0.1:`port`, or -1.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The port of a CONNECT target on loopback ("127.0.0.1:PORT" or
// "localhost:PORT"), or 0: the proxy reaches nothing else.
int loopbackPort(std::string_view target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return 0;
  const std::string_view host = target.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return 0;
  int port = 0;
  // The range is checked before each further digit, so port cannot overflow: 99999999999 is
  // refused at its sixth digit, when port is 99999. An empty port leaves 0, which is a refusal
  // too.
  for (char c : target.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + (c - '0');
  }
  return port > 65535 ? 0 : port;
}

// Copies bytes both ways until both sides have finished sending, or one fails.
void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const int to = i == 0 ? b : a;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n < 0) return;
      // End of stream on one side is passed on as a half-close, so the other side can still finish
      // sending. poll skips negative descriptors, which takes the finished side out of the watch.
      if (n == 0) {
        ::shutdown(to, SHUT_WR);
        fds[i].fd = -1;
        --open;
      } else if (!sendAll(to, std::string_view(buf, static_cast<size_t>(n)))) {
        return;
      }
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy() : listener_("connect proxy", 16, [this](int fd, int) { serve(fd); }) {}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

std::vector<std::string> ConnectProxy::tunnels() const {
  std::lock_guard lock(mu_);
  return tunnels_;
}

void ConnectProxy::serve(int fd) {
  std::string head;
  char c;
  // Byte by byte, so that nothing of the tunnel's first bytes is read here.
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return;
    head += c;
  }
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  const bool connect = line.substr(0, sp1) == "CONNECT" && sp2 > sp1;
  const std::string target = connect ? std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)) : "";
  const int port = loopbackPort(target);
  if (!connect || port == 0) {
    sendAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const int upstream = connectLoopback(port);
  {
    // Recorded before any answer goes out, so a client that has seen the 200 or 502 finds its
    // target in tunnels().
    std::lock_guard lock(mu_);
    tunnels_.push_back(target);
  }
  if (upstream >= 0 && !listener_.track(upstream)) return;
  if (upstream < 0) {
    sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) relay(fd, upstream);
}

}  // namespace testing_support
