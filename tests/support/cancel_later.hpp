#pragma once
// Ctrl-C in a test: a stop requested from another thread after a delay,
// while the test's own thread is inside the wait under test.

#include <chrono>
#include <stop_token>
#include <thread>

namespace testing_support {

// Cancels `stop` after `delay`, on a thread of its own; joins it on the
// way out, so the stop is requested before the scope ends.
class CancelLater {
 public:
  CancelLater(std::stop_source& stop, std::chrono::milliseconds delay)
      : thread_([&stop, delay] {
          std::this_thread::sleep_for(delay);
          stop.request_stop();
        }) {}
  ~CancelLater() { thread_.join(); }
  CancelLater(const CancelLater&) = delete;
  CancelLater& operator=(const CancelLater&) = delete;

 private:
  std::thread thread_;
};

}  // namespace testing_support
