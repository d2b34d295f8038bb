// D-Bus marshalling against bytes that other implementations wrote: replies
// of dbus-daemon and gnome-keyring (dbus_captured.hpp), and a call body
// marshalled by sd-bus, all captured (strace) from a private session bus.

#include "dbus/message.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/dbus_captured.hpp"
#include "support/errors.hpp"

using testing_support::errorOf;
using namespace dbus_captured;

namespace {

dbus::Message decoded(const std::string& bytes) {
  EXPECT_EQ(dbus::messageSize(bytes), bytes.size());
  return dbus::decode(bytes);
}

}  // namespace

TEST(DBusMessage, DecodesRepliesOfTheBusAndTheKeyring) {
  dbus::Message hello = decoded(kHelloReply);
  EXPECT_EQ(hello.header.type, dbus::Type::MethodReturn);
  EXPECT_EQ(hello.header.replySerial, 1u);
  EXPECT_EQ(hello.header.sender, "org.freedesktop.DBus");
  EXPECT_EQ(hello.header.destination, ":1.2");
  EXPECT_EQ(dbus::Reader(hello, "s", "Hello").string(), ":1.2");

  dbus::Message session = decoded(kOpenSessionReply);
  EXPECT_EQ(session.header.sender, ":1.0");
  EXPECT_EQ(session.header.replySerial, 2u);
  dbus::Reader r(session, "vo", "OpenSession");
  r.skip("v");
  EXPECT_EQ(r.objectPath(), "/org/freedesktop/secrets/session/s1");
  EXPECT_TRUE(r.atEnd());

  dbus::Message secret = decoded(kSecretReply);
  dbus::Reader s(secret, "(oayays)", "GetSecret");
  s.beginStruct();
  EXPECT_EQ(s.objectPath(), "/org/freedesktop/secrets/session/s1");
  EXPECT_EQ(s.bytes(), "");
  EXPECT_EQ(s.bytes(), "s3cret");
  EXPECT_EQ(s.string(), "text/plain");
  EXPECT_TRUE(s.atEnd());

  dbus::Message locked = decoded(kLockedError);
  EXPECT_EQ(locked.header.type, dbus::Type::Error);
  EXPECT_EQ(locked.header.errorName, "org.freedesktop.Secret.Error.IsLocked");
  EXPECT_EQ(dbus::Reader(locked, "s", "GetSecret").string(), "Cannot get secret of a locked object");

  EXPECT_EQ(errorOf([&] { dbus::Reader(secret, "o", "read the secret"); }), "unexpected reply to read the secret");
}

TEST(DBusMessage, WritesABodyByteForByteAsSdBusDoes) {
  // CreateItem({Label: <s>, Attributes: <a{ss}>}, (session, [], secret, type), true)
  dbus::Writer w;
  const auto properties = w.beginArray(8);
  w.beginStruct();
  w.string("org.freedesktop.Secret.Item.Label");
  w.variant("s");
  w.string("Password for 'session' on 'tidewharf-test'");
  w.beginStruct();
  w.string("org.freedesktop.Secret.Item.Attributes");
  w.variant("a{ss}");
  const auto attributes = w.beginArray(8);
  for (auto [name, value] : {std::pair{"service", "tidewharf-test"}, std::pair{"username", "session"}}) {
    w.beginStruct();
    w.string(name);
    w.string(value);
  }
  w.endArray(attributes);
  w.endArray(properties);
  w.beginStruct();
  w.objectPath("/org/freedesktop/secrets/session/s1");
  w.bytes("");
  w.bytes("s3cret");
  w.string("text/plain; charset=utf8");
  w.boolean(true);
  EXPECT_EQ(w.data(),
            fromHex("d400000000000000210000006f72672e667265656465736b746f702e5365637265742e4974656d2e4c6162656c0001"
                    "73000000002a00000050617373776f726420666f72202773657373696f6e27206f6e2027746964657768617266"
                    "2d7465737427000000000000260000006f72672e667265656465736b746f702e5365637265742e4974656d2e4174"
                    "74726962757465730005617b73737d0000003c0000000700000073657276696365000e0000007469646577686172"
                    "662d74657374000008000000757365726e616d65000000000700000073657373696f6e0000000000230000002f6f"
                    "72672f667265656465736b746f702f736563726574732f73657373696f6e2f7331000000000006000000733363"
                    "726574000018000000746578742f706c61696e3b20636861727365743d757466380000000001000000"));
  EXPECT_EQ(errorOf([] { dbus::Writer().string(std::string("a\0b", 3)); }),
            "a D-Bus string cannot hold a NUL character");
}

