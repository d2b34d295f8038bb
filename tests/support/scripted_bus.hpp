#pragma once
// A D-Bus bus that a test scripts byte by byte, for what a real bus cannot
// be made to do on demand: refuse, hang up, answer late or out of order,
// flood the client, send what breaks the wire format. It listens on a
// unix socket and serves each connection in turn with the script, on a
// thread of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "dbus/connection.hpp"  // Call
#include "dbus/message.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

// What the client sends first, in one go: the authentication, then Hello.
inline constexpr std::string_view kDBusAuth("\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n", 29);

// A method call to a made-up service, for a test that needs some call to
// send and await.
inline dbus::Call exampleCall(const char* member) {
  return {.destination = "org.example", .path = "/org/example", .interface = "org.example.I", .member = member};
}

// The bus's end of one connection.
class BusEnd {
 public:
  explicit BusEnd(int fd) : fd_(fd) {}

  // Reads until `n` bytes are buffered; false once the client has gone.
  bool fill(std::size_t n);
  // The next `n` bytes; throws std::runtime_error once the client has gone.
  std::string take(std::size_t n);
  dbus::Message message();
  // Writes all of `bytes`; false once the client has gone.
  bool write(std::string_view bytes);
  // A reply to the call `to`: a method return, or an error with `text`.
  bool reply(std::uint32_t to, dbus::Type type = dbus::Type::MethodReturn, const std::string& errorName = "",
             const std::string& text = "");
  // Writes `unit` over and over, in chunks of 256 KiB or more, until the
  // client goes, `stop` holds or `limit` has passed (so that a client
  // that never ends its wait sees the flood end, and its test fails
  // rather than hangs). True unless it was the limit that ended it.
  bool flood(const std::string& unit, const std::atomic<bool>& stop, std::chrono::seconds limit);
  // Reads the pipelined authentication (into `auth` when given) and Hello,
  // and answers both as dbus-daemon does; gives Hello.
  dbus::Message authenticate(std::string* auth = nullptr);
  // The next serial for a message of the bus's own.
  std::uint32_t serial() { return ++serial_; }

  std::string in;  // read and not yet taken

 private:
  int fd_;
  std::uint32_t serial_ = 1000;
};

class ScriptedBus {
 public:
  enum class Socket { Path, Abstract };
  explicit ScriptedBus(std::function<void(BusEnd&)> script, Socket socket = Socket::Path);
  // Hangs up on the client being served, so that a script blocked on it
  // ends, and waits for the thread.
  ~ScriptedBus();
  ScriptedBus(const ScriptedBus&) = delete;
  ScriptedBus& operator=(const ScriptedBus&) = delete;

  // The D-Bus address, "unix:path=..." (its "," and " " escaped) or
  // "unix:abstract=...".
  const std::string& address() const { return address_; }

 private:
  void serve(const std::function<void(BusEnd&)>& script);

  TempDir dir_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};  // a pipe whose closing ends the accepting
  std::mutex mutex_;
  int client_ = -1;  // the connection being served, under mutex_
  std::string address_;
  std::thread thread_;
};

}  // namespace testing_support
