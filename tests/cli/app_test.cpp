/*
 * Drives the command line in-process through the harness, which stands in for the environment and
 * collects both output streams, so a test can compare the exit code and the exact bytes printed.
 * The Run tests follow a command from its words to the client: help and version answer without
 * looking up a setting, while other words need a token before they are even judged. The remaining
 * tests cover the pieces that commands share: pretty printing, the check of identifiers, the
 * printing of a reply, and the cleaning of service text in the error line.
 */
#include "cli/app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cli/harness.hpp"
#include "support/errors.hpp"
#include "support/scripted_server.hpp"
#include "support/version_line.hpp"

namespace io = platform::io;
using testing_support::Recorded;
using testing_support::ScriptedServer;

namespace {

using Harness = testing_support::AppHarness;

}  // namespace

// The usage text is a contract: written out here in full, not taken from
// the program.
const std::string kWantUsage =
    "TideWharf CLI and local MCP server\n"
    "\n"
    "Usage:\n"
    "  tidewharf version\n"
    "  tidewharf auth login\n"
    "  tidewharf auth status\n"
    "  tidewharf auth logout\n"
    "  tidewharf simulation explore\n"
    "  tidewharf simulation neural \"RESEARCH REQUEST\"\n"
    "  tidewharf simulation continue GUIDE_TOKEN --answer field=value\n"
    "  tidewharf simulation preview GUIDE_TOKEN\n"
    "  tidewharf simulation run APPROVAL_TOKEN --approve\n"
    "  tidewharf simulation status JOB_ID\n"
    "  tidewharf simulation result JOB_ID\n"
    "  tidewharf simulation quota\n"
    "  tidewharf mcp serve\n"
    "  tidewharf workflow capabilities\n"
    "  tidewharf workflow plan \"GOAL\" [--url URL] [--input path=value]\n"
    "  tidewharf workflow run \"GOAL\" [--url URL] [--wait] [--open]\n"
    "  tidewharf workflow status JOB_ID\n"
    "  tidewharf workflow result JOB_ID\n"
    "  tidewharf workflow recipes\n"
    "  tidewharf persona catalog-status\n"
    "  tidewharf persona dimensions [QUERY]\n"
    "  tidewharf persona sample --json request.json\n"
    "  tidewharf persona cohort-create --json request.json\n"
    "  tidewharf persona cohort-get COHORT_ID\n"
    "  tidewharf persona cohort-list\n"
    "  tidewharf persona session-create --json request.json\n"
    "  tidewharf persona session-turn SESSION_ID \"FOLLOW-UP QUESTION\"\n"
    "  tidewharf persona session-get SESSION_ID\n"
    "  tidewharf persona session-list\n"
    "  tidewharf persona session-complete SESSION_ID\n"
    "\n"
    "Environment:\n"
    "  TIDEWHARF_TOKEN       Optional Rails JWT or static token override\n"
    "  TIDEWHARF_BASE_URL    Modal unified app URL (optional)\n"
    "  TIDEWHARF_SUBDOMAIN   Tenant subdomain when using a Rails JWT\n"
    "  TIDEWHARF_DOMAIN      Tenant domain when using a Rails JWT\n"
    "  TIDEWHARF_AUTH0_DOMAIN, TIDEWHARF_AUTH0_CLIENT_ID, TIDEWHARF_AUTH0_AUDIENCE\n"
    "                        OAuth overrides for private/self-hosted deployments\n";

TEST(Run, HelpPrintsTheUsageTextByteForByteWithoutReadingSettings) {
  // These two counts guard the expected text itself, so an accidental edit to the constant above
  // fails here even if the program was changed to match. A deliberate change to the usage text has
  // to update them too.
  EXPECT_EQ(kWantUsage.size(), 1670u);
  EXPECT_EQ(std::count(kWantUsage.begin(), kWantUsage.end(), '\n'), 41);
  // No words at all count as a request for help, and words after "help" are ignored. The zero
  // lookups show that help works on a machine where nothing is set up.
  for (cli::Args args :
       {cli::Args{}, cli::Args{"help"}, cli::Args{"--help"}, cli::Args{"-h"}, cli::Args{"help", "x"}}) {
    Harness h;
    EXPECT_EQ(h.run(args), 0);
    EXPECT_EQ(h.out.str(), kWantUsage);
    EXPECT_EQ(h.err.str(), "");
    EXPECT_EQ(h.lookups, 0);
  }
}

// Like help, this ignores further words and reads no setting, so it works without a token.
TEST(Run, VersionPrintsOneLine) {
  for (const char* word : {"version", "--version", "-v"}) {
    Harness h;
    EXPECT_EQ(h.run({word, "extra"}), 0);
    EXPECT_TRUE(testing_support::isVersionLine(h.out.str())) << h.out.str();
    EXPECT_EQ(h.lookups, 0);
  }
}

