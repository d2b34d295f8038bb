#pragma once
// D-Bus messages as they travel on a connection (the wire format that
// dbus-daemon and every D-Bus library speak), for the few calls this
// program makes: a message built with a Writer and encoded, and a received
// one decoded and read with a Reader. Nothing here does I/O.
//
// Outgoing messages are little-endian; received ones may be either. Every
// read is bounds-checked: a message that does not follow the format throws
// Error("malformed D-Bus message: ..."), never reads outside its bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform::dbus {

enum class Type : std::uint8_t { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

inline constexpr std::uint8_t kNoReplyExpected = 0x1;             // header flag
inline constexpr std::size_t kMaxMessage = std::size_t(1) << 27;  // 128 MiB, the most a bus accepts

// The header of a message. Empty texts and a zero reply serial are fields
// that the message does not carry.
struct Header {
  Type type = Type::MethodCall;
  std::uint8_t flags = 0;
  std::uint32_t serial = 0;
  std::string path{};  // object path
  std::string interface {};
  std::string member{};
  std::string errorName{};
  std::uint32_t replySerial = 0;
  std::string destination{};
  std::string sender{};
  std::string signature{};  // of the body
};

// The body of a message being built. Values go in in the order of the
// signature that the header will name; the Writer does not check them
// against it (the bus does, and refuses a message that disagrees).
class Writer {
 public:
  void byte(std::uint8_t v);
  void boolean(bool v);
  void uint32(std::uint32_t v);
  // Throws Error for a text holding a NUL, which D-Bus strings cannot.
  void string(std::string_view v);
  void objectPath(std::string_view v) { string(v); }
  void signature(std::string_view v);  // at most 255 bytes
  void bytes(std::string_view v);      // an array of bytes, "ay"

  // An array of elements aligned to `elementAlignment` (8 for structs and
  // dictionary entries, 4 for strings, 1 for bytes): beginArray gives the
  // mark that endArray, called after the elements, needs.
  struct ArrayMark {
    std::size_t lengthAt, start;
  };
  ArrayMark beginArray(std::size_t elementAlignment);
  void endArray(ArrayMark mark);
  void beginStruct() { align(8); }  // structs and dictionary entries
  // A variant: its signature; the value follows.
  void variant(std::string_view signature) { this->signature(signature); }

  const std::string& data() const { return buf_; }

 private:
  void align(std::size_t n);
  std::string buf_;
};

// A whole message: `header` and `body`, in little-endian order. Throws
// Error when it would exceed kMaxMessage.
std::string encode(const Header& header, std::string_view body);

// A received message.
struct Message {
  Header header{};
  bool bigEndian = false;
  std::string body{};
};

// How many bytes the message that begins `data` takes: 0 while fewer than
// its first 16 bytes are there. Throws Error for bytes that cannot begin a
// message or for a message over kMaxMessage.
std::size_t messageSize(std::string_view data);

// Decodes one whole message (all of `data`, as measured by messageSize).
// Header fields of unknown codes are skipped.
Message decode(std::string_view data);

// Reads a received message's body in the order of its signature. The
// message must outlive the Reader.
class Reader {
 public:
  // Throws Error("unexpected reply to WHAT") unless the body's signature
  // is `signature`, so that the reads below follow a known layout.
  Reader(const Message& m, std::string_view signature, std::string_view what);

  std::uint8_t byte();
  bool boolean();
  std::uint32_t uint32();
  std::string string();
  std::string objectPath() { return string(); }
  std::string signature();
  std::string bytes();                     // "ay"
  std::vector<std::string> objectPaths();  // "ao"
  void beginStruct() { align(8); }
  // A variant whose value has the signature `expected`; throws otherwise.
  void variant(std::string_view expected);
  // Skips one value of the single complete type `signature`.
  void skip(std::string_view signature);
  bool atEnd() const { return pos_ == data_.size(); }

 private:
  friend Message decode(std::string_view data);
  Reader(std::string_view data, std::size_t pos, bool bigEndian) : data_(data), pos_(pos), bigEndian_(bigEndian) {}

  void align(std::size_t n);
  std::string_view take(std::size_t n);
  std::uint32_t arrayLength();
  void skipValue(std::string_view& sig, int depth);

  std::string_view data_;
  std::size_t pos_ = 0;
  bool bigEndian_;
};

}  // namespace platform::dbus
