// Waiting for and opening a workflow's artifact, with the built program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "platform/fd.hpp"
#include "platform/io.hpp"
#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

using testing_support::Recorded;
using testing_support::RunOptions;
using testing_support::ScriptedServer;
using testing_support::TempDir;

namespace {

// Runs the workflow commands of the built program against a scripted server that plays a single
// job, J9. A run submits the job, polls its status, fetches the result and then downloads the
// artifact, while waiting for a known job skips the submission. The tests use the number of
// recorded requests to tell how far the program has come, and so when to send a signal or let a
// reader appear. Openers are small shell scripts put first on the PATH.
const std::string kBinary = TIDEWHARF_BINARY;

// The status never changes: "running" keeps a client polling until it is stopped, and "completed"
// lets it go on after the first poll.
ScriptedServer jobServer(const std::string& status,
                         const std::string& artifact = "/workflow/jobs/J9/artifacts/-summary.md") {
  // Captured by value, because the parameters are gone by the time the server answers.
  return ScriptedServer([status, artifact](const Recorded& r) {
    if (r.target == "/workflow/run") return testing_support::json(R"({"job_id":"J9"})");
    if (r.target == "/workflow/jobs/J9") return testing_support::json(R"({"status":")" + status + "\"}");
    if (r.target == "/workflow/jobs/J9/result") return testing_support::json(R"({"artifact_url":")" + artifact + "\"}");
    // Any other target counts as the artifact's download, whatever its name.
    return testing_support::json("# summary\n");
  });
}

RunOptions optionsFor(const ScriptedServer& server, const std::string& cwd, const std::string& path) {
  RunOptions o;
  o.env = {"PATH=" + path, "TIDEWHARF_TOKEN=tok", "TIDEWHARF_BASE_URL=" + server.url()};
  // The base environment's own PATH is left out, so the one given above is the only one and
  // decides which opener is found.
  for (const auto& e : testing_support::baseEnv())
    if (e.rfind("PATH=", 0) != 0) o.env.push_back(e);
  o.cwd = cwd;
  return o;
}

}  // namespace