TEST(DBusMessage, EncodedHeadersReadBackAndBigEndianMessagesAreRead) {
  dbus::Header h{.type = dbus::Type::Signal,
                 .flags = dbus::kNoReplyExpected,
                 .serial = 77,
                 .path = "/p",
                 .interface = "a.b",
                 .member = "Completed",
                 .errorName = "e.f",
                 .replySerial = 9,
                 .destination = ":1.9",
                 .sender = ":1.0",
                 .signature = "bv"};
  dbus::Writer body;
  body.boolean(false);
  body.variant("ao");
  const auto paths = body.beginArray(4);
  body.objectPath("/x");
  body.endArray(paths);
  const std::string bytes = dbus::encode(h, body.data());
  dbus::Message m = decoded(bytes);
  EXPECT_EQ(m.header.type, h.type);
  EXPECT_EQ(m.header.flags, h.flags);
  for (auto field : {&dbus::Header::path, &dbus::Header::interface, &dbus::Header::member, &dbus::Header::errorName,
                     &dbus::Header::destination, &dbus::Header::sender, &dbus::Header::signature})
    EXPECT_EQ(m.header.*field, h.*field);
  EXPECT_EQ(m.header.serial, 77u);
  EXPECT_EQ(m.header.replySerial, 9u);
  dbus::Reader r(m, "bv", "Completed");
  EXPECT_FALSE(r.boolean());
  r.variant("ao");
  EXPECT_EQ(r.objectPaths(), std::vector<std::string>{"/x"});

  // A method return to serial 3 with one uint32, written big-endian.
  const std::string big = fromHex(
      "42020001"          // byte order, method return, no flags, version 1
      "00000004"          // body length
      "00000007"          // serial
      "0000000f"          // length of the header fields
      "0501750000000003"  // REPLY_SERIAL: u 3
      "0801670001750000"  // SIGNATURE: g "u", padding
      "01020304");
  dbus::Message b = decoded(big);
  EXPECT_TRUE(b.bigEndian);
  EXPECT_EQ(b.header.serial, 7u);
  EXPECT_EQ(b.header.replySerial, 3u);
  EXPECT_EQ(dbus::Reader(b, "u", "x").uint32(), 0x01020304u);
}

