#pragma once
// A Manager wired for tests: an in-memory store, a clock that moves only
// when the manager waits, a recording browser opener, and an HTTPS
// loopback authorization server trusted through SSL_CERT_FILE.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "oauth/manager.hpp"
#include "support/https_server.hpp"
#include "support/memory_store.hpp"

namespace oauth_test {

using namespace std::chrono;

// 2025-06-30T12:00:00Z
inline const system_clock::time_point kStart = sys_days{2025y / June / 30} + 12h;

struct Rig {
  std::shared_ptr<testing_support::MemoryStore> store = std::make_shared<testing_support::MemoryStore>();
  system_clock::time_point now = kStart;
  std::vector<nanoseconds> waits;
  std::vector<std::vector<std::string>> launched;  // program and arguments
  bool launchFails = false;
  std::map<std::string, std::string, std::less<>> env;
  std::string runtimeRoot;  // "": no user run-time directory besides XDG_RUNTIME_DIR
  oauth::Manager m;

  // Settings for a server at `domain` (its URL, or any text to normalise).
  explicit Rig(const std::string& domain) {
    env = {{"TIDEWHARF_AUTH0_DOMAIN", domain},
           {"TIDEWHARF_AUTH0_CLIENT_ID", "client-1"},
           {"TIDEWHARF_AUTH0_AUDIENCE", "https://api.example/"},
           {"SSL_CERT_FILE", testing_support::HttpsServer::ca().caCert}};
    rebuild();
  }

  // Builds the manager again from `env` and `defaults`, with the test seams.
  void rebuild(const oauth::Settings& defaults = {}) {
    m = oauth::Manager::New(
        [this](std::string_view name) {
          auto it = env.find(name);
          return it == env.end() ? std::string() : it->second;
        },
        defaults, runtimeRoot);
    m.Store = store;
    m.Now = [this] { return now; };
    m.Wait = [this](const platform::Context& ctx, nanoseconds d) {
      ctx.check();
      waits.push_back(d);
      now += duration_cast<system_clock::duration>(d);
    };
    m.Launch = [this](const std::string& program, const std::vector<std::string>& args, platform::process::Wait) {
      if (launchFails) throw platform::Error("exec: \"xdg-open\": executable file not found in $PATH");
      std::vector<std::string> call{program};
      call.insert(call.end(), args.begin(), args.end());
      launched.push_back(call);
    };
  }

  // A session as sign-in would store it, expiring `left` from now.
  oauth::Credentials session(const std::string& domain, seconds left, std::string refresh = "refresh-1") const {
    oauth::Credentials c = testing_support::sampleSession(domain, left, now);
    c.RefreshToken = std::move(refresh);
    return c;
  }
};

}  // namespace oauth_test
