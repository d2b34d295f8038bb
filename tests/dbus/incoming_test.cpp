// What a client reads on its bus connection, from the authentication's
// lines to the messages after them, whatever pieces the bytes come in.

#include "dbus/incoming.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dbus_captured.hpp"
#include "support/errors.hpp"

using testing_support::errorOf;

namespace {

const std::string kAnswer = "DATA\r\nOK 0123456789abcdef0123456789abcdef\r\n";

dbus::Header reply(std::uint32_t serial, std::uint32_t to) {
  return {.type = dbus::Type::MethodReturn, .serial = serial, .replySerial = to, .sender = ":1.0", .signature = "s"};
}

std::string replyWith(std::uint32_t serial, std::uint32_t to, const std::string& text) {
  dbus::Writer body;
  body.string(text);
  return dbus::encode(reply(serial, to), body.data());
}

// Every message that `pieces` hold, in order; "error: ..." for a failure.
std::vector<std::string> read(const std::vector<std::string>& pieces) {
  dbus::Incoming in([](const dbus::Header&) { return true; });
  std::vector<std::string> out;
  try {
    for (const std::string& piece : pieces) {
      in.append(piece);
      while (std::optional<dbus::Message> m = in.next()) {
        std::string text = std::to_string(m->header.serial);
        if (m->whole) text.append(" ").append(dbus::Reader(*m, "s", "x").string());
        out.push_back(text);
      }
    }
  } catch (const platform::Error& e) {
    out.push_back("error: " + e.message());
  }
  return out;
}

}  // namespace

TEST(DBusIncoming, ASizeIsReadOnlyFromBytesThatHaveCome) {
  // Each prefix of a real reply from a buffer of exactly its size, so that
  // reading one byte too far is an overflow that the address sanitizer
  // reports.
  const std::string& whole = dbus_captured::kSecretReply;
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<char> exact(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string_view prefix(exact.data(), n);
    EXPECT_EQ(dbus::messageSize(prefix), n < 16 ? 0 : whole.size());
    EXPECT_EQ(dbus::headerSize(prefix) == 0, n < 16);
  }
}

TEST(DBusIncoming, EverySplitReadsTheSame) {
  // dbus-daemon's reply to Hello, then one of ours.
  const std::string stream = kAnswer + dbus_captured::kHelloReply + replyWith(8, 2, "second");
  const std::vector<std::string> want = {"1 :1.2", "8 second"};
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read({stream.substr(0, i), stream.substr(i)}), want);
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(read(bytes), want);
}

TEST(DBusIncoming, UnwantedBodiesAreDroppedAsTheyCome) {
  // A 4 MiB message nobody wants between two that are, in 4 KiB pieces:
  // the big one comes out as soon as its header is in, and what is held
  // never grows past a piece.
  const std::string big = replyWith(9, 3, std::string(4 << 20, 'x'));
  const std::string stream = kAnswer + replyWith(8, 2, "before") + big + replyWith(10, 4, "after.");
  dbus::Incoming in([](const dbus::Header& h) { return h.serial != 9; });
  std::vector<std::string> got;
  std::size_t mostHeld = 0;
  for (std::size_t at = 0; at < stream.size(); at += 4096) {
    in.append(std::string_view(stream).substr(at, 4096));
    mostHeld = std::max(mostHeld, in.held());
    while (std::optional<dbus::Message> m = in.next())
      got.push_back(std::to_string(m->header.serial) + (m->whole ? " whole" : " header") + " " +
                    std::to_string(m->body.size()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"8 whole 11", "9 header 0", "10 whole 11"}));
  EXPECT_LE(mostHeld, 2 * 4096u);
}

TEST(DBusIncoming, TheAuthenticationsAnswerIsBounded) {
  const std::string longest = "OK " + std::string(dbus::kMaxAuthLine - 3, 'a') + "\r\n";
  const std::string tooLong = "OK " + std::string(30000, 'a') + "\r\n";
  const std::string next = replyWith(8, 2, "next");
  const std::string tooLongError =
      "error: connect to D-Bus session bus: the bus's answer to the authentication is too long";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {"a line of the longest length", {"DATA\r\n" + longest + next}, {"8 next"}},
      {"the same, its CR and LF apart", {"DATA\r\n" + longest.substr(0, longest.size() - 1), "\n" + next}, {"8 next"}},
      {"a longer line in one piece", {"DATA\r\n" + tooLong + next}, {tooLongError}},
      {"a longer line in pieces", {"DATA\r\n" + tooLong.substr(0, 20000), tooLong.substr(20000)}, {tooLongError}},
      {"a second challenge",
       {"DATA\r\nDATA\r\n"},
       {"error: connect to D-Bus session bus: the bus refused the "
        "authentication (\"DATA\")"}},
      {"a refusal, its text cut",
       {"REJECTED " + std::string(2000, 'r') + "\r\n"},
       {"error: connect to D-Bus session bus: the bus refused the authentication (\"REJECTED " +
        std::string(1015, 'r') + "\u2026\")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.pieces), c.want);
  }
}

TEST(DBusIncoming, AFailureStays) {
  dbus::Incoming in([](const dbus::Header&) { return true; });
  in.append(kAnswer + "xyz" + std::string(13, '\0'));
  const std::string first = errorOf([&] { in.next(); });
  EXPECT_EQ(first, "malformed D-Bus message: bad byte order");
  in.append(replyWith(8, 2, "later"));
  EXPECT_EQ(errorOf([&] { in.next(); }), first);
}
