/*
 * Runs a D-Bus client over one socket, with no thread of its own: messages are read and handled
 * only while await or nextSignal is running. send queues encoded calls in out_; runUntil writes
 * them, feeds received bytes to in_ and passes each message to dispatch. That stores a reply in
 * its slot in replies_, adds a signal to its entry in watched_, or queues an answer to a call. A
 * signal must be watched before it can be waited for, and a serial is good for one await.
 */
#include "dbus/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "dbus/socket.hpp"
#include "dbus/wire_text.hpp"
#include "platform/io.hpp"
#include "platform/text.hpp"

namespace dbus {

namespace {

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";
// Answers to calls made to this client stop while this much is waiting to
// be written: a peer that calls and never reads gets no more of them.
constexpr std::size_t kMaxAnswerBacklog = 256 * 1024;

// The time left in the form poll takes: -1 for no limit, 0 once the deadline has passed. It is
// rounded up, because 0.4 ms rounded down to 0 would make runUntil spin and flush give up before
// the deadline.
int pollTimeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// AddMatch and RemoveMatch both get their text from here, so the bus can find the rule to remove.
// Values go between single quotes without escaping, which is why one that holds a quote is
// refused.
std::string matchRule(const Match& m) {
  for (const std::string* v : {&m.sender, &m.path, &m.interface, &m.member, &m.arg0})
    if (v->find('\'') != std::string::npos)
      throw platform::Error("a D-Bus match cannot name " + platform::text::quote(*v));
  return "type='signal',sender='" + m.sender + "',path='" + m.path + "',interface='" + m.interface + "',member='" +
         m.member + "'" + (m.arg0.empty() ? "" : ",arg0='" + m.arg0 + "'");
}

// Whether a received signal's first argument is what `m` asks for.
bool firstArgumentMatches(const Match& m, const Message& signal) {
  if (m.arg0.empty()) return true;
  if (!signal.header.signature.starts_with('s')) return false;
  // A body that cannot be decoded counts as no match, so one malformed signal does not end the
  // wait of whoever is running the loop.
  try {
    return Reader(signal, signal.header.signature, "a signal").string() == m.arg0;
  } catch (const platform::Error&) {
    return false;
  }
}

// The sender is compared as text with what the bus wrote into the header. A match therefore has to
// name the sender's unique name, such as ":1.5", or the bus's own name for signals of the bus
// itself.
bool matches(const Match& m, const Header& h) {
  return m.sender == h.sender && m.path == h.path && m.interface == h.interface && m.member == h.member;
}

// The machine's D-Bus ID, as libdbus and sd-bus find it; nullopt when
// neither file holds one.
std::optional<std::string> readMachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id;
    try {
      id = platform::io::readFile(path);
    } catch (const platform::Error&) {
      continue;
    }
    if (id.ends_with('\n')) id.pop_back();
    // A file with other content is passed over like one that cannot be read, and the next path is
    // tried.
    if (id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos) return id;
  }
  return std::nullopt;
}

// Throws when the context or the deadline says the wait is over.
void stopIfDue(const platform::Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Cancellation is looked at first, so a wait that is both cancelled and overdue reports the
  // cancellation.
  if (ctx.cancelled()) throw platform::Cancelled();
  if (deadline && std::chrono::steady_clock::now() >= *deadline)
    throw platform::Error("no reply within " + std::to_string(kReplyLimit.count()) + " s");
}

}  // namespace

// Connects, then queues the handshake and Hello without writing them; the first wait or flush
// sends them. A server that turns the authentication down is therefore noticed there, not here.
Connection::Connection(const platform::Context& ctx, const std::string& address)
    : fd_(connectSocket(ctx, address, kReplyLimit)), in_([this](const Header& h) { return wanted(h); }) {
  // The authentication goes out with the first calls, without waiting for
  // the server's answers: EXTERNAL without an identity of its own (the
  // server takes the socket's credentials, which also holds in a user
  // namespace), then straight on to the messages. Hello must be the first.
  out_.assign("\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n", 29);
  // The 29 above counts the leading NUL byte, which would end the text at once if the length were
  // left out: 1 + 15 + 6 + 7 bytes.
  Call hello{.destination = kBus, .path = kBusPath, .interface = kBus, .member = "Hello"};
  forget(send(hello));  // its reply, the unique name, is not needed
}

