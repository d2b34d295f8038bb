// Finding the user's run-time directory and session bus as the desktop's
// D-Bus libraries do, over a temporary directory standing in for /run/user.

#include "platform/user_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/fd.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace runtime = platform::user_runtime;
using testing_support::errorOf;
using testing_support::TempDir;

namespace {

// The effective user's id in decimal, which is the name of that user's directory under the root.
const std::string kMe = std::to_string(::geteuid());

// A listening socket at `path`, as a bus daemon leaves one.
platform::Fd listenAt(const std::string& path) {
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed above and one byte is held back, so the path stays terminated whatever
  // its length. A path too long for the field would be cut, and the socket bound under a shorter
  // name.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  // The caller holds the descriptor to keep the socket listening. The socket's file outlives it
  // and has to be unlinked before the path can be bound again.
  return fd;
}

std::string makeDir(const std::string& path, mode_t mode) {
  EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);  // whatever the umask
  return path;
}

}  // namespace

// A blank variable counts as unset, and an empty root turns the fallback off. The steps build on
// one another: the same path is in turn missing, a private directory, one with mode 0755, and a
// symbolic link. Only the private directory is accepted.
TEST(UserRuntime, DirectoryIsTheVariableElseTheUsersOwnPrivateOneUnderTheRoot) {
  TempDir root;
  EXPECT_EQ(runtime::directory({.runtimeDir = "/elsewhere", .root = root.path()}), "/elsewhere");
  EXPECT_EQ(runtime::directory({.runtimeDir = " ", .root = root.path()}), "");  // none there yet
  const std::string own = makeDir(root / kMe, 0700);
  EXPECT_EQ(runtime::directory({.runtimeDir = "", .root = root.path()}), own);
  EXPECT_EQ(runtime::directory({.runtimeDir = "", .root = ""}), "");

  // Not the user's private directory: no run-time directory at all.
  ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
  EXPECT_EQ(runtime::directory({.root = root.path()}), "");
  ASSERT_EQ(::rmdir(own.c_str()), 0);
  makeDir(root / "real", 0700);
  // The link leads to a directory that would qualify by itself, so this shows that the link is not
  // followed.
  ASSERT_EQ(::symlink((root / "real").c_str(), own.c_str()), 0);
  EXPECT_EQ(runtime::directory({.root = root.path()}), "");
  // Giving a directory to another user needs root, so this part runs for root alone.
  if (::geteuid() == 0) {
    ASSERT_EQ(::unlink(own.c_str()), 0);
    makeDir(own, 0700);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    EXPECT_EQ(runtime::directory({.root = root.path()}), "");
  }
}

// The order is the given address, then "bus" in the runtime directory, then "bus" in the user's
// directory under the root. An address that is set is returned unchanged; a blank one is skipped.
// The trailing slash case must not yield a double slash.
TEST(UserRuntime, SessionBusIsTheAddressElseASocketOfTheUserInTheRunTimeDirectories) {
  TempDir root, xdg, plain;
  const std::string own = makeDir(root / kMe, 0700);
  platform::Fd ownBus = listenAt(own + "/bus");
  platform::Fd xdgBus = listenAt(xdg / "bus");
  std::ofstream(plain / "bus") << "";  // a file, not a socket

  struct Case {
    runtime::Places places;
    std::string want;
  } cases[] = {
      {{.busAddress = "unix:path=/given,guid=1", .runtimeDir = xdg.path(), .root = root.path()},
       "unix:path=/given,guid=1"},
      {{.busAddress = " ", .runtimeDir = xdg.path(), .root = root.path()}, "unix:path=" + xdg.path() + "/bus"},
      {{.runtimeDir = xdg.path() + "/", .root = ""}, "unix:path=" + xdg.path() + "/bus"},
      {{.runtimeDir = "", .root = root.path()}, "unix:path=" + own + "/bus"},
      // Set, but without a bus: the user's own directory still has one.
      {{.runtimeDir = plain.path(), .root = root.path()}, "unix:path=" + own + "/bus"},
      {{.runtimeDir = "/nonexistent", .root = root.path()}, "unix:path=" + own + "/bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(runtime::sessionBus(c.places), c.want);
  }
}

// In a D-Bus address a comma separates the keys, a semicolon separates whole addresses and "%"
// starts an escape, so a raw path with these would be read as something else. The escapes are per
// byte with lower-case digits: é becomes %c3%a9.
TEST(UserRuntime, ABusPathIsEscapedAsAnAddressValue) {
  TempDir base;
  const std::string dir = makeDir(base / "a b,c=%;\xc3\xa9", 0700);
  platform::Fd bus = listenAt(dir + "/bus");
  EXPECT_EQ(runtime::sessionBus({.runtimeDir = dir, .root = ""}),
            "unix:path=" + base.path() + "/a%20b%2cc%3d%25%3b%c3%a9/bus");
}

// The wording follows what was set and how many places were tried. In the last case the runtime
// directory is the user's own one, so its path is named once, not twice.
TEST(UserRuntime, WithoutABusTheErrorNamesEveryPlaceLookedAt) {
  TempDir root, xdg;
  const std::string own = makeDir(root / kMe, 0700);
  // A regular file with the right name, which must not pass for a bus.
  std::ofstream(own + "/bus") << "";
  struct Case {
    runtime::Places places;
    std::string want;
  } cases[] = {
      {{.root = ""}, "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are not set)"},
      {{.root = root.path()},
       "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are not set, and " + own +
           "/bus is not a socket of this user)"},
      {{.runtimeDir = xdg.path(), .root = root.path()},
       "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set, and neither " + xdg.path() + "/bus nor " + own +
           "/bus is a socket of this user)"},
      {{.runtimeDir = own, .root = root.path()},
       "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set, and " + own + "/bus is not a socket of this user)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(errorOf([&] { runtime::sessionBus(c.places); }), c.want);
  }
  if (::geteuid() == 0) {
    // Another user's session bus is not this user's.
    ASSERT_EQ(::unlink((own + "/bus").c_str()), 0);
    // The regular file had to go first, because bind fails on a path that exists.
    platform::Fd theirs = listenAt(own + "/bus");
    ASSERT_EQ(::chown((own + "/bus").c_str(), 65534, 65534), 0);
    // Same places as the second case, so the message must be the same: a real socket of another
    // user is reported just like a file that is no socket.
    EXPECT_EQ(errorOf([&] { runtime::sessionBus({.root = root.path()}); }), cases[1].want);
  }
}