// Without a token even a misspelt command reports the missing sign-in, because the client is built
// before the word is looked at. Only with a token does the command's own error appear. Command
// words are case-sensitive, so "Help" and "VERSION" do not get the answers of "help" and
// "version".
TEST(Run, OtherCommandsBuildTheClientFirst) {
  struct Case {
    cli::Args args;
    bool token;
    std::string wantErr;
  };
  // The usage text already ends in a newline and the error line adds its own, so the output closes
  // with an empty line.
  const std::string unknown = "error: unknown command \"frobnicate\"\n\n" + kWantUsage + "\n";
  std::vector<Case> cases = {
      {{"frobnicate"}, false, "error: not signed in; run tidewharf auth login\n"},
      {{"Help"}, false, "error: not signed in; run tidewharf auth login\n"},
      {{"VERSION"}, false, "error: not signed in; run tidewharf auth login\n"},
      {{"mcp"}, false, "error: not signed in; run tidewharf auth login\n"},
      {{"frobnicate"}, true, unknown},
      {{"Help"}, true, "error: unknown command \"Help\"\n\n" + kWantUsage + "\n"},
      {{"tab\tcmd"}, true, "error: unknown command \"tab\\tcmd\"\n\n" + kWantUsage + "\n"},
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

// Compares the pointers, not the settings: the very same client object must come back, with no
// lookup made on the way.
TEST(Run, PresetClientIsUsedWithoutReadingTheEnvironment) {
  Harness h;
  h.app.PresetClient = api::Client::New({});
  EXPECT_EQ(h.app.client({}), h.app.PresetClient);
  EXPECT_EQ(h.lookups, 0);
}

// Either variable is enough by itself, and the blank in front of the token is kept, as the client
// also sends it untrimmed.
TEST(Run, StaticTokenFromEitherVariableBuildsAClient) {
  for (const char* var : {"TIDEWHARF_TOKEN", "QUENTRO_TOKEN"}) {
    Harness h;
    h.env[var] = " tok";
    EXPECT_EQ(h.app.client({})->Config.Token, " tok");
  }
}

// The reply is parsed and written anew, so its spelling is not preserved. Keys are sorted, the
// last of two equal keys wins, and numbers pass through a double: 9007199254740993 is 2^53 + 1,
// which a double cannot hold, and comes out as 9007199254740992.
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
  // The text is cut off after the colon. It has to be parsed to the end before the first byte is
  // written, or the user would see half a document ahead of the error.
  io::StringWriter w;
  EXPECT_THROW(cli::writePretty(w, "{\"a\":"), platform::Error);
  EXPECT_EQ(w.str(), "");
}

// An accepted identifier comes back unchanged. ".." and "%2F" pass here because these identifiers
// are typed by a person; the stricter rule that refuses dot segments is isSafeToolID's.
TEST(SafeID, RefusesOnlyEmptyAndPathCharacters) {
  for (const char* ok : {"job-1", "a b", "..", "%2F", "é", " "}) EXPECT_EQ(cli::safeID(ok), ok);
  for (const char* bad : {"", "a/b", "a?b", "a#b", "/"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(testing_support::errorOf([&] { cli::safeID(bad); }),
              "identifier is required and cannot contain /, ?, or #");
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
  // Without this the first reply would still be in the buffer, and the check for no output after
  // the failed call could not hold.
  h.out.clear();
  EXPECT_THROW(h.app.printJSONCall({}, *client, "GET", "/bad"), api::HTTPError);
  EXPECT_EQ(h.out.str(), "");
}

// Error text can hold bytes chosen by the service, and escape sequences among them could retitle
// or clear the terminal, while a line break could fake a second line. Control characters are
// therefore shown in caret form: ESC as ^[, BEL as ^G, CR LF as ^M^J, DEL as ^?. A tab stays as it
// is.
TEST(Main, ServiceTextCannotSteerTheTerminalOrBreakTheErrorLine) {
  ScriptedServer server([](const Recorded& r) {
    // The length 11 is needed: built from the literal alone, the string would end at the NUL after
    // "line1".
    if (r.target == "/workflow/jobs/nul") return testing_support::json(std::string("line1\0line2", 11), 500);
    if (r.target == "/workflow/capabilities") {
      testing_support::Reply reply =
          testing_support::json("\x1b]0;owned\x07\x1b[31mred\r\nline\ttab\x7f\xc2\x9b\xc3\xa9\xff", 500);
      reply.contentType = "text/plain";
      return reply;
    }
    testing_support::Reply reply = testing_support::json("<html>");
    reply.contentType = "text/html\x1b[2J";
    return reply;
  });
  Harness h(server);
  EXPECT_EQ(h.run({"workflow", "capabilities"}), 1);
  // The bytes C2 9B encode U+009B, a control character that some terminals take as the start of a
  // sequence, so they are spelt out as \xc2\x9b. The accented letter after them is ordinary text
  // and stays, and so does the lone FF byte.
  EXPECT_EQ(h.err.str(),
            "error: TideWharf returned HTTP 500: ^[]0;owned^G^[[31mred^M^Jline\ttab^?\\xc2\\x9b\xc3\xa9\xff\n");
  h.err.clear();
  EXPECT_EQ(h.run({"workflow", "recipes"}), 1);
  // The content type is also the service's text and is quoted in this message, so it needs the
  // same treatment as a body.
  EXPECT_EQ(h.err.str(), "error: TideWharf returned a non-JSON response (text/html^[[2J)\n");
  // A NUL neither ends the message nor reaches the terminal.
  h.err.clear();
  EXPECT_EQ(h.run({"workflow", "status", "nul"}), 1);
  EXPECT_EQ(h.err.str(), "error: TideWharf returned HTTP 500: line1^@line2\n");
}