// Queues a call and returns its serial; nothing is written yet. The names are checked before
// anything changes, so a call refused by these checks uses up no serial and leaves no reply slot.
std::uint32_t Connection::send(const Call& call) {
  auto check = [](bool valid, const char* what, const std::string& v) {
    if (!valid)
      throw platform::Error(std::string("not a D-Bus ") + what + ": " + platform::text::quote(excerpt(v, 255)));
  };
  check(isObjectPath(call.path), "object path", call.path);
  check(isMemberName(call.member), "member name", call.member);
  check(call.interface.empty() || isInterfaceName(call.interface), "interface name", call.interface);
  check(call.destination.empty() || isBusName(call.destination), "bus name", call.destination);
  check(isSignature(call.signature), "signature", call.signature);
  Header h;
  h.type = Type::MethodCall;
  h.flags = call.noReply ? kNoReplyExpected : 0;
  // Answers to incoming calls draw from this counter too, so both kinds of outgoing message share
  // one run of serials.
  h.serial = ++serial_;
  h.path = call.path;
  h.interface = call.interface;
  h.member = call.member;
  h.destination = call.destination;
  h.signature = call.signature;
  out_ += encode(h, call.body.data());
  // The empty slot marks the reply as expected; wanted and dispatch discard replies that have
  // none. A noReply call gets no slot, so awaiting its serial throws.
  if (!call.noReply) replies_.emplace(h.serial, std::nullopt);
  return h.serial;
}

// Returns the reply, or throws CallFailed when the reply is an error. The slot is removed either
// way, so a second await on the same serial throws.
Message Connection::await(const platform::Context& ctx, std::uint32_t serial) {
  // This iterator stays good during the run below, because dispatch assigns to slots but does not
  // add or remove any.
  auto it = replies_.find(serial);
  if (it == replies_.end()) throw platform::Error("no call " + std::to_string(serial) + " is awaited");
  struct Drop {  // a reply that comes after a failed wait is not kept
    Connection& c;
    std::uint32_t serial;
    ~Drop() { c.replies_.erase(serial); }
  } drop{*this, serial};
  runUntil(ctx, std::chrono::steady_clock::now() + kReplyLimit, [&] { return it->second.has_value(); });
  Message m = std::move(*it->second);
  if (m.header.type == Type::Error) {
    // The text is the error's first argument when that is a string, and stays empty otherwise; it
    // is shortened before it goes into the exception.
    std::string text;
    if (m.header.signature.starts_with('s')) text = Reader(m, m.header.signature, "an error").string();
    throw CallFailed(m.header.errorName, excerpt(text, kMaxErrorText));
  }
  return m;
}

void Connection::forget(std::uint32_t serial) noexcept { replies_.erase(serial); }

// Signals are collected from here on, before the bus has confirmed the rule. The returned serial
// has to be awaited or forgotten, or its slot stays in replies_.
std::uint32_t Connection::watch(const Match& match) {
  Call add{.destination = kBus, .path = kBusPath, .interface = kBus, .member = "AddMatch", .signature = "s"};
  add.body.string(matchRule(match));
  const std::uint32_t serial = send(add);
  // Added after send, so that a match refused by matchRule or send leaves nothing watched.
  watched_.push_back({match, {}});
  return serial;
}

Message Connection::nextSignal(const platform::Context& ctx, const Match& match) {
  auto find = [&] {
    return std::find_if(watched_.begin(), watched_.end(), [&](const Watched& w) { return w.match == match; });
  };
  if (find() == watched_.end()) throw platform::Error("no such signal is watched");
  // A signal collected during an earlier wait satisfies this without touching the socket.
  runUntil(ctx, std::nullopt, [&] { return !find()->signals.empty(); });
  auto w = find();
  Message m = std::move(w->signals.front());
  w->signals.erase(w->signals.begin());
  return m;
}