TEST(DBusMessage, MalformedBytesAreErrorsNeverReadsPastTheEnd) {
  auto at = [](std::string s, std::size_t i, char c) { return s.replace(i, 1, 1, c); };
  struct Case {
    std::string bytes;
    const char* reason;
  } cases[] = {
      {kSecretReply.substr(0, kSecretReply.size() - 1), "wrong length"},
      {kSecretReply + "x", "wrong length"},
      {at(kHelloReply, 0, 'x'), "bad byte order"},
      {at(kHelloReply, 3, 2), "unknown protocol version"},
      {at(kHelloReply, 8, 0), "serial 0"},
      {at(kHelloReply, 18, 'o'), "header field of the wrong type"},  // DESTINATION as an object path
      {at(kHelloReply, 28, 'x'), "string without its NUL"},
      {at(kHelloReply, 30, 1), "padding not zero"},
      {at(kHelloReply, 20, 100), "value runs past the end"},    // a string longer than the fields
      {at(at(kHelloReply, 40, 10), 42, 'z'), "bad signature"},  // a field of unknown code
      {at(kHelloReply, 15, 0x10), "too large"},                 // header fields over 64 MiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(errorOf([&] { dbus::decode(c.bytes); }), std::string("malformed D-Bus message: ") + c.reason);
  }

  // Bodies: a boolean that is 2, an array that claims more than there is,
  // variants nested past the limit.
  dbus::Message m = decoded(kHelloReply);
  m.header.signature = "b";
  m.body = std::string("\2\0\0\0", 4);
  EXPECT_EQ(errorOf([&] { dbus::Reader(m, "b", "x").boolean(); }), "malformed D-Bus message: boolean neither 0 nor 1");
  m.header.signature = "ao";
  m.body = std::string("\xff\0\0\0", 4);
  EXPECT_EQ(errorOf([&] { dbus::Reader(m, "ao", "x").objectPaths(); }),
            "malformed D-Bus message: value runs past the end");
  m.header.signature = "v";
  m.body.clear();
  for (int i = 0; i < 70; ++i) m.body += std::string("\1v\0", 3);
  EXPECT_EQ(errorOf([&] { dbus::Reader(m, "v", "x").skip("v"); }), "malformed D-Bus message: nested too deeply");
}

namespace {

// `message` (encoded, little-endian) with one more header field: `code`,
// a variant of type `signature` whose value `value` writes.
std::string withField(const std::string& message, std::uint8_t code, std::string_view signature,
                      const std::function<void(dbus::Writer&)>& value) {
  auto load = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(message[at + i]);
    return v;
  };
  const std::size_t fieldsEnd = 16 + load(12), bodySize = load(4);
  const std::size_t aligned = (fieldsEnd + 7) / 8 * 8;
  // The field begins 8-aligned, as a Writer's first byte is.
  dbus::Writer field;
  field.byte(code);
  field.variant(signature);
  value(field);
  std::string out = message.substr(0, aligned) + field.data();
  const std::uint32_t length = static_cast<std::uint32_t>(out.size() - 16);
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<char>(length >> (8 * i));
  out.append((8 - out.size() % 8) % 8, '\0');
  return out + message.substr(message.size() - bodySize);
}

void stringMap(dbus::Writer& w) {  // a{sv}: {"algorithm": <"plain">}
  const auto entries = w.beginArray(8);
  w.beginStruct();
  w.string("algorithm");
  w.variant("s");
  w.string("plain");
  w.endArray(entries);
}

}  // namespace

TEST(DBusMessage, DictionariesInSkippedValuesAreRead) {
  // A header field of a code nobody knows yet, holding a dictionary.
  const dbus::Message hello = decoded(withField(kHelloReply, 50, "a{sv}", stringMap));
  EXPECT_EQ(hello.header.replySerial, 1u);
  EXPECT_EQ(dbus::Reader(hello, "s", "Hello").string(), ":1.2");

  // OpenSession's output as a service may give it: a dictionary in the variant.
  dbus::Writer body;
  body.variant("a{sv}");
  stringMap(body);
  body.objectPath("/org/freedesktop/secrets/session/s1");
  const dbus::Message session = decoded(dbus::encode(
      {.type = dbus::Type::MethodReturn, .serial = 5, .replySerial = 2, .sender = ":1.0", .signature = "vo"},
      body.data()));
  dbus::Reader r(session, "vo", "OpenSession");
  r.skip("v");
  EXPECT_EQ(r.objectPath(), "/org/freedesktop/secrets/session/s1");
  EXPECT_TRUE(r.atEnd());
}

