#pragma once
// Where a desktop session keeps a user's run-time files (the session bus's
// socket, small lock files), found as the desktop's own D-Bus libraries
// find them. The caller reads the variables (this layer reads no
// environment) and hands them over as Places.

#include <string>
#include <string_view>

namespace platform::user_runtime {

// Where the login manager makes each user's run-time directory, named by
// the user's numeric id.
inline constexpr std::string_view kRoot = "/run/user";

struct Places {
  std::string busAddress{};  // DBUS_SESSION_BUS_ADDRESS; blank: unset
  std::string runtimeDir{};  // XDG_RUNTIME_DIR; blank: unset
  // kRoot, or a temporary directory in tests; "": look nowhere else.
  std::string root = std::string(kRoot);
};

// The user's run-time directory: runtimeDir when it is not blank; else
// ROOT/<effective uid> when that is a directory (not a symbolic link)
// owned by the effective user with mode 0700; else "" (there is none).
std::string directory(const Places& places);

// The session bus's D-Bus address: busAddress as it is when it is not
// blank; else "unix:path=DIR/bus" for the first of runtimeDir and
// ROOT/<effective uid> whose "bus" is a socket owned by the effective
// user. With none of these, throws Error("no D-Bus session bus (...)")
// naming the variables and the places looked at.
std::string sessionBus(const Places& places);

}  // namespace platform::user_runtime
