/*
 * Pins down how a FlagSet reads command-line arguments, what it writes to its output and what it
 * throws. Much of the code shares a fixture whose flags are bound to references: a test calls
 * set.parse, then looks at the bound variables, at set.args() for what was left over and at the
 * StringWriter for text written. A failed parse throws FlagError and also writes the message and
 * the listing, so failure tests check both. The later tests build small sets of their own for the
 * listing's layout, a help flag defined by the caller, an output that throws and names that are
 * refused.
 */
#include "platform/flags.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/io.hpp"
#include "platform/text.hpp"
#include "support/errors.hpp"
#include "support/workflow_listing.hpp"

namespace platform::flags {
namespace {

using Args = std::vector<std::string>;

using testing_support::kWorkflowRunListing;

// The workflow command's set, defined in its own (unsorted) order.
class WorkflowFlags : public ::testing::Test {
 protected:
  // Declared before `set`, which is given it on construction: members are built in declaration
  // order, so the writer exists before the set and its flags.
  io::StringWriter out;
  FlagSet set{"workflow run", out};
  // The define calls return references to the variables that parse writes, so tests read results
  // straight from these members. They must stay below `set`, because their initialisers call into
  // it.
  std::string& goal = set.text("goal", "", "outcome to complete");
  std::string& inputs = set.text("inputs", "", "JSON file containing named inputs");
  std::string& url = set.text("url", "", "source URL shortcut");
  std::string& question = set.text("question", "", "evaluation question shortcut");
  std::string& audience = set.text("audience", "", "evaluation audience shortcut");
  std::int64_t& panelSize = set.integer("panel-size", 0, "persona panel size shortcut");
  bool& reuseRecipe = set.boolean("reuse-recipe", true, "reuse compatible saved recipes");
  bool& saveRecipe = set.boolean("save-recipe", true, "save successful workflow as a recipe");
  std::int64_t& maxSteps = set.integer("max-steps", 6, "maximum workflow steps");
  std::int64_t& maxDuration = set.integer("max-duration", 780, "maximum execution seconds");
  bool& wait = set.boolean("wait", false, "poll until terminal and fetch the result");
  bool& open = set.boolean("open", false, "download and open the final artifact; implies --wait");
  std::string& output = set.text("output", "", "artifact output path");
  // A list flag is defined without a default: it starts empty, and repeated uses append instead of
  // replacing.
  std::vector<std::string>& input = set.list("input", "named dotted input path=value (repeatable)");

