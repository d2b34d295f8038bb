#pragma once
// The pieces of a file's path, as the calls that work below a directory
// (openat, a new file made beside another) need them.

#include <string>

namespace platform {

// The directory that holds a file, and the file's name in it.
struct PathParts {
  std::string dir;
  std::string name;
};

// "a/b" is "a" and "b", "/b" is "/" and "b"; a name without a directory is
// in "."; a path that ends in "/" has an empty name.
PathParts splitPath(const std::string& path);

}  // namespace platform
