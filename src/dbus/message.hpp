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

namespace dbus {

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
  // Throws Error for a text that is not an object path.
  void objectPath(std::string_view v);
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
  bool whole = true;  // false: only the header was kept, the body was dropped unread
};

// How many bytes the header of the message that begins `data` takes (its
// fixed part, its fields and the padding after them), and the whole
// message: 0 while fewer than its first 16 bytes are there, whatever the
// bytes after `data` hold. Throw Error for bytes that cannot begin a
// message or for a message over kMaxMessage.
std::size_t headerSize(std::string_view data);
std::size_t messageSize(std::string_view data);

// Decodes one whole message (all of `data`, as measured by messageSize).
// Everything is checked as the wire format requires: the fields that the
// message's type needs are there, paths, names, signatures and strings
// are valid, and the body holds exactly what its signature says. Header
// fields of unknown codes are skipped, whatever their type.
Message decode(std::string_view data);
// The same in two steps, for a message whose body need not be held:
// the header (`data` begins with headerSize(data) bytes or more), and
// then, if wanted, the body, checked against that header's signature.
Message decodeHeader(std::string_view data);
void decodeBody(Message& m, std::string_view body);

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
  std::string string();                    // valid UTF-8 without NUL
  std::string objectPath();                // a valid object path
  std::string signature();                 // a valid signature
  std::string bytes();                     // "ay"
  std::vector<std::string> objectPaths();  // "ao"
  void beginStruct() { align(8); }
  // A variant whose value has the signature `expected`; throws otherwise.
  void variant(std::string_view expected);
  // Skips one value of the single complete type `signature`, checking it
  // as it goes.
  void skip(std::string_view signature);
  bool atEnd() const { return pos_ == data_.size(); }

 private:
  friend Message decodeHeader(std::string_view data);
  friend void decodeBody(Message& m, std::string_view body);
  Reader(std::string_view data, std::size_t pos, bool bigEndian) : data_(data), pos_(pos), bigEndian_(bigEndian) {}

  void align(std::size_t n);
  std::string_view take(std::size_t n);
  std::string_view text();  // the bytes of a string, without its NUL
  std::uint32_t arrayLength();
  // Reads one value of the complete type at the front of `sig` (a valid
  // signature) and takes the type off; `depth` counts the containers
  // around the value, variants included.
  void walk(std::string_view& sig, int depth);

  std::string_view data_;
  std::size_t pos_ = 0;
  bool bigEndian_;
};

}  // namespace dbus