// Returns the oldest signal of the first entry in `matches` that has one, so arrival order holds
// within a match but not between them. The result is nullopt when the deadline passes without a
// signal.
std::optional<Message> Connection::nextSignal(const platform::Context& ctx, std::span<const Match> matches,
                                              std::chrono::steady_clock::time_point deadline) {
  auto collected = [&]() -> std::vector<Message>* {
    for (const Match& match : matches) {
      auto w = std::find_if(watched_.begin(), watched_.end(), [&](const Watched& w) { return w.match == match; });
      if (w == watched_.end()) throw platform::Error("no such signal is watched");
      if (!w->signals.empty()) return &w->signals;
    }
    return nullptr;
  };
  try {
    // The deadline is part of the condition too, so that passing it normally ends the run quietly
    // instead of with the error of stopIfDue.
    runUntil(ctx, deadline, [&] { return collected() != nullptr || std::chrono::steady_clock::now() >= deadline; });
  } catch (const platform::Cancelled&) {
    // A cancellation is passed on even when the deadline has gone by as well.
    throw;
  } catch (const platform::Error&) {
    // The run's own word for the deadline passing between two looks.
    if (std::chrono::steady_clock::now() < deadline) throw;
  }
  // Looked up once more, so a signal that came in just as the deadline passed is still returned.
  std::vector<Message>* signals = collected();
  if (!signals) return std::nullopt;
  Message m = std::move(signals->front());
  signals->erase(signals->begin());
  return m;
}

// The local entry goes first, along with any signals not yet taken, so what still arrives for it
// is dropped even if the RemoveMatch call cannot be queued.
void Connection::unwatch(const Match& match) noexcept {
  std::erase_if(watched_, [&](const Watched& w) { return w.match == match; });
  try {
    Call remove{.destination = kBus,
                .path = kBusPath,
                .interface = kBus,
                .member = "RemoveMatch",
                .signature = "s",
                .noReply = true};
    remove.body.string(matchRule(match));
    send(remove);  // goes out with the next call; a closed connection drops the match anyway
  } catch (...) {
    // Out of memory: the bus keeps routing the signals, which are dropped.
  }
}

// Writes everything queued without reading or waiting for replies, for calls whose result nobody
// awaits.
void Connection::flush(const platform::Context& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  std::optional<platform::WakeFd> wake;
  std::optional<platform::WakeOnCancel> onStop;
  for (;;) {
    writeSome();
    if (out_.empty()) return;
    ctx.check();
    const int timeout = pollTimeout(deadline);
    if (timeout == 0) throw platform::Error("write to D-Bus session bus: timed out");
    // The wake descriptor is created once the socket has taken all it can for now; a flush that
    // gets everything out at once does without it.
    if (!wake) {
      wake.emplace();
      if (!wake->valid()) throw platform::io::systemError("eventfd", "for the D-Bus connection", errno);
      onStop.emplace(ctx, *wake);
    }
    // Which descriptor became ready is not examined: the next round tries to write again and
    // checks the context itself.
    pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {wake->get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
      throw platform::io::systemError("poll", "D-Bus connection", errno);
  }
}

// Handles buffered messages, then writes, then reads, and sleeps only when the socket has nothing
// to give. It returns when done() holds and throws on cancellation, a passed deadline or a lost
// connection.
template <typename Done>
void Connection::runUntil(const platform::Context& ctx, Deadline deadline, Done done) {
  platform::WakeFd wake;
  if (!wake.valid()) throw platform::io::systemError("eventfd", "for the D-Bus connection", errno);
  platform::WakeOnCancel onStop(ctx, wake);
  for (;;) {
    // What is buffered first, a message at a time: a peer that never stops
    // sending must not keep the wait from seeing its end.
    while (std::optional<Message> m = in_.next()) {
      dispatch(std::move(*m));
      // done is asked before stopIfDue, here and below, so a reply that has already arrived is
      // delivered even if the context was cancelled or the deadline passed meanwhile.
      if (done()) return;
      stopIfDue(ctx, deadline);
    }
    if (done()) return;
    stopIfDue(ctx, deadline);
    // Written before any sleep, since the reply being waited for may belong to a call that is
    // still in out_.
    writeSome();
    // New bytes are parsed before sleeping: they have left the socket, so poll would not report
    // them.
    if (receive()) continue;
    // POLLOUT is asked for only while output is waiting; a writable socket would otherwise end
    // every poll at once and keep the loop busy.
    pollfd fds[2] = {{fd_.get(), short(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, pollTimeout(deadline)) < 0 && errno != EINTR)
      throw platform::io::systemError("poll", "D-Bus connection", errno);
  }
}

// Reads at most one chunk of 64 KiB, so that the caller gets to check its deadline between chunks.
// False means the socket is empty for now.
bool Connection::receive() {
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(std::string_view(chunk, static_cast<std::size_t>(n)));
      return true;
    }
    // closed throws, so the errno tests below are reached only after a failed recv.
    if (n == 0) closed();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno == ECONNRESET) closed();
    throw platform::Error("read from D-Bus session bus: " + platform::io::errnoText(errno));
  }
}

