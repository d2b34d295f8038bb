#include "cli/app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cli/harness.hpp"
#include "support/scripted_server.hpp"
#include "support/version_line.hpp"

namespace io = platform::io;
using testing_support::Recorded;
using testing_support::ScriptedServer;

namespace {

using Harness = testing_support::AppHarness;

}  // namespace

TEST(Run, HelpPrintsTheUsageTextByteForByteWithoutReadingSettings) {
  EXPECT_EQ(cli::kUsage.size(), 1670u);
  EXPECT_EQ(std::count(cli::kUsage.begin(), cli::kUsage.end(), '\n'), 41);
  EXPECT_EQ(cli::kUsage.find('\t'), std::string_view::npos);
  for (cli::Args args :
       {cli::Args{}, cli::Args{"help"}, cli::Args{"--help"}, cli::Args{"-h"}, cli::Args{"help", "x"}}) {
    Harness h;
    EXPECT_EQ(h.run(args), 0);
    EXPECT_EQ(h.out.str(), cli::kUsage);
    EXPECT_EQ(h.err.str(), "");
    EXPECT_EQ(h.lookups, 0);
  }
}

TEST(Run, VersionPrintsOneLine) {
  for (const char* word : {"version", "--version", "-v"}) {
    Harness h;
    EXPECT_EQ(h.run({word, "extra"}), 0);
    EXPECT_TRUE(testing_support::isVersionLine(h.out.str())) << h.out.str();
    EXPECT_EQ(h.lookups, 0);
  }
}

TEST(Run, OtherCommandsBuildTheClientFirst) {
  struct Case {
    cli::Args args;
    bool token;
    std::string wantErr;
  };
  const std::string unknown = "error: unknown command \"frobnicate\"\n\n" + std::string(cli::kUsage) + "\n";
  std::vector<Case> cases = {
      {{"frobnicate"}, false, "error: not signed in; run tidewharf auth login\n"},
      {{"Help"}, false, "error: not signed in; run tidewharf auth login\n"},
      {{"VERSION"}, false, "error: not signed in; run tidewharf auth login\n"},
      {{"mcp"}, false, "error: not signed in; run tidewharf auth login\n"},
      {{"frobnicate"}, true, unknown},
      {{"Help"}, true, "error: unknown command \"Help\"\n\n" + std::string(cli::kUsage) + "\n"},
      {{"tab\tcmd"}, true, "error: unknown command \"tab\\tcmd\"\n\n" + std::string(cli::kUsage) + "\n"},
      {{"mcp"}, true, "error: usage: tidewharf mcp serve\n"},
      {{"mcp", "serve", "now"}, true, "error: usage: tidewharf mcp serve\n"},
      {{"mcp", "start"}, true, "error: usage: tidewharf mcp serve\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Harness h;
    if (c.token) h.env["TIDEWHARF_TOKEN"] = "tok";
    EXPECT_EQ(h.run(c.args), 1);
    EXPECT_EQ(h.err.str(), c.wantErr);
    EXPECT_EQ(h.out.str(), "");
  }
}

TEST(Run, PresetClientIsUsedWithoutReadingTheEnvironment) {
  Harness h;
  h.app.PresetClient = api::Client::New({});
  EXPECT_EQ(h.app.client({}), h.app.PresetClient);
  EXPECT_EQ(h.lookups, 0);
}

TEST(Run, StaticTokenFromEitherVariableBuildsAClient) {
  for (const char* var : {"TIDEWHARF_TOKEN", "QUENTRO_TOKEN"}) {
    Harness h;
    h.env[var] = " tok";
    EXPECT_EQ(h.app.client({})->Config.Token, " tok");
  }
}

TEST(WritePretty, IndentsSortsAndEscapes) {
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {R"({"b":1,"a":{"z":[],"y":{}},"c":[1.0,1e21,0.0000001,"<p>&"]})",
       "{\n  \"a\": {\n    \"y\": {},\n    \"z\": []\n  },\n  \"b\": 1,\n  \"c\": [\n    1,\n    1e+21,\n    1e-7,\n"
       "    \"\\u003cp\\u003e\\u0026\"\n  ]\n}\n"},
      {R"({"k":1,"k":2})", "{\n  \"k\": 2\n}\n"},
      {" null ", "null\n"},
      {"9007199254740993", "9007199254740992\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    io::StringWriter w;
    cli::writePretty(w, c.reply);
    EXPECT_EQ(w.str(), c.want);
  }
  io::StringWriter w;
  EXPECT_THROW(cli::writePretty(w, "{\"a\":"), platform::Error);
  EXPECT_EQ(w.str(), "");
}

TEST(SafeID, RefusesOnlyEmptyAndPathCharacters) {
  for (const char* ok : {"job-1", "a b", "..", "%2F", "é", " "}) EXPECT_EQ(cli::safeID(ok), ok);
  for (const char* bad : {"", "a/b", "a?b", "a#b", "/"}) {
    SCOPED_TRACE(bad);
    try {
      cli::safeID(bad);
      ADD_FAILURE() << "accepted";
    } catch (const platform::Error& e) {
      EXPECT_STREQ(e.what(), "identifier is required and cannot contain /, ?, or #");
    }
  }
}

TEST(PrintJSONCall, PrintsTheReplyAndNothingOnError) {
  ScriptedServer server([](const Recorded& r) {
    if (r.target == "/bad") return testing_support::json("{\"detail\":\"nope\"}", 404);
    return testing_support::json("{\"b\":[true,false,null],\"a\":\"x\"}");
  });
  Harness h;
  config::Config cfg;
  cfg.BaseURL = server.url();
  auto client = api::Client::New(cfg);
  h.app.printJSONCall({}, *client, "GET", "/good");
  EXPECT_EQ(h.out.str(), "{\n  \"a\": \"x\",\n  \"b\": [\n    true,\n    false,\n    null\n  ]\n}\n");
  h.out.clear();
  EXPECT_THROW(h.app.printJSONCall({}, *client, "GET", "/bad"), api::HTTPError);
  EXPECT_EQ(h.out.str(), "");
}

TEST(Main, PrintsOneErrorLineAndReturnsOne) {
  io::StringWriter out, err;
  ::unsetenv("TIDEWHARF_TOKEN");
  ::unsetenv("QUENTRO_TOKEN");
  EXPECT_EQ(cli::Main({}, {"frobnicate"}, out, err), 1);
  EXPECT_EQ(err.str(), "error: not signed in; run tidewharf auth login\n");
  EXPECT_EQ(cli::Main({}, {"version"}, out, err), 0);
}
