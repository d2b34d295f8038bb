#pragma once
// What a client receives on its connection to a bus, turned into what it
// holds: first the server's lines of the authentication, then messages.
// Nothing here does I/O: bytes go in as they were read, in pieces of any
// size, and come out the same whatever the pieces were.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dbus/message.hpp"
#include "platform/error.hpp"

namespace dbus {

// The connection could not be made, or the bus refused it:
// "connect to D-Bus session bus: REASON".
class ConnectFailed : public platform::Error {
 public:
  explicit ConnectFailed(const std::string& reason) : platform::Error("connect to D-Bus session bus: " + reason) {}
};

inline constexpr std::size_t kMaxAuthLine = 16 * 1024;  // a line of the server's authentication

class Incoming {
 public:
  // `wantBody` is asked once for each message, as soon as its header is
  // in. When it says no, the message comes out at once with `whole` false
  // and an empty body, and the body is dropped as it arrives, never held:
  // traffic nobody reads costs no memory however much of it comes.
  explicit Incoming(std::function<bool(const Header&)> wantBody) : wantBody_(std::move(wantBody)) {}

  void append(std::string_view bytes);

  // The next message, or nullopt until more bytes come. Throws
  // ConnectFailed when the server refuses the authentication or answers
  // it out of turn (a second challenge, which EXTERNAL cannot meet, or a
  // line over kMaxAuthLine), Error("malformed D-Bus message: ...") for a
  // message that breaks the wire format; once it has thrown, it throws
  // the same again.
  std::optional<Message> next();

  bool authenticated() const { return authenticated_; }
  // The bytes held now: at most one wanted message and what came after it.
  std::size_t held() const { return buf_.size() - off_; }

 private:
  std::optional<Message> take();
  bool authLine();  // false: no whole line yet

  std::function<bool(const Header&)> wantBody_;
  std::string buf_;
  std::size_t off_ = 0;   // where what is not yet taken begins
  std::size_t skip_ = 0;  // bytes of an unwanted body still to drop as they come
  bool authenticated_ = false;
  bool challenged_ = false;        // the server's one DATA line has come
  std::optional<Message> header_;  // a wanted message whose body is awaited
  std::size_t headerSize_ = 0, size_ = 0;
  std::exception_ptr failure_;
};

}  // namespace dbus
