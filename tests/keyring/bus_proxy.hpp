#pragma once
// A forwarder between a unix socket of its own and the session bus, whose
// connections the test can cut: to a client, what a bus that went away
// and came back looks like.

#include <atomic>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace keyring_probe {

class BusProxy {
 public:
  // Forwards to the bus listening at the socket `busPath`.
  explicit BusProxy(std::string busPath);
  ~BusProxy();
  BusProxy(const BusProxy&) = delete;
  BusProxy& operator=(const BusProxy&) = delete;

  // Where clients connect: "unix:path=...".
  std::string address() const { return "unix:path=" + path_; }
  // Closes every connection forwarded so far; new ones are accepted.
  void cut();
  // Stops, and removes its socket: nobody listens there any more.
  void close();

 private:
  void run();

  std::string busPath_;
  testing_support::TempDir dir_;
  std::string path_;
  int listener_ = -1;
  std::atomic<int> cuts_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace keyring_probe
