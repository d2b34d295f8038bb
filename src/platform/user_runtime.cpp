#include "platform/user_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/error.hpp"
#include "platform/text.hpp"

namespace platform::user_runtime {

namespace {

// The login manager's directory of the effective user; "" without a root.
std::string ownDirectory(const Places& p) {
  if (p.root.empty()) return "";
  return p.root + "/" + std::to_string(::geteuid());
}

std::string withoutTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// A socket owned by the effective user, as libdbus checks before it uses
// one: a socket of another user is someone else's session.
bool ownSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// A value of a D-Bus address, with the bytes that the address syntax
// leaves unescaped kept as they are.
std::string escapeAddressValue(std::string_view value) {
  const auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '/' || c == '.' || c == '\\' || c == '*';
  };
  return text::percentEncode(value, plain, text::HexCase::Lower);
}

}  // namespace

std::string directory(const Places& p) {
  if (!text::isBlank(p.runtimeDir)) return p.runtimeDir;
  const std::string own = ownDirectory(p);
  if (own.empty()) return "";
  struct stat st {};
  if (::lstat(own.c_str(), &st) != 0) return "";
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) return "";
  return own;
}

std::string sessionBus(const Places& p) {
  if (!text::isBlank(p.busAddress)) return p.busAddress;
  std::vector<std::string> looked;
  if (!text::isBlank(p.runtimeDir)) looked.push_back(withoutTrailingSlashes(p.runtimeDir) + "/bus");
  if (std::string own = ownDirectory(p); !own.empty() && (looked.empty() || looked[0] != own + "/bus"))
    looked.push_back(own + "/bus");
  for (const std::string& path : looked)
    if (ownSocket(path)) return "unix:path=" + escapeAddressValue(path);

  std::string reason = text::isBlank(p.runtimeDir) ? "DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are not set"
                                                   : "DBUS_SESSION_BUS_ADDRESS is not set";
  if (looked.size() == 1) reason += ", and " + looked[0] + " is not a socket of this user";
  if (looked.size() == 2) reason += ", and neither " + looked[0] + " nor " + looked[1] + " is a socket of this user";
  throw Error("no D-Bus session bus (" + reason + ")");
}

}  // namespace platform::user_runtime
