// The D-Bus client connection against a scripted bus on a unix socket, for
// what a real bus cannot be made to do on demand: refuse, hang up, answer
// out of order, answer late, flood. The keyring tests run it against
// dbus-daemon.

#include "dbus/connection.hpp"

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

// Encodes a signal without a body, used as noise that no call is waiting for.
std::string signal(BusEnd& end, const char* member = "S", const char* path = "/x") {
  return dbus::encode({.type = dbus::Type::Signal,
                       .serial = end.serial(),
                       .path = path,
                       .interface = "a.b",
                       .member = member,
                       .sender = ":1.0"},
                      "");
}

}  // namespace

// Both calls are sent before either is awaited, and the bus answers the second one first. The
// replies can then be told apart only by their reply serial, not by their order of arrival.
TEST(DBusConnection, AuthenticatesWithHelloInOneGoAndMatchesRepliesBySerial) {
  std::string auth;
  dbus::Message hello;
  std::vector<std::string> members;
  ScriptedBus bus([&](BusEnd& end) {
    hello = end.authenticate(&auth);
    // The declarators run from left to right, so first is the message that arrived first.
    dbus::Message first = end.message(), second = end.message();
    members = {first.header.member, second.header.member};
    // Noise, then the answers in the other order.
    end.write(signal(end));
    // Matches no call the client has made, and must be passed over without disturbing the two that
    // are pending.
    end.reply(99);
    end.reply(second.header.serial);
    end.reply(first.header.serial, dbus::Type::Error, "org.example.Error.Failed", "it went wrong");
    end.fill(1);  // until the client hangs up
  });
  {
    dbus::Connection c({}, bus.address());
    const std::uint32_t first = c.send(exampleCall("First")), second = c.send(exampleCall("Second"));
    EXPECT_EQ(c.await({}, second).header.replySerial, second);
    // Caught by hand because the D-Bus error name is checked as well as the text.
    try {
      c.await({}, first);
      ADD_FAILURE() << "no error";
    } catch (const dbus::CallFailed& e) {
      EXPECT_EQ(e.Name, "org.example.Error.Failed");
      EXPECT_STREQ(e.what(), "it went wrong");
    }
  }
  // The script filled auth, hello and members before it wrote its first reply, so they are
  // complete once the awaits have returned.
  EXPECT_EQ(auth, testing_support::kDBusAuth);
  // Hello is the first message on the connection, hence serial 1.
  EXPECT_EQ(hello.header.serial, 1u);
  EXPECT_EQ(
      hello.header.destination + " " + hello.header.path + " " + hello.header.interface + "." + hello.header.member,
      "org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.Hello");
  EXPECT_EQ(members, (std::vector<std::string>{"First", "Second"}));
}

