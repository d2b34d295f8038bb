#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/io.hpp"

namespace platform {

namespace {

// How often a waiting process tries again. flock cannot wait and watch the
// context at once, and the holder keeps the lock for one exchange with a
// server, so a short poll costs nothing worth a thread.
constexpr std::chrono::milliseconds kRetry{10};

}  // namespace

FileLock::FileLock(const Context& ctx, const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw io::systemError("open", path, errno);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd_);
      throw io::systemError("lock", path, err);
    }
    try {
      sleepFor(ctx, kRetry);
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
}

FileLock::~FileLock() { ::close(fd_); }  // closing the last descriptor releases the lock

}  // namespace platform
