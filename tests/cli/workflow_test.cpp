/*
 * Runs the workflow command line through an AppHarness wired to a scripted server, then compares
 * the recorded requests and the error stream with exact strings. The tables cover submitting a
 * goal, flag parsing, building the inputs tree and the read-only subcommands. Each command case
 * gets its own server and harness, so the request count belongs to that case alone. Two tests skip
 * the harness and call cli::setInput directly, which keeps the rules for paths and values apart
 * from those for flags.
 */
#include <gtest/gtest.h>

#include "cli/app.hpp"
#include "cli/harness.hpp"
#include "cli/inputs.hpp"
#include "platform/io.hpp"
#include "support/errors.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/workflow_listing.hpp"

using testing_support::AppHarness;
using testing_support::Recorded;
using testing_support::ScriptedServer;
using testing_support::TempDir;

namespace {

// Held as a std::string so that the expected texts below can be joined to it with +.
const std::string kRunListing(testing_support::kWorkflowRunListing);

// The handler ignores the request, so a wrong path or body still gets this answer. What was sent
// is therefore checked through requests(), not through the reply.
ScriptedServer echoServer() {
  return ScriptedServer([](const Recorded&) { return testing_support::json(R"({"job_id":"J1","ok":true})"); });
}

}  // namespace

// Checks which goal, flags and defaults end up in the body. The goal must come directly after the
// subcommand or from --goal, and the positional one wins when both are given.
TEST(WorkflowSubmit, FlagsGoalAndBodies) {
  struct Case {
    cli::Args args;
    std::string wantBody;  // "" when nothing may be sent
    std::string wantErr;   // the error line, "" for success
  };
  // The tail of a run body, closing brace included. Bodies are compared as text with their keys in
  // alphabetical order, so the tail can follow "inputs" directly.
  const std::string runDefaults = R"("max_duration_seconds":780,"max_steps":6,"reuse_recipe":true,"save_recipe":true})";
  // A plan body leaves out max_duration_seconds and save_recipe even when their flags are given.
  // Boolean flags take a value only after "=": in "--reuse-recipe false --max-steps 9" the word
  // false is a positional argument that ends flag parsing, so max_steps stays 6 and reuse_recipe
  // stays true. "extra" stops --wait in the same way. Zero and negative numbers are sent
  // unchanged, and 0x10 is accepted as a number.
  std::vector<Case> cases = {
      {{"run", "Summarise it", "--url", "https://x.example/a?b=1"},
       R"({"goal":"Summarise it","inputs":{"source":{"url":"https://x.example/a?b=1"}},)" + runDefaults,
       ""},
      {{"plan", "G"}, R"({"goal":"G","inputs":{},"max_steps":6,"reuse_recipe":true})", ""},
      {{"plan", "G", "--save-recipe=false", "--max-duration", "5", "--wait", "--open", "--output", "x.pdf"},
       R"({"goal":"G","inputs":{},"max_steps":6,"reuse_recipe":true})",
       ""},
      {{"run", "--wait", "G"}, "", "error: a workflow goal is required as the first argument or --goal\n"},
      {{"plan", "", "--goal", "from flag"},
       R"({"goal":"from flag","inputs":{},"max_steps":6,"reuse_recipe":true})",
       ""},
      {{"plan", "positional", "--goal", "flag"},
       R"({"goal":"positional","inputs":{},"max_steps":6,"reuse_recipe":true})",
       ""},
      {{"plan", "  <untrimmed> "},
       R"({"goal":"  \u003cuntrimmed\u003e ","inputs":{},"max_steps":6,"reuse_recipe":true})",
       ""},
      {{"plan", " \t"}, "", "error: a workflow goal is required as the first argument or --goal\n"},
      {{"run", "G", "--reuse-recipe", "false", "--max-steps", "9"}, R"({"goal":"G","inputs":{},)" + runDefaults, ""},
      {{"run", "G", "--reuse-recipe=false", "--save-recipe=0"},
       R"({"goal":"G","inputs":{},"max_duration_seconds":780,"max_steps":6,"reuse_recipe":false,"save_recipe":false})",
       ""},
      {{"run", "G", "extra", "--wait"}, R"({"goal":"G","inputs":{},)" + runDefaults, ""},
      {{"plan", "G", "--max-steps", "-3", "--max-duration", "0x10"},
       R"({"goal":"G","inputs":{},"max_steps":-3,"reuse_recipe":true})",
       ""},
      {{"run", "G", "--max-steps", "0", "--max-duration", "-1"},
       R"({"goal":"G","inputs":{},"max_duration_seconds":-1,"max_steps":0,"reuse_recipe":true,"save_recipe":true})",
       ""},
  };
  for (const auto& c : cases) {
    // Needs at least two arguments in a case; the second is mostly the goal.
    SCOPED_TRACE(c.args[1]);
    auto server = echoServer();
    AppHarness h(server);
    h.app.PollInterval = std::chrono::milliseconds(1);
    cli::Args args = {"workflow"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    h.run(args);
    auto reqs = server.requests();
    // An empty wantBody marks a refused command: nothing may reach the server and the error line
    // is all that is printed to the error stream.
    if (c.wantBody.empty()) {
      EXPECT_TRUE(reqs.empty());
      EXPECT_EQ(h.err.str(), c.wantErr);
      continue;
    }
    // An ASSERT, because the lines below index reqs[0]. Exactly one request also shows that the
    // cases with --wait did not go on to poll.
    ASSERT_EQ(reqs.size(), 1u) << h.err.str();
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/workflow/" + c.args[0]);
    EXPECT_EQ(reqs[0].body, c.wantBody);
    // The server's compact reply comes out indented by two spaces and ends in a newline.
    EXPECT_EQ(h.out.str(), "{\n  \"job_id\": \"J1\",\n  \"ok\": true\n}\n");
    EXPECT_EQ(h.err.str(), "");
  }
}

// A flag error prints the parser's own message, then the listing, then the same message after
// "error: ". A help request has no first message but still counts as a failure. Messages name a
// flag with one dash even when it was typed with two, and names are case-sensitive, so -Goal is
// unknown although --goal exists.
TEST(WorkflowSubmit, FlagErrorsShowTheListingAndSendNothing) {
  struct Case {
    cli::Args args;
    std::string wantErr;
  } cases[] = {
      {{"run", "-h"}, kRunListing + "error: flag: help requested\n"},
      {{"run", "-Goal"},
       "flag provided but not defined: -Goal\n" + kRunListing + "error: flag provided but not defined: -Goal\n"},
      {{"run", "G", "--max-steps", "many"},
       "invalid value \"many\" for flag -max-steps: parse error\n" + kRunListing +
           "error: invalid value \"many\" for flag -max-steps: parse error\n"},
      {{"run", "G", "--wait=yes"},
       "invalid boolean value \"yes\" for -wait: parse error\n" + kRunListing +
           "error: invalid boolean value \"yes\" for -wait: parse error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto server = echoServer();
    AppHarness h(server);
    cli::Args args = {"workflow"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Asking for help exits with 1 as well.
    EXPECT_EQ(h.run(args), 1);
    EXPECT_EQ(h.err.str(), c.wantErr);
    EXPECT_TRUE(server.requests().empty());
  }
}

// The text splits at the first "=", so k=a=b gives "a=b". The right side is taken as JSON if it
// parses and as a plain string if not: 1e3 becomes 1000, while 007 and 1e400 stay text. A later
// input replaces what is in its way, so a=[1] followed by a.b=2 leaves {"a":{"b":2}}. Spaces
// inside path segments are kept.
TEST(WorkflowInputs, DottedPathsBuildNestedValues) {
  struct Case {
    std::vector<std::string> inputs;
    std::string want;
  } cases[] = {
      {{"a.b=1", "a.c=true"}, R"({"a":{"b":1,"c":true}})"},
      {{"a=[1]", "a.b=2"}, R"({"a":{"b":2}})"},
      {{"a.b=1", "a=2"}, R"({"a":2})"},
      {{"note=hello world"}, R"({"note":"hello world"})"},
      {{"code=007"}, R"({"code":"007"})"},
      {{"n=1e3", "f=1.50"}, R"({"f":1.5,"n":1000})"},
      {{"x="}, R"({"x":""})"},
      {{"x=null", "y= [1, {\"k\":false}] "}, R"({"x":null,"y":[1,{"k":false}]})"},
      {{"k=a=b", "q=\"quoted\""}, R"({"k":"a=b","q":"quoted"})"},
      {{" sp . x =1"}, R"({" sp ":{" x ":1}})"},
      {{"huge=1e400"}, R"({"huge":"1e400"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs[0]);
    // Shared by the inputs of one case, so that later ones merge into or overwrite earlier ones.
    json::Object tree;
    for (const auto& raw : c.inputs) cli::setInput(tree, raw);
    EXPECT_EQ(json::write(tree), c.want);
  }
}

// A missing "=" or an empty path is reported with the whole argument; an empty segment is reported
// with the path alone, without "=1".
TEST(WorkflowInputs, MalformedPathsAreRefused) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"=5", "--input must use dotted.path=value: \"=5\""},
      {"novalue", "--input must use dotted.path=value: \"novalue\""},
      {"a..b=1", "invalid empty input path segment in \"a..b\""},
      {".a=1", "invalid empty input path segment in \".a\""},
      {"a.=1", "invalid empty input path segment in \"a.\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    json::Object tree;
    EXPECT_EQ(testing_support::errorOf([&] { cli::setInput(tree, c.raw); }), c.want);
  }
}

// Later sources win: the file is loaded first, --input edits it, and the shortcut flags come last.
// With all three, source.url goes from "from-file" through "from-input" to "from-flag", while
// source.kind survives from the file.
TEST(WorkflowInputs, FileThenInputsThenShortcutsInThatOrder) {
  TempDir dir;
  // "evaluation" is a string here so that --question and the other evaluation flags have to
  // replace it with an object.
  platform::io::writeFile(dir / "inputs.json",
                          R"({"source":{"url":"from-file","kind":"web"},"evaluation":"text","keep":1})");
  // A file holding null is accepted and sent as null, unless a shortcut then turns it into an
  // object; a list is refused.
  platform::io::writeFile(dir / "null.json", "null");
  platform::io::writeFile(dir / "list.json", "[1]");
  platform::io::writeFile(dir / "broken.json", "{\"a\":");
  // A panel size of zero or less is left out of the inputs. 0x7fffffffffffffff is the largest
  // signed 64-bit value, 9223372036854775807, and must arrive without rounding.
  struct Case {
    cli::Args flags;
    std::string wantInputs;  // the inputs member, or the error line
  } cases[] = {
      {{"--inputs", dir / "inputs.json", "--input", "source.url=from-input", "--url", "from-flag", "--question", "Q?",
        "--audience", "buyers", "--panel-size", "5"},
       R"({"evaluation":{"audience":"buyers","panel_size":5,"question":"Q?"},"keep":1,"source":{"kind":"web","url":"from-flag"}})"},
      {{"--inputs", dir / "inputs.json", "--input", "source.url=from-input"},
       R"({"evaluation":"text","keep":1,"source":{"kind":"web","url":"from-input"}})"},
      {{"--panel-size", "0", "--input", "evaluation.x=1"}, R"({"evaluation":{"x":1}})"},
      {{"--panel-size", "-3"}, R"({})"},
      {{"--panel-size", "0x7fffffffffffffff"}, R"({"evaluation":{"panel_size":9223372036854775807}})"},
      {{"--inputs", dir / "null.json"}, "null"},
      {{"--inputs", dir / "null.json", "--url", "u"}, R"({"source":{"url":"u"}})"},
      {{"--inputs", dir / "list.json"}, "error: invalid inputs JSON: expected a JSON object\n"},
      {{"--inputs", dir / "broken.json"}, "error: invalid inputs JSON: unexpected end of JSON input\n"},
      {{"--inputs", dir / "missing.json"}, "error: open " + (dir / "missing.json") + ": no such file or directory\n"},
      {{"--input", "a..b=1"}, "error: invalid empty input path segment in \"a..b\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[1]);
    auto server = echoServer();
    AppHarness h(server);
    cli::Args args = {"workflow", "plan", "G"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    h.run(args);
    auto reqs = server.requests();
    // A test for the prefix. It cannot clash with an expected body, since no JSON text starts with
    // "error: ".
    if (c.wantInputs.rfind("error: ", 0) == 0) {
      EXPECT_EQ(h.err.str(), c.wantInputs);
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u) << h.err.str();
    EXPECT_EQ(reqs[0].body, R"({"goal":"G","inputs":)" + c.wantInputs + R"(,"max_steps":6,"reuse_recipe":true})");
  }
}

// The read-only subcommands send a GET with the job identifier percent-encoded, so "job 1" becomes
// job%201. Surplus arguments are ignored by capabilities but are a usage error for result.
TEST(WorkflowCommands, PathsAndUsage) {
  struct Case {
    cli::Args args;
    std::string wantTarget;  // "" when nothing may be sent
    std::string wantErr;
  } cases[] = {
      {{"capabilities", "extra"}, "/workflow/capabilities", ""},
      {{"recipes"}, "/workflow/recipes", ""},
      {{"status", "job 1"}, "/workflow/jobs/job%201", ""},
      {{"result", "J.."}, "/workflow/jobs/J../result", ""},
      {{}, "", "error: workflow subcommand required: capabilities, plan, run, status, result, recipes\n"},
      {{"Status", "J"}, "", "error: unknown workflow command \"Status\"\n"},
      {{"status"}, "", "error: usage: tidewharf workflow status JOB_ID\n"},
      {{"result", "a", "b"}, "", "error: usage: tidewharf workflow result JOB_ID\n"},
      {{"status", "a/b"}, "", "error: identifier is required and cannot contain /, ?, or #\n"},
      {{"result", ""}, "", "error: identifier is required and cannot contain /, ?, or #\n"},
  };
  for (const auto& c : cases) {
    // The case without a subcommand has no args[0] to read.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto server = echoServer();
    AppHarness h(server);
    cli::Args args = {"workflow"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    h.run(args);
    auto reqs = server.requests();
    // Compared before the branch, since successful cases must leave the error stream empty too.
    EXPECT_EQ(h.err.str(), c.wantErr);
    if (c.wantTarget.empty()) {
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, c.wantTarget);
    EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
  }
}
