/*
 * Turns headers and values into D-Bus wire bytes and back, checking what it reads. encode() writes
 * the header through a Writer and appends a body that was built beforehand. Reading goes in steps,
 * so that a caller can act on a partial message: the sizes need the first 16 bytes, decodeHeader()
 * the whole header, and decodeBody() walks the body along the header's signature before copying
 * it. Reader moves one position forward through take(), which checks the bytes left, and wire
 * errors leave through malformed().
 */
#include "dbus/message.hpp"

#include <cstring>

#include "dbus/wire_text.hpp"

namespace dbus {

namespace {

constexpr std::size_t kMaxArray = std::size_t(1) << 26;  // 64 MiB
// Also bounds the recursion of walk(): variants can nest in the data without the outer signature
// showing it.
constexpr int kMaxDepth = 64;                            // containers within containers

// These values go on the wire as they are, so they cannot be renumbered.
enum Field : std::uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
};

[[noreturn]] void malformed(const char* why) { throw platform::Error(std::string("malformed D-Bus message: ") + why); }

// Bytes from pos to the next multiple of n: 13 with n 8 gives 3. The outer remainder turns 8 into
// 0 when pos is aligned already.
std::size_t padding(std::size_t pos, std::size_t n) { return (n - pos % n) % n; }

// The caller must have 4 bytes at p. Copying them into unsigned chars permits any address and
// keeps bytes above 127 from being sign-extended.
std::uint32_t load32(const char* p, bool bigEndian) {
  unsigned char b[4];
  std::memcpy(b, p, 4);
  if (bigEndian) return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  return std::uint32_t(b[3]) << 24 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[1]) << 8 | b[0];
}

// The alignment of values of the type that `c` begins.
std::size_t alignmentOf(char c) {
  switch (c) {
    case 'y':
    case 'g':
    // These three begin with a single length byte, so they need no padding; strings and arrays
    // begin with a 32-bit length and align to 4.
    case 'v': return 1;
    case 'n':
    case 'q': return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a': return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{': return 8;
    default: malformed("bad type in signature");
  }
}

}  // namespace

// ---- writing ----

void Writer::align(std::size_t n) { buf_.append(padding(buf_.size(), n), '\0'); }

void Writer::byte(std::uint8_t v) { buf_ += static_cast<char>(v); }

void Writer::boolean(bool v) { uint32(v ? 1 : 0); }

void Writer::uint32(std::uint32_t v) {
  // Least significant byte first, whatever the host's order, to agree with the 'l' that encode()
  // puts in front: 0x01020304 becomes 04 03 02 01.
  align(4);
  for (int i = 0; i < 4; ++i) buf_ += static_cast<char>((v >> (8 * i)) & 0xff);
}

void Writer::string(std::string_view v) {
  if (v.find('\0') != std::string_view::npos) throw platform::Error("a D-Bus string cannot hold a NUL character");
  // The length leaves out the closing NUL: "abc" is written as 3, the three characters and a NUL,
  // 8 bytes in all.
  uint32(static_cast<std::uint32_t>(v.size()));
  buf_.append(v);
  buf_ += '\0';
}

void Writer::objectPath(std::string_view v) {
  if (!isObjectPath(v)) throw platform::Error("not a D-Bus object path: \"" + excerpt(v, 255) + "\"");
  string(v);
}

void Writer::signature(std::string_view v) {
  // The length has one byte to fit in; 256 would be written as 0.
  if (v.size() > 255) throw platform::Error("a D-Bus signature is at most 255 bytes");
  byte(static_cast<std::uint8_t>(v.size()));
  buf_.append(v);
  buf_ += '\0';
}

void Writer::bytes(std::string_view v) {
  const ArrayMark m = beginArray(1);
  buf_.append(v);
  endArray(m);
}

// Writes a zero length for endArray() to fill in and remembers where it stands and where the
// elements start. Padding between the two is not part of the length: from an empty buffer with
// alignment 8, the length is at 0, the elements start at 8, and bytes 4 to 7 go uncounted.
Writer::ArrayMark Writer::beginArray(std::size_t elementAlignment) {
  align(4);
  const std::size_t at = buf_.size();
  uint32(0);
  align(elementAlignment);
  return {at, buf_.size()};
}

void Writer::endArray(ArrayMark mark) {
  const std::size_t length = buf_.size() - mark.start;
  if (length > kMaxArray) throw platform::Error("a D-Bus array is at most 64 MiB");
  for (int i = 0; i < 4; ++i) buf_[mark.lengthAt + i] = static_cast<char>((length >> (8 * i)) & 0xff);
}

