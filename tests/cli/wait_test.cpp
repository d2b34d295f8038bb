// `workflow wait JOB_ID`, and what a wait shows when standard error is a
// terminal (the App's StderrTerminal seam) and nothing when it is not.

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <thread>

#include "cli/app.hpp"
#include "cli/harness.hpp"
#include "platform/io.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

using testing_support::AppHarness;
using testing_support::Recorded;
using testing_support::ScriptedServer;
using testing_support::TempDir;

namespace {

// One job, `id`, whose status replies come in turn (the last repeats).
struct Job {
  // Goes unescaped into JSON and paths, so it must not hold quotes or backslashes.
  std::string id;
  // Raw JSON bodies, at least one: with an empty vector, size() - 1 would wrap and the index would
  // be out of range.
  std::vector<std::string> statuses;
  size_t polls = 0;
  // The handler captures this, so a Job must stay where it was built. Being declared last, the
  // server is built after the members the handler reads and destroyed before them.
  ScriptedServer server{[this](const Recorded& r) {
    const std::string jobs = "/workflow/jobs/" + id;
    if (r.target == "/workflow/run") return testing_support::json(R"({"job_id":")" + id + "\"}");
    // The counter may run past the end, but the index stops at the last entry: two statuses are
    // served as 0, 1, 1 and so on.
    if (r.target == jobs) return testing_support::json(statuses[std::min(polls++, statuses.size() - 1)]);
    if (r.target == jobs + "/result")
      return testing_support::json(R"({"artifact_url":")" + jobs + R"(/artifacts/report.pdf"})");
    // Everything else, the artifact download included, gets these bytes.
    return testing_support::json("%PDF");
  }};

  // By default the first poll already finds the job completed.
  explicit Job(std::string jobID, std::vector<std::string> s = {R"({"status":"completed"})"})
      : id(std::move(jobID)), statuses(std::move(s)) {}

  // Status requests so far.
  size_t polled() const {
    // Counts recorded requests instead of reading polls, which belongs to the handler. The exact
    // comparison leaves out the result and artifact paths below the same prefix.
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == "/workflow/jobs/" + id;
    return n;
  }

  // Keeps the recorded order, so a test can compare the whole exchange at once.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

// Fits only a Job whose id is J1.
const std::string kResult = "{\n  \"artifact_url\": \"/workflow/jobs/J1/artifacts/report.pdf\"\n}\n";
const std::string kWaitListing =
    "Usage of workflow wait:\n"
    "  -open\n"
    "    \tdownload and open the final artifact\n"
    "  -output string\n"
    "    \tartifact output path\n";

// The width is captured by value because the callback is called after this function has returned.
void atTerminal(AppHarness& h, std::size_t columns = 80) {
  h.app.StderrTerminal = [columns] { return columns; };
}

// The time waited varies from run to run ("waiting 0s;", "waiting 1m 05s;");
// the rest of the line does not.
std::string withoutTimes(std::string s) {
  const std::string word = "waiting ";
  // Searching on from at + 1 moves past each match, replaced or not, so the loop ends.
  for (size_t at = s.find(word); at != std::string::npos; at = s.find(word, at + 1)) {
    const size_t time = at + word.size();
    // In "waiting 1m 05s; status" the run of time characters ends at ";" and is replaced by T. In
    // "waiting for job" or "waiting (Ctrl-C" it is empty, so those lines stay as they are.
    const size_t end = s.find_first_not_of("0123456789ms ", time);
    if (end != std::string::npos && end > time && s[end] == ';' && s[end - 1] == 's') s.replace(time, end - time, "T");
  }
  return s;
}

}  // namespace

