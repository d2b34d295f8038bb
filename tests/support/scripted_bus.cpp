/*
 * Plays the bus side of D-Bus connections over a unix socket. The ScriptedBus constructor starts
 * listening, then one thread accepts a client at a time and runs the script on a BusEnd for it.
 * Reads go through the buffer `in`: fill() adds to it and take() removes from it, so bytes that
 * come early wait for the next read. The destructor and that thread share client_ under mutex_.
 */
#include "support/scripted_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace testing_support {

bool BusEnd::fill(std::size_t n) {
  char buf[64 * 1024];
  while (in.size() < n) {
    const ssize_t k = ::read(fd_, buf, sizeof buf);
    if (k <= 0) return false;
    in.append(buf, static_cast<std::size_t>(k));
  }
  return true;
}

std::string BusEnd::take(std::size_t n) {
  if (!fill(n)) throw std::runtime_error("scripted bus: the client hung up");
  std::string out = in.substr(0, n);
  in.erase(0, n);
  return out;
}

dbus::Message BusEnd::message() {
  // The first 16 bytes of a D-Bus message are enough to tell its full size. They stay in `in`, so
  // take() still gets the whole message.
  if (!fill(16)) throw std::runtime_error("scripted bus: the client hung up");
  return dbus::decode(take(dbus::messageSize(in)));
}

bool BusEnd::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t k = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (k <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(k));
  }
  return true;
}

bool BusEnd::reply(std::uint32_t to, dbus::Type type, const std::string& errorName, const std::string& text) {
  dbus::Writer body;
  if (!text.empty()) body.string(text);
  return write(dbus::encode({.type = type,
                             .serial = serial(),
                             .errorName = errorName,
                             .replySerial = to,
                             .sender = ":1.0",
                             .signature = text.empty() ? "" : "s"},
                            body.data()));
}

bool BusEnd::flood(const std::string& unit, const std::atomic<bool>& stop, std::chrono::seconds limit) {
  std::string chunk;
  while (chunk.size() < 256 * 1024) chunk += unit;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!stop && std::chrono::steady_clock::now() < end)
    if (!write(chunk)) return true;
  return stop;
}

dbus::Message BusEnd::authenticate(std::string* auth) {
  std::string got = take(kDBusAuth.size());
  if (auth) *auth = got;
  dbus::Message hello = message();
  // DATA answers the bare AUTH EXTERNAL and OK the client's empty DATA; BEGIN gets no answer.
  write("DATA\r\nOK 0123456789abcdef0123456789abcdef\r\n");
  reply(hello.header.serial);
  return hello;
}

ScriptedBus::ScriptedBus(std::function<void(BusEnd&)> script, Socket socket) {
  const bool abstract = socket == Socket::Abstract;
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string name =
      abstract ? "tidewharf-test-" + dir_.path().substr(dir_.path().rfind('-') + 1) : dir_ / "bus, with space";
  std::memcpy(sa.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  // The extra 1 counts the leading zero byte of an abstract name or the ending one of a path. An
  // abstract name is every byte within this length, so sizeof sa would bind another name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listener_, 4) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0)
    throw std::runtime_error("scripted bus: cannot listen");
  address_ = abstract ? "unix:abstract=" + name : "unix:path=" + dir_.path() + "/bus%2c%20with%20space";
  thread_ = std::thread([this, script = std::move(script)] { serve(script); });
}

void ScriptedBus::serve(const std::function<void(BusEnd&)>& script) {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // Closing the pipe's write end raises POLLHUP, which poll() reports without being asked for
    // it, hence the test for any event.
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      client_ = fd;
    }
    BusEnd end(fd);
    try {
      script(end);
    } catch (const std::exception&) {
      // the client went; the test says what it saw
    }
    // Clearing client_ and closing fd under one lock keeps the destructor from shutting down a
    // number that has since gone to another descriptor.
    std::lock_guard lock(mutex_);
    client_ = -1;
    ::close(fd);
  }
}

ScriptedBus::~ScriptedBus() {
  ::close(stop_[1]);
  // A script blocked on the client (writing to one that does not read)
  // sees it gone.
  {
    std::lock_guard lock(mutex_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  // Joined first, since serve() polls both descriptors closed below.
  thread_.join();
  ::close(stop_[0]);
  ::close(listener_);
}

}  // namespace testing_support