// Writes until out_ is empty or the socket takes no more; the rest stays queued for the next
// round. MSG_NOSIGNAL turns a vanished peer into EPIPE, where SIGPIPE would by default end the
// process.
void Connection::writeSome() {
  while (!out_.empty()) {
    const ssize_t n = ::send(fd_.get(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      out_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno == EPIPE || errno == ECONNRESET) closed();
    throw platform::Error("write to D-Bus session bus: " + platform::io::errnoText(errno));
  }
}

// Decides from the header alone. A reply is wanted only while its slot exists and is empty, so a
// second reply to the same serial is turned away.
bool Connection::wanted(const Header& h) const {
  switch (h.type) {
    case Type::MethodReturn:
    case Type::Error: {
      const auto it = replies_.find(h.replySerial);
      return it != replies_.end() && !it->second;
    }
    case Type::Signal:
      // A watch that already holds kMaxSignals untaken signals does not ask for more, which bounds
      // memory when nobody collects them; the older ones are kept.
      return std::any_of(watched_.begin(), watched_.end(),
                         [&](const Watched& w) { return matches(w.match, h) && w.signals.size() < kMaxSignals; });
    default: return false;  // calls to this client are answered from their header
  }
}

void Connection::dispatch(Message m) {
  // Comes before the test of `whole`, because a call is answered without its body, whereas replies
  // and signals need theirs.
  if (m.header.type == Type::MethodCall) return answer(m.header);
  if (!m.whole) return;
  if (m.header.type == Type::Signal) {
    for (Watched& w : watched_) {
      // The header decided that the body is kept; a match on the first
      // argument is checked now that the body is here.
      if (matches(w.match, m.header) && firstArgumentMatches(w.match, m)) {
        // The message is moved into the first watch that fits, so overlapping matches do not each
        // get a copy.
        w.signals.push_back(std::move(m));
        return;
      }
    }
    return;
  }
  auto it = replies_.find(m.header.replySerial);
  // The slot is tested again, since the serial may have been forgotten after the header was
  // accepted.
  if (it != replies_.end() && !it->second) it->second = std::move(m);
}

void Connection::answer(const Header& call) {
  if ((call.flags & kNoReplyExpected) || out_.size() > kMaxAnswerBacklog) return;
  Header h{.type = Type::MethodReturn,
           .flags = kNoReplyExpected,
           .serial = ++serial_,
           .replySerial = call.serial,
           .destination = call.sender};
  Writer body;
  // D-Bus lets a caller leave the interface out; the member name alone then selects the method.
  const bool peer = call.interface.empty() || call.interface == kPeer;
  auto fail = [&](const char* name, const std::string& text) {
    h.type = Type::Error;
    h.errorName = name;
    h.signature = "s";
    body.string(text);
  };
  if (peer && call.member == "Ping" && call.signature.empty()) {
    // an empty return
  } else if (peer && call.member == "GetMachineId" && call.signature.empty()) {
    // A failed lookup is remembered as "", so the files are searched once per connection whatever
    // the outcome.
    if (!machineId_) machineId_ = readMachineId().value_or("");
    if (machineId_->empty()) {
      fail("org.freedesktop.DBus.Error.Failed", "no machine ID in /etc/machine-id or /var/lib/dbus/machine-id");
    } else {
      h.signature = "s";
      body.string(*machineId_);
    }
  } else {
    // The path is shortened because D-Bus sets no length limit of its own for it, while names and
    // signatures end at 255 bytes.
    fail("org.freedesktop.DBus.Error.UnknownMethod",
         "no method " + platform::text::quote(call.member) + " with signature " +
             platform::text::quote(call.signature) +
             (call.interface.empty() ? "" : " in interface " + platform::text::quote(call.interface)) + " at " +
             platform::text::quote(excerpt(call.path, 255)));
  }
  out_ += encode(h, body.data());
}

// Does not return. A close before authentication has finished is reported as ConnectFailed, which
// lets a caller tell a connection that never came up from one lost later.
void Connection::closed() {
  if (!in_.authenticated()) throw ConnectFailed("the bus closed the connection");
  throw platform::Error("the D-Bus session bus closed the connection");
}

}  // namespace dbus