  // Parses `args`, expecting failure; returns the error's message.
  std::string parseError(const Args& args) {
    // FlagError alone is caught, so an exception of another type escapes and fails the test.
    try {
      set.parse(args);
    } catch (const FlagError& e) {
      return e.what();
    }
    // Records the failure without stopping the test; the empty string returned next then fails a
    // comparison with the expected message as well.
    ADD_FAILURE() << "no error for " << ::testing::PrintToString(args);
    return "";
  }
};

TEST_F(WorkflowFlags, ListingIsSortedByNameWithKindsAndDefaults) {
  EXPECT_EQ(set.usage(), kWorkflowRunListing);
  // Asking for the listing must not print it: usage() hands back a string, while failures and help
  // write the same text to `out`.
  EXPECT_EQ(out.str(), "");
}

TEST_F(WorkflowFlags, DefaultsHoldUntilParsed) {
  // An empty argument list is a successful parse that touches no variable, so the values given at
  // definition are still there afterwards.
  set.parse({});
  EXPECT_EQ(maxSteps, 6);
  EXPECT_EQ(maxDuration, 780);
  EXPECT_TRUE(reuseRecipe);
  EXPECT_FALSE(wait);
  EXPECT_TRUE(input.empty());
  EXPECT_TRUE(set.args().empty());
}

TEST_F(WorkflowFlags, AcceptsEveryWayOfWritingFlagsAndValues) {
  // One dash and two mean the same, and a value follows after '=' or as the next argument. The
  // first '=' is the one that splits, so "--input=c=d=e" gives "c=d=e". "-3" is taken as the value
  // of --panel-size despite its dash, and "--url=" sets an empty string instead of asking for an
  // argument.
  set.parse({"--goal", "summarise", "-max-steps=9", "--wait", "-input", "a.b=1", "--input=c=d=e", "--panel-size", "-3",
             "-output", "--open", "-save-recipe=false", "--url=", "-question=what?"});
  EXPECT_EQ(goal, "summarise");
  EXPECT_EQ(maxSteps, 9);
  EXPECT_TRUE(wait);
  EXPECT_EQ(input, (Args{"a.b=1", "c=d=e"}));
  EXPECT_EQ(panelSize, -3);
  // A value-taking flag consumes the next argument even when it looks like a flag.
  EXPECT_EQ(output, "--open");
  EXPECT_FALSE(open);
  // The default is true, so false here shows that the "=false" form was read.
  EXPECT_FALSE(saveRecipe);
  EXPECT_EQ(url, "");
  EXPECT_EQ(question, "what?");
  EXPECT_TRUE(set.args().empty());
  EXPECT_EQ(out.str(), "");
}

TEST_F(WorkflowFlags, RepeatedFlagKeepsLastValueAndListCollectsAll) {
  // The last occurrence wins whichever form it takes: --max-steps goes to 1 and then 2, and --wait
  // sets true before --wait=false takes it back.
  set.parse({"--goal", "first", "--max-steps", "1", "--goal=second", "--max-steps=2", "--input", "x=1", "--wait",
             "--input", "x=2", "--wait=false"});
  EXPECT_EQ(goal, "second");
  EXPECT_EQ(maxSteps, 2);
  EXPECT_EQ(input, (Args{"x=1", "x=2"}));
  EXPECT_FALSE(wait);
}

TEST_F(WorkflowFlags, StopsAtFirstNonFlagAndLeavesTheRest) {
  struct Case {
    Args args;
    Args rest;
    bool wait;
  };
  // "--" ends the flags and is itself dropped, so {"--wait", "--", "--open"} leaves {"--open"},
  // but a second "--" is kept as an ordinary argument. A lone "-" and an empty string count as
  // non-flags: they stop the parse and stay in the rest.
  const Case cases[] = {
      {{"goal", "--wait"}, {"goal", "--wait"}, false},
      {{"--wait", "goal", "--open"}, {"goal", "--open"}, true},
      {{"-", "--wait"}, {"-", "--wait"}, false},
      {{"", "--wait"}, {"", "--wait"}, false},
      {{"--wait", "--", "--open"}, {"--open"}, true},
      {{"--", "--", "x"}, {"--", "x"}, false},
      {{"-wait", "--"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // One set serves the whole table, so the variable is put back by hand; a true from an earlier
    // case could otherwise pass for this one's result.
    wait = false;
    set.parse(c.args);
    EXPECT_EQ(set.args(), c.rest);
    EXPECT_EQ(wait, c.wait);
    // Where --open appears in the table, it stands after the point at which parsing stops, so it
    // must have no effect.
    EXPECT_FALSE(open);
  }
}

TEST_F(WorkflowFlags, SwitchNeverTakesTheNextArgument) {
  // A switch takes an explicit value through '=' alone. Here "false" is the first non-flag:
  // parsing stops there, the recipe flag ends up true, and --wait is left among the arguments
  // unread.
  set.parse({"--reuse-recipe", "false", "--wait"});
  EXPECT_TRUE(reuseRecipe);
  EXPECT_FALSE(wait);
  EXPECT_EQ(set.args(), (Args{"false", "--wait"}));

  set.parse({"--reuse-recipe=false"});
  EXPECT_FALSE(reuseRecipe);
}

TEST_F(WorkflowFlags, SwitchValuesFollowTheBooleanSpellings) {
  const std::pair<std::string, bool> cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"true", true},   {"TRUE", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false},
  };
  for (const auto& [spelling, expected] : cases) {
    // Starts from the opposite value, so a parse that wrote nothing would be caught.
    wait = !expected;
    set.parse({"-wait=" + spelling});
    EXPECT_EQ(wait, expected) << spelling;
  }
}

TEST_F(WorkflowFlags, IntegersAcceptSignsBasePrefixesAndUnderscores) {
  // The prefix picks the base: a leading 0 or 0o means octal, so 017 is 1 * 8 + 7 = 15; 0x1F is 16
  // + 15 = 31; 0b101 is 5. An underscore may stand between digits or right after the prefix. The
  // last rows are the ends of the 64-bit range, whose minimum has a magnitude one larger than its
  // maximum.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"42", 42},
      {"017", 15},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_7", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [value, expected] : cases) {
    // Back to the default, so that the result of the row before cannot satisfy the next check.
    maxSteps = 6;
    set.parse({"--max-steps", value});
    EXPECT_EQ(maxSteps, expected) << value;
  }
}

TEST_F(WorkflowFlags, BadIntegersNameTheFaultAndKeepTheValue) {
  // "08" fails because the leading 0 selects octal, which has no digit 8; "0x" and "0b" lack
  // digits; underscores at the start, at the end or doubled are refused. 9223372036854775808 is
  // one past the maximum and -9223372036854775809 one past the minimum, so they are well formed
  // and give the range fault instead.
  const std::pair<std::string, std::string> cases[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"ten", "parse error"},
      {" 1", "parse error"},
      {"1.5", "parse error"},
      {"1e3", "parse error"},
      {"08", "parse error"},
      {"0x", "parse error"},
      {"0b", "parse error"},
      {"0b2", "parse error"},
      {"0xg", "parse error"},
      {"1_", "parse error"},
      {"_1", "parse error"},
      {"-_1", "parse error"},
      {"1__0", "parse error"},
      {"0x__1", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"18446744073709551616", "value out of range"},
      // Overflow is found before the stray character after it.
      {"99999999999999999999x", "value out of range"},
  };
  for (const auto& [value, fault] : cases) {
    SCOPED_TRACE(value);
    // The rows share one writer, and the exact comparison below would otherwise see the text of
    // earlier rows too.
    out.clear();
    // Messages show the flag with one dash although two were typed.
    const std::string expected = "invalid value " + text::quote(value) + " for flag -max-steps: " + fault;
    EXPECT_EQ(parseError({"--max-steps=" + value}), expected);
    EXPECT_EQ(out.str(), expected + "\n" + std::string(kWorkflowRunListing));
    EXPECT_EQ(maxSteps, 6);
  }
}

