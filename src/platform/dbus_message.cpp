/*
 * Builds outgoing D-Bus messages and takes received ones apart. On the way out, a Writer collects
 * the body, padding by offsets in its own buffer, and encode puts a header in front whose length
 * is a multiple of 8, so those offsets stay aligned in the whole message. On the way in,
 * messageSize measures the message at the front of the received bytes, decode splits exactly that
 * many into header fields and a copied body, and a Reader then walks the body. Reads go through
 * Reader::take, which checks bounds, and a broken format ends in malformed, which throws.
 */
#include "platform/dbus_message.hpp"

#include <cstring>

namespace platform::dbus {

namespace {

// Limits an array's content when writing and when reading, including the array of header fields.
constexpr std::size_t kMaxArray = std::size_t(1) << 26;  // 64 MiB
constexpr int kMaxDepth = 64;                            // containers within containers

// The numbers that identify header fields on the wire: encode writes them and decode switches on
// them, so they cannot be renumbered.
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

// Being noreturn lets a function such as alignmentOf end in this call without a value to return.
[[noreturn]] void malformed(const char* why) { throw Error(std::string("malformed D-Bus message: ") + why); }

// The outer remainder turns a full n into 0 when pos is already aligned: for n = 8, pos 13 needs 3
// bytes and pos 16 needs none. n must not be 0.
std::size_t padding(std::size_t pos, std::size_t n) { return (n - pos % n) % n; }

// Assembles the number byte by byte, so neither the host's byte order nor the alignment of p
// matters. The caller must have made sure that 4 bytes are there.
std::uint32_t load32(const char* p, bool bigEndian) {
  unsigned char b[4];
  std::memcpy(b, p, 4);
  if (bigEndian) return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  return std::uint32_t(b[3]) << 24 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[1]) << 8 | b[0];
}

// The alignment of values of the type that `c` begins.
std::size_t alignmentOf(char c) {
  // Strings, object paths and arrays align as the 32-bit length they start with; signatures and
  // variants start with a one-byte length and need no padding.
  switch (c) {
    case 'y':
    case 'g':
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

// strchr also finds the terminating NUL of its list, so '\0' has to be excluded separately.
bool isBasic(char c) { return std::strchr("ybnqiuxtdsogh", c) != nullptr && c != '\0'; }

// Takes one single complete type off the front of `sig`.
void takeType(std::string_view& sig, int depth) {
  // The signature's text drives the recursion, one level for each 'a' or '(', so this bounds the
  // stack it can use.
  if (depth > kMaxDepth) malformed("signature nested too deeply");
  if (sig.empty()) malformed("signature ends early");
  const char c = sig.front();
  sig.remove_prefix(1);
  if (isBasic(c) || c == 'v') return;
  if (c == 'a') {
    // A dictionary entry is accepted only right after 'a'; a '{' elsewhere falls through to the
    // error at the end. For "a{sv}" this branch takes "{", the basic key "s", one complete type
    // "v" and "}".
    if (!sig.empty() && sig.front() == '{') {
      sig.remove_prefix(1);
      if (sig.empty() || !isBasic(sig.front())) malformed("bad dictionary key");
      sig.remove_prefix(1);
      takeType(sig, depth + 1);
      if (sig.empty() || sig.front() != '}') malformed("unclosed dictionary entry");
      sig.remove_prefix(1);
      return;
    }
    takeType(sig, depth + 1);
    return;
  }
  if (c == '(') {
    // The loop below would accept "()" as a struct without members, so it is refused first.
    if (!sig.empty() && sig.front() == ')') malformed("empty struct");
    while (!sig.empty() && sig.front() != ')') takeType(sig, depth + 1);
    if (sig.empty()) malformed("unclosed struct");
    sig.remove_prefix(1);
    return;
  }
  malformed("bad type in signature");
}

}  // namespace

// ---- writing ----

void Writer::align(std::size_t n) { buf_.append(padding(buf_.size(), n), '\0'); }

void Writer::byte(std::uint8_t v) { buf_ += static_cast<char>(v); }

void Writer::boolean(bool v) { uint32(v ? 1 : 0); }

void Writer::uint32(std::uint32_t v) {
  align(4);
  // Least significant byte first whatever the host's order: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) buf_ += static_cast<char>((v >> (8 * i)) & 0xff);
}

void Writer::string(std::string_view v) {
  if (v.find('\0') != std::string_view::npos) throw Error("a D-Bus string cannot hold a NUL character");
  // The length leaves out the closing NUL: "abc" in an empty buffer becomes 3, 0, 0, 0, 'a', 'b',
  // 'c', 0.
  uint32(static_cast<std::uint32_t>(v.size()));
  buf_.append(v);
  buf_ += '\0';
}

void Writer::signature(std::string_view v) {
  if (v.size() > 255) throw Error("a D-Bus signature is at most 255 bytes");
  byte(static_cast<std::uint8_t>(v.size()));
  buf_.append(v);
  buf_ += '\0';
}

void Writer::bytes(std::string_view v) {
  const ArrayMark m = beginArray(1);
  buf_.append(v);
  endArray(m);
}

// Reserves the length and remembers two offsets, because padding between the length and the first
// element does not count as content. With 8-byte elements at offset 8, the length sits at 8 to 11,
// four bytes of padding follow, and start is 16. Aligning before taking the offset makes it point
// at the length itself, not at padding in front of it.
Writer::ArrayMark Writer::beginArray(std::size_t elementAlignment) {
  align(4);
  const std::size_t at = buf_.size();
  uint32(0);
  align(elementAlignment);
  return {at, buf_.size()};
}

// Fills in the length now that the elements are known. The mark holds offsets, not pointers, so it
// survives growth of the buffer, and arrays may nest if each is ended with its own mark.
void Writer::endArray(ArrayMark mark) {
  const std::size_t length = buf_.size() - mark.start;
  if (length > kMaxArray) throw Error("a D-Bus array is at most 64 MiB");
  for (int i = 0; i < 4; ++i) buf_[mark.lengthAt + i] = static_cast<char>((length >> (8 * i)) & 0xff);
}

std::string encode(const Header& h, std::string_view body) {
  Writer w;
  w.byte('l');
  w.byte(static_cast<std::uint8_t>(h.type));
  w.byte(h.flags);
  w.byte(1);  // protocol version
  w.uint32(static_cast<std::uint32_t>(body.size()));
  w.uint32(h.serial);
  // Twelve bytes precede this, so the fields' length lands at offset 12 and the first field at 16,
  // where messageSize and decode look for them.
  const Writer::ArrayMark fields = w.beginArray(8);
  auto text = [&](Field code, const char* sig, const std::string& value) {
    if (value.empty()) return;
    w.beginStruct();
    w.byte(code);
    w.variant(sig);
    // A signature has a one-byte length, while the "s" and "o" fields share the string layout with
    // its 32-bit length.
    if (*sig == 'g')
      w.signature(value);
    else
      w.string(value);
  };
  text(kPath, "o", h.path);
  text(kInterface, "s", h.interface);
  text(kMember, "s", h.member);
  text(kErrorName, "s", h.errorName);
  if (h.replySerial != 0) {
    w.beginStruct();
    w.byte(kReplySerial);
    w.variant("u");
    w.uint32(h.replySerial);
  }
  text(kDestination, "s", h.destination);
  text(kSender, "s", h.sender);
  text(kSignature, "g", h.signature);
  // Must come before the padding below, which is not part of the array's length.
  w.endArray(fields);
  std::string out = w.data();
  out.append(padding(out.size(), 8), '\0');
  if (out.size() + body.size() > kMaxMessage) throw Error("a D-Bus message is at most 128 MiB");
  out.append(body);
  return out;
}

// ---- reading ----

std::size_t messageSize(std::string_view data) {
  if (data.size() < 16) return 0;
  if (data[0] != 'l' && data[0] != 'B') malformed("bad byte order");
  if (data[3] != 1) malformed("unknown protocol version");
  const bool big = data[0] == 'B';
  // Both lengths lie in the first 16 bytes, so the total is known before the rest has arrived.
  const std::size_t body = load32(data.data() + 4, big);
  const std::size_t fields = load32(data.data() + 12, big);
  if (fields > kMaxArray || body > kMaxMessage) malformed("too large");
  // With 45 bytes of fields, 16 + 45 = 61 is padded by 3, and the body starts at 64.
  const std::size_t header = 16 + fields + padding(16 + fields, 8);
  if (header + body > kMaxMessage) malformed("too large");
  return header + body;
}

Message decode(std::string_view data) {
  if (messageSize(data) != data.size()) malformed("wrong length");
  Message m;
  m.bigEndian = data[0] == 'B';
  m.header.type = static_cast<Type>(data[1]);
  m.header.flags = static_cast<std::uint8_t>(data[2]);
  const std::size_t bodySize = load32(data.data() + 4, m.bigEndian);
  m.header.serial = load32(data.data() + 8, m.bigEndian);
  if (m.header.serial == 0) malformed("serial 0");

  // The header fields, a(yv) from offset 12; alignment counts from the
  // start of the message.
  const std::size_t fieldsEnd = 16 + load32(data.data() + 12, m.bigEndian);
  // The view starts at the message's first byte, not at the fields, so that alignment is computed
  // from the right origin. It ends at fieldsEnd, so atEnd stops the loop after the last field and
  // no field can read into the body.
  Reader r(data.substr(0, fieldsEnd), 12, m.bigEndian);
  r.uint32();  // their length, known already
  while (!r.atEnd()) {
    r.beginStruct();
    const std::uint8_t code = r.byte();
    const std::string sig = r.signature();
    auto want = [&](const char* expected) {
      if (sig != expected) malformed("header field of the wrong type");
    };
    // A field that occurs twice keeps its last value.
    switch (code) {
      case kPath:
        want("o");
        m.header.path = r.string();
        break;
      case kInterface:
        want("s");
        m.header.interface = r.string();
        break;
      case kMember:
        want("s");
        m.header.member = r.string();
        break;
      case kErrorName:
        want("s");
        m.header.errorName = r.string();
        break;
      case kReplySerial:
        want("u");
        m.header.replySerial = r.uint32();
        break;
      case kDestination:
        want("s");
        m.header.destination = r.string();
        break;
      case kSender:
        want("s");
        m.header.sender = r.string();
        break;
      case kSignature:
        want("g");
        m.header.signature = r.signature();
        break;
      // The field's own signature tells how far to move, which leaves the Reader at the next
      // field.
      default: r.skip(sig);
    }
  }
  // Between the fields and the body lies only the padding to a multiple of 8, at most 7 bytes.
  for (char c : data.substr(fieldsEnd, data.size() - bodySize - fieldsEnd))
    if (c != '\0') malformed("padding not zero");
  m.body.assign(data.substr(data.size() - bodySize));
  return m;
}

// The comparison is exact, so a body with additional values is refused too. Reading starts at
// position 0 of the body, which aligns correctly because a body begins at a multiple of 8 in its
// message.
Reader::Reader(const Message& m, std::string_view signature, std::string_view what)
    : data_(m.body), bigEndian_(m.bigEndian) {
  if (m.header.signature != signature) throw Error("unexpected reply to " + std::string(what));
}

void Reader::align(std::size_t n) {
  const std::size_t pad = padding(pos_, n);
  for (char c : take(pad))
    if (c != '\0') malformed("padding not zero");
}

std::string_view Reader::take(std::size_t n) {
  // Comparing with what is left avoids the sum pos_ + n, which could overflow; the subtraction
  // cannot wrap, since pos_ moves only after this check.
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

std::string Reader::string() {
  const std::uint32_t n = uint32();
  std::string_view v = take(n);
  if (take(1)[0] != '\0') malformed("string without its NUL");
  return std::string(v);
}

std::string Reader::signature() {
  const std::uint8_t n = byte();
  std::string_view v = take(n);
  if (take(1)[0] != '\0') malformed("signature without its NUL");
  return std::string(v);
}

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
  // Refuses a length beyond the data before any element is read. The elements need no padding
  // after the length, as both align to 4.
  if (n > data_.size() - pos_) malformed("value runs past the end");
  std::vector<std::string> out;
  while (pos_ < end) out.push_back(objectPath());
  // take checks against the end of the data, not of the array, so a path that reaches past its
  // array is caught here.
  if (pos_ != end) malformed("array overrun");
  return out;
}

void Reader::variant(std::string_view expected) {
  // Consumes only the signature; the caller reads the value next.
  if (signature() != expected) malformed("variant of an unexpected type");
}

void Reader::skip(std::string_view signature) {
  std::string_view sig = signature;
  skipValue(sig, 0);
  if (!sig.empty()) malformed("not a single complete type");
}

// Skips the value of the type at the front of `sig`, and that type.
void Reader::skipValue(std::string_view& sig, int depth) {
  if (depth > kMaxDepth) malformed("nested too deeply");
  if (sig.empty()) malformed("signature ends early");
  const char c = sig.front();
  // Cases that break leave their one-letter type to the remove_prefix after the switch; those that
  // return have already taken theirs off.
  switch (c) {
    case 'y': take(1); break;
    case 'n':
    case 'q':
      align(2);
      take(2);
      break;
    case 'b':
      sig.remove_prefix(1);
      // Read as a boolean, not as a plain number, so that a value above 1 is refused even when
      // skipped.
      boolean();
      return;
    case 'i':
    case 'u':
    case 'h': uint32(); break;
    case 'x':
    case 't':
    case 'd':
      align(8);
      take(8);
      break;
    case 's':
    case 'o': string(); break;
    case 'g': signature(); break;
    case 'v': {
      sig.remove_prefix(1);
      // Kept in a variable because innerSig only views it. The depth carries on into the variant,
      // which bounds variants nested within variants.
      const std::string inner = signature();
      std::string_view innerSig = inner;
      skipValue(innerSig, depth + 1);
      if (!innerSig.empty()) malformed("variant of more than one type");
      return;
    }
    case 'a': {
      sig.remove_prefix(1);
      const std::uint32_t n = arrayLength();
      const char element = sig.empty() ? '\0' : sig.front();
      // The padding before the first element is not in n, so it is skipped separately, even for an
      // empty array. The content is then jumped over unexamined, and takeType moves sig past the
      // element type, checking that type on the way.
      align(alignmentOf(element));
      take(n);
      takeType(sig, depth + 1);
      return;
    }
    case '(': {
      sig.remove_prefix(1);
      align(8);
      if (!sig.empty() && sig.front() == ')') malformed("empty struct");
      while (!sig.empty() && sig.front() != ')') skipValue(sig, depth + 1);
      if (sig.empty()) malformed("unclosed struct");
      sig.remove_prefix(1);
      return;
    }
    // Also reached by a '{' that does not follow an 'a', and by a stray closing bracket.
    default: malformed("bad type in signature");
  }
  sig.remove_prefix(1);
}

}  // namespace platform::dbus
