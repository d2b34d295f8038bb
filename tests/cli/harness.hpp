#pragma once
// Runs App::Run as the entry point does, with string streams, a scripted
// environment and (optionally) a loopback service.

#include <map>
#include <memory>
#include <string>

#include "cli/app.hpp"
#include "support/scripted_server.hpp"

namespace testing_support {

struct AppHarness {
  platform::io::StringWriter out, err;
  platform::io::StringReader in{""};
  std::map<std::string, std::string, std::less<>> env;
  int lookups = 0;
  cli::App app{out, err,
               [this](std::string_view name) {
                 ++lookups;
                 auto it = env.find(name);
                 return it == env.end() ? std::string() : it->second;
               },
               nullptr};

  AppHarness() { app.Stdin = &in; }

  // Points the run at `server` with a static token.
  explicit AppHarness(const ScriptedServer& server) : AppHarness() {
    env["TIDEWHARF_TOKEN"] = "test-token";
    env["TIDEWHARF_BASE_URL"] = server.url();
  }

  // The exit status; output in out/err, the error line included.
  int run(const cli::Args& args, const platform::Context& ctx = {}) {
    try {
      app.Run(ctx, args);
      return 0;
    } catch (const std::exception& e) {
      err.write(std::string("error: ") + e.what() + "\n");
      return 1;
    }
  }
};

}  // namespace testing_support