TEST(DBusMessage, ReceivedTextsAndFieldsAreCheckedAsTheWireFormatRequires) {
  const dbus::Header signal{
      .type = dbus::Type::Signal, .serial = 5, .path = "/p", .interface = "a.b", .member = "S", .sender = ":1.0"};
  auto header = [&](auto change) {
    dbus::Header h = signal;
    change(h);
    return dbus::encode(h, "");
  };
  auto body = [&](std::string signature, auto write) {
    dbus::Header h = signal;
    h.signature = std::move(signature);
    dbus::Writer w;
    write(w);
    return dbus::encode(h, w.data());
  };
  auto string = [&](std::string text) { return body("s", [&](dbus::Writer& w) { w.string(text); }); };
  struct Case {
    std::string bytes;
    const char* reason;  // "" when it is valid
  } cases[] = {
      {header([](dbus::Header& h) { h.path = "/a//b"; }), "bad object path"},
      {header([](dbus::Header& h) { h.path = "/a/"; }), "bad object path"},
      {header([](dbus::Header& h) { h.path = "/a-b"; }), "bad object path"},
      {header([](dbus::Header& h) { h.interface = "ab"; }), "bad interface name"},
      {header([](dbus::Header& h) { h.interface = "a.1b"; }), "bad interface name"},
      {header([](dbus::Header& h) { h.member = "a.b"; }), "bad member name"},
      {header([](dbus::Header& h) { h.errorName = "Failed"; }), "bad error name"},
      {header([](dbus::Header& h) { h.destination = "x"; }), "bad destination"},
      {header([](dbus::Header& h) { h.sender = ":1..2"; }), "bad sender"},
      {header([](dbus::Header& h) { h.sender = "org.example-1.x2"; }), ""},
      {header([](dbus::Header& h) { h.signature = "a{vs}"; }), "bad signature"},
      {header([](dbus::Header& h) { h.signature = "{ss}"; }), "bad signature"},
      {header([](dbus::Header& h) { h.signature = "(ss"; }), "bad signature"},
      {header([](dbus::Header& h) { h.signature = std::string(33, 'a') + "y"; }), "bad signature"},
      {header([](dbus::Header& h) { h.interface.clear(); }), "signal without an interface"},
      {header([](dbus::Header& h) { h.member.clear(); }), "no path or member"},
      {header([](dbus::Header& h) { h.type = dbus::Type::MethodReturn; }), "reply without a serial"},
      {header([](dbus::Header& h) { h.type = dbus::Type::Error, h.replySerial = 2; }), "error without a name"},
      {header([](dbus::Header& h) { h.type = static_cast<dbus::Type>(0); }), "message type 0"},
      {header([](dbus::Header& h) { h.type = static_cast<dbus::Type>(9); }), ""},  // for the receiver to ignore
      {withField(header([](dbus::Header&) {}), 0, "s", [](dbus::Writer& w) { w.string("x"); }), "header field 0"},
      {withField(header([](dbus::Header&) {}), 60, "ss", [](dbus::Writer& w) { w.string("x"), w.string("y"); }),
       "header field of more than one type"},
      {string("caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbf"), ""},
      {body("s", [](dbus::Writer& w) { w.uint32(3), w.byte('a'), w.byte(0), w.byte('b'), w.byte(0); }),
       "string holding a NUL"},
      {string("caf\xe9"), "string not UTF-8"},
      {string("\xc0\x80"), "string not UTF-8"},          // an overlong NUL
      {string("\xed\xa0\x80"), "string not UTF-8"},      // a surrogate
      {string("\xf4\x90\x80\x80"), "string not UTF-8"},  // past U+10FFFF
      {string("\xe2\x82"), "string not UTF-8"},          // cut short
      {body("o", [](dbus::Writer& w) { w.string("x"); }), "bad object path"},
      {body("as", [](dbus::Writer& w) { w.endArray(w.beginArray(4)), w.string("x"); }),
       "body longer than its signature"},
      {body("v", [](dbus::Writer& w) { w.variant("ss"), w.string("x"), w.string("y"); }),
       "variant of more than one type"},
      {body("", [](dbus::Writer& w) { w.byte(1); }), "body longer than its signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(errorOf([&] { dbus::decode(c.bytes); }),
              *c.reason ? std::string("malformed D-Bus message: ") + c.reason : "(no error)");
  }
}
