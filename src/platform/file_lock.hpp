#pragma once
// An exclusive advisory lock (flock) on a file, between processes.

#include <chrono>
#include <string>

#include "platform/context.hpp"
#include "platform/fd.hpp"

namespace platform {

class FileLock {
 public:
  // Opens or creates `path` (mode 0600; a symbolic link is not followed)
  // and waits, without a time limit, until this process holds its lock.
  // Throws Error when the file cannot be opened, Cancelled when the context
  // ends first.
  FileLock(const Context& ctx, const std::string& path);
  // Closing the descriptor releases the lock.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  Fd fd_;
};

}  // namespace platform
