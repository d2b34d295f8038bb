// Values nested as deep as the JSON reader allows (10000 levels) reach the
// program from three sides: the command line, an inputs file and the
// service's replies. Each must be handled without the machine stack
// growing with the depth; the sanitizer build's stack overflows well
// before 10000 levels of recursion.

#include <gtest/gtest.h>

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

constexpr std::size_t kMaxDepth = 10000;

// `levels` objects {"key": ...} around `leaf`, as compact JSON.
std::string nestedObjects(std::size_t levels, std::string_view key, std::string_view leaf) {
  std::string open = "{\"" + std::string(key) + "\":";
  std::string s;
  s.reserve(levels * (open.size() + 1) + leaf.size());
  for (std::size_t i = 0; i < levels; ++i) s += open;
  s += leaf;
  s.append(levels, '}');
  return s;
}

// `levels` arrays around `leaf`, compact.
std::string nestedArrays(std::size_t levels, std::string_view leaf) {
  return std::string(levels, '[') + std::string(leaf) + std::string(levels, ']');
}

ScriptedServer okServer() {
  return ScriptedServer([](const Recorded&) { return testing_support::json(R"({"ok":true})"); });
}

const char* const kPlanTail = R"(,"max_steps":6,"reuse_recipe":true})";

}  // namespace

TEST(DeepValues, DottedInputPathOfTheMaximumDepth) {
  std::string path = "a";
  for (std::size_t i = 1; i < kMaxDepth; ++i) path += ".a";
  ScriptedServer server = okServer();
  AppHarness h(server);
  ASSERT_EQ(h.run({"workflow", "plan", "G", "--input", path + "=[1]"}), 0) << h.err.str().substr(0, 200);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].body == R"({"goal":"G","inputs":)" + nestedObjects(kMaxDepth, "a", "[1]") + kPlanTail);
  EXPECT_EQ(h.out.str(), "{\n  \"ok\": true\n}\n");
}

TEST(DeepValues, InputsFileOfTheMaximumDepth) {
  TempDir dir;
  std::string inputs = nestedObjects(kMaxDepth, "deep", R"("leaf")");
  platform::io::writeFile(dir / "inputs.json", inputs);
  ScriptedServer server = okServer();
  AppHarness h(server);
  ASSERT_EQ(h.run({"workflow", "plan", "G", "--inputs", dir / "inputs.json", "--input", "extra=1"}), 0)
      << h.err.str().substr(0, 200);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The file's object with the flag's member added.
  std::string want = inputs.substr(0, inputs.size() - 1) + R"(,"extra":1})";
  EXPECT_TRUE(requests[0].body == R"({"goal":"G","inputs":)" + want + kPlanTail);
}

// A hostile or broken service: the job's status, its error and its result
// nest as deep as a reply may. The status is read into a value, a failed
// job's error is shown as text, and the result is printed and then
// searched for the artifact.
TEST(DeepValues, JobRepliesOfTheMaximumDepth) {
  const std::string deepStatus = nestedObjects(kMaxDepth - 1, "p", "1");
  // Indented, this result is some 200 MB of text.
  const std::string deepResult = nestedObjects(kMaxDepth - 1, "r", R"({"artifact_url":"/elsewhere"})");
  struct Case {
    std::string status, result;
    cli::Args flags;
    std::string wantErr, wantOut;  // wantOut: for a short result
  } cases[] = {
      {R"({"status":"completed","progress":)" + deepStatus + "}", "{}", {"--wait"}, "", "{}\n"},
      {R"({"status":"failed","error":)" + nestedArrays(kMaxDepth - 1, "7") + "}",
       "{}",
       {"--wait"},
       "error: workflow J1 failed: " + std::string(kMaxDepth - 1, '[') + "7" + std::string(kMaxDepth - 1, ']') + "\n",
       ""},
      {R"({"status":"completed"})",
       deepResult,
       {"--wait", "--output", "report.pdf"},
       "error: completed workflow did not return a safe artifact_url\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.back() + " " + c.status.substr(0, 40));
    ScriptedServer server([&](const Recorded& r) {
      if (r.target == "/workflow/run") return testing_support::json(R"({"job_id":"J1"})");
      if (r.target == "/workflow/jobs/J1") return testing_support::json(c.status);
      return testing_support::json(c.result);
    });
    AppHarness h(server);
    h.app.PollInterval = std::chrono::milliseconds(1);
    cli::Args args = {"workflow", "run", "G"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    h.run(args);
    EXPECT_TRUE(h.err.str() == c.wantErr) << h.err.str().substr(0, 200);
    if (c.result.size() < 100) {
      EXPECT_EQ(h.out.str(), c.wantOut);
      continue;
    }
    // Compared line by line, so as not to build a second 200 MB text.
    const std::string& out = h.out.str();
    std::size_t at = 0;
    bool same = true;
    auto line = [&](std::size_t indent, std::string_view text) {
      same = same && out.compare(at, indent, std::string(indent, ' ')) == 0 &&
             out.compare(at + indent, text.size(), text) == 0;
      at += indent + text.size();
    };
    line(0, "{\n");
    for (std::size_t level = 1; level < kMaxDepth; ++level) line(2 * level, "\"r\": {\n");
    line(2 * kMaxDepth, "\"artifact_url\": \"/elsewhere\"\n");
    for (std::size_t level = kMaxDepth; level-- > 0;) line(2 * level, "}\n");
    EXPECT_TRUE(same && at == out.size()) << out.substr(0, 100);
  }
}
