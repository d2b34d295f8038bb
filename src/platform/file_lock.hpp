#pragma once
// An exclusive advisory lock (flock) on a file, between processes of one
// user, taken only on a file that no other user can hold or swap.

#include <chrono>
#include <optional>
#include <string>

#include "platform/context.hpp"
#include "platform/fd.hpp"

namespace platform {

class FileLock {
 public:
  // Opens or creates `path` (mode 0600) and waits until this process holds
  // its lock. Gives nothing, and says nothing, when the file is no safe
  // lock: it cannot be opened or created, it is a symbolic link (never
  // followed), it is not a regular file owned by the effective user, or
  // its directory is not owned by the effective user or is writable by
  // group or others (another user could hold the lock forever, or put
  // their own file in its place). The caller then goes on without a lock.
  // Throws Cancelled at once when the context ends while another process
  // holds the lock, and Error("lock PATH: still held by another process
  // after 30s") when it holds it longer than `limit`.
  static std::optional<FileLock> acquire(const Context& ctx, const std::string& path, std::chrono::milliseconds limit);

  // Closing the descriptor releases the lock.
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace platform
