/*
 * Runs "workflow run" against a scripted loopback service and checks what follows the submission:
 * polling the status, printing the result, then finding, downloading, saving and opening the
 * artifact. JobService supplies the replies and records the requests, so a test can judge a run by
 * its exit status, its output, the files on disk and the requests it made. The last recorded
 * request shows how far a run got: a refused artifact URL ends it at the result request. The
 * search for the URL inside a result is also tested directly, on parsed JSON without a service.
 */
#include "cli/job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "cli/app.hpp"
#include "cli/harness.hpp"
#include "platform/io.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

using testing_support::AppHarness;
using testing_support::Recorded;
using testing_support::Reply;
using testing_support::ScriptedServer;
using testing_support::TempDir;

namespace {

// A service for one submitted job: the run reply, the status replies in
// turn (the last one repeats), the result and the artifact bytes.
struct JobService {
  std::string runReply = R"({"job_id":"J1"})";
  // Must hold at least one entry: the handler computes size() - 1, which would wrap around for an
  // empty list.
  std::vector<std::string> statuses = {R"({"status":"completed"})"};
  std::string result = R"({"artifact_url":"/workflow/jobs/J1/artifacts/report.pdf"})";
  Reply artifact = testing_support::json("%PDF-1.7 bytes");
  // Counts status requests over the life of the service, not of one run, so a second run on the
  // same service goes on where the first stopped.
  size_t polls = 0;
  // The handler captures `this` and reads the members above, so the server stays the last member:
  // they are then built before it and destroyed after it. The object must also stay where it was
  // built, as a copy's handler would still use the old one.
  ScriptedServer server{[this](const Recorded& r) {
    if (r.target == "/workflow/run") return testing_support::json(runReply);
    // With three statuses, successive polls read entries 0, 1, 2 and then 2 again.
    if (r.target == "/workflow/jobs/J1") return testing_support::json(statuses[std::min(polls++, statuses.size() - 1)]);
    if (r.target == "/workflow/jobs/J1/result") return testing_support::json(result);
    // Any other target gets the artifact too, so a download from a wrong URL would look
    // successful. Tests that care must look at targets().
    return artifact;
  }};