std::string encode(const Header& h, std::string_view body) {
  Writer w;
  w.byte('l');
  w.byte(static_cast<std::uint8_t>(h.type));
  w.byte(h.flags);
  w.byte(1);  // protocol version
  // The body's length comes before the fields, so the body must be complete when encode() is
  // called.
  w.uint32(static_cast<std::uint32_t>(body.size()));
  w.uint32(h.serial);
  const Writer::ArrayMark fields = w.beginArray(8);
  // Writes one header field, a struct of its code and a variant; an empty value leaves the field
  // out. A signature has its own form, with a one-byte length, hence the test for 'g'.
  auto text = [&](Field code, const char* sig, const std::string& value) {
    if (value.empty()) return;
    w.beginStruct();
    w.byte(code);
    w.variant(sig);
    if (*sig == 'g')
      w.signature(value);
    else
      w.string(value);
  };
  text(kPath, "o", h.path);
  text(kInterface, "s", h.interface);
  text(kMember, "s", h.member);
  text(kErrorName, "s", h.errorName);
  // 0 stands for no reply serial; decodeHeader() refuses a field that holds it.
  if (h.replySerial != 0) {
    w.beginStruct();
    w.byte(kReplySerial);
    w.variant("u");
    w.uint32(h.replySerial);
  }
  text(kDestination, "s", h.destination);
  text(kSender, "s", h.sender);
  text(kSignature, "g", h.signature);
  w.endArray(fields);
  std::string out = w.data();
  // This padding comes after endArray(), so the field length does not count it. It puts the body
  // at a multiple of 8, and alignment inside the body can therefore be counted from the body's own
  // start, as decodeBody() does.
  out.append(padding(out.size(), 8), '\0');
  if (out.size() + body.size() > kMaxMessage) throw platform::Error("a D-Bus message is at most 128 MiB");
  out.append(body);
  return out;
}

// ---- reading ----

std::size_t headerSize(std::string_view data) {
  // 0 means that more bytes are needed, not an error. The 16 bytes are 12 fixed ones and the
  // length of the field array.
  if (data.size() < 16) return 0;
  if (data[0] != 'l' && data[0] != 'B') malformed("bad byte order");
  if (data[3] != 1) malformed("unknown protocol version");
  const std::size_t fields = load32(data.data() + 12, data[0] == 'B');
  if (fields > kMaxArray) malformed("too large");
  // With 61 bytes of fields, 77 bytes are padded by 3 to a header of 80.
  return 16 + fields + padding(16 + fields, 8);
}

std::size_t messageSize(std::string_view data) {
  const std::size_t header = headerSize(data);
  if (header == 0) return 0;
  const std::size_t body = load32(data.data() + 4, data[0] == 'B');
  // Testing the body alone first keeps the sum from wrapping where size_t has 32 bits.
  if (body > kMaxMessage || header + body > kMaxMessage) malformed("too large");
  return header + body;
}

