// The D-Bus client connection against a bus that misbehaves on purpose:
// one that never stops sending, calls the client, sends what breaks the
// wire format or replies with a text as long as a message, and one that
// never accepts or never reads. None of them holds a wait past its
// cancellation, and none grows what the client keeps.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stop_token>
#include <thread>

#include "dbus/connection.hpp"
#include "platform/fd.hpp"
#include "platform/io.hpp"
#include "support/cancel_later.hpp"
#include "support/errors.hpp"
#include "support/scripted_bus.hpp"
#include "support/temp_dir.hpp"

using testing_support::BusEnd;
using testing_support::CancelLater;
using testing_support::errorOf;
using testing_support::exampleCall;
using testing_support::ScriptedBus;
using namespace std::chrono_literals;

namespace {

// Returns the header unencoded so that callers can change the path or add a signature before
// encoding it.
dbus::Header signalHeader(BusEnd& end, const char* member = "S") {
  return {.type = dbus::Type::Signal,
          .serial = end.serial(),
          .path = "/x",
          .interface = "a.b",
          .member = member,
          .sender = ":1.0"};
}

// Encodes a call from the peer ":1.7" to the client. A body is written only when a signature is
// given, and it is always one string, so "s" is the only signature that fits it.
std::string peerCall(BusEnd& end, const char* interface, const char* member, std::uint8_t flags = 0,
                     const char* signature = "") {
  dbus::Writer body;
  if (*signature) body.string("x");
  return dbus::encode({.type = dbus::Type::MethodCall,
                       .flags = flags,
                       .serial = end.serial(),
                       .path = "/org/example",
                       .interface = interface,
                       .member = member,
                       .sender = ":1.7",
                       .signature = signature},
                      body.data());
}

}  // namespace

