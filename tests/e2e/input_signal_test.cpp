// Reading a request or inputs file ends at the first interrupt, whatever
// the input does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

using testing_support::Recorded;
using testing_support::ScriptedServer;

// Runs the built program on three inputs that never finish by themselves, sends SIGINT or SIGTERM
// during each read, and expects status 1 and the same cancel error every time, with a scripted
// server standing by to show that no request went out.
TEST(BinaryInput, ReadsEndWithTheFirstSignal) {
  ScriptedServer server([](const Recorded&) { return testing_support::json("{}"); });
  testing_support::TempDir dir;
  // Without the FIFO the second case would test a missing file, so a failure here ends the test.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    bool holdStdin;
  } cases[] = {
      {{"workflow", "plan", "G", "--inputs", "/dev/zero"}, false},   // never runs dry
      {{"workflow", "plan", "G", "--inputs", dir / "fifo"}, false},  // no writer ever comes
      {{"persona", "sample", "--json", "-"}, true},                  // an open, silent pipe
  };
  for (const auto& c : cases) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(c.args[3] + " " + std::to_string(sig));
      auto opts = testing_support::withEnv({"TIDEWHARF_TOKEN=tok", "TIDEWHARF_BASE_URL=" + server.url()});
      opts.holdStdin = c.holdStdin;
      opts.signal = sig;
      opts.signalAfterWatched = std::chrono::milliseconds(200);
      auto r = testing_support::runBinary(TIDEWHARF_BINARY, c.args, opts);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error: context canceled\n");
    }
  }
  // One server is shared by all six runs, so this single check covers each of them.
  EXPECT_TRUE(server.requests().empty());
}