Message decodeHeader(std::string_view data) {
  const std::size_t size = headerSize(data);
  if (size == 0 || size > data.size()) malformed("header cut short");
  Message m;
  m.bigEndian = data[0] == 'B';
  m.header.type = static_cast<Type>(data[1]);
  m.header.flags = static_cast<std::uint8_t>(data[2]);
  m.header.serial = load32(data.data() + 8, m.bigEndian);
  if (data[1] == 0) malformed("message type 0");
  if (m.header.serial == 0) malformed("serial 0");

  // The header fields, a(yv) from offset 12; alignment counts from the
  // start of the message.
  const std::size_t fieldsEnd = 16 + load32(data.data() + 12, m.bigEndian);
  // The view stops where the fields end, so a field with a false length cannot read on into the
  // padding or the body.
  Reader r(data.substr(0, fieldsEnd), 12, m.bigEndian);
  r.uint32();  // their length, known already
  Header& h = m.header;
  while (!r.atEnd()) {
    r.beginStruct();
    const std::uint8_t code = r.byte();
    const std::string sig = r.signature();
    if (!isSingleCompleteType(sig)) malformed("header field of more than one type");
    auto want = [&](const char* expected) {
      if (sig != expected) malformed("header field of the wrong type");
    };
    auto name = [&](bool (*valid)(std::string_view), const char* what) {
      want("s");
      std::string v = r.string();
      if (!valid(v)) malformed(what);
      return v;
    };
    // A field that comes twice is accepted, and the later value replaces the earlier one.
    switch (code) {
      case kPath:
        want("o");
        h.path = r.objectPath();
        break;
      case kInterface: h.interface = name(isInterfaceName, "bad interface name"); break;
      case kMember: h.member = name(isMemberName, "bad member name"); break;
      case kErrorName: h.errorName = name(isInterfaceName, "bad error name"); break;
      case kReplySerial:
        want("u");
        h.replySerial = r.uint32();
        if (h.replySerial == 0) malformed("reply serial 0");
        break;
      case kDestination: h.destination = name(isBusName, "bad destination"); break;
      case kSender: h.sender = name(isBusName, "bad sender"); break;
      case kSignature:
        want("g");
        h.signature = r.signature();
        break;
      case 0: malformed("header field 0");
      // An unknown field is passed over, but skip() still checks its value against its signature.
      default: r.skip(sig);
    }
  }
  for (char c : data.substr(fieldsEnd, size - fieldsEnd))
    if (c != '\0') malformed("padding not zero");

  // What each type of message must carry; messages of unknown types are
  // for the receiver to ignore.
  const bool call = h.type == Type::MethodCall, signal = h.type == Type::Signal;
  if ((call || signal) && (h.path.empty() || h.member.empty())) malformed("no path or member");
  if (signal && h.interface.empty()) malformed("signal without an interface");
  if ((h.type == Type::MethodReturn || h.type == Type::Error) && h.replySerial == 0)
    malformed("reply without a serial");
  if (h.type == Type::Error && h.errorName.empty()) malformed("error without a name");
  return m;
}

// Checks the whole body before keeping it, so m.body stays unset when this throws. Each walk()
// takes one complete type off the front of sig; with an empty signature the loop does not run and
// the body must be empty too.
void decodeBody(Message& m, std::string_view body) {
  if (!isSignature(m.header.signature)) malformed("bad signature");
  Reader r(body, 0, m.bigEndian);
  std::string_view sig = m.header.signature;
  while (!sig.empty()) r.walk(sig, 0);
  if (!r.atEnd()) malformed("body longer than its signature");
  m.body.assign(body);
}

Message decode(std::string_view data) {
  // Under 16 bytes messageSize() gives 0, which differs from any length but zero; empty input gets
  // past here and is refused by decodeHeader().
  if (messageSize(data) != data.size()) malformed("wrong length");
  Message m = decodeHeader(data);
  const std::size_t header = headerSize(data);
  decodeBody(m, data.substr(header));
  return m;
}

Reader::Reader(const Message& m, std::string_view signature, std::string_view what)
    : data_(m.body), bigEndian_(m.bigEndian) {
  // The signatures must match exactly; `what` names the call in the error, so "Hello" gives
  // "unexpected reply to Hello".
  if (m.header.signature != signature) throw platform::Error("unexpected reply to " + std::string(what));
}

void Reader::align(std::size_t n) {
  // Taking the padding through take() also refuses a message that ends within it.
  const std::size_t pad = padding(pos_, n);
  for (char c : take(pad))
    if (c != '\0') malformed("padding not zero");
}

std::string_view Reader::take(std::size_t n) {
  // pos_ never exceeds the size, so the subtraction cannot wrap, whereas pos_ + n could for a huge
  // n.
  if (n > data_.size() - pos_) malformed("value runs past the end");
  std::string_view v = data_.substr(pos_, n);
  pos_ += n;
  return v;
}

std::uint8_t Reader::byte() { return static_cast<std::uint8_t>(take(1)[0]); }

bool Reader::boolean() {
  const std::uint32_t v = uint32();
  if (v > 1) malformed("boolean neither 0 nor 1");
  return v == 1;
}

std::uint32_t Reader::uint32() {
  align(4);
  return load32(take(4).data(), bigEndian_);
}

// Reads the length, the characters and the closing NUL, and gives a view without that NUL. The
// characters are not checked here; string() and objectPath() do that and copy them.
std::string_view Reader::text() {
  const std::uint32_t n = uint32();
  std::string_view v = take(n);
  if (take(1)[0] != '\0') malformed("string without its NUL");
  return v;
}

std::string Reader::string() {
  const std::string_view v = text();
  if (!isString(v)) malformed(v.find('\0') != std::string_view::npos ? "string holding a NUL" : "string not UTF-8");
  return std::string(v);
}

std::string Reader::objectPath() {
  const std::string_view v = text();
  if (!isObjectPath(v)) malformed("bad object path");
  return std::string(v);
}

