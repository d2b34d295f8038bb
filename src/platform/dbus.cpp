/*
 * Speaks D-Bus to a bus over a unix socket, doing its work inside the caller's waits. send only
 * queues bytes in out_; they leave when await, nextSignal or flush runs. runUntil is the loop
 * behind the waits: it reads what has come, lets dispatch sort replies by serial into replies_ and
 * signals into watched_, asks whether the wanted item is there, writes, and then polls. A call
 * therefore goes through send, then await or forget with its serial, and a signal must be watched
 * before nextSignal asks for it.
 */
#include "platform/dbus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/io.hpp"
#include "platform/text.hpp"

namespace platform::dbus {

namespace {

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr std::size_t kMaxAuthLine = 16 * 1024;

[[noreturn]] void connectFailed(const std::string& reason) { throw ConnectFailed(reason); }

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
    // %2f gives 2 * 16 + 15 = 47, a slash.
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
    // Exactly one of the two keys must be present. unix:path=/run/bus,guid=12 gives the path
    // /run/bus, the guid being ignored, while unix:tmpdir=/tmp names neither and is skipped.
    if (broken || path.has_value() == abstract.has_value()) continue;
    out.push_back(path ? Server{false, *path} : Server{true, *abstract});
  }
  return out;
}

// A connected socket, or the errno of the failure.
Fd connectTo(const Server& s, int& err) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    err = errno;
    return Fd();
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A NUL follows a path and begins an abstract name.
  if (s.name.size() + 1 > sizeof sa.sun_path) {
    err = ENAMETOOLONG;
    return Fd();
  }
  std::memcpy(sa.sun_path + (s.abstract ? 1 : 0), s.name.data(), s.name.size());
  // The extra byte is the closing NUL of a path or the leading NUL of an abstract name. The length
  // must be exact, since each byte counted belongs to an abstract name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.name.size() + 1);
  int r;
  do r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len);
  while (r < 0 && errno == EINTR);
  // Made non-blocking only after connecting, so that connect itself waits for a busy server.
  if (r < 0 || ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) < 0) {
    err = errno;
    return Fd();
  }
  return fd;
}

// The remaining time as poll wants it: -1 waits without limit, 0 means the deadline has passed.
// Rounding up makes 0.3 ms left a timeout of 1 and not 0, which runUntil would take for the end.
int pollTimeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

std::string matchRule(const Match& m) {
  // A quote would end the value early and change the rule, so it is refused.
  for (const std::string* v : {&m.sender, &m.path, &m.interface, &m.member, &m.arg0})
    if (v->find('\'') != std::string::npos) throw Error("a D-Bus match cannot name " + text::quote(*v));
  return "type='signal',sender='" + m.sender + "',path='" + m.path + "',interface='" + m.interface + "',member='" +
         m.member + "'" + (m.arg0.empty() ? "" : ",arg0='" + m.arg0 + "'");
}

