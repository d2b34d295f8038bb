#pragma once
// Inside dbus: the socket of a connection to a bus, found from a D-Bus
// address.

#include <chrono>
#include <string>

#include "platform/context.hpp"
#include "platform/fd.hpp"

namespace dbus {

// A non-blocking socket connected to the first server of `address` (a
// D-Bus address list, "unix:path=..." or "unix:abstract=..." entries
// separated by ";") that accepts. A server whose queue of connections is
// full is waited for, for `limit` in all ("connect to D-Bus session bus:
// the bus did not accept the connection within 25 s"), or until `ctx` is
// cancelled (Cancelled). Throws ConnectFailed, for example "connect to
// D-Bus session bus: no such file or directory".
platform::Fd connectSocket(const platform::Context& ctx, const std::string& address, std::chrono::seconds limit);

}  // namespace dbus
