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

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/context.hpp"
#include "platform/dbus_message.hpp"
#include "platform/fd.hpp"

namespace platform::dbus {

inline constexpr std::chrono::seconds kReplyLimit{25};  // as libdbus and sd-bus wait for a reply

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

// The connection could not be made, or the bus refused it:
// "connect to D-Bus session bus: REASON".
class ConnectFailed : public Error {
 public:
  explicit ConnectFailed(const std::string& reason) : Error("connect to D-Bus session bus: " + reason) {}
};

// A method call's failure as the peer reported it.
class CallFailed : public Error {
 public:
  CallFailed(std::string name, const std::string& message)
      : Error(message.empty() ? name : message), Name(std::move(name)) {}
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
  // refused authentication shows with the first reply awaited. Throws
  // ConnectFailed, for example "connect to D-Bus session bus: no such
  // file or directory".
  explicit Connection(const std::string& address);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues `call` and gives its serial. With noReply the call is written
  // at once, since nothing may be awaited after it.
  std::uint32_t send(const Call& call);

  // Runs the connection until the reply to `serial` has come, and gives
  // it: a method return, or CallFailed for an error reply. Throws
  // Cancelled when `ctx` ends first, Error when the connection fails or
  // closes, or when no reply comes within kReplyLimit.
  Message await(const Context& ctx, std::uint32_t serial);

  // A reply no longer wanted: it is dropped when it comes.
  void forget(std::uint32_t serial);

  // Asks the bus to route the signals of `match` here (AddMatch) and
  // collects them from now on; gives the serial of the bus's answer, to
  // await before relying on it.
  std::uint32_t watch(const Match& match);
  // The next signal that `match` collected; waits for one, without a time
  // limit, until `ctx` ends (Cancelled).
  Message nextSignal(const Context& ctx, const Match& match);
  // The next signal that any of `matches` (each watched) collected, the
  // earliest in `matches` order first; nullopt once `deadline` has passed
  // without one. Throws Cancelled when `ctx` ends first.
  std::optional<Message> nextSignal(const Context& ctx, std::span<const Match> matches,
                                    std::chrono::steady_clock::time_point deadline);
  // Stops collecting and tells the bus (RemoveMatch).
  void unwatch(const Match& match);

  // Writes what is queued. Throws Error when the connection fails.
  void flush();

 private:
  struct Watched {
    Match match;
    std::vector<Message> signals;
  };

  // Reads and dispatches what arrives until `done` holds; Cancelled when
  // `ctx` ends first; Error when `deadline` (if any) passes.
  template <typename Done>
  void runUntil(const Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline, Done done);
  bool readSome();  // false: nothing to read now
  void writeSome();
  void dispatch(Message m);
  void authenticated();  // consumes the server's answer to the authentication
  [[noreturn]] void closed();

  Fd fd_;
  std::string out_;  // queued bytes
  std::string in_;   // received bytes not yet dispatched
  bool authenticated_ = false;
  std::uint32_t serial_ = 0;
  std::map<std::uint32_t, std::optional<Message>> replies_;  // awaited calls and their replies
  std::vector<Watched> watched_;
};

}  // namespace platform::dbus
