#include "platform/context.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

void sleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  std::stop_token token = ctx.token();
  // wait_for with a stop token returns early, and without a spurious
  // wake-up loop of our own, when a stop is requested.
  cv.wait_for(lock, token, d, [] { return false; });
  ctx.check();
}

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool WakeFd::wake() const noexcept {
  std::uint64_t one = 1;
  return ::write(fd_.get(), &one, sizeof one) == sizeof one || errno == EAGAIN;
}

SignalWatcher::SignalWatcher() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = Fd(signalfd(-1, &set, SFD_CLOEXEC));
  if (!signalFd_.valid() || !wakeFd_.valid()) {
    // Without a watcher the signals keep their default action: better a
    // run that ends on the first signal than one that cannot be stopped.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  thread_ = std::thread([this] {
    pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        // Nothing can be watched any more; the run goes on uncancelled
        // rather than spin here.
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents) {
        signalfd_siginfo info;
        if (read(signalFd_.get(), &info, sizeof info) == sizeof info) source_.request_stop();
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  if (!thread_.joinable()) return;
  if (wakeFd_.wake())
    thread_.join();
  else
    thread_.detach();
}

}  // namespace platform