TEST_F(WorkflowFlags, ErrorsWriteTheMessageThenTheListing) {
  // Names are case-sensitive, so -Wait is unknown. Three dashes, or '=' straight after the dashes,
  // are bad syntax, and the message repeats the argument as typed. A value flag in last place
  // lacks its argument, whereas "--open=" does have a value, an empty one, which is no boolean
  // spelling.
  const std::pair<Args, std::string> cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1", "--wait"}, "flag provided but not defined: -nope"},
      {{"-Wait"}, "flag provided but not defined: -Wait"},
      {{"---goal", "x"}, "bad flag syntax: ---goal"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--goal"}, "flag needs an argument: -goal"},
      {{"--wait", "--max-steps"}, "flag needs an argument: -max-steps"},
      {{"-input"}, "flag needs an argument: -input"},
      {{"--panel-size", "\x01"}, "invalid value \"\\x01\" for flag -panel-size: parse error"},
      {{"--wait=yes"}, "invalid boolean value \"yes\" for -wait: parse error"},
      {{"--open="}, "invalid boolean value \"\" for -open: parse error"},
      {{"--reuse-recipe=\"no\""}, "invalid boolean value \"\\\"no\\\"\" for -reuse-recipe: parse error"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    out.clear();
    EXPECT_EQ(parseError(args), message);
    EXPECT_EQ(out.str(), message + "\n" + std::string(kWorkflowRunListing));
  }
}

TEST_F(WorkflowFlags, ArgumentsAfterAFailureStayAvailable) {
  // An unknown flag is consumed before the error, so args() starts after it; an argument with bad
  // syntax is not consumed and stays first in the rest.
  parseError({"--wait", "--nope", "a", "b"});
  EXPECT_EQ(set.args(), (Args{"a", "b"}));
  parseError({"--wait", "---x", "a"});
  EXPECT_EQ(set.args(), (Args{"---x", "a"}));
}

TEST_F(WorkflowFlags, HelpWritesOnlyTheListing) {
  // Help stops the parse by throwing, even when written with a value as in -help=1. The listing
  // goes out without the message in front, unlike the other failures.
  for (const Args& args : {Args{"-h"}, Args{"--h"}, Args{"-help"}, Args{"--help"}, Args{"--wait", "-help=1", "x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    out.clear();
    EXPECT_EQ(parseError(args), "flag: help requested");
    EXPECT_EQ(out.str(), kWorkflowRunListing);
  }
}

TEST_F(WorkflowFlags, HelpAfterTheFlagsIsAnOrdinaryArgument) {
  set.parse({"--wait", "goal", "-h"});
  EXPECT_EQ(set.args(), (Args{"goal", "-h"}));
  EXPECT_EQ(out.str(), "");
}

TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  io::StringWriter out;
  FlagSet set("tool", out);
  // Defining `help` takes over that name but not -h, which still throws and writes the listing,
  // now with the defined flag in it.
  bool& help = set.boolean("help", false, "show help");
  set.parse({"--help"});
  EXPECT_TRUE(help);
  EXPECT_THROW(set.parse({"-h"}), FlagError);
  EXPECT_EQ(out.str(), "Usage of tool:\n  -help\n    \tshow help\n");
}

TEST(FlagSet, ListingQuotesTextDefaultsAndOmitsZeroLookingOnes) {
  io::StringWriter out;
  FlagSet set("json request", out);
  set.text("json", "", "request JSON path, or - for stdin");
  EXPECT_EQ(set.usage(),
            "Usage of json request:\n"
            "  -json string\n"
            "    \trequest JSON path, or - for stdin\n");

  // Defaults of text flags are shown quoted and escaped, those of integers bare. An empty text,
  // "0" and false are left out, even for a text flag where "0" is an ordinary value, while -1 is
  // shown. Lines are sorted by name, so -format comes before the earlier -json.
  set.text("format", "say \"hi\"\n", "output format");
  set.text("level", "0", "a text default that reads as zero");
  set.integer("offset", -1, "offset");
  set.boolean("quiet", false, "quiet");
  EXPECT_EQ(set.usage(),
            "Usage of json request:\n"
            "  -format string\n"
            "    \toutput format (default \"say \\\"hi\\\"\\n\")\n"
            "  -json string\n"
            "    \trequest JSON path, or - for stdin\n"
            "  -level string\n"
            "    \ta text default that reads as zero\n"
            "  -offset int\n"
            "    \toffset (default -1)\n"
            "  -quiet\n"
            "    \tquiet\n");
}

TEST(FlagSet, ListingLayoutForShortSwitchesNamedValuesAndLongHelp) {
  io::StringWriter out;
  FlagSet set("tool", out);
  // A switch with a one-letter name has its help on the same line, after a tab. A word in
  // backquotes within the help, here file, replaces the kind and loses its quotes. A line break in
  // the help continues at the same indent.
  set.boolean("v", true, "verbose");
  set.text("x", "", "a `file` to read");
  set.integer("n", 0, "first line\nsecond line");
  EXPECT_EQ(set.usage(),
            "Usage of tool:\n"
            "  -n int\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -v\tverbose (default true)\n"
            "  -x file\n"
            "    \ta file to read\n");
}

class BrokenWriter : public io::Writer {
 public:
  // Fails on each write, so a parse that reports here meets a second error while handling the
  // first.
  void write(std::string_view) override { throw Error("write /dev/stderr: broken pipe"); }
};

TEST(FlagSet, BrokenOutputDoesNotHideTheParseError) {
  BrokenWriter out;
  FlagSet set("tool", out);
  set.boolean("wait", false, "wait");
  // The parse error has to win: if the writer's exception got through, the caller would read about
  // a broken pipe and not about the flag.
  EXPECT_EQ(testing_support::errorOf([&] { set.parse({"--nope"}); }), "flag provided but not defined: -nope");
  EXPECT_EQ(testing_support::errorOf([&] { set.parse({"-h"}); }), "flag: help requested");
}

TEST(FlagSet, DefiningANameTwiceIsAProgrammingError) {
  io::StringWriter out;
  FlagSet set("tool", out);
  set.text("goal", "", "goal");
  // A name is refused when it repeats, even with another kind, when it begins with a dash and when
  // it contains '='. The last two would clash with the syntax that parse splits on.
  EXPECT_THROW(set.boolean("goal", false, "again"), std::logic_error);
  EXPECT_THROW(set.text("-dash", "", "bad name"), std::logic_error);
  EXPECT_THROW(set.text("a=b", "", "bad name"), std::logic_error);
}

}  // namespace
}  // namespace platform::flags
