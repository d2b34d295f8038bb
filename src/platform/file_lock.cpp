#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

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
  fd_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_.valid()) throw io::systemError("open", path, errno);
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) throw io::systemError("lock", path, errno);
    sleepFor(ctx, kRetry);
  }
}

}  // namespace platform
