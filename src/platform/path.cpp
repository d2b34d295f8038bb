/*
 * Cuts a path at its last slash, purely as text.
 */
#include "platform/path.hpp"

namespace platform {

PathParts splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  // For "/b", substr(0, 0) would leave dir empty.
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace platform
