#pragma once
// Another process that holds the flock of a file, as a second run of the
// program (or another user's) would.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testing_support {

class LockHolder {
 public:
  // Returns once the child holds the lock on `path` (opened or created as
  // it is, a symbolic link followed).
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls: the test program has threads.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
      char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 'n';
    [[maybe_unused]] ssize_t n = ::read(ready[0], &ok, 1);
    ::close(ready[0]);
    if (ok != 'y') {
      stop();
      throw std::runtime_error("the lock holder could not lock " + path);
    }
  }
  ~LockHolder() { stop(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

}  // namespace testing_support
