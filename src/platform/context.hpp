#pragma once
// The run's cancellation: a Context is a view of a stop token; the
// SignalWatcher cancels it on the first SIGINT or SIGTERM and absorbs every
// later one, so neither signal ends the process by itself.

#include <chrono>
#include <stop_token>
#include <thread>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace platform {

class Context {
 public:
  Context() = default;  // never cancelled
  explicit Context(std::stop_token token) : token_(std::move(token)) {}

  bool cancelled() const { return token_.stop_requested(); }
  // Throws Cancelled ("context canceled") when the run was cancelled.
  void check() const {
    if (cancelled()) throw Cancelled();
  }
  const std::stop_token& token() const { return token_; }

 private:
  std::stop_token token_;
};

// Waits `d`, or throws Cancelled as soon as the context is cancelled
// (at once if it already is).
void sleepFor(const Context& ctx, std::chrono::nanoseconds d);

// An eventfd to poll() beside the descriptor a wait is really for: it
// becomes readable once wake() has been called, and stays so.
class WakeFd {
 public:
  WakeFd();  // check valid(): the system may be out of descriptors
  bool valid() const { return fd_.valid(); }
  int get() const { return fd_.get(); }
  // Whether the descriptor is readable now. Safe in a stop callback or a
  // signal handler; a full counter is still readable.
  bool wake() const noexcept;

 private:
  Fd fd_;
};

// While it lives, a cancellation of `ctx` wakes `fd` (at once when `ctx`
// is cancelled already), so that a poll() on it ends. `fd` must outlive it.
class WakeOnCancel {
 public:
  WakeOnCancel(const Context& ctx, const WakeFd& fd) : callback_(ctx.token(), Wake{&fd}) {}
  WakeOnCancel(const WakeOnCancel&) = delete;
  WakeOnCancel& operator=(const WakeOnCancel&) = delete;

 private:
  struct Wake {
    const WakeFd* fd;
    void operator()() const noexcept { fd->wake(); }
  };
  std::stop_callback<Wake> callback_;
};

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// started after it) and receives them on a thread of its own. Construct it
// first in main, before any other thread exists.
class SignalWatcher {
 public:
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  Context context() const { return Context(source_.get_token()); }

 private:
  std::stop_source source_;
  Fd signalFd_;
  WakeFd wakeFd_;  // ends the watcher thread
  std::thread thread_;
};

}  // namespace platform
