#pragma once
// A client connection to a D-Bus message bus (the session bus), spoken
// directly on its socket: the few calls the secret store needs do not
// justify loading libsystemd and the six libraries behind it (about 3 ms
// at every signed-in start).
//
// Calls are pipelined: send() queues a call and gives its serial at once,
// and await() runs the connection until that call's reply is there, so
// several independent calls cost one round trip. Everything runs on the
// caller's thread; nothing is read or written between calls.
//
// A peer cannot hold a wait past its limit or past a cancellation: each
// message received is followed by a look at the clock and the context,
// however many more are waiting. What arrives unasked for costs no
// memory: signals nobody watches, replies nobody awaits and the bodies of
// calls made to this client are dropped as they come, and a watch keeps
// at most kMaxSignals signals. Calls made to this client are answered as
// a D-Bus connection must: org.freedesktop.DBus.Peer's Ping and
// GetMachineId, and UnknownMethod for anything else.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dbus/incoming.hpp"
#include "dbus/message.hpp"
#include "platform/context.hpp"
#include "platform/fd.hpp"

namespace dbus {

inline constexpr std::chrono::seconds kReplyLimit{25};  // as libdbus and sd-bus wait for a reply
inline constexpr std::size_t kMaxSignals = 64;          // kept for one watch; later ones are dropped
inline constexpr std::size_t kMaxErrorText = 1024;      // of an error reply's text, then "…"

// A method call to queue.
struct Call {
  std::string destination{};
  std::string path{};
  std::string interface {};
  std::string member{};
  std::string signature{};  // of body
  Writer body{};
  bool noReply = false;  // nothing is awaited, and the peer sends nothing back
};

// ConnectFailed ("connect to D-Bus session bus: REASON") is declared with
// what reads the bus's answers, in dbus_incoming.hpp.

// A method call's failure as the peer reported it.
class CallFailed : public platform::Error {
 public:
  CallFailed(std::string name, const std::string& message)
      : platform::Error(message.empty() ? name : message), Name(std::move(name)) {}
  std::string Name;  // "org.freedesktop.DBus.Error.ServiceUnknown", ...
};

// The signals a watch collects: those of one sender, object, interface and
// member, and with arg0, only those whose first argument is that string.
struct Match {
  std::string sender;  // unique name
  std::string path;
  std::string interface;
  std::string member;
  std::string arg0{};  // "": any first argument
  bool operator==(const Match&) const = default;
};

class Connection {
 public:
  // Connects to the first server of `address` (a D-Bus address list,
  // "unix:path=..." or "unix:abstract=..." entries separated by ";") that
  // accepts, and queues the authentication (EXTERNAL, by the credentials
  // that the socket carries) and the bus's Hello without waiting: a
  // refused authentication shows with the first reply awaited. A server
  // too busy to accept is waited for, at most kReplyLimit, or until `ctx`
  // is cancelled (Cancelled). Throws ConnectFailed, for example "connect
  // to D-Bus session bus: no such file or directory".
  Connection(const platform::Context& ctx, const std::string& address);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues `call` and gives its serial; it goes out with the next wait or
  // flush. Throws Error, before queuing anything, when its path, names or
  // signature are not valid (the bus would drop the connection for them):
  // "not a D-Bus object path: \"/a/\"".
  std::uint32_t send(const Call& call);

  // Runs the connection until the reply to `serial` has come, and gives
  // it: a method return, or CallFailed for an error reply (its text cut
  // to kMaxErrorText bytes). Throws Cancelled when `ctx` ends first,
  // Error when the connection fails or closes, when a message breaks the
  // wire format, or when no reply comes within kReplyLimit ("no reply
  // within 25 s"), all of them even while the peer keeps sending.
  Message await(const platform::Context& ctx, std::uint32_t serial);

  // A reply no longer wanted: it is dropped when it comes.
  void forget(std::uint32_t serial) noexcept;

  // Asks the bus to route the signals of `match` here (AddMatch) and
  // collects them from now on; gives the serial of the bus's answer, to
  // await before relying on it.
  std::uint32_t watch(const Match& match);
  // The next signal that `match` collected; waits for one, without a time
  // limit, until `ctx` ends (Cancelled).
  Message nextSignal(const platform::Context& ctx, const Match& match);
  // The next signal that any of `matches` (each watched) collected, the
  // earliest in `matches` order first; nullopt once `deadline` has passed
  // without one. Throws Cancelled when `ctx` ends first.
  std::optional<Message> nextSignal(const platform::Context& ctx, std::span<const Match> matches,
                                    std::chrono::steady_clock::time_point deadline);
  // Stops collecting and tells the bus (RemoveMatch), with the next call;
  // never throws (it is called on the way out of a failed wait), and a
  // RemoveMatch that cannot be queued leaves signals that are dropped.
  void unwatch(const Match& match) noexcept;

  // Writes what is queued: one attempt that does not wait, even when
  // `ctx` is cancelled already (a prompt dismissed on the way out of a
  // cancelled wait), then waits for the socket until all is written.
  // Throws Cancelled when `ctx` is cancelled before that, Error when the
  // connection fails or when it takes longer than kReplyLimit.
  void flush(const platform::Context& ctx);

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  struct Watched {
    Match match;
    std::vector<Message> signals;  // at most kMaxSignals
  };

  // Reads and dispatches what arrives until `done` holds, which is asked
  // after each message; Cancelled when `ctx` ends first; Error when
  // `deadline` (if any) passes.
  template <typename Done>
  void runUntil(const platform::Context& ctx, Deadline deadline, Done done);
  bool receive();  // false: nothing to read now
  void writeSome();
  bool wanted(const Header& h) const;  // whether a message is kept whole
  void dispatch(Message m);
  void answer(const Header& call);  // a call made to this client
  [[noreturn]] void closed();

  platform::Fd fd_;
  std::string out_;  // queued bytes
  Incoming in_;
  std::uint32_t serial_ = 0;
  std::map<std::uint32_t, std::optional<Message>> replies_;  // awaited calls and their replies
  std::vector<Watched> watched_;
  std::optional<std::string> machineId_;  // read for the first GetMachineId; "": there is none
};

}  // namespace dbus
