// Help needs no settings: no token, no stored session, nothing read from the
// environment and nothing sent.

#include "cli/help.hpp"

#include <gtest/gtest.h>

#include <set>

#include "cli/harness.hpp"
#include "support/workflow_listing.hpp"

using testing_support::AppHarness;

namespace {

// An entry added here needs a groupHelp text that opens with "Usage: tidewharf" and the group's
// name, since the first test checks each one for that.
const char* const kGroups[] = {"workflow", "persona", "simulation", "mcp", "auth"};

// The flag names ("--name") of a listing that a flag set writes.
std::set<std::string> listedFlags(const std::string& listing) {
  std::set<std::string> flags;
  // Only text that ends in a newline is visited, so an unterminated last line would be left out.
  // The condition assigns `end` before the body reads it.
  for (size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = listing.substr(start, end - start);
    // Flag lines start with two spaces and a dash; their description lines start with four spaces
    // and a tab and do not match. For "  -json string" the space after the name is at index 7, so
    // substr(3, 4) gives "json", stored as "--json". A switch such as "  -open" has no later
    // space: the count is then close to npos and substr stops at the line's end.
    if (line.rfind("  -", 0) == 0) flags.insert("--" + line.substr(3, line.find(' ', 3) - 3));
  }
  return flags;
}

}  // namespace

TEST(GroupHelp, EachGroupAnswersItsHelpWordsWithoutSettings) {
  for (const char* group : kGroups) {
    for (const char* word : {"--help", "-h", "-help"}) {
      SCOPED_TRACE(std::string(group) + " " + word);
      // The harness is built without a server, so its environment holds no token. A command that
      // needed the client would end with the "not signed in" error instead of 0.
      AppHarness h;
      EXPECT_EQ(h.run({group, word}), 0);
      EXPECT_EQ(h.out.str(), cli::groupHelp(group));
      // rfind with position 0 can match only at the very start, which makes this a prefix test.
      EXPECT_EQ(h.out.str().rfind(std::string("Usage: tidewharf ") + group, 0), 0u);
      EXPECT_EQ(h.err.str(), "");
      // The harness counts each call of Getenv, so 0 rules out even a lookup of a variable that is
      // not set.
      EXPECT_EQ(h.lookups, 0);
    }
  }
  // A name that is not a group yields an empty text, not an error.
  EXPECT_EQ(cli::groupHelp("help"), "");
}