// Failures during setup carry the prefix "connect to D-Bus session bus: ". A hang-up after
// authentication surfaces in a later send or await and has its own wording.
TEST(DBusConnection, RefusalsHangUpsAndBrokenAuthenticationsAreErrors) {
  // 30000 letters exceed the 16 KiB limit of 16384 bytes on their own, and the line does end, so
  // the client cannot rely on a missing line end to notice the length.
  const std::string tooLong = "OK " + std::string(30000, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::function<void(BusEnd&)> script;
    ScriptedBus::Socket socket;
    std::string want;
  } cases[] = {
      {"refused",
       [](BusEnd& end) {
         // Takes the whole of the client's opening bytes before refusing.
         end.take(testing_support::kDBusAuth.size());
         end.write("REJECTED EXTERNAL\r\n");
         end.fill(1 << 20);
       },
       ScriptedBus::Socket::Abstract,
       "connect to D-Bus session bus: the bus refused the authentication (\"REJECTED EXTERNAL\")"},
      {"hung up at once", [](BusEnd&) {}, ScriptedBus::Socket::Path,
       "connect to D-Bus session bus: the bus closed the connection"},
      {"hung up later", [](BusEnd& end) { end.authenticate(); }, ScriptedBus::Socket::Path,
       "the D-Bus session bus closed the connection"},
      // EXTERNAL has nothing to answer a second challenge with; a bus
      // that keeps asking is refusing.
      {"challenges without end",
       [](BusEnd& end) {
         // Stays false, so the flood is not stopped by the flag; a client that kept answering
         // would be held for up to 20 seconds.
         const std::atomic<bool> never = false;
         end.flood("DATA\r\n", never, 20s);
       },
       ScriptedBus::Socket::Path, "connect to D-Bus session bus: the bus refused the authentication (\"DATA\")"},
      {"a line over 16 KiB in one piece", [&](BusEnd& end) { end.write("DATA\r\n" + tooLong), end.fill(1 << 20); },
       ScriptedBus::Socket::Path, "connect to D-Bus session bus: the bus's answer to the authentication is too long"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBus bus(c.script, c.socket);
    // Constructor, send and await share one lambda because the cases fail at different stages.
    EXPECT_EQ(errorOf([&] {
                dbus::Connection conn({}, bus.address());
                conn.await({}, conn.send(exampleCall("M")));
              }),
              c.want);
  }
  // These need no bus, as they fail before a connection exists. In the second address tcp is no
  // unix socket and %zz is no valid escape, so no entry is left to try.
  for (auto [address, want] : {
           std::pair{"unix:path=/nonexistent/bus", "no such file or directory"},
           std::pair{"tcp:host=localhost,port=1;unix:path=%zz",
                     "no unix socket in the address "
                     "\"tcp:host=localhost,port=1;unix:path=%zz\""},
       }) {
    EXPECT_EQ(errorOf([&] { dbus::Connection c({}, address); }), std::string("connect to D-Bus session bus: ") + want);
  }
}

// Giving up on one call must leave the connection usable: the next call still gets its own reply,
// and the abandoned serial is forgotten.
TEST(DBusConnection, ACancelledWaitEndsAtOnceAndItsLateReplyIsDropped) {
  std::stop_source stop;
  std::atomic<bool> gaveUp = false;  // the wait has ended; only then does the reply come
  ScriptedBus bus([&](BusEnd& end) {
    end.authenticate();
    dbus::Message slow = end.message();
    const auto limit = std::chrono::steady_clock::now() + 10s;  // should the wait never end
    while (!gaveUp && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    end.reply(slow.header.serial);  // late
    dbus::Message next = end.message();
    end.reply(next.header.serial);
    end.fill(1);
  });
  dbus::Connection c({}, bus.address());
  const std::uint32_t slow = c.send(exampleCall("Slow"));
  const auto start = std::chrono::steady_clock::now();
  {
    CancelLater cancel(stop, 100ms);
    // The bus withholds the reply until gaveUp is set, so only the cancellation can end this wait
    // early.
    EXPECT_EQ(errorOf([&] { c.await(platform::Context(stop.get_token()), slow); }), "context canceled");
  }
  // Lies well under the script's 10 second limit, so a wait that ended only with the reply would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Set only after the wait has ended, which makes the reply late for certain.
  gaveUp = true;
  const std::uint32_t next = c.send(exampleCall("Next"));
  // Messages arrive in order, so reaching this reply means the late one has already been read.
  EXPECT_EQ(c.await({}, next).header.replySerial, next);
  // The late reply came before the next one, and nothing kept it.
  EXPECT_EQ(errorOf([&] { c.await({}, slow); }), "no call " + std::to_string(slow) + " is awaited");
}

// Each case spoils one field of an otherwise valid call, and send throws. The values break the
// naming rules by a trailing slash, a dot in a member, an interface or bus name with a single
// element, and an array without an element type.
TEST(DBusConnection, ACallWithABadPathOrNameIsRefusedBeforeAnythingIsQueued) {
  ScriptedBus bus([](BusEnd& end) {
    end.authenticate();
    end.reply(end.message().header.serial);  // a bad message queued would end the script here
    end.fill(1);
  });
  dbus::Connection c({}, bus.address());
  struct Case {
    // A pointer to member, so that one loop can overwrite a different field in each case.
    std::string dbus::Call::*field;
    std::string value;
    const char* want;
  } cases[] = {
      {&dbus::Call::path, "/a/", "not a D-Bus object path: \"/a/\""},
      {&dbus::Call::member, "a.b", "not a D-Bus member name: \"a.b\""},
      {&dbus::Call::interface, "I", "not a D-Bus interface name: \"I\""},
      {&dbus::Call::destination, "org", "not a D-Bus bus name: \"org\""},
      {&dbus::Call::signature, "a", "not a D-Bus signature: \"a\""},
  };
  for (Case& k : cases) {
    dbus::Call bad = exampleCall("M");
    bad.*k.field = std::move(k.value);
    EXPECT_EQ(errorOf([&] { c.send(bad); }), k.want);
  }
  // The first message the bus sees after authentication, which shows that the refused calls left
  // nothing behind on the connection.
  const std::uint32_t good = c.send(exampleCall("M"));
  EXPECT_EQ(c.await({}, good).header.replySerial, good);
}