TEST(BinaryWorkflow, InterruptDuringTheWaitEndsTheRun) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto server = jobServer("running");
    TempDir dir;
    auto opts = optionsFor(server, dir.path(), "/usr/bin:/bin");
    opts.signal = sig;
    // Signal once the first status poll has arrived, that is, during the
    // 3-second wait before the next one.
    opts.signalWhen = [&] { return server.requests().size() >= 2; };
    auto r = testing_support::runBinary(kBinary, {"workflow", "run", "G", "--wait"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: context canceled\n");
    EXPECT_EQ(r.out, "");
    // Still two, so no poll followed the signal.
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST(BinaryWorkflow, OpenWithoutAnOpenerSavesTheFileThenFails) {
  auto server = jobServer("completed");
  TempDir dir;
  // An empty directory as the whole PATH, so no opener can be found.
  TempDir emptyPath;
  auto r = testing_support::runBinary(kBinary, {"workflow", "run", "G", "--open"},
                                      optionsFor(server, dir.path(), emptyPath.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "artifact saved: -summary.md\n"
            "error: exec: \"xdg-open\": executable file not found in $PATH\n");
  // The download is finished and kept even though opening it fails.
  EXPECT_EQ(platform::io::readFile(dir / "-summary.md"), "# summary\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "-summary.md").c_str(), &st), 0);
  // The mask drops the file type and leaves the permission bits: the artifact is private to its
  // owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(r.out.find("\"artifact_url\""), std::string::npos);
}

TEST(BinaryWorkflow, OpenRunsTheOpenerOnThePathAndWaitsForIt) {
  struct Case {
    std::string script;
    int status;
    std::string errTail;
  } cases[] = {
      {"#!/bin/sh\nprintf '%s|' \"$@\" > \"${0%/*}/args\"\n", 0, ""},
      {"#!/bin/sh\nprintf '%s|' \"$@\" > \"${0%/*}/args\"\nexit 4\n", 1, "error: exit status 4\n"},
  };
  for (const auto& c : cases) {
    auto server = jobServer("completed");
    TempDir dir, bin;
    platform::io::writeFile(bin / "xdg-open", c.script);
    ::chmod((bin / "xdg-open").c_str(), 0755);
    auto r = testing_support::runBinary(kBinary, {"workflow", "run", "G", "--open"},
                                        optionsFor(server, dir.path(), bin.path() + ":/usr/bin:/bin"));
    // The opener's status 4 becomes the program's status 1, with the number kept in the message.
    // It can only be known by waiting for the opener to end.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "artifact saved: -summary.md\n" + c.errTail);
    // One argument, in a form that cannot pass for an option.
    EXPECT_EQ(platform::io::readFile(bin / "args"), "./-summary.md|");
  }
}

// Trailing slashes are ignored and directories in the URL dropped: "sub/deck.pptx//" is saved as
// "deck.pptx".
TEST(BinaryWorkflow, ArtifactIsSavedUnderTheLastSegmentInTheWorkingDirectory) {
  struct Case {
    std::string url;
    std::string file;
  } cases[] = {
      {"/workflow/jobs/J9/artifacts/report.pdf", "report.pdf"},
      {"/workflow/jobs/J9/artifacts/sub/deck.pptx//", "deck.pptx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto server = jobServer("completed", c.url);
    TempDir dir, bin;
    platform::io::writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > \"${0%/*}/args\"\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    auto r = testing_support::runBinary(kBinary, {"workflow", "run", "G", "--open"},
                                        optionsFor(server, dir.path(), bin.path() + ":/usr/bin:/bin"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "artifact saved: " + c.file + "\n");
    EXPECT_EQ(platform::io::readFile(dir / c.file), "# summary\n");
    // A name without a leading dash reaches the opener unchanged, without the "./" that
    // "-summary.md" gets.
    EXPECT_EQ(platform::io::readFile(bin / "args"), c.file + "|");
  }
}

TEST(BinaryWorkflow, AnOutputFIFOIsWaitedOnForItsReaderUntilASignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto server = jobServer("completed", "/workflow/jobs/J9/artifacts/r.md");
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto opts = optionsFor(server, dir.path(), "/usr/bin:/bin");
    opts.signal = sig;
    // Some time after the artifact has come, when the program waits for
    // a reader that never comes; a signal sent earlier ends it the same way.
    std::optional<std::chrono::steady_clock::time_point> fetched;
    // Must be asked repeatedly. Waiting for a known job takes three requests, namely status,
    // result and artifact; the first call that sees them starts the clock, and a call more than
    // 300 ms later gives the signal.
    opts.signalWhen = [&] {
      if (!fetched && server.requests().size() >= 3) fetched = std::chrono::steady_clock::now();
      return fetched && std::chrono::steady_clock::now() - *fetched > std::chrono::milliseconds(300);
    };
    auto r = testing_support::runBinary(kBinary, {"workflow", "wait", "J9", "--output", dir / "fifo"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: context canceled\n");
    // The result is printed before the output file is opened, so it is there even though the
    // artifact was never written.
    EXPECT_NE(r.out.find("\"artifact_url\""), std::string::npos) << r.out;
  }
}

TEST(BinaryWorkflow, AnOutputFIFOWithAReaderOrStandardOutputGetsTheArtifact) {
  auto server = jobServer("completed", "/workflow/jobs/J9/artifacts/r.md");
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The reader comes once the program has the artifact and waits for one.
  std::string received;
  // Atomic because both threads use them: ended tells the reader to stop waiting for requests, and
  // finished tells the main thread that the reader is through.
  std::atomic<bool> ended = false, finished = false;
  std::thread reader([&] {
    while (server.requests().size() < 3 && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(dir / "fifo", std::ios::binary);  // waits for the writer
    received.assign(std::istreambuf_iterator<char>(in), {});
    finished = true;
  });
  auto r = testing_support::runBinary(kBinary, {"workflow", "wait", "J9", "--output", dir / "fifo"},
                                      optionsFor(server, dir.path(), "/usr/bin:/bin"));
  // Should the program have ended without writing, the reader still waits.
  for (ended = true; !finished; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    platform::Fd(::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK));
  // This cannot hang: the loop above keeps opening the FIFO for writing and closing it, which
  // gives a waiting reader its end of file. O_NONBLOCK makes the open fail at once when no reader
  // is there. Only after the join may received be read.
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "artifact saved: " + (dir / "fifo") + "\n");
  EXPECT_EQ(received, "# summary\n");

  // Standard output is a pipe here: the artifact follows the result.
  r = testing_support::runBinary(kBinary, {"workflow", "wait", "J9", "--output", "/dev/stdout"},
                                 optionsFor(server, dir.path(), "/usr/bin:/bin"));
  EXPECT_EQ(r.status, 0) << r.err;
  // The JSON result comes first and the artifact's bytes follow directly, so the two must be
  // written in that order.
  EXPECT_EQ(r.out, "{\n  \"artifact_url\": \"/workflow/jobs/J9/artifacts/r.md\"\n}\n# summary\n");
  EXPECT_EQ(r.err, "artifact saved: /dev/stdout\n");
}
