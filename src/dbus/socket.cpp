#include "dbus/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "dbus/incoming.hpp"
#include "platform/io.hpp"
#include "platform/text.hpp"

namespace dbus {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An address value with its %XX escapes undone; nullopt when one is broken.
std::optional<std::string> unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = hexDigit(v[i + 1]), lo = hexDigit(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

struct Server {
  bool abstract = false;
  std::string name;  // the socket's path, or its abstract name
};

// The unix servers of an address list, in order; entries of other
// transports, and broken ones, are passed over.
std::vector<Server> unixServers(std::string_view address) {
  std::vector<Server> out;
  while (!address.empty()) {
    const std::size_t semi = address.find(';');
    std::string_view entry = address.substr(0, semi);
    address = semi == std::string_view::npos ? std::string_view() : address.substr(semi + 1);
    if (!entry.starts_with("unix:")) continue;
    entry.remove_prefix(5);
    std::optional<std::string> path, abstract;
    bool broken = false;
    while (!entry.empty()) {
      const std::size_t comma = entry.find(',');
      std::string_view pair = entry.substr(0, comma);
      entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        broken = true;
        break;
      }
      std::optional<std::string> value = unescape(pair.substr(eq + 1));
      if (!value) {
        broken = true;
        break;
      }
      if (pair.substr(0, eq) == "path") path = std::move(value);
      if (pair.substr(0, eq) == "abstract") abstract = std::move(value);
    }
    if (broken || path.has_value() == abstract.has_value()) continue;
    out.push_back(path ? Server{false, *path} : Server{true, *abstract});
  }
  return out;
}

// Waits before the next attempt to connect: `pause`, or until `ctx` is
// cancelled.
void pauseFor(const platform::Context& ctx, std::chrono::milliseconds pause) {
  platform::WakeFd wake;
  if (!wake.valid()) throw platform::io::systemError("eventfd", "for the D-Bus connection", errno);
  platform::WakeOnCancel onStop(ctx, wake);
  pollfd p{wake.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(pause.count())) < 0 && errno != EINTR)
    throw platform::io::systemError("poll", "D-Bus connection", errno);
  ctx.check();
}

// A connected socket, or the errno of the failure. A server whose queue
// of connections is full answers EAGAIN at once, and connect() on a unix
// socket gives no way to wait for room: it is tried again, more slowly
// each time, until `deadline`.
platform::Fd connectTo(const platform::Context& ctx, const Server& s, std::chrono::steady_clock::time_point deadline,
                       int& err) {
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    err = errno;
    return platform::Fd();
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A NUL follows a path and begins an abstract name.
  if (s.name.size() + 1 > sizeof sa.sun_path) {
    err = ENAMETOOLONG;
    return platform::Fd();
  }
  std::memcpy(sa.sun_path + (s.abstract ? 1 : 0), s.name.data(), s.name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.name.size() + 1);
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) == 0) return fd;
    err = errno;
    if (err == EINTR) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (err != EAGAIN || left.count() <= 0) return platform::Fd();
    pauseFor(ctx, std::min(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace

platform::Fd connectSocket(const platform::Context& ctx, const std::string& address, std::chrono::seconds limit) {
  const std::vector<Server> servers = unixServers(address);
  if (servers.empty()) throw ConnectFailed("no unix socket in the address " + platform::text::quote(address));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int err = 0;
  for (const Server& s : servers) {
    platform::Fd fd = connectTo(ctx, s, deadline, err);
    if (fd.valid()) return fd;
  }
  if (err == EAGAIN)
    throw ConnectFailed("the bus did not accept the connection within " + std::to_string(limit.count()) + " s");
  throw ConnectFailed(platform::io::errnoText(err));
}

}  // namespace dbus