// The job id may stand before or after the flags, and "--" may separate them.
TEST(WorkflowWait, WaitsForAJobByIdThenPrintsAndSavesAsRunDoes) {
  TempDir dir;
  struct Case {
    cli::Args args;
    bool saved;
  } cases[] = {
      {{"J1"}, false},
      {{"J1", "--output", dir / "a.pdf"}, true},
      {{"--output", dir / "a.pdf", "J1"}, true},
      {{"-output=" + dir / "a.pdf", "--", "J1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Job job("J1", {R"({"status":"running"})", R"({"status":"completed"})"});
    AppHarness h(job.server);
    h.app.PollInterval = std::chrono::milliseconds(1);
    cli::Args args = {"workflow", "wait"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(h.run(args), 0) << h.err.str();
    EXPECT_EQ(h.out.str(), kResult);
    // One running and one completed reply make two status requests, then the result is fetched.
    // The artifact is requested only when an output path was given.
    std::vector<std::string> want = {"GET /workflow/jobs/J1", "GET /workflow/jobs/J1", "GET /workflow/jobs/J1/result"};
    if (c.saved) want.push_back("GET /workflow/jobs/J1/artifacts/report.pdf");
    EXPECT_EQ(job.targets(), want);
    EXPECT_EQ(h.err.str(), c.saved ? "artifact saved: " + (dir / "a.pdf") + "\n" : "");
  }
}

// A failed job and an artifact path outside the job must both end the wait with status 1.
TEST(WorkflowWait, TheRulesOfRunApplyToTheJobAndItsArtifact) {
  Job failed("J1", {R"({"status":"failed","error":"quota exceeded"})"});
  AppHarness h(failed.server);
  EXPECT_EQ(h.run({"workflow", "wait", "J1", "--open"}), 1);
  EXPECT_EQ(h.err.str(), "error: workflow J1 failed: quota exceeded\n");

  // An artifact of another job is not fetched, and no file is written.
  ScriptedServer elsewhere([](const Recorded& r) {
    // The job waited for is J1, but its result points into J2.
    if (r.target == "/workflow/jobs/J1") return testing_support::json(R"({"status":"completed"})");
    return testing_support::json(R"({"artifact_url":"/workflow/jobs/J2/artifacts/x.pdf"})");
  });
  TempDir dir;
  AppHarness h2(elsewhere);
  EXPECT_EQ(h2.run({"workflow", "wait", "J1", "--output", dir / "x.pdf"}), 1);
  EXPECT_EQ(h2.err.str(), "error: completed workflow did not return a safe artifact_url\n");
  // The result is printed even though its artifact is then refused.
  EXPECT_EQ(h2.out.str(), "{\n  \"artifact_url\": \"/workflow/jobs/J2/artifacts/x.pdf\"\n}\n");
  // The result being the last request shows that no download was tried.
  EXPECT_EQ(elsewhere.requests().back().target, "/workflow/jobs/J1/result");
  EXPECT_FALSE(std::filesystem::exists(dir / "x.pdf"));
}

// Flags may come before the id or after it, but not on both sides: "--open J1 --output x" is a
// usage error. "--" ends the flags but does not exempt the id from the character check.
TEST(WorkflowWait, BadArgumentsFailBeforeAnythingIsSent) {
  struct Case {
    cli::Args args;
    std::string err;
  } cases[] = {
      {{}, "error: usage: tidewharf workflow wait JOB_ID [--output FILE] [--open]\n"},
      {{"J1", "J2"}, "error: usage: tidewharf workflow wait JOB_ID [--output FILE] [--open]\n"},
      {{"--open"}, "error: usage: tidewharf workflow wait JOB_ID [--output FILE] [--open]\n"},
      {{"--open", "J1", "--output", "x"}, "error: usage: tidewharf workflow wait JOB_ID [--output FILE] [--open]\n"},
      {{"a/b"}, "error: identifier is required and cannot contain /, ?, or #\n"},
      {{""}, "error: identifier is required and cannot contain /, ?, or #\n"},
      {{"--", "x?y"}, "error: identifier is required and cannot contain /, ?, or #\n"},
      {{"J1", "--bogus"},
       "flag provided but not defined: -bogus\n" + kWaitListing + "error: flag provided but not defined: -bogus\n"},
      {{"J1", "--output"},
       "flag needs an argument: -output\n" + kWaitListing + "error: flag needs an argument: -output\n"},
      {{"J1", "-h"}, kWaitListing + "error: flag: help requested\n"},
  };
  for (const auto& c : cases) {
    // Prints the whole list, which also works for the case without arguments and the one with an
    // empty id.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Job job("J1");
    AppHarness h(job.server);
    cli::Args args = {"workflow", "wait"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(h.run(args), 1);
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_TRUE(job.server.requests().empty());
  }
}

TEST(WaitAtATerminal, NamesTheJobShowsOneStatusLineAndErasesItBeforeTheResult) {
  // The JSON escapes decode to a tab and an ESC character, which must come out as a space and as
  // ^[. The third reply has no status field and gives "no status yet"; the completed one draws no
  // line, only the final erase.
  Job job("J1", {R"({"status":"queued"})", R"({"status":"running\tstep \u001b[2J"})", R"({"progress":1})",
                 R"({"status":"completed"})"});
  AppHarness h(job.server);
  atTerminal(h);
  h.app.PollInterval = std::chrono::milliseconds(1);
  EXPECT_EQ(h.run({"workflow", "run", "G", "--wait"}), 0) << h.err.str();
  EXPECT_EQ(h.out.str(), kResult);
  EXPECT_EQ(withoutTimes(h.err.str()),
            "job J1 submitted; waiting (Ctrl-C stops waiting, the job goes on)\n"
            "\rwaiting T; status: queued\x1b[K"
            "\rwaiting T; status: running step ^[[2J\x1b[K"  // the server's text cannot steer the terminal
            "\rwaiting T; no status yet\x1b[K"
            "\r\x1b[K");
}

// With 24 columns the line may fill 23: "waiting 0s; status: " takes 20, which leaves "gat" of the
// status. The erase comes before the error, so the message starts on an empty line.
TEST(WaitAtATerminal, TheLineIsErasedBeforeAFailureAndKeptWithinTheTerminalsWidth) {
  Job job("J1", {R"({"status":"gathering sources for the report"})", R"({"status":"failed","error":"boom"})"});
  AppHarness h(job.server);
  atTerminal(h, 24);
  h.app.PollInterval = std::chrono::milliseconds(1);
  EXPECT_EQ(h.run({"workflow", "wait", "J1", "--output", "r.pdf"}), 1);
  EXPECT_EQ(withoutTimes(h.err.str()),
            "waiting for job J1 (Ctrl-C stops waiting, the job goes on)\n"
            "\rwaiting T; status: gat\x1b[K"
            "\r\x1b[K"
            "error: workflow J1 failed: boom\n");
  // Measured on the raw text, since putting T for the time would shorten the line.
  const std::string err = h.err.str();
  const size_t start = err.find('\r') + 1;
  EXPECT_EQ(err.find("\x1b[K", start) - start, 23u);  // one column less than the terminal
}

// The suggested command must be usable in a shell as it stands: it keeps --output and --open,
// drops the guide and --wait, and quotes only what needs it. An apostrophe inside quotes becomes
// '\'', and $ in an id forces quotes.
TEST(WaitAtATerminal, AnInterruptSaysHowToWaitForTheJobAgain) {
  struct Case {
    std::string id;
    cli::Args args;
    std::string first;  // the line that names the job
    std::string again;
  } cases[] = {
      {"J1", {"run", "G", "--wait"}, "job J1 submitted; waiting", "tidewharf workflow wait J1"},
      {"J1",
       {"run", "G", "--open", "--output", "my report's.pdf"},
       "job J1 submitted; waiting",
       R"(tidewharf workflow wait J1 --output 'my report'\''s.pdf' --open)"},
      // An id that the wait command would read as a flag comes after "--".
      {"-J$1",
       {"wait", "--output", "-r.pdf", "--", "-J$1"},
       "waiting for job -J$1",
       "tidewharf workflow wait --output -r.pdf -- '-J$1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Job job(c.id, {R"({"status":"running"})"});
    AppHarness h(job.server);
    std::stop_source stop;
    // The interrupt comes while the status line is up, during the wait.
    h.app.StderrTerminal = [&] {
      // Asking for the width is what triggers the stop, so no second thread or timing is needed.
      // Repeated calls do no harm, as only the first request has an effect.
      stop.request_stop();
      return std::size_t{80};
    };
    // With an hour between polls, the run can end promptly only if the stop wakes the wait.
    h.app.PollInterval = std::chrono::hours(1);
    cli::Args args = {"workflow"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(h.run(args, platform::Context(stop.get_token())), 1);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_EQ(withoutTimes(h.err.str()), c.first +
                                             " (Ctrl-C stops waiting, the job goes on)\n"
                                             "\rwaiting T; status: running\x1b[K\r\x1b[K"
                                             "Stopped waiting; the job goes on. Wait for it again with: " +
                                             c.again + "\nerror: context canceled\n");
    // After the stop the job is not asked about again.
    EXPECT_EQ(job.polled(), 1u);
  }
}

// Without a terminal even the hint on how to resume is left out, and only the error remains.
TEST(WaitAtATerminal, NothingOfItWhenStandardErrorIsNotATerminal) {
  Job job("J1", {R"({"status":"running"})"});
  AppHarness h(job.server);
  h.app.PollInterval = std::chrono::hours(1);
  std::stop_source stop;
  // The width callback is not set here, so another thread stops the run, once the first status
  // request has been recorded and the long wait lies ahead.
  std::thread canceller([&] {
    while (job.polled() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  EXPECT_EQ(h.run({"workflow", "wait", "J1"}, platform::Context(stop.get_token())), 1);
  // The thread uses job and stop by reference and must finish before they go; destroying a
  // joinable thread would also terminate the program.
  canceller.join();
  EXPECT_EQ(h.err.str(), "error: context canceled\n");
}
