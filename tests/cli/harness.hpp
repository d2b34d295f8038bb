#pragma once
// Runs the application as the entry point does, with string streams, a
// scripted environment, a launcher that records what it was asked to start,
// an in-memory session store (never the desktop's keyring) and (optionally)
// a loopback service.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "support/memory_store.hpp"
#include "support/scripted_server.hpp"

namespace testing_support {

struct Launched {
  std::string program;
  std::vector<std::string> args;
  platform::process::Wait wait;
};

struct AppHarness {
  platform::io::StringWriter out, err;
  platform::io::StringReader in{""};
  std::map<std::string, std::string, std::less<>> env;
  int lookups = 0;
  std::vector<Launched> launched;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  cli::App app{
      .Stdout = out,
      .Stderr = err,
      .Getenv =
          [this](std::string_view name) {
            ++lookups;
            auto it = env.find(name);
            return it == env.end() ? std::string() : it->second;
          },
      .Stdin = &in,
      .Launch =
          [this](const std::string& program, const std::vector<std::string>& args, platform::process::Wait wait) {
            launched.push_back({program, args, wait});
          },
      .Store = store,
      .RuntimeRoot = "",  // no lock file in the machine's run-time directories
  };

  AppHarness() = default;

  // Points the run at `server` with a static token.
  explicit AppHarness(const ScriptedServer& server) {
    env["TIDEWHARF_TOKEN"] = "test-token";
    env["TIDEWHARF_BASE_URL"] = server.url();
  }

  // The exit status; output in out/err, the error line included.
  int run(const cli::Args& args, const platform::Context& ctx = {}) { return cli::Main(ctx, app, args); }
};

}  // namespace testing_support
