// The built program run as a user would run it.

#include <gtest/gtest.h>

#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"
#include "support/version_line.hpp"

using testing_support::Recorded;
using testing_support::runBinary;
using testing_support::ScriptedServer;
using testing_support::withEnv;

namespace {

const std::string kBinary = TIDEWHARF_BINARY;
// Runs a command with an empty /run/user and no bus variables (UID 0 inside).
const std::string kAtRunUser = std::string(TIDEWHARF_SOURCE_DIR) + "/tests/support/at-run-user.sh";

}  // namespace

TEST(Binary, HelpIsTheUsageTextOnStdout) {
  auto r = runBinary(kBinary, {}, withEnv({}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 1670u);
  EXPECT_EQ(r.out.substr(0, 35), "TideWharf CLI and local MCP server\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(runBinary(kBinary, {"--help", "more"}, withEnv({})).out, r.out);
}

TEST(Binary, VersionLine) {
  auto r = runBinary(kBinary, {"-v"}, withEnv({}));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(testing_support::isVersionLine(r.out)) << r.out;
}

TEST(Binary, UnknownCommandReport) {
  auto usage = runBinary(kBinary, {"help"}, withEnv({})).out;
  auto r = runBinary(kBinary, {"frobnicate"}, withEnv({"TIDEWHARF_TOKEN=tok"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: unknown command \"frobnicate\"\n\n" + usage + "\n");

  // Without a token the session store is asked first; here there is not
  // even a session bus, not even in /run/user (the keyring tests cover the
  // rest).
  auto unsigned_ = runBinary(kAtRunUser, {"--empty", kBinary, "frobnicate"}, withEnv({}));
  EXPECT_EQ(unsigned_.status, 1);
  EXPECT_EQ(unsigned_.err,
            "error: read secure credential store: no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR "
            "are not set, and /run/user/0/bus is not a socket of this user)\n");
}

TEST(Binary, ClosedStdoutDoesNotKillTheProgram) {
  ScriptedServer server(
      [](const Recorded&) { return testing_support::json(R"({"big":")" + std::string(1 << 20, 'x') + "\"}"); });
  auto opts = withEnv({"TIDEWHARF_TOKEN=tok", "TIDEWHARF_BASE_URL=" + server.url()});
  opts.closeStdout = true;
  // The help text is written and its error ignored: success.
  EXPECT_EQ(runBinary(kBinary, {"help"}, opts).status, 0);
  // A reply that cannot be written is the command's error.
  auto r = runBinary(kBinary, {"workflow", "capabilities"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: write /dev/stdout: broken pipe\n");
}

TEST(Binary, ServiceFailuresAreOneErrorLineWithoutTheToken) {
  ScriptedServer server([](const Recorded& r) {
    if (r.target == "/workflow/capabilities") return testing_support::json(R"({"detail":"token expired"})", 401);
    testing_support::Reply cut = testing_support::json(R"({"x":")" + std::string(1000, 'y') + "\"}");
    cut.cutAfter = 100;
    return cut;
  });
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"TIDEWHARF_BASE_URL=" + server.url()},
       {"workflow", "capabilities"},
       "error: TideWharf returned HTTP 401: \"token expired\"\n"},
      {{"TIDEWHARF_BASE_URL=http://127.0.0.1:1"}, {"workflow", "recipes"}, ""},
      {{"TIDEWHARF_BASE_URL=" + server.url()}, {"workflow", "recipes"}, ""},
      {{"TIDEWHARF_BASE_URL=::bad url::"}, {"workflow", "recipes"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env[0]);
    auto env = c.env;
    env.push_back("TIDEWHARF_TOKEN=sekrit-token-value");
    auto r = runBinary(kBinary, c.args, withEnv(env));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("sekrit"), std::string::npos);
  }
}