// The flags are read from the listings the program prints, so a new flag on one of these commands
// fails here until the group's help names it.
TEST(GroupHelp, NamesEverySubcommandAndEveryFlagItsListingsShow) {
  struct Case {
    std::string group;
    std::vector<std::string> subcommands;
    std::vector<cli::Args> listings;  // commands whose flag listing the help must cover
  } cases[] = {
      {"workflow",
       {"capabilities", "recipes", "plan", "run", "status", "result", "wait"},
       {{"workflow", "plan", "-h"}, {"workflow", "run", "-h"}, {"workflow", "wait", "-h"}}},
      {"persona",
       {"catalog-status", "dimensions", "sample", "cohort-create", "cohort-get", "cohort-list", "session-create",
        "session-turn", "session-get", "session-list", "session-complete"},
       {{"persona", "sample", "-h"}}},
      {"simulation",
       {"explore", "neural", "continue", "preview", "run", "status", "result", "quota"},
       {{"simulation", "continue", "G", "-h"}}},
      {"mcp", {"serve"}, {}},
      {"auth", {"login", "status", "logout"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    const std::string help(cli::groupHelp(c.group));
    // The newline and two spaces before the name and the space after it tie the match to a whole
    // entry: "status" is not satisfied by "catalog-status".
    for (const auto& sub : c.subcommands) EXPECT_NE(help.find("\n  " + sub + " "), std::string::npos) << sub;
    for (const auto& args : c.listings) {
      AppHarness h;
      // Help for a subcommand's flags counts as a failed run, with exit status 1 and the text on
      // stderr, unlike group help, which exits with 0 and writes to stdout.
      EXPECT_EQ(h.run(args), 1);
      const std::set<std::string> flags = listedFlags(h.err.str());
      // Without this check the loop below would pass with nothing to compare if the listing's
      // layout changed and no line matched.
      EXPECT_FALSE(flags.empty());
      for (const auto& flag : flags) EXPECT_NE(help.find("  " + flag + " "), std::string::npos) << flag;
    }
    // Every line fits a terminal of 80 columns.
    for (size_t start = 0, end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
      EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
  }
}

TEST(FlagHelp, ListingsOfSubcommandsWithFlagsNeedNoSettings) {
  const std::string run(testing_support::kWorkflowRunListing);
  // The plan and run commands take the same flags, so only the title line is exchanged; the
  // substring keeps the newline that ends it.
  const std::string plan = "Usage of workflow plan:" + run.substr(run.find('\n'));
  const std::string wait =
      "Usage of workflow wait:\n  -open\n    \tdownload and open the final artifact\n"
      "  -output string\n    \tartifact output path\n";
  const std::string json = "Usage of json request:\n  -json string\n    \trequest JSON path, or - for stdin\n";
  const std::string answer =
      "Usage of simulation continue:\n  -answer value\n    \ttyped answer; JSON arrays/objects are accepted as "
      "values\n";
  // Help is recognised in first place, after a positional word and after other flags, with one
  // dash or two, and also when a value is attached, as in "-h=1".
  struct Case {
    cli::Args args;
    std::string listing;
  } cases[] = {
      {{"workflow", "run", "-h"}, run},
      {{"workflow", "run", "Goal", "--wait", "--help"}, run},
      {{"workflow", "plan", "G", "-h=1"}, plan},
      {{"workflow", "plan", "--url", "u", "--h"}, plan},
      {{"workflow", "wait", "-h"}, wait},
      {{"workflow", "wait", "J1", "--open", "-help"}, wait},
      {{"persona", "sample", "--help"}, json},
      {{"persona", "cohort-create", "--json", "x.json", "-h"}, json},
      {{"persona", "session-create", "-h"}, json},
      {{"simulation", "continue", "G", "-h"}, answer},  // no TIDEWHARF_MCP_URL either
      {{"simulation", "continue", "G", "--answer", "a=1", "--help"}, answer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    AppHarness h;
    EXPECT_EQ(h.run(c.args), 1);
    EXPECT_EQ(h.err.str(), c.listing + "error: flag: help requested\n");
    EXPECT_EQ(h.out.str(), "");
    EXPECT_EQ(h.lookups, 0);
  }
}

// With neither token nor stored session, building the client fails with the sign-in error. Seeing
// that message therefore shows that the arguments were not taken as a request for help. The auth
// row ends in its own usage error instead.
TEST(FlagHelp, EverythingElseStillBuildsTheClientFirst) {
  const std::string notSignedIn = "error: not signed in; run tidewharf auth login\n";
  struct Case {
    cli::Args args;
    std::string err;
  } cases[] = {
      {{"workflow", "status", "-h"}, notSignedIn},  // an identifier, not a flag
      {{"workflow", "result", "--help"}, notSignedIn},
      {{"workflow", "run", "--bogus", "-h"}, notSignedIn},     // the first flag error is not help
      {{"workflow", "run", "G", "extra", "-h"}, notSignedIn},  // flags stop at "extra"
      {{"workflow", "--help", "extra"}, notSignedIn},
      {{"workflow", "-h", "-h"}, notSignedIn},
      {{"workflow"}, notSignedIn},
      {{"persona", "cohort-get", "-h"}, notSignedIn},
      {{"simulation", "continue", "-h"}, notSignedIn},  // the guide token, taken as typed
      {{"mcp", "serve", "-h"}, notSignedIn},
      {{"frobnicate", "--help"}, notSignedIn},
      {{"Workflow", "--help"}, notSignedIn},
      {{"auth", "login", "-h"}, "error: usage: tidewharf auth login|status|logout\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    AppHarness h;
    EXPECT_EQ(h.run(c.args), 1);
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_EQ(h.out.str(), "");
  }
}

TEST(GroupHelp, AuthSaysWhereTheSessionIsKeptAndWhenAFileIsTheChoice) {
  const std::string help(cli::groupHelp("auth"));
  // The last phrase contains a line break, so wrapping that paragraph of the help differently
  // fails this test even if the words stay the same.
  for (const char* words :
       {"desktop's secret store", "TIDEWHARF_SESSION_FILE", "unencrypted", "machine without a desktop\nkeyring"})
    EXPECT_NE(help.find(words), std::string::npos) << words;
}