// The client always has something to read here, so a wait that looked at its cancellation only
// when the socket ran dry would go on until the flood stopped.
TEST(DBusHostileBus, AFloodEndsAtTheCancellation) {
  struct Case {
    const char* name;
    std::function<std::string(BusEnd&)> unit;
  } cases[] = {
      {"signals nobody watches", [](BusEnd& end) { return dbus::encode(signalHeader(end), ""); }},
      {"large signals",
       [](BusEnd& end) {
         dbus::Header h = signalHeader(end);
         h.signature = "ay";
         dbus::Writer body;
         // One mebibyte for each signal, so that a single message takes many reads.
         body.bytes(std::string(1 << 20, 'x'));
         return dbus::encode(h, body.data());
       }},
      {"calls to the client", [](BusEnd& end) { return peerCall(end, "org.freedesktop.DBus.Peer", "Ping"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBus bus([&](BusEnd& end) {
      end.authenticate();
      const std::atomic<bool> never = false;
      // The unit is encoded once and repeated, serial included.
      end.flood(c.unit(end), never, 20s);
    });
    std::stop_source stop;
    const auto start = std::chrono::steady_clock::now();
    {
      dbus::Connection conn({}, bus.address());
      CancelLater cancel(stop, 200ms);
      EXPECT_EQ(errorOf([&] { conn.await(platform::Context(stop.get_token()), conn.send(exampleCall("M"))); }),
                "context canceled");
    }
    // The flood can last 20 seconds, so ending within 15 shows that the cancellation stopped the
    // wait and not the end of the data.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  }
}

// The reply is put behind a mebibyte of signals and followed by more of them. The wait has to end
// at the reply, without first draining everything that is on its way.
TEST(DBusHostileBus, AReplyAmidAFloodIsTakenAtOnce) {
  std::atomic<bool> done = false;
  bool stillFlooding = false;
  {
    ScriptedBus bus([&](BusEnd& end) {
      end.authenticate();
      const dbus::Message m = end.message();
      const std::string unit = dbus::encode(signalHeader(end), "");
      std::string before;
      while (before.size() < 1024 * 1024) before += unit;
      end.write(before);
      end.reply(m.header.serial);
      // True when the flood was ended by done and not by the time limit. As done is set only after
      // await returns, true means the reply was taken while signals were still coming.
      stillFlooding = end.flood(unit, done, 20s);
    });
    // Declared after the bus, so it closes first. The enclosing scope ends both before
    // stillFlooding is read.
    dbus::Connection conn({}, bus.address());
    const std::uint32_t serial = conn.send(exampleCall("M"));
    EXPECT_EQ(conn.await({}, serial).header.replySerial, serial);
    done = true;
  }
  EXPECT_TRUE(stillFlooding) << "the wait ended only with the flood";
}

TEST(DBusHostileBus, AReplyIsTakenBeforeWhatFollowsItIsRead) {
  ScriptedBus bus([&](BusEnd& end) {
    end.authenticate();
    const dbus::Message m = end.message();
    // In one write, so that one read takes both: the wait ends with the
    // reply, and the broken bytes are for the next one.
    dbus::Writer body;
    body.string("reply");
    // "xyz" and 13 zero bytes make 16 bytes, the length of the fixed start of a D-Bus header with
    // its array length, so the client has enough to judge them. A message must begin with "l" or
    // "B" for its byte order, and "x" is neither.
    end.write(dbus::encode({.type = dbus::Type::MethodReturn,
                            .serial = end.serial(),
                            .replySerial = m.header.serial,
                            .signature = "s"},
                           body.data()) +
              "xyz" + std::string(13, '\0'));
    end.fill(1);
  });
  dbus::Connection conn({}, bus.address());
  EXPECT_EQ(dbus::Reader(conn.await({}, conn.send(exampleCall("M"))), "s", "M").string(), "reply");
  // The bus never answers this call; the error comes from the bytes left over behind the first
  // reply.
  EXPECT_EQ(errorOf([&] { conn.await({}, conn.send(exampleCall("N"))); }), "malformed D-Bus message: bad byte order");
}

// The client must answer calls made to it while it waits for its own reply. Ping works with or
// without an interface, GetMachineId returns the machine's identifier, and an unknown method or a
// known one with the wrong signature gets an UnknownMethod error.
TEST(DBusHostileBus, CallsToTheClientAreAnsweredAsAConnectionMust) {
  std::vector<dbus::Message> answers;
  std::vector<std::uint32_t> calls;
  {
    ScriptedBus bus([&](BusEnd& end) {
      end.authenticate();
      const dbus::Message m = end.message();
      for (std::string c :
           {peerCall(end, "org.freedesktop.DBus.Peer", "Ping"), peerCall(end, "", "Ping"),
            peerCall(end, "org.freedesktop.DBus.Peer", "GetMachineId"),
            peerCall(end, "org.freedesktop.DBus.Peer", "Ping", dbus::kNoReplyExpected),
            peerCall(end, "org.example.Nope", "Frob"), peerCall(end, "org.freedesktop.DBus.Peer", "Ping", 0, "s")}) {
        // Decoding the encoded call gives back the serial that its answer must name.
        calls.push_back(dbus::decode(c).header.serial);
        end.write(c);
      }
      // Sent after the six calls, so the client has met them all by the time its await returns.
      end.reply(m.header.serial);
      // Five answers for six calls, because the fourth carries kNoReplyExpected. An answer to it
      // would shift the later ones and fail the comparison below.
      for (int i = 0; i < 5; ++i) answers.push_back(end.message());
    });
    dbus::Connection conn({}, bus.address());
    conn.await({}, conn.send(exampleCall("M")));
    // Pushes out the queued answers before the connection closes; await({}) itself promises only
    // that the reply was read.
    conn.flush({});
  }  // the bus has read what the client sent
  std::string machineId;
  // The first readable file wins; a missing one throws and the loop moves on.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    try {
      machineId = platform::io::readFile(path);
      break;
    } catch (const platform::Error&) {}
  }
  // The file ends in a newline that is not part of the identifier.
  if (machineId.ends_with('\n')) machineId.pop_back();
  ASSERT_EQ(answers.size(), 5u);
  ASSERT_EQ(calls.size(), 6u);
  struct Want {
    std::uint32_t to;
    dbus::Type type;
    std::string errorName, text;
  } want[] = {
      {calls[0], dbus::Type::MethodReturn, "", ""},
      {calls[1], dbus::Type::MethodReturn, "", ""},
      {calls[2], dbus::Type::MethodReturn, "", machineId},
      // calls[3] asked for no reply
      {calls[4], dbus::Type::Error, "org.freedesktop.DBus.Error.UnknownMethod",
       R"(no method "Frob" with signature "" in interface "org.example.Nope" at "/org/example")"},
      {calls[5], dbus::Type::Error, "org.freedesktop.DBus.Error.UnknownMethod",
       R"(no method "Ping" with signature "s" in interface "org.freedesktop.DBus.Peer" at "/org/example")"},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const dbus::Message& a = answers[i];
    EXPECT_EQ(a.header.replySerial, want[i].to);
    EXPECT_EQ(a.header.type, want[i].type);
    // An answer goes back to the sender of the call, here the ":1.7" set by peerCall.
    EXPECT_EQ(a.header.destination, ":1.7");
    EXPECT_EQ(a.header.errorName, want[i].errorName);
    // An empty reply must have no signature at all, not a signature for an empty string.
    EXPECT_EQ(a.header.signature, want[i].text.empty() ? "" : "s");
    if (!want[i].text.empty()) {
      EXPECT_EQ(dbus::Reader(a, "s", "answer").string(), want[i].text);
    }
  }
}

// The signals beyond the limit are dropped, not the oldest ones, and those that match no watch
// take up no room.
TEST(DBusHostileBus, AWatchKeepsTheFirstSignalsUpToItsLimit) {
  const dbus::Match match{.sender = ":1.0", .path = "/x", .interface = "a.b", .member = "S"};
  std::uint32_t first = 0;
  ScriptedBus bus([&](BusEnd& end) {
    end.authenticate();
    // The call that watch() sends to the bus; its answer is what the first await below waits for.
    const dbus::Message add = end.message();
    end.reply(add.header.serial);
    const dbus::Message m = end.message();
    std::string signals;
    // 1000 matching signals alternate with 1000 named "Other". The final count can reach
    // kMaxSignals only while that limit is at most 1000.
    for (int i = 0; i < 1000; ++i) {
      const dbus::Header h = signalHeader(end);
      if (i == 0) first = h.serial;
      signals += dbus::encode(h, "") + dbus::encode(signalHeader(end, "Other"), "");
    }
    end.write(signals);
    end.reply(m.header.serial);
    end.fill(1);
  });
  dbus::Connection conn({}, bus.address());
  conn.await({}, conn.watch(match));
  conn.await({}, conn.send(exampleCall("M")));  // comes after every signal
  std::stop_source stop;
  // With a context that is cancelled from the start, nextSignal still hands out signals already
  // kept but does not wait for new ones. That lets the loop below count them and end.
  stop.request_stop();
  const platform::Context cancelled(stop.get_token());
  EXPECT_EQ(conn.nextSignal(cancelled, match).header.serial, first);
  // Starts at one for the signal taken just above.
  std::size_t kept = 1;
  while (errorOf([&] { conn.nextSignal(cancelled, match); }) == "(no error)") ++kept;
  EXPECT_EQ(kept, dbus::kMaxSignals);
}

TEST(DBusHostileBus, AnErrorTextIsCutToOneKibibyte) {
  // Exactly 1024 bytes, the longest text that comes through unchanged.
  const std::string whole(1024, 'a');
  // The é takes two bytes in UTF-8, the 1024th and 1025th, so a plain cut at 1024 would split it.
  // The client has to step back to 1023 bytes and then add the ellipsis.
  const std::string huge = std::string(1023, 'a') + "\u00e9" + std::string(100 * 1024, 'b');
  for (const std::string* text : {&whole, &huge}) {
    ScriptedBus bus([&](BusEnd& end) {
      end.authenticate();
      end.reply(end.message().header.serial, dbus::Type::Error, "org.example.Error.Long", *text);
      end.fill(1);
    });
    dbus::Connection conn({}, bus.address());
    EXPECT_EQ(errorOf([&] { conn.await({}, conn.send(exampleCall("M"))); }),
              text == &whole ? whole : std::string(1023, 'a') + "\u2026");
  }
}

// A malformed message ends the wait with an error even when it is not the awaited reply, as the
// signal case shows.
TEST(DBusHostileBus, MessagesThatBreakTheWireFormatAreErrors) {
  // What the bus sends instead of the reply, given the call's serial.
  struct Case {
    const char* name;
    std::function<std::string(BusEnd&, std::uint32_t)> message;
    std::string want;
  } cases[] = {
      {"a reply holding a bad object path",
       [](BusEnd& end, std::uint32_t to) {
         dbus::Writer body;
         // Strings and object paths have the same form on the wire, so the string writer can
         // produce a bad path; only the signature "o" makes it one.
         body.string("/a//b");
         return dbus::encode(
             {.type = dbus::Type::MethodReturn, .serial = end.serial(), .replySerial = to, .signature = "o"},
             body.data());
       },
       "malformed D-Bus message: bad object path"},
      {"a reply holding a string that is not UTF-8",
       [](BusEnd& end, std::uint32_t to) {
         dbus::Writer body;
         // E9 opens a three-byte UTF-8 sequence, but the string ends there.
         body.string("caf\xe9");
         return dbus::encode(
             {.type = dbus::Type::MethodReturn, .serial = end.serial(), .replySerial = to, .signature = "s"},
             body.data());
       },
       "malformed D-Bus message: string not UTF-8"},
      {"a signal nobody watches, from a bad path",
       [](BusEnd& end, std::uint32_t) {
         dbus::Header h = signalHeader(end);
         h.path = "x/";
         return dbus::encode(h, "");
       },
       "malformed D-Bus message: bad object path"},
      {"an error with a bad name",
       [](BusEnd& end, std::uint32_t to) {
         // An error name needs at least two elements joined by a dot, which "Failed" lacks.
         return dbus::encode(
             {.type = dbus::Type::Error, .serial = end.serial(), .errorName = "Failed", .replySerial = to}, "");
       },
       "malformed D-Bus message: bad error name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBus bus([&](BusEnd& end) {
      end.authenticate();
      // The call is read first, as an argument, so the answer can name its serial.
      end.write(c.message(end, end.message().header.serial));
      end.fill(1);
    });
    dbus::Connection conn({}, bus.address());
    EXPECT_EQ(errorOf([&] { conn.await({}, conn.send(exampleCall("M"))); }), c.want);
  }
}

// Covers a wait inside the constructor, before there is a connection: once the listener's queue is
// full, connect cannot complete.
TEST(DBusHostileBus, ABusThatNeverAcceptsIsWaitedForUntilTheCancellation) {
  testing_support::TempDir dir;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = dir / "bus";
  // Copies the terminating zero as well, and needs the path to fit in sun_path.
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  platform::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // Its queue filled with connections nobody accepts.
  std::vector<platform::Fd> queued;
  // Sockets are added until the kernel refuses one, so the test does not depend on how many
  // connections a backlog of 0 lets in.
  for (;;) {
    platform::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // On Linux a non-blocking connect to a unix socket fails with EAGAIN when the queue is full.
      // Another error would mean the queue was not what stopped it.
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    // Kept open so that the queue stays full while the client tries to connect.
    queued.push_back(std::move(s));
  }
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  {
    CancelLater cancel(stop, 200ms);
    EXPECT_EQ(errorOf([&] { dbus::Connection(platform::Context(stop.get_token()), "unix:path=" + path); }),
              "context canceled");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// First a flush that cannot finish, because the peer has stopped reading, must end with the
// cancellation. Then a flush whose context is cancelled beforehand must still write what the
// socket will take at once.
TEST(DBusHostileBus, FlushEndsAtTheCancellationAndTriesOnceWhenCancelledAlready) {
  std::atomic<bool> done = false;
  ScriptedBus stuck([&](BusEnd& end) {
    end.authenticate();
    end.reply(end.message().header.serial);
    while (!done) std::this_thread::sleep_for(5ms);  // reads nothing more
  });
  {
    dbus::Connection conn({}, stuck.address());
    // Completes one exchange first, so that authentication is over and only the large call is left
    // to flush.
    conn.await({}, conn.send(exampleCall("M")));
    dbus::Call big = exampleCall("Big");
    big.signature = "ay";
    // 33554432 bytes, still under the 64 MiB that D-Bus allows an array.
    big.body.bytes(std::string(32 << 20, 'x'));  // more than the sockets hold
    big.noReply = true;
    // Has to return although the bus reads nothing; the waiting belongs to flush.
    conn.send(big);
    std::stop_source stop;
    CancelLater cancel(stop, 200ms);
    EXPECT_EQ(errorOf([&] { conn.flush(platform::Context(stop.get_token())); }), "context canceled");
  }
  // Releases the script's loop, which would otherwise still be running when stuck is destroyed.
  done = true;

  std::string member;
  {
    ScriptedBus reading([&](BusEnd& end) {
      end.authenticate();
      end.reply(end.message().header.serial);
      member = end.message().header.member;
    });
    dbus::Connection conn({}, reading.address());
    conn.await({}, conn.send(exampleCall("M")));
    dbus::Call dismiss = exampleCall("Dismiss");
    // Without a reply to await, flush is the only step left that gets this call out before the
    // connection closes.
    dismiss.noReply = true;
    conn.send(dismiss);
    std::stop_source stop;
    stop.request_stop();
    // Must not throw although the stop was requested already, since the small message fits into
    // the socket at the first try.
    conn.flush(platform::Context(stop.get_token()));
  }
  // Read after the scope has ended the bus, so the script is done writing member.
  EXPECT_EQ(member, "Dismiss");
}
