// Waiting for the first of several signals on a real bus (the test's
// private session bus): what the keyring's prompts wait on, an answer or
// the service's name losing its owner.

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "dbus/connection.hpp"
#include "keyring/keyring_probe.hpp"

using namespace std::chrono_literals;

namespace {

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

dbus::Match ownerOf(const std::string& name) {
  return {.sender = kBus, .path = kBusPath, .interface = kBus, .member = "NameOwnerChanged", .arg0 = name};
}

// Takes `name` on `c` and waits until the bus has given it.
void own(dbus::Connection& c, const std::string& name) {
  dbus::Call request{
      .destination = kBus, .path = kBusPath, .interface = kBus, .member = "RequestName", .signature = "su"};
  request.body.string(name);
  request.body.uint32(0);
  c.await({}, c.send(request));
}

std::string firstArgument(const dbus::Message& m) { return dbus::Reader(m, m.header.signature, "a signal").string(); }

}  // namespace

TEST(BusSignals, TheFirstOfSeveralWatchedSignalsAndOnlyTheNamesAsked) {
  dbus::Connection watcher({}, keyring_probe::fromEnv("DBUS_SESSION_BUS_ADDRESS"));
  const dbus::Match matches[] = {ownerOf("org.tidewharf.TestA"), ownerOf("org.tidewharf.TestB")};
  for (const dbus::Match& m : matches) watcher.await({}, watcher.watch(m));

  {
    dbus::Connection other({}, keyring_probe::fromEnv("DBUS_SESSION_BUS_ADDRESS"));
    own(other, "org.tidewharf.TestC");  // not asked for
    own(other, "org.tidewharf.TestB");
    const auto got = watcher.nextSignal({}, matches, std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(got);
    EXPECT_EQ(firstArgument(*got), "org.tidewharf.TestB");
  }
  // The connection that owned it has gone: its name lost its owner.
  const auto lost = watcher.nextSignal({}, matches, std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(lost);
  EXPECT_EQ(firstArgument(*lost), "org.tidewharf.TestB");
  dbus::Reader r(*lost, "sss", "NameOwnerChanged");
  r.string();
  EXPECT_NE(r.string(), "");
  EXPECT_EQ(r.string(), "");
}

TEST(BusSignals, AWaitEndsQuietlyAtItsDeadlineAndAtOnceWhenCancelled) {
  dbus::Connection watcher({}, keyring_probe::fromEnv("DBUS_SESSION_BUS_ADDRESS"));
  const dbus::Match matches[] = {ownerOf("org.tidewharf.Nobody")};
  watcher.await({}, watcher.watch(matches[0]));

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(watcher.nextSignal({}, matches, start + 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  std::stop_source interrupt;
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    interrupt.request_stop();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_THROW(watcher.nextSignal(platform::Context(interrupt.get_token()), matches, start + 60s), platform::Cancelled);
  later.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}
