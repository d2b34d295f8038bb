/*
 * Relays bytes both ways between clients of a unix socket it creates and the bus at another path.
 * One thread does the forwarding: it polls the listener and the connected pairs, copies what
 * arrived to the other end, and opens a bus connection for each client it accepts. Cutting and
 * closing are asked of it through two atomics, which it looks at once a round, so an idle proxy
 * reacts within about the 10 ms poll timeout.
 */
#include "keyring/bus_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace keyring_probe {

namespace {

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused too, because the copy below includes the
  // terminating NUL.
  if (path.size() >= sizeof sa.sun_path) throw std::runtime_error("bus proxy: path too long");
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

}  // namespace

BusProxy::BusProxy(std::string busPath) : busPath_(std::move(busPath)), path_(dir_ / "bus") {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un sa = unixAddress(path_);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 8) != 0)
    throw std::runtime_error("bus proxy: cannot listen");
  // Started last, since run() polls the listener from its first round.
  thread_ = std::thread([this] { run(); });
}

BusProxy::~BusProxy() { close(); }

void BusProxy::cut() {
  // The count including this request: from 0 it is 1, and the loop waits until run() has put it
  // back to 0.
  const int before = cuts_.fetch_add(1) + 1;
  // Returns once the forwarding thread has closed them.
  while (cuts_.load() == before && !stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BusProxy::close() {
  if (!thread_.joinable()) return;
  stop_ = true;
  // Joined before the listener is closed, so the thread never polls a closed descriptor.
  thread_.join();
  ::close(listener_);
  ::unlink(path_.c_str());
}

void BusProxy::run() {
  struct Pair {
    int client, bus;
  };
  std::vector<Pair> pairs;
  auto closeAll = [&] {
    for (Pair& p : pairs) {
      ::close(p.client);
      ::close(p.bus);
    }
    pairs.clear();
  };
  while (!stop_) {
    if (cuts_.load() > 0) {
      closeAll();
      cuts_ = 0;
    }
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.bus, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
    std::vector<Pair> live;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      bool alive = true;
      for (int side = 0; side < 2 && alive; ++side) {
        // The listener has slot 0, so pair 1 has its client at 3 and its bus side at 4.
        const pollfd& f = fds[1 + 2 * i + side];
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = side == 0 ? pairs[i].client : pairs[i].bus;
        const int to = side == 0 ? pairs[i].bus : pairs[i].client;
        char buf[64 * 1024];
        const ssize_t n = ::read(from, buf, sizeof buf);
        // One side gone: the other is closed too, as a bus would.
        alive = n > 0 && ::write(to, buf, static_cast<std::size_t>(n)) == n;
      }
      if (alive) {
        live.push_back(pairs[i]);
      } else {
        ::close(pairs[i].client);
        ::close(pairs[i].bus);
      }
    }
    pairs = std::move(live);
    // New pairs join only after the loop above, which needs fds and pairs to match by index.
    if (fds[0].revents & POLLIN) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_un sa = unixAddress(busPath_);
      if (client >= 0 && bus >= 0 && ::connect(bus, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        pairs.push_back({client, bus});
      } else {
        ::close(client);
        ::close(bus);
      }
    }
  }
  closeAll();
}

}  // namespace keyring_probe
