// The built program at a terminal (a pseudo-terminal, Ctrl-C typed on it),
// and help run with no settings at all.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/run_binary.hpp"
#include "support/run_on_terminal.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/workflow_listing.hpp"

using testing_support::Recorded;
using testing_support::ScriptedServer;
using testing_support::TempDir;
using testing_support::TerminalOptions;

namespace {

const std::string kBinary = TIDEWHARF_BINARY;

// Job J9, whose status is `first` at the first poll and `later` after it.
ScriptedServer jobServer(const std::string& first, const std::string& later) {
  auto polls = std::make_shared<int>(0);
  return ScriptedServer([=](const Recorded& r) {
    if (r.target == "/workflow/run") return testing_support::json(R"({"job_id":"J9"})");
    if (r.target == "/workflow/jobs/J9")
      return testing_support::json(R"({"status":")" + (++*polls == 1 ? first : later) + "\"}");
    return testing_support::json(R"({"artifact_url":"/workflow/jobs/J9/artifacts/r.md"})");
  });
}

TerminalOptions terminalFor(const ScriptedServer& server, const std::string& term = "xterm") {
  TerminalOptions o;
  o.env = testing_support::baseEnv();
  o.env.insert(o.env.end(), {"TERM=" + term, "TIDEWHARF_TOKEN=tok", "TIDEWHARF_BASE_URL=" + server.url()});
  return o;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(BinaryAtATerminal, CtrlCDuringAWaitSaysHowToWaitForTheJobAgain) {
  auto server = jobServer("running", "running");
  auto opts = terminalFor(server);
  opts.interruptWhen = [](const std::string& out) { return out.find("status: running") != std::string::npos; };
  auto r = testing_support::runOnTerminal(kBinary, {"workflow", "run", "G", "--wait"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output.rfind("job J9 submitted; waiting (Ctrl-C stops waiting, the job goes on)\r\n"
                           "\rwaiting 0s; status: running\x1b[K",
                           0),
            0u)
      << r.output;
  // The status line (and the terminal's echo of ^C on it) is erased first.
  EXPECT_TRUE(
      endsWith(r.output,
               "\r\x1b[KStopped waiting; the job goes on. Wait for it again with: tidewharf workflow wait J9\r\n"
               "error: context canceled\r\n"))
      << r.output;
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(BinaryAtATerminal, TheStatusLineFitsTheTerminalAndGivesWayToTheResult) {
  auto server = jobServer("gathering sources for the report, step 3 of 12", "completed");
  auto opts = terminalFor(server);
  opts.columns = 30;
  auto r = testing_support::runOnTerminal(kBinary, {"workflow", "run", "G", "--wait"}, opts);
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string job = "job J9 submitted; waiting (Ctrl-C stops waiting, the job goes on)\r\n";
  ASSERT_EQ(r.output.rfind(job, 0), 0u) << r.output;
  // One line, redrawn each second of the 3-second wait, then erased; after
  // it, the result exactly as a pipe gets it (the terminal adds "\r").
  const std::string result = "{\r\n  \"artifact_url\": \"/workflow/jobs/J9/artifacts/r.md\"\r\n}\r\n";
  const size_t erased = r.output.rfind("\r\x1b[K");
  ASSERT_NE(erased, std::string::npos);
  EXPECT_EQ(r.output.substr(erased + 4), result);
  // Before it, nothing but the line's redraws: "\r", the text, erase to the end.
  std::string_view lines(r.output);
  lines = lines.substr(job.size(), erased - job.size());
  std::vector<std::string> shown;
  while (!lines.empty()) {
    const size_t end = lines.find("\x1b[K");
    ASSERT_TRUE(lines[0] == '\r' && end != std::string_view::npos) << lines;
    shown.emplace_back(lines.substr(1, end - 1));
    lines.remove_prefix(end + 3);
  }
  EXPECT_EQ(shown.size(), 3u);
  for (const auto& s : shown) {
    EXPECT_EQ(s.rfind("waiting ", 0), 0u) << s;
    EXPECT_NE(s.find("s; status: gat"), std::string::npos) << s;
    EXPECT_EQ(s.size(), 29u) << s;  // one column less than the terminal
  }
}

TEST(BinaryAtATerminal, TextFromTheServiceCannotSteerTheTerminal) {
  // A status holding a C1 CSI and a right-to-left override, then an
  // artifact whose name would write to the clipboard (OSC 52).
  auto polls = std::make_shared<int>(0);
  ScriptedServer server([=](const Recorded& r) {
    if (r.target == "/workflow/run") return testing_support::json(R"({"job_id":"J9"})");
    if (r.target == "/workflow/jobs/J9")
      return testing_support::json(++*polls == 1 ? R"({"status":"run\u009b2J\u202eing"})"
                                                 : R"({"status":"completed"})");
    if (r.target == "/workflow/jobs/J9/result")
      return testing_support::json(
          R"({"artifact_url":"/workflow/jobs/J9/artifacts/\u001b]52;c;cm0gLXJmIH4K\u0007.md"})");
    return testing_support::json("# summary\n");
  });
  TempDir dir;
  auto opts = terminalFor(server);
  opts.cwd = dir.path();
  auto r = testing_support::runOnTerminal(kBinary, {"workflow", "run", "G", "--open"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("status: run\\xc2\\x9b2J\\u202eing"), std::string::npos) << r.output;
  EXPECT_TRUE(endsWith(r.output, "error: completed workflow did not return a safe artifact_url\r\n")) << r.output;
  for (const std::string raw : {"\x1b]", "\x07", "\xc2\x9b", "\xe2\x80\xae"})
    EXPECT_EQ(r.output.find(raw), std::string::npos) << r.output;
  EXPECT_EQ(server.requests().size(), 4u);  // run, two polls, the result: no download
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);

  // A name of the user's own is saved as given and shown terminal-safe.
  auto plain = jobServer("completed", "completed");
  opts = terminalFor(plain);
  opts.cwd = dir.path();
  r = testing_support::runOnTerminal(kBinary, {"workflow", "run", "G", "--wait", "--output", "r\x1b[8m.md"}, opts);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(endsWith(r.output, "artifact saved: r^[[8m.md\r\n")) << r.output;
  EXPECT_EQ(r.output.find("\x1b[8m"), std::string::npos) << r.output;
}

TEST(BinaryAtATerminal, TheResumeHintReadsBackAsTypedInEveryShell) {
  // Words that zsh expands at their start ("=ls" is the path of ls,
  // "=nosuchcommand" an error) or that every shell does ("~").
  for (const std::string output : {"=ls", "=nosuchcommand", "~/r.md", "a==ls"}) {
    SCOPED_TRACE(output);
    auto server = jobServer("running", "running");
    auto opts = terminalFor(server);
    opts.interruptWhen = [](const std::string& out) { return out.find("status: running") != std::string::npos; };
    auto r = testing_support::runOnTerminal(kBinary, {"workflow", "wait", "J9", "--output", output}, opts);
    EXPECT_EQ(r.status, 1);
    const std::string intro = "Wait for it again with: ";
    const size_t at = r.output.find(intro);
    ASSERT_NE(at, std::string::npos) << r.output;
    const std::string hint = r.output.substr(at + intro.size(), r.output.find("\r\n", at) - at - intro.size());
    EXPECT_EQ(hint, "tidewharf workflow wait J9 --output '" + output + "'");
    // Pasted into a shell, it runs the same command with the same words.
    for (const char* shell : {"/bin/bash", "/bin/dash", "/usr/bin/zsh"}) {
      auto pasted = testing_support::runBinary(shell, {"-c", "tidewharf() { printf '%s|' \"$@\"; }; " + hint},
                                               testing_support::withEnv({}));
      EXPECT_EQ(pasted.out, "workflow|wait|J9|--output|" + output + "|") << shell << ": " << pasted.err;
    }
  }
}

TEST(BinaryAtATerminal, ADumbTerminalGetsNothingButTheCommandsOwnOutput) {
  auto server = jobServer("running", "running");
  auto opts = terminalFor(server, "dumb");
  opts.interruptWhen = [&](const std::string&) { return server.requests().size() >= 2; };
  auto r = testing_support::runOnTerminal(kBinary, {"workflow", "run", "G", "--wait"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(endsWith(r.output, "error: context canceled\r\n")) << r.output;
  EXPECT_EQ(r.output.find("job J9"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
}

TEST(BinaryHelp, NeedsNoTokenNoSessionAndNoSessionBus) {
  const auto bare = testing_support::withEnv({});
  for (const char* group : {"workflow", "persona", "simulation", "mcp", "auth"}) {
    SCOPED_TRACE(group);
    auto r = testing_support::runBinary(kBinary, {group, "--help"}, bare);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(std::string("Usage: tidewharf ") + group, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  auto listing = testing_support::runBinary(kBinary, {"workflow", "run", "-h"}, bare);
  EXPECT_EQ(listing.status, 1);
  EXPECT_EQ(listing.out, "");
  EXPECT_EQ(listing.err, std::string(testing_support::kWorkflowRunListing) + "error: flag: help requested\n");

  // Anything else still needs a client first: here the session store's error.
  auto status = testing_support::runBinary(kBinary, {"workflow", "status", "-h"}, bare);
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err.rfind("error: read secure credential store: ", 0), 0u) << status.err;
}
