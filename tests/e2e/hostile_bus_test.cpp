// The built program at a session bus that never stops sending: a command
// that reads the session ends with a clear error once the reply limit has
// passed, and at once when interrupted.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "support/run_binary.hpp"
#include "support/scripted_bus.hpp"

using testing_support::BusEnd;
using testing_support::runBinary;
using testing_support::ScriptedBus;
using namespace std::chrono_literals;

namespace {

std::string floodSignal(BusEnd& end) {
  return dbus::encode({.type = dbus::Type::Signal,
                       .serial = end.serial(),
                       .path = "/x",
                       .interface = "a.b",
                       .member = "S",
                       .sender = ":1.0"},
                      "");
}

std::string floodCall(BusEnd& end) {
  return dbus::encode({.type = dbus::Type::MethodCall,
                       .serial = end.serial(),
                       .path = "/",
                       .interface = "org.freedesktop.DBus.Peer",
                       .member = "Ping",
                       .sender = ":1.7"},
                      "");
}

// A bus that answers the authentication and Hello, then floods the client
// with `unit` until it goes (or a minute has passed).
ScriptedBus flooding(std::function<std::string(BusEnd&)> unit) {
  return ScriptedBus([unit = std::move(unit)](BusEnd& end) {
    end.authenticate();
    const std::atomic<bool> never = false;
    end.flood(unit(end), never, 60s);
  });
}

}  // namespace

TEST(BinaryHostileBus, AFloodEndsTheCommandAtTheReplyLimit) {
  ScriptedBus bus = flooding(floodSignal);
  const auto r = runBinary(TIDEWHARF_BINARY, {"auth", "status"},
                           testing_support::withEnv({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: read secure credential store: list the keyring's collections: no reply within 25 s\n");
  EXPECT_GE(r.elapsed, 25s);
  EXPECT_LT(r.elapsed, 55s) << "the flood ended the wait, not the limit";
}

TEST(BinaryHostileBus, AFloodEndsAtTheFirstSignal) {
  for (auto unit : {floodSignal, floodCall}) {
    ScriptedBus bus = flooding(unit);
    auto opts = testing_support::withEnv({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    opts.signal = SIGINT;
    opts.signalAfterWatched = 300ms;
    const auto r = runBinary(TIDEWHARF_BINARY, {"auth", "status"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: context canceled\n");
    EXPECT_LT(r.elapsed, 20s);
  }
}
