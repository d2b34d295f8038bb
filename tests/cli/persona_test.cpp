/*
 * Runs the persona subcommands through the whole application against a loopback service and checks
 * the request sent, the text printed and the error line. The first tests cover the route of each
 * subcommand and the arguments it refuses. The later ones follow the --json option from a file or
 * standard input to the request body: the text must decode to one object or null and is then
 * written again as compact JSON. The service's record tells the outcomes apart, with one request
 * after a valid command and none after a bad argument.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/harness.hpp"
#include "json/json.hpp"
#include "platform/io.hpp"
#include "support/expect_request.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace io = platform::io;
using testing_support::Recorded;
using testing_support::ScriptedServer;

namespace {

using Harness = testing_support::AppHarness;

constexpr std::string_view kReply = R"({"b":1,"a":[true,null]})";
// This is kReply after decoding: keys sorted, two spaces for each level and a final newline. Since
// kReply has "b" first and no spaces, passing the reply through unchanged would not match.
constexpr std::string_view kPrinted = "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}\n";
// The subcommands that read a request share this listing, so its title names "json request" and
// not the subcommand. It is printed after a flag error or a request for help.
constexpr std::string_view kListing =
    "Usage of json request:\n  -json string\n    \trequest JSON path, or - for stdin\n";

// A service that answers every request with kReply and records it.
struct Service {
  ScriptedServer server{[](const Recorded&) { return testing_support::json(std::string(kReply)); }};
};

// A private directory for request files, removed afterwards.
class RequestFiles {
 public:
  // Returns the full path, ready to be given to --json.
  std::string write(const std::string& name, std::string_view content) {
    io::writeFile(dir_ / name, content);
    return dir_ / name;
  }
  // Only builds the path and creates nothing, which is what the missing-file case needs.
  std::string path(const std::string& name) const { return dir_ / name; }

 private:
  // Paths handed out are of use only while this object lives, so a test keeps it in scope until
  // the run has returned.
  testing_support::TempDir dir_;
};

// The message that the JSON reader gives for `text`, which must not parse.
std::string parseMessage(std::string_view text) {
  try {
    json::parse(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  // Text that parses is a mistake in the test's own table. It is recorded as a failure without
  // ending the test, and the empty result also trips the caller's check for an empty reason.
  ADD_FAILURE() << "parsed: " << text;
  return "";
}

}  // namespace

TEST(PersonaCommands, EachSendsOneRequestAndPrintsTheReplyIndented) {
  RequestFiles files;
  const std::string request = files.write("req.json", R"({"size": 2, "filters": {"age": "18-24"}})");
  // The file has "size" first and spaces between its parts; the body has sorted keys and no
  // spaces.
  const std::string compact = R"({"filters":{"age":"18-24"},"size":2})";
  struct Case {
    cli::Args args;
    std::string method;
    std::string target;
    std::optional<std::string> body;  // nullopt: no body and no Content-Type
  };
  const std::vector<Case> cases = {
      {{"catalog-status"}, "GET", "/persona-cohorts/status", std::nullopt},
      {{"catalog-status", "ignored"}, "GET", "/persona-cohorts/status", std::nullopt},
      {{"dimensions"}, "GET", "/persona-cohorts/dimensions", std::nullopt},
      {{"dimensions", "age group"}, "GET", "/persona-cohorts/dimensions?query=age+group", std::nullopt},
      {{"dimensions", "a&b=c"}, "GET", "/persona-cohorts/dimensions?query=a%26b%3Dc", std::nullopt},
      {{"dimensions", "é"}, "GET", "/persona-cohorts/dimensions?query=%C3%A9", std::nullopt},
      {{"dimensions", "-_.~/?"}, "GET", "/persona-cohorts/dimensions?query=-_.~%2F%3F", std::nullopt},
      {{"dimensions", ""}, "GET", "/persona-cohorts/dimensions?query=", std::nullopt},
      {{"sample", "--json", request}, "POST", "/persona-cohorts/sample", compact},
      {{"cohort-create", "--json", request}, "POST", "/persona-cohorts", compact},
      {{"cohort-get", "C1"}, "GET", "/persona-cohorts/C1", std::nullopt},
      {{"cohort-get", "%2F"}, "GET", "/persona-cohorts/%2F", std::nullopt},
      {{"cohort-list"}, "GET", "/persona-cohorts", std::nullopt},
      {{"cohort-list", "extra"}, "GET", "/persona-cohorts", std::nullopt},
      {{"session-create", "--json", request}, "POST", "/persona-sessions", compact},
      {{"session-turn", "S1", "What", "do", "you", "think"},
       "POST",
       "/persona-sessions/S1/turns",
       R"({"message":"What do you think"})"},
      {{"session-turn", "S1", " Why", "", "not? "},
       "POST",
       "/persona-sessions/S1/turns",
       R"({"message":" Why  not? "})"},
      {{"session-turn", "S1", "<a & b>"},
       "POST",
       "/persona-sessions/S1/turns",
       R"({"message":"\u003ca \u0026 b\u003e"})"},
      {{"session-get", "S1"}, "GET", "/persona-sessions/S1", std::nullopt},
      {{"session-list"}, "GET", "/persona-sessions", std::nullopt},
      {{"session-list", "x", "y"}, "GET", "/persona-sessions", std::nullopt},
      {{"session-complete", "S1"}, "POST", "/persona-sessions/S1/complete", std::nullopt},
  };
  for (const auto& c : cases) {
    // The first word can be indexed because no row of this table is empty.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Service service;
    Harness h(service.server);
    // The rows leave out the group name, which is put in front here.
    cli::Args args{"persona"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(h.run(args), 0) << h.err.str();
    EXPECT_EQ(h.out.str(), kPrinted);
    EXPECT_EQ(h.err.str(), "");
    const auto got = service.server.requests();
    // Ends the test if the count is wrong, since the next line reads the first request.
    ASSERT_EQ(got.size(), 1u);
    testing_support::expectRequest(got[0], c.method, c.target, c.body);
  }
}

TEST(PersonaCommands, BadArgumentsFailBeforeAnythingIsSent) {
  RequestFiles files;
  const std::string request = files.write("req.json", "{}");
  const std::string missing = files.path("missing.json");
  struct Case {
    cli::Args args;
    std::string message;
    bool listing = false;  // the flag parser's complaint and listing come first
  };
  const std::string jsonRequired = "--json FILE is required; use --json - for stdin";
  const std::string badID = "identifier is required and cannot contain /, ?, or #";
  // Command names are case-sensitive, and an unknown one is quoted with its control characters
  // escaped, so a tab shows as \t. Flags are read only up to the first plain word or "--". That is
  // why a valid --json after "extra" or "--" still counts as missing. An empty --json value is
  // treated like an absent one.
  const std::vector<Case> cases = {
      {{}, "persona subcommand required"},
      {{"Sample"}, "unknown persona command \"Sample\""},
      {{"cohort\tget"}, "unknown persona command \"cohort\\tget\""},
      {{""}, "unknown persona command \"\""},
      {{"dimensions", "a", "b"}, "usage: tidewharf persona dimensions [QUERY]"},
      {{"cohort-get"}, "usage: tidewharf persona cohort-get ID"},
      {{"session-get"}, "usage: tidewharf persona session-get ID"},
      {{"session-get", "A", "B"}, "usage: tidewharf persona session-get ID"},
      {{"session-complete", "A", "B"}, "usage: tidewharf persona session-complete ID"},
      {{"cohort-get", "a/b"}, badID},
      {{"session-get", ""}, badID},
      {{"session-complete", "x?y"}, badID},
      {{"session-turn"}, "usage: tidewharf persona session-turn SESSION_ID QUESTION"},
      {{"session-turn", "S1"}, "usage: tidewharf persona session-turn SESSION_ID QUESTION"},
      {{"session-turn", "a#b", "hello"}, badID},
      {{"sample"}, jsonRequired},
      {{"sample", "--json", ""}, jsonRequired},
      {{"cohort-create", "extra", "--json", request}, jsonRequired},
      {{"session-create", "--", "--json", request}, jsonRequired},
      {{"sample", "--json", missing}, "open " + missing + ": no such file or directory"},
      {{"sample", "--json"}, "flag needs an argument: -json", true},
      {{"sample", "--jsn", request}, "flag provided but not defined: -jsn", true},
      {{"sample", "---json", request}, "bad flag syntax: ---json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Service service;
    Harness h(service.server);
    cli::Args args{"persona"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(h.run(args), 1);
    EXPECT_EQ(h.out.str(), "");
    // For flag errors the message appears twice: once from the flag parser, above the listing, and
    // once more in the final error line. Other errors print the final line only.
    const std::string complaint = c.listing ? c.message + "\n" + std::string(kListing) : "";
    EXPECT_EQ(h.err.str(), complaint + "error: " + c.message + "\n");
    // The token and the address are valid here, so an empty record shows that the arguments were
    // checked before any request.
    EXPECT_TRUE(service.server.requests().empty());
  }
}

TEST(PersonaCommands, HelpOptionListsTheJSONOption) {
  for (const char* help : {"-h", "--h", "-help", "--help"}) {
    SCOPED_TRACE(help);
    Service service;
    Harness h(service.server);
    // The help flag ends parsing where it stands: the file "x", which would not be found, is not
    // mentioned in the error.
    EXPECT_EQ(h.run({"persona", "sample", help, "--json", "x"}), 1);
    EXPECT_EQ(h.err.str(), std::string(kListing) + "error: flag: help requested\n");
    EXPECT_EQ(h.out.str(), "");
    EXPECT_TRUE(service.server.requests().empty());
  }
}

TEST(PersonaCommands, ClientIsBuiltBeforeArgumentsAreChecked) {
  // No token and no stored session. An error about the unknown command would mean that the
  // arguments had been looked at before the client was built.
  Harness h;
  EXPECT_EQ(h.run({"persona", "no-such-command"}), 1);
  EXPECT_EQ(h.err.str(), "error: not signed in; run tidewharf auth login\n");
}

TEST(PersonaCommands, ServiceFailureIsTheClientsErrorAndPrintsNothing) {
  ScriptedServer server([](const Recorded&) { return testing_support::json(R"({"detail":"no such session"})", 404); });
  Harness h(server);
  EXPECT_EQ(h.run({"persona", "session-get", "S9"}), 1);
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(), "error: TideWharf returned HTTP 404: \"no such session\"\n");
  // One request only: a 404 is not tried again.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(PersonaRequestJSON, OptionSpellingsAndTrailingArguments) {
  RequestFiles files;
  const std::string request = files.write("req.json", R"({"n":1})");
  // One dash or two, and a value given separately or after "=", mean the same. When the option is
  // repeated the last one counts, so the file "other" is not needed. Words after the option, with
  // or without "--", are ignored.
  const std::vector<cli::Args> spellings = {
      {"--json", request},
      {"-json", request},
      {"--json=" + request},
      {"-json=" + request},
      {"--json", request, "extra"},
      {"--json", "other", "--json", request},
      {"--json", request, "--", "x"},
  };
  for (const auto& flags : spellings) {
    SCOPED_TRACE(flags[0]);
    Service service;
    Harness h(service.server);
    cli::Args args{"persona", "sample"};
    args.insert(args.end(), flags.begin(), flags.end());
    ASSERT_EQ(h.run(args), 0) << h.err.str();
    const auto got = service.server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, R"({"n":1})");
  }
}

TEST(PersonaRequestJSON, BodyIsTheDecodedObjectWrittenAgain) {
  struct Case {
    std::string file;
    std::string body;
  } cases[] = {
      {R"({"b":1.50,"a":10})", R"({"a":10,"b":1.5})"},
      {" null\n", "null"},
      {"{}", "{}"},
      {R"({"k":1,"k":{"x":2}})", R"({"k":{"x":2}})"},
      {"{\"big\":9007199254740993,\"e\":1E2,\"s\":\"\\u00e9<\"}",
       "{\"big\":9007199254740992,\"e\":100,\"s\":\"é\\u003c\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RequestFiles files;
    Service service;
    Harness h(service.server);
    ASSERT_EQ(h.run({"persona", "cohort-create", "--json", files.write("r.json", c.file)}), 0) << h.err.str();
    const auto got = service.server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(h.out.str(), kPrinted);
  }
}

TEST(PersonaRequestJSON, TextThatIsNotOneObjectIsRefused) {
  // Valid JSON of another type gets a message naming the type found. The rest fail in the reader
  // itself: blank input, text after the first object, an unfinished object, and 1e400, which lies
  // beyond the range of a double.
  struct Case {
    std::string file;
    std::string reason;  // "" when it is the JSON reader's own message
  } cases[] = {
      {"[1,2]", "expected an object, found an array"},
      {"\"text\"", "expected an object, found a string"},
      {"7", "expected an object, found a number"},
      {"true", "expected an object, found a boolean"},
      {"", ""},
      {"  \n", ""},
      {R"({"a":1} {"b":2})", ""},
      {R"({"a":1}x)", ""},
      {R"({"a":)", ""},
      {R"({"a":1e400})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RequestFiles files;
    Service service;
    Harness h(service.server);
    EXPECT_EQ(h.run({"persona", "sample", "--json", files.write("r.json", c.file)}), 1);
    // The expected text comes from the reader at run time, so rewording its messages does not
    // break this test. What is fixed is that the command passes the message on after its own
    // prefix.
    const std::string reason = c.reason.empty() ? parseMessage(c.file) : c.reason;
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(h.err.str(), "error: invalid request JSON: " + reason + "\n");
    EXPECT_EQ(h.out.str(), "");
    EXPECT_TRUE(service.server.requests().empty());
  }
}

TEST(PersonaRequestJSON, DashReadsStandardInput) {
  Service service;
  Harness h(service.server);
  // The application holds a pointer to h.in, so assigning a new reader to that member changes the
  // input without touching app.Stdin.
  h.in = io::StringReader(R"({"persona":"x","count":3})");
  ASSERT_EQ(h.run({"persona", "session-create", "--json", "-"}), 0) << h.err.str();
  const auto got = service.server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/persona-sessions");
  EXPECT_EQ(got[0].body, R"({"count":3,"persona":"x"})");

  // The second harness uses the same service, so the count of one at the end is the first run's
  // request and shows that this run sent nothing.
  Harness bad(service.server);
  bad.in = io::StringReader("[]");
  EXPECT_EQ(bad.run({"persona", "sample", "-json=-"}), 1);
  EXPECT_EQ(bad.err.str(), "error: invalid request JSON: expected an object, found an array\n");
  EXPECT_EQ(service.server.requests().size(), 1u);
}

TEST(PersonaRequestJSON, UnreadableStandardInputIsTheReadError) {
  // An input whose first read fails, to tell a read error apart from bad JSON.
  struct BrokenInput : io::Reader {
    std::size_t read(const platform::Context&, char*, std::size_t) override {
      throw platform::Error("read /dev/stdin: input/output error");
    }
  } broken;
  Service service;
  Harness h(service.server);
  // Takes the place of the harness's own reader. `broken` is declared before the harness and so
  // outlives the pointer kept here.
  h.app.Stdin = &broken;
  EXPECT_EQ(h.run({"persona", "sample", "--json", "-"}), 1);
  // The read error is shown as thrown, without the "invalid request JSON" prefix that parse errors
  // get.
  EXPECT_EQ(h.err.str(), "error: read /dev/stdin: input/output error\n");
  EXPECT_TRUE(service.server.requests().empty());
}
