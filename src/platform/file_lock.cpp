#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/error.hpp"
#include "platform/path.hpp"
#include "platform/text.hpp"

namespace platform {

namespace {

// How often a waiting process tries again. flock cannot wait and watch the
// context at once, and the holder keeps the lock for one exchange with a
// server, so a short poll costs nothing worth a thread.
constexpr std::chrono::milliseconds kRetry{10};

bool ownedByMe(const struct stat& st) { return st.st_uid == ::geteuid(); }

// The lock file opened below a directory that only the effective user can
// change, or an invalid Fd.
Fd openSafely(const std::string& path) {
  const auto [dir, name] = splitPath(path);
  // Checked and used through one descriptor, so the directory cannot be
  // swapped between the check and the open.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!d.valid() || ::fstat(d.get(), &st) != 0) return Fd();
  if (!ownedByMe(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Fd();
  Fd f(::openat(d.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
  if (!f.valid() || ::fstat(f.get(), &st) != 0) return Fd();
  if (!S_ISREG(st.st_mode) || !ownedByMe(st)) return Fd();
  return f;
}

}  // namespace

std::optional<FileLock> FileLock::acquire(const Context& ctx, const std::string& path,
                                          std::chrono::milliseconds limit) {
  Fd fd = openSafely(path);
  if (!fd.valid()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    // A file system without flock is no place for a lock either.
    if (errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      throw Error("lock " + path + ": still held by another process after " +
                  text::duration(limit, text::Fraction::Milliseconds));
    sleepFor(ctx, std::min<std::chrono::nanoseconds>(kRetry, deadline - now));
  }
}

}  // namespace platform