// Whether a received signal's first argument is what `m` asks for.
bool firstArgumentMatches(const Match& m, const Message& signal) {
  if (m.arg0.empty()) return true;
  if (!signal.header.signature.starts_with('s')) return false;
  try {
    return Reader(signal, signal.header.signature, "a signal").string() == m.arg0;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

Connection::Connection(const std::string& address) {
  const std::vector<Server> servers = unixServers(address);
  if (servers.empty()) connectFailed("no unix socket in the address " + text::quote(address));
  int err = 0;
  for (const Server& s : servers) {
    fd_ = connectTo(s, err);
    if (fd_.valid()) break;
  }
  if (!fd_.valid()) connectFailed(io::errnoText(err));

  // The authentication goes out with the first calls, without waiting for
  // the server's answers: EXTERNAL without an identity of its own (the
  // server takes the socket's credentials, which also holds in a user
  // namespace), then straight on to the messages. Hello must be the first.
  out_.assign("\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n", 29);
  Call hello{.destination = kBus, .path = kBusPath, .interface = kBus, .member = "Hello"};
  forget(send(hello));  // its reply, the unique name, is not needed
}

std::uint32_t Connection::send(const Call& call) {
  Header h;
  h.type = Type::MethodCall;
  h.flags = call.noReply ? kNoReplyExpected : 0;
  h.serial = ++serial_;
  h.path = call.path;
  h.interface = call.interface;
  h.member = call.member;
  h.destination = call.destination;
  h.signature = call.signature;
  out_ += encode(h, call.body.data());
  // An empty entry marks the serial as awaited; dispatch drops replies that have no entry.
  if (!call.noReply) replies_.emplace(h.serial, std::nullopt);
  return h.serial;
}

Message Connection::await(const Context& ctx, std::uint32_t serial) {
  auto it = replies_.find(serial);
  if (it == replies_.end()) throw Error("no call " + std::to_string(serial) + " is awaited");
  struct Drop {  // a reply that comes after a failed wait is not kept
    Connection& c;
    std::uint32_t serial;
    ~Drop() { c.replies_.erase(serial); }
  } drop{*this, serial};
  // `it` stays valid during the wait because dispatch only fills entries and never adds or removes
  // one. The limit is counted from here, not from the time of sending.
  runUntil(ctx, std::chrono::steady_clock::now() + kReplyLimit, [&] { return it->second.has_value(); });
  Message m = std::move(*it->second);
  if (m.header.type == Type::Error) {
    std::string text;
    if (m.header.signature.starts_with('s')) text = Reader(m, m.header.signature, "an error").string();
    throw CallFailed(m.header.errorName, text);
  }
  return m;
}

void Connection::forget(std::uint32_t serial) { replies_.erase(serial); }

// The entry is added at once, so signals are collected even while the reply to AddMatch is
// pending. The caller should hand the serial to await, to learn of a refusal, or to forget;
// otherwise its entry stays in replies_.
std::uint32_t Connection::watch(const Match& match) {
  Call add{.destination = kBus, .path = kBusPath, .interface = kBus, .member = "AddMatch", .signature = "s"};
  add.body.string(matchRule(match));
  const std::uint32_t serial = send(add);
  watched_.push_back({match, {}});
  return serial;
}

Message Connection::nextSignal(const Context& ctx, const Match& match) {
  auto find = [&] {
    return std::find_if(watched_.begin(), watched_.end(), [&](const Watched& w) { return w.match == match; });
  };
  if (find() == watched_.end()) throw Error("no such signal is watched");
  // Without a deadline the wait ends with a signal, a cancellation or a failure. A signal
  // collected earlier is returned without polling, oldest first.
  runUntil(ctx, std::nullopt, [&] { return !find()->signals.empty(); });
  auto w = find();
  Message m = std::move(w->signals.front());
  w->signals.erase(w->signals.begin());
  return m;
}

std::optional<Message> Connection::nextSignal(const Context& ctx, std::span<const Match> matches,
                                              std::chrono::steady_clock::time_point deadline) {
  // Gives the first non-empty queue in the order of `matches`, so a signal for the first match
  // goes before an older one for the second.
  auto collected = [&]() -> std::vector<Message>* {
    for (const Match& match : matches) {
      auto w = std::find_if(watched_.begin(), watched_.end(), [&](const Watched& w) { return w.match == match; });
      if (w == watched_.end()) throw Error("no such signal is watched");
      if (!w->signals.empty()) return &w->signals;
    }
    return nullptr;
  };
  try {
    // The deadline is part of the condition, so that its passing ends the loop normally and gives
    // nullopt.
    runUntil(ctx, deadline, [&] { return collected() != nullptr || std::chrono::steady_clock::now() >= deadline; });
  } catch (const Cancelled&) {
    throw;
  } catch (const Error&) {
    // The run's own word for the deadline passing between two looks.
    if (std::chrono::steady_clock::now() < deadline) throw;
  }
  std::vector<Message>* signals = collected();
  if (!signals) return std::nullopt;
  Message m = std::move(signals->front());
  signals->erase(signals->begin());
  return m;
}

void Connection::unwatch(const Match& match) {
  // Signals already collected for the match are dropped with its entry.
  std::erase_if(watched_, [&](const Watched& w) { return w.match == match; });
  Call remove{.destination = kBus,
              .path = kBusPath,
              .interface = kBus,
              .member = "RemoveMatch",
              .signature = "s",
              .noReply = true};
  remove.body.string(matchRule(match));
  send(remove);  // goes out with the next call; a closed connection drops the match anyway
}

// For queued messages that no later call would carry out, such as the RemoveMatch of unwatch. It
// does not read, so replies wait for the next runUntil.
void Connection::flush() {
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  while (!out_.empty()) {
    writeSome();
    if (out_.empty()) return;
    pollfd p{fd_.get(), POLLOUT, 0};
    if (::poll(&p, 1, pollTimeout(deadline)) == 0) throw Error("write to D-Bus session bus: timed out");
  }
}

template <typename Done>
void Connection::runUntil(const Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline,
                          Done done) {
  // Declared before onStop and so destroyed after it, because the callback writes to this
  // descriptor.
  WakeFd wake;
  if (!wake.valid()) throw io::systemError("eventfd", "for the D-Bus connection", errno);
  WakeOnCancel onStop(ctx, wake);
  for (;;) {
    // A call that returns true has appended bytes which the next call decodes. When the loop ends,
    // the complete messages have been dispatched, so `done` sees them, and a reply already here
    // wins over a cancellation or an expired deadline.
    while (readSome()) {}
    if (done()) return;
    if (ctx.cancelled()) throw Cancelled();
    writeSome();
    const int timeout = pollTimeout(deadline);
    if (deadline && timeout == 0) throw Error("no reply within " + std::to_string(kReplyLimit.count()) + " s");
    // POLLOUT is asked for only while bytes are left over, since a socket with room would
    // otherwise end the poll at once and make the loop spin.
    pollfd fds[2] = {{fd_.get(), short(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) throw io::systemError("poll", "D-Bus connection", errno);
  }
}

bool Connection::readSome() {
  // What is buffered first: a reply may have come with an earlier read.
  for (;;) {
    if (!authenticated_) {
      const std::size_t eol = in_.find("\r\n");
      if (eol == std::string::npos) {
        if (in_.size() > kMaxAuthLine) connectFailed("the bus's answer to the authentication is too long");
        break;
      }
      const std::string line = in_.substr(0, eol);
      // What follows the line stays in in_; after OK it may already be the start of a message.
      in_.erase(0, eol + 2);
      if (line == "DATA") continue;  // the server's empty challenge, answered already
      if (!line.starts_with("OK ")) connectFailed("the bus refused the authentication (" + text::quote(line) + ")");
      authenticated_ = true;
      continue;
    }
    const std::size_t size = messageSize(in_);
    if (size == 0 || in_.size() < size) break;
    Message m = decode(std::string_view(in_).substr(0, size));
    in_.erase(0, size);
    dispatch(std::move(m));
  }

  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) closed();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno == ECONNRESET) closed();
    throw Error("read from D-Bus session bus: " + io::errnoText(errno));
  }
}

void Connection::writeSome() {
  while (!out_.empty()) {
    // MSG_NOSIGNAL turns the SIGPIPE of a closed peer into EPIPE. Unsent bytes stay in out_, so a
    // message cut in two continues where it stopped.
    const ssize_t n = ::send(fd_.get(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      out_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno == EPIPE || errno == ECONNRESET) closed();
    throw Error("write to D-Bus session bus: " + io::errnoText(errno));
  }
}

void Connection::dispatch(Message m) {
  switch (m.header.type) {
    case Type::MethodReturn:
    case Type::Error: {
      auto it = replies_.find(m.header.replySerial);
      // A forgotten or abandoned serial has no entry, so its reply is dropped; a second reply to
      // the same serial does not replace the first.
      if (it != replies_.end() && !it->second) it->second = std::move(m);
      return;
    }
    case Type::Signal:
      for (Watched& w : watched_) {
        // The sender is compared as it stands in the header, so a match must use that same name. A
        // signal is moved to the first entry that fits, so no later entry gets it.
        if (w.match.sender == m.header.sender && w.match.path == m.header.path &&
            w.match.interface == m.header.interface && w.match.member == m.header.member &&
            firstArgumentMatches(w.match, m)) {
          w.signals.push_back(std::move(m));
          return;
        }
      }
      return;
    default: return;  // nobody calls this client
  }
}

// Before the authentication is through, the loss counts as a failed connect, which callers can
// tell apart by its type; afterwards it is a plain Error.
void Connection::closed() {
  if (!authenticated_) connectFailed("the bus closed the connection");
  throw Error("the D-Bus session bus closed the connection");
}

}  // namespace platform::dbus