std::string Reader::signature() {
  const std::uint8_t n = byte();
  std::string_view v = take(n);
  if (take(1)[0] != '\0') malformed("signature without its NUL");
  if (!isSignature(v)) malformed("bad signature");
  return std::string(v);
}

// Leaves the position right after the length. Padding to the first element is up to the caller:
// bytes and object paths need none, other element types may.
std::uint32_t Reader::arrayLength() {
  const std::uint32_t n = uint32();
  if (n > kMaxArray) malformed("array too large");
  return n;
}

std::string Reader::bytes() {
  const std::uint32_t n = arrayLength();
  return std::string(take(n));
}

std::vector<std::string> Reader::objectPaths() {
  const std::uint32_t n = arrayLength();
  const std::size_t end = pos_ + n;
  // Must come before the loop, which trusts `end`. The length includes the padding between
  // elements: "/a" and "/b" take 7 + 1 + 7 = 15 bytes.
  if (n > data_.size() - pos_) malformed("value runs past the end");
  std::vector<std::string> out;
  while (pos_ < end) out.push_back(objectPath());
  // The reads are bounded by the data and not by the array, so the last path can run past `end`;
  // the length was then wrong.
  if (pos_ != end) malformed("array overrun");
  return out;
}

// Reads only the variant's signature; the caller reads the value next, with the method for that
// type.
void Reader::variant(std::string_view expected) {
  if (signature() != expected) malformed("variant of an unexpected type");
}

void Reader::skip(std::string_view signature) {
  // walk() looks into the signature without checking for its end, so a malformed one must be
  // stopped here.
  if (!isSingleCompleteType(signature))
    throw platform::Error("not a single complete D-Bus type: \"" + excerpt(signature, 255) + "\"");
  walk(signature, 0);
}

// Checks and passes over one value, and removes its type from the front of `sig`, which must be a
// valid signature. Basic types return from the first switch; containers call walk() again for what
// they hold.
void Reader::walk(std::string_view& sig, int depth) {
  const std::string_view type = sig;
  const char c = sig.front();
  sig.remove_prefix(1);
  switch (c) {
    case 'y': take(1); return;
    case 'b': boolean(); return;
    case 'n':
    case 'q':
      align(2);
      take(2);
      return;
    case 'i':
    case 'u':
    case 'h': uint32(); return;
    case 'x':
    case 't':
    case 'd':
      align(8);
      take(8);
      return;
    case 's': string(); return;
    case 'o': objectPath(); return;
    case 'g': signature(); return;
    default: break;
  }
  // `depth` is a copy, so only nesting adds up and not neighbours: 64 containers within each other
  // pass, the 65th fails.
  if (++depth > kMaxDepth) malformed("nested too deeply");
  switch (c) {
    case 'v': {
      // The type comes from the data, so it gets a view of its own, and `sig` has moved past the
      // "v" only. Handing on `depth` keeps a chain of variants within the limit.
      const std::string inner = signature();
      if (!isSingleCompleteType(inner)) malformed("variant of more than one type");
      std::string_view innerSig = inner;
      walk(innerSig, depth);
      return;
    }
    case 'a': {
      const std::uint32_t n = arrayLength();
      // The element's type, which may be a dictionary entry: "{" counts as
      // a type only right after an "a".
      const std::string_view element = type.substr(1, completeTypeLength(type) - 1);
      // For "a{sv}u" the element is "{sv}", and "u" remains for the caller.
      sig.remove_prefix(element.size());
      // The padding to the first element is there even when there is none.
      align(alignmentOf(element.front()));
      if (n > data_.size() - pos_) malformed("value runs past the end");
      // Bytes need no check of their own, so a large array is passed in one step.
      if (element == "y") {
        take(n);
        return;
      }
      const std::size_t end = pos_ + n;
      while (pos_ < end) {
        // walk() uses up the view it is given, so each element starts from a fresh copy of the
        // type.
        std::string_view e = element;
        walk(e, depth);
      }
      if (pos_ != end) malformed("array overrun");
      return;
    }
    case '(':
    case '{': {
      align(8);
      const char close = c == '(' ? ')' : '}';
      while (sig.front() != close) walk(sig, depth);
      // For "(su)" the loop has taken "s" and "u" and stopped at the bracket, which has no bytes
      // in the data and is only dropped from the signature.
      sig.remove_prefix(1);
      return;
    }
    default: malformed("bad type in signature");
  }
}

}  // namespace dbus