  // Gives "METHOD target" strings in the recorded order, so a whole conversation can be compared
  // with one list.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

int runWorkflow(AppHarness& h, cli::Args flags) {
  cli::Args args = {"workflow", "run", "Make a report"};
  args.insert(args.end(), flags.begin(), flags.end());
  // This overwrites the interval on each call. A test that needs its own interval has to call
  // h.run itself, as the cancellation test does.
  h.app.PollInterval = std::chrono::milliseconds(1);
  return h.run(args);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // A result of 0 stands for a file that is not there, which is how the tests check that nothing
  // was written. Otherwise only the nine permission bits are returned.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace

TEST(WaitForJob, PollsUntilCompletedThenPrintsTheResult) {
  JobService svc;
  // Only the exact string "completed" ends the wait. Another letter case, a number, a missing
  // status and a null reply all lead to another poll.
  svc.statuses = {R"({"status":"queued"})",
                  R"({"status":"Completed"})",
                  R"({"status":7})",
                  "{}",
                  "null",
                  R"({"status":"completed","extra":1})"};
  // The keys stand out of order here while the expected output has "a" before "z", so the result
  // is decoded and written again, not copied through.
  svc.result = R"({"z":1,"a":"done"})";
  AppHarness h(svc.server);
  EXPECT_EQ(runWorkflow(h, {"--wait"}), 0) << h.err.str();
  std::vector<std::string> want = {"POST /workflow/run"};
  // One poll for each of the six scripted statuses; the result is requested only after the last.
  for (int i = 0; i < 6; ++i) want.push_back("GET /workflow/jobs/J1");
  want.push_back("GET /workflow/jobs/J1/result");
  EXPECT_EQ(svc.targets(), want);
  // One run keeps one connection for all its requests.
  EXPECT_EQ(svc.server.connections(), 1);
  // Only the result is printed, not the submission reply.
  EXPECT_EQ(h.out.str(), "{\n  \"a\": \"done\",\n  \"z\": 1\n}\n");
  EXPECT_EQ(h.err.str(), "");
}

// The error value is turned into text: objects as map[key:value] with sorted keys, lists with
// spaces between elements, strings without quotes. A missing error and a null one both read <nil>.
// Numbers change to an exponent when large or small enough: 123456 stays plain, 1000000 becomes
// 1e+06 and 0.00001 becomes 1e-05.
TEST(WaitForJob, FailedJobReportsItsErrorValue) {
  struct Case {
    std::string status;
    std::string want;
  } cases[] = {
      {R"({"status":"failed","error":{"message":"boom","code":"E1"}})",
       "workflow J1 failed: map[code:E1 message:boom]"},
      {R"({"status":"failed"})", "workflow J1 failed: <nil>"},
      {R"({"status":"failed","error":null})", "workflow J1 failed: <nil>"},
      {R"({"status":"failed","error":"quota exceeded"})", "workflow J1 failed: quota exceeded"},
      {R"({"status":"failed","error":[1000000,0.00001,123456,42,true,"a b"]})",
       "workflow J1 failed: [1e+06 1e-05 123456 42 true a b]"},
      {R"({"status":"failed","error":{"n":1.5e-7,"m":{"x":[]}}})", "workflow J1 failed: map[m:map[x:[]] n:1.5e-07]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    JobService svc;
    svc.statuses = {c.status};
    AppHarness h(svc.server);
    EXPECT_EQ(runWorkflow(h, {"--wait"}), 1);
    EXPECT_EQ(h.err.str(), "error: " + c.want + "\n");
    EXPECT_EQ(h.out.str(), "");
  }
}

TEST(WaitForJob, RunReplyWithoutAUsableJobIDStopsAfterThePost) {
  // The identifier becomes a segment of the status path, so "a/b" is as unusable as a missing,
  // numeric or empty one. The run uses --open alone, which is enough to make the command need an
  // identifier.
  for (const char* reply : {"null", "{}", R"({"job_id":42})", R"({"job_id":"a/b"})", R"({"job_id":""})"}) {
    SCOPED_TRACE(reply);
    JobService svc;
    svc.runReply = reply;
    AppHarness h(svc.server);
    EXPECT_EQ(runWorkflow(h, {"--open"}), 1);
    EXPECT_EQ(h.err.str(), "error: server response missing a valid job_id\n");
    EXPECT_EQ(svc.targets(), std::vector<std::string>{"POST /workflow/run"});
  }
  // A reply that is an array and not an object. No message is fixed for it, only that the run
  // fails and sends nothing after the submission.
  JobService list;
  list.runReply = "[1]";
  AppHarness h(list.server);
  EXPECT_EQ(runWorkflow(h, {"--wait"}), 1);
  EXPECT_EQ(list.targets(), std::vector<std::string>{"POST /workflow/run"});
}

// The --output flag by itself does not imply waiting: the submission reply is printed, its path
// stays untouched and no status is requested.
TEST(WaitForJob, OutputAloneDoesNotWait) {
  JobService svc;
  TempDir dir;
  AppHarness h(svc.server);
  EXPECT_EQ(runWorkflow(h, {"--output", dir / "r.pdf"}), 0);
  EXPECT_EQ(svc.targets(), std::vector<std::string>{"POST /workflow/run"});
  EXPECT_EQ(h.out.str(), "{\n  \"job_id\": \"J1\"\n}\n");
  EXPECT_EQ(modeOf(dir / "r.pdf"), 0u);
}

TEST(WaitForJob, CancellationEndsTheWaitAtOnce) {
  JobService svc;
  svc.statuses = {R"({"status":"running"})"};
  AppHarness h(svc.server);
  std::stop_source stop;
  // Two recorded requests mean that the submission and the first status poll have arrived, so the
  // stop falls in or just before the pause between polls.
  std::thread canceller([&] {
    while (svc.server.requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  // With a pause of an hour, the run can end promptly only if the stop request interrupts it.
  h.app.PollInterval = std::chrono::hours(1);
  EXPECT_EQ(h.run({"workflow", "run", "G", "--wait"}, platform::Context(stop.get_token())), 1);
  // Joined before the service and the stop source, which the thread uses by reference, go out of
  // scope.
  canceller.join();
  EXPECT_EQ(h.err.str(), "error: context canceled\n");
}

TEST(Artifact, SavedWithOwnerOnlyModeAndOverwrittenKeepingItsMode) {
  JobService svc;
  TempDir dir;
  {
    AppHarness h(svc.server);
    EXPECT_EQ(runWorkflow(h, {"--output", dir / "new.pdf"}), 0);  // --output alone: no wait
    EXPECT_EQ(runWorkflow(h, {"--wait", "--output", dir / "new.pdf"}), 0) << h.err.str();
    EXPECT_EQ(h.err.str(), "artifact saved: " + (dir / "new.pdf") + "\n");
    EXPECT_EQ(platform::io::readFile(dir / "new.pdf"), "%PDF-1.7 bytes");
    // A new file is readable and writable by its owner alone, whatever else the directory allows.
    EXPECT_EQ(modeOf(dir / "new.pdf"), 0600u);
    EXPECT_EQ(svc.targets().back(), "GET /workflow/jobs/J1/artifacts/report.pdf");
  }
  // The old content is 100 bytes and the artifact only 14, so overwriting without truncation would
  // leave a tail of "o" characters and fail the content check.
  platform::io::writeFile(dir / "old.pdf", std::string(100, 'o'));
  ::chmod((dir / "old.pdf").c_str(), 0644);
  AppHarness h(svc.server);
  EXPECT_EQ(runWorkflow(h, {"--wait", "--output", dir / "old.pdf"}), 0);
  EXPECT_EQ(platform::io::readFile(dir / "old.pdf"), "%PDF-1.7 bytes");
  // Overwriting must not tighten the mode to 0600: an existing file keeps the 0644 set above.
  EXPECT_EQ(modeOf(dir / "old.pdf"), 0644u);
}

TEST(Artifact, OpenHandsTheSavedFileToTheOpenerAndWaitsForIt) {
  TempDir dir;
  JobService svc;
  AppHarness h(svc.server);
  EXPECT_EQ(runWorkflow(h, {"--wait", "--output", ""}), 0);  // an empty --output does not fetch
  EXPECT_EQ(h.err.str(), "");
  EXPECT_TRUE(h.launched.empty());
  // Here --open comes without --wait and still leads through polling to the download.
  EXPECT_EQ(runWorkflow(h, {"--open", "--output", dir / "report.pdf"}), 0) << h.err.str();
  EXPECT_EQ(h.err.str(), "artifact saved: " + (dir / "report.pdf") + "\n");
  // The harness only records what it is asked to start, so no viewer opens during the test. ASSERT
  // is needed because the lines below index the first entry.
  ASSERT_EQ(h.launched.size(), 1u);
  EXPECT_EQ(h.launched[0].program, "xdg-open");
  EXPECT_EQ(h.launched[0].args, std::vector<std::string>{dir / "report.pdf"});
  EXPECT_EQ(h.launched[0].wait, platform::process::Wait::Yes);
}

TEST(Artifact, HiddenNamesFromTheServerAreRefusedWithoutDownloading) {
  // The hidden name stands as the last segment, behind a slash inside the query, and as the
  // segment before a trailing slash.
  for (const char* url : {"/workflow/jobs/J1/artifacts/.bashrc", "/workflow/jobs/J1/artifacts/x?v=/.profile",
                          "/workflow/jobs/J1/artifacts/sub/.ssh/"}) {
    SCOPED_TRACE(url);
    JobService svc;
    svc.result = std::string(R"({"artifact_url":")") + url + "\"}";
    AppHarness h(svc.server);
    // No --output is given, so the local file name would have to come from the server's URL.
    EXPECT_EQ(runWorkflow(h, {"--open"}), 1);
    EXPECT_EQ(h.err.str(), "error: completed workflow did not return a safe artifact_url\n");
    EXPECT_EQ(svc.targets().back(), "GET /workflow/jobs/J1/result");
    EXPECT_TRUE(h.launched.empty());
  }
  // A name the user gives is the user's choice.
  JobService svc;
  TempDir dir;
  AppHarness h(svc.server);
  // The same artifact is accepted under a hidden name here because --output supplies it.
  EXPECT_EQ(runWorkflow(h, {"--wait", "--output", dir / ".hidden"}), 0) << h.err.str();
  EXPECT_EQ(platform::io::readFile(dir / ".hidden"), "%PDF-1.7 bytes");
}

// A usable URL is a path below this job's own artifacts directory. The rows break that rule in
// turn: no URL at all, another host, another job, "artifactsx" without the separating slash, a "."
// or ".." segment, and a value that is not a string.
TEST(Artifact, UnsafeOrMissingURLsAreRefusedWithoutDownloading) {
  const std::string good = "/workflow/jobs/J1/artifacts/report.pdf";
  std::string results[] = {
      "{}",
      "null",
      R"({"artifact_url":"https://evil.example/workflow/jobs/J1/artifacts/x"})",
      R"({"artifact_url":"/workflow/jobs/J2/artifacts/x"})",
      R"({"artifact_url":"/workflow/jobs/J1/artifactsx"})",
      R"({"artifact_url":"/workflow/jobs/J1/artifacts/../../J2/artifacts/x"})",
      R"({"artifact_url":"/workflow/jobs/J1/artifacts/./x"})",
      R"({"artifact_url":"/workflow/jobs/J1/artifacts/.."})",
      R"({"artifact_url":42})",
      // The object's own empty string wins over the usable one nested in it.
      R"({"artifact_url":"","nested":{"artifact_url":")" + good + R"("}})",
  };
  for (const auto& result : results) {
    SCOPED_TRACE(result);
    JobService svc;
    svc.result = result;
    TempDir dir;
    AppHarness h(svc.server);
    EXPECT_EQ(runWorkflow(h, {"--wait", "--output", dir / "out"}), 1);
    EXPECT_EQ(h.err.str(), "error: completed workflow did not return a safe artifact_url\n");
    EXPECT_EQ(svc.targets().back(), "GET /workflow/jobs/J1/result");
    EXPECT_EQ(modeOf(dir / "out"), 0u);
  }
}

// An empty string means that nothing was found. A list then goes on to its next element, which is
// why the second row gives "later". An object's own artifact_url is taken before its other members
// are searched, so "top" wins over "inner". The last row shows that a plain string with the key's
// name is no match.
TEST(Artifact, SearchIsDepthFirstAndListsInOrder) {
  struct Case {
    std::string result;
    std::string want;
  } cases[] = {
      {R"([{"x":1},[{"artifact_url":"first"}],{"artifact_url":"second"}])", "first"},
      {R"({"data":{"items":[{"artifact_url":""},{"artifact_url":"later"}]}})", "later"},
      {R"({"artifact_url":"top","deeper":{"artifact_url":"inner"}})", "top"},
      {R"({"a":[1,"s",null,true]})", ""},
      {R"("artifact_url")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(cli::findArtifact(json::parse(c.result)), c.want);
  }
}

TEST(Artifact, FailedDownloadWritesNothingAndKeepsAnExistingFile) {
  TempDir dir;
  platform::io::writeFile(dir / "keep.pdf", "precious");
  struct Case {
    Reply reply;
    // Only this much of the error text is compared. The HTTP row gives the complete message, the
    // interrupted transfer just its beginning.
    std::string wantErrPrefix;
  } cases[] = {
      {testing_support::json(R"({"detail":"artifact expired"})", 404),
       "error: TideWharf returned HTTP 404: \"artifact expired\"\n"},
      {[] {
         Reply r = testing_support::json(std::string(5000, 'x'));
         r.cutAfter = 10;
         return r;
       }(),
       "error: GET "},
  };
  for (const auto& c : cases) {
    JobService svc;
    svc.artifact = c.reply;
    AppHarness h(svc.server);
    EXPECT_EQ(runWorkflow(h, {"--wait", "--output", dir / "keep.pdf"}), 1);
    EXPECT_EQ(h.err.str().substr(0, c.wantErrPrefix.size()), c.wantErrPrefix);
    // The old bytes survive, so the target must not be truncated before the download has
    // succeeded.
    EXPECT_EQ(platform::io::readFile(dir / "keep.pdf"), "precious");
    // The same failure with a name not yet in use: no empty or partial file may be left behind.
    EXPECT_EQ(runWorkflow(h, {"--wait", "--output", dir / "new.pdf"}), 1);
    EXPECT_EQ(modeOf(dir / "new.pdf"), 0u);
  }
}

TEST(Artifact, MissingDirectoryFailsAfterTheDownload) {
  JobService svc;
  TempDir dir;
  AppHarness h(svc.server);
  // The "out" directory does not exist and is not created, so the failure comes from opening the
  // file, after the artifact has been fetched.
  EXPECT_EQ(runWorkflow(h, {"--wait", "--output", dir / "out/r.pdf"}), 1);
  EXPECT_EQ(h.err.str(), "error: open " + (dir / "out/r.pdf") + ": no such file or directory\n");
  EXPECT_EQ(svc.targets().back(), "GET /workflow/jobs/J1/artifacts/report.pdf");
  // The result was printed before the artifact step failed.
  EXPECT_NE(h.out.str().find("artifact_url"), std::string::npos);
}

TEST(Artifact, DotJobIdentifierCannotLeadOutOfTheJobsArtifacts) {
  ScriptedServer server([](const Recorded& r) {
    // An identifier of ".." contains no slash and is accepted, so the status and result requests
    // are still sent.
    if (r.target == "/workflow/run") return testing_support::json(R"({"job_id":".."})");
    if (r.target == "/workflow/jobs/..") return testing_support::json(R"({"status":"completed"})");
    // Taken literally, this URL does start with the job's own artifacts path. It is the ".."
    // segment that gets it refused.
    return testing_support::json(R"({"artifact_url":"/workflow/jobs/../artifacts/secrets.json"})");
  });
  TempDir dir;
  AppHarness h(server);
  EXPECT_EQ(runWorkflow(h, {"--wait", "--output", dir / "out"}), 1);
  EXPECT_EQ(h.err.str(), "error: completed workflow did not return a safe artifact_url\n");
  auto reqs = server.requests();
  // Submission, status and result; a fourth request would be the download.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs.back().target, "/workflow/jobs/../result");
}

TEST(Artifact, EncodedDotSegmentsAndControlCharactersAreRefusedWithoutDownloading) {
  // JSON texts of artifact_url: dot segments a server or proxy decodes and
  // resolves, and names that would steer the terminal or name a file with
  // escape characters in it.
  const char* urls[] = {
      R"("/workflow/jobs/J1/artifacts/%2e%2e/%2E%2E/.%2e/%2e%2e/recipes")",
      R"("/workflow/jobs/J1/artifacts/%2E%2e/x")",
      R"("/workflow/jobs/J1/artifacts/%2e/x")",
      R"("/workflow/jobs/J1/artifacts/x/%2E")",
      R"("/workflow/jobs/J1/artifacts/\u001b]52;c;cm0gLXJmIH4K\u0007.md")",
      R"("/workflow/jobs/J1/artifacts/a\u009b31m.md")",
      R"("/workflow/jobs/J1/artifacts/a\u0080.md")",
      R"("/workflow/jobs/J1/artifacts/a\u009f.md")",
      R"("/workflow/jobs/J1/artifacts/report\r\n.md")",
      R"("/workflow/jobs/J1/artifacts/tab\t.md")",
      R"("/workflow/jobs/J1/artifacts/del\u007f.md")",
      R"("/workflow/jobs/J1/artifacts/\u001b[2J/report.md")",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    JobService svc;
    svc.result = std::string(R"({"artifact_url":)") + url + "}";
    TempDir dir;
    AppHarness h(svc.server);
    EXPECT_EQ(runWorkflow(h, {"--wait", "--output", dir / "out"}), 1);
    EXPECT_EQ(h.err.str(), "error: completed workflow did not return a safe artifact_url\n");
    EXPECT_EQ(svc.targets().back(), "GET /workflow/jobs/J1/result");
    EXPECT_EQ(modeOf(dir / "out"), 0u);
  }
  // Neighbours of those that stay: "..." is no dot segment, "%252e" decodes
  // to "%2e" only, and U+00A0 is no control.
  for (const char* url : {"/workflow/jobs/J1/artifacts/.../r.md", "/workflow/jobs/J1/artifacts/%252e/r.md",
                          "/workflow/jobs/J1/artifacts/%2e%2e%2e/r.md", "/workflow/jobs/J1/artifacts/r\u00a0.md"}) {
    SCOPED_TRACE(url);
    JobService svc;
    svc.result = std::string(R"({"artifact_url":")") + url + "\"}";
    TempDir dir;
    AppHarness h(svc.server);
    EXPECT_EQ(runWorkflow(h, {"--wait", "--output", dir / "out"}), 0) << h.err.str();
    EXPECT_EQ(platform::io::readFile(dir / "out"), "%PDF-1.7 bytes");
  }
}

TEST(Artifact, TheSavedLineShowsTheNameTerminalSafe) {
  JobService svc;
  TempDir dir;
  AppHarness h(svc.server);
  // The name holds an escape character, a bell, U+009B as the bytes c2 9b, and U+202E, which
  // reverses the direction of displayed text.
  const std::string name = dir / "r\x1b]0;x\x07\xc2\x9b\xe2\x80\xae.pdf";
  EXPECT_EQ(runWorkflow(h, {"--wait", "--output", name}), 0) << h.err.str();
  // ASCII controls appear in caret form, as ^[ and ^G, U+009B as its two bytes in hexadecimal, and
  // U+202E as its code point. The doubled backslashes stand for single ones in the output.
  EXPECT_EQ(h.err.str(), "artifact saved: " + (dir / "r^[]0;x^G\\xc2\\x9b\\u202e.pdf") + "\n");
  // Only the message is altered; the file on disk has the name exactly as given.
  EXPECT_EQ(platform::io::readFile(name), "%PDF-1.7 bytes");
}
