#include "scenario.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base64.hpp"
#include "journal.hpp"

namespace standin {
namespace {

// The message a scenario text is refused with; empty when it is accepted.
std::string refusal(const std::string& text, const std::string& directory = "") {
  // Only a ScenarioError counts as a refusal; another exception passes through and fails the test.
  try {
    parseScenario(text, "s.json", directory);
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "";
}

// Messages are compared whole, so a change in wording or in the order of listed members shows up
// here. Syntax mistakes are given by line and column, both counted from 1: the text {"jobs": [ has
// 10 characters, so its missing rest is reported at column 11. Other mistakes are given by JSON
// pointer, in which "/" is written ~1 and "~" is written ~0; the member "a/b~" is therefore
// reported as a~1b~0.
TEST(StandInScenario, AMistakeIsNamedByItsPlaceAndWhatWasExpected) {
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      // Syntax: line and column.
      {R"({"jobs": [)", "s.json:1:11: unexpected end of JSON input"},
      {"{\n  \"jobs\": x}", "s.json:2:11: invalid character 'x' looking for beginning of value"},
      // Shape: the JSON pointer of the value.
      {"[]", "s.json: top level: expected an object, found an array"},
      {R"({"job": []})", "s.json: /job: unknown member; expected one of jobs, faults, sign_in, tools"},
      {R"({"jobs": {}})", "s.json: /jobs: expected an array of jobs, found an object"},
      {R"({"jobs": [{}]})", "s.json: /jobs/0: expected a member \"statuses\" (the status of each poll, in turn)"},
      {R"({"jobs": [{"statuses": []}]})", "s.json: /jobs/0/statuses: expected a non-empty array of statuses"},
      {R"({"jobs": [{"statuses": ["queued"]}, {"statuses": ["queued", "running", 3]}]})",
       "s.json: /jobs/1/statuses/2: expected a non-empty string, found a number"},
      {R"({"jobs": [{"statuses": ["done"], "artifact": {"name": "r.md", "text": "x", "file": "r.md"}}]})",
       "s.json: /jobs/0/artifact: expected exactly one of text, base64, file"},
      {R"({"jobs": [{"statuses": ["done"], "artifact": {"name": "a/b", "text": "x"}}]})",
       "s.json: /jobs/0/artifact/name: expected a file name without \"/\", found \"a/b\""},
      {R"({"jobs": [{"statuses": ["done"], "artifact": {"name": "r", "base64": "abc"}}]})",
       "s.json: /jobs/0/artifact/base64: expected a string in base64 (RFC 4648, with padding)"},
      {R"({"jobs": [{"statuses": ["done"], "artifact": {"name": "r", "file": "missing.pdf"}}]})",
       "s.json: /jobs/0/artifact/file: cannot read the file: open missing.pdf: no such file or directory"},
      {R"({"faults": [{"status": 503}]})",
       "s.json: /faults/0: expected a member \"path\" (the route, for example /workflow/run)"},
      {R"({"faults": [{"path": "workflow/run", "status": 503}]})",
       "s.json: /faults/0/path: expected a path beginning with \"/\", found \"workflow/run\""},
      {R"({"faults": [{"method": "get", "path": "/mcp", "status": 503}]})",
       "s.json: /faults/0/method: expected one of GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, found \"get\""},
      {R"({"faults": [{"path": "/mcp", "status": 700}]})",
       "s.json: /faults/0/status: expected a whole number from 200 to 599, found 700"},
      {R"({"faults": [{"path": "/mcp", "status": 503, "times": 0}]})",
       "s.json: /faults/0/times: expected a whole number from 1 to 2147483647, found 0"},
      {R"({"faults": [{"path": "/mcp", "delay_ms": 1.5}]})",
       "s.json: /faults/0/delay_ms: expected a whole number from 0 to 3600000, found 1.5"},
      {R"({"faults": [{"path": "/mcp", "close": true, "status": 503}]})",
       "s.json: /faults/0: expected either \"close\" or \"status\", not both"},
      {R"({"faults": [{"path": "/mcp", "times": 2}]})",
       "s.json: /faults/0: expected what the fault does: \"status\", \"close\" or \"delay_ms\""},
      {R"({"faults": [{"path": "/mcp", "delay_ms": 10, "body": "x"}]})",
       "s.json: /faults/0: expected \"status\" beside \"body\" and \"content_type\""},
      {R"({"faults": [{"path": "/mcp", "status": 503, "a/b~": 1}]})",
       "s.json: /faults/0/a~1b~0: unknown member; expected one of method, path, after, times, delay_ms, close, "
       "status, body, content_type"},
      {R"({"sign_in": {"polls": ["slow_down", "pending"]}})",
       "s.json: /sign_in/polls/1: expected \"authorization_pending\" or \"slow_down\", found \"pending\""},
      {R"({"sign_in": {"outcome": "denied"}})",
       "s.json: /sign_in/outcome: expected \"approved\", \"access_denied\" or \"expired_token\", found \"denied\""},
      {R"({"sign_in": {"refresh": {"rotate": "yes"}}})",
       "s.json: /sign_in/refresh/rotate: expected true or false, found a string"},
      {R"({"sign_in": {"token_lifetime": -1}})",
       "s.json: /sign_in/token_lifetime: expected a whole number from 0 to 2147483647, found -1"},
      {R"({"tools": [{"name": "explore", "error_result": "down"}]})",
       "s.json: /tools/0/name: expected one of tidewharf_simulation_explore, tidewharf_get_neural_response_quota, "
       "tidewharf_start_neural_response, tidewharf_continue_simulation, tidewharf_preview_simulation, "
       "tidewharf_run_simulation, tidewharf_check_simulation_state, tidewharf_get_simulation_result, found "
       "\"explore\""},
      {R"({"tools": [{"name": "tidewharf_simulation_explore"}]})",
       "s.json: /tools/0: expected exactly one of error_result, rpc_error"},
      {R"({"tools": [{"name": "tidewharf_simulation_explore", "rpc_error": {"code": -32000}}]})",
       "s.json: /tools/0/rpc_error: expected the members \"code\" and \"message\""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

// Covers the optional parts as well as the full ones: members left out of the text must come out
// as defaults or as empty optionals, and not be mixed up with values that were given as false or
// 0.
TEST(StandInScenario, AWholeScenarioIsReadAsWritten) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "scenario-whole";
  std::filesystem::create_directories(dir);
  // The explicit length keeps the NUL in the contents, and binary mode keeps the bytes as they
  // are. This shows that an artifact file is read as bytes and not as text.
  std::ofstream(dir / "report.pdf", std::ios::binary) << std::string("%PDF\0\xff", 6);
  // The last argument is the directory in which a relative "file" is looked up; it is passed so
  // that report.pdf is found whatever the working directory.
  const Scenario s = parseScenario(R"({
    "jobs": [
      {"statuses": ["queued", "failed"], "error": {"code": "E1"}},
      {"statuses": ["completed"], "result": {"n": 1}, "artifact": {"name": "report.pdf", "file": "report.pdf"}},
      {"statuses": ["completed"], "artifact": {"name": "a.bin", "base64": "AP8=", "content_type": "x/y"}}
    ],
    "faults": [
      {"method": "POST", "path": "/workflow/run", "after": 1, "times": 2, "status": 502, "body": "Bad Gateway\n"},
      {"path": "/workflow/jobs/*", "delay_ms": 250},
      {"path": "/mcp", "status": 503, "body": {"detail": "busy"}}
    ],
    "sign_in": {"polls": ["slow_down"], "outcome": "expired_token", "token_lifetime": 30,
                "refresh": {"rotate": false, "refuse_after": 0}},
    "tools": [{"name": "tidewharf_simulation_explore", "times": 1,
               "rpc_error": {"code": -32603, "message": "down", "data": [1]}}]
  })",
                                   "s.json", dir.string());
  // An ASSERT, since the lines below index into the vector and would read past its end if a job
  // were lost.
  ASSERT_EQ(s.jobs.size(), 3u);
  EXPECT_EQ(s.jobs[0].statuses, (std::vector<std::string>{"queued", "failed"}));
  EXPECT_EQ(json::write(*s.jobs[0].error), R"({"code":"E1"})");
  EXPECT_FALSE(s.jobs[0].artifact);
  EXPECT_EQ(json::write(*s.jobs[1].result), R"({"n":1})");
  EXPECT_EQ(s.jobs[1].artifact->bytes, std::string("%PDF\0\xff", 6));
  // No content type was given for this artifact, so it gets the general one for bytes.
  EXPECT_EQ(s.jobs[1].artifact->contentType, "application/octet-stream");
  // "AP8=" holds the values 0, 15 and 60 of six bits each, and its first 16 bits are the bytes 00
  // and ff.
  EXPECT_EQ(s.jobs[2].artifact->bytes, std::string("\0\xff", 2));
  EXPECT_EQ(s.jobs[2].artifact->contentType, "x/y");

  ASSERT_EQ(s.faults.size(), 3u);
  EXPECT_EQ(s.faults[0].body, "Bad Gateway\n");
  // The type of an error body follows from its JSON form: a string is sent as it is, as plain
  // text, while the object in the third fault is written out compactly and labelled as JSON.
  EXPECT_EQ(s.faults[0].contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(s.faults[1].delay.count(), 250);
  // Status 0 means that the fault sets no answer of its own; this one just delays the request.
  EXPECT_EQ(s.faults[1].status, 0);
  EXPECT_EQ(s.faults[2].body, R"({"detail":"busy"})");
  EXPECT_EQ(s.faults[2].contentType, "application/json");
  // Requests 0 to 3 to the route: the fault takes the second and third.
  const Window& w = s.faults[0].window;
  // "after": 1 lets one request pass and "times": 2 takes the next two, so the window covers the
  // numbers 1 and 2 when counting from 0.
  EXPECT_EQ((std::vector<bool>{w.covers(0), w.covers(1), w.covers(2), w.covers(3)}),
            (std::vector<bool>{false, true, true, false}));
  // Without "times" the window does not close after a few requests.
  EXPECT_TRUE(s.faults[1].window.covers(1000));

  ASSERT_TRUE(s.signIn);
  EXPECT_EQ(*s.signIn->polls, std::vector<std::string>{"slow_down"});
  EXPECT_EQ(*s.signIn->outcome, "expired_token");
  // The scenario gives no code lifetime, and the optional stays empty instead of holding 0.
  EXPECT_FALSE(s.signIn->codeLifetime);
  EXPECT_EQ(*s.signIn->tokenLifetime, 30);
  // Dereferenced on purpose: testing the optional itself would tell whether "rotate" was given,
  // not that its value is false.
  EXPECT_EQ(*s.signIn->rotate, false);
  // Zero is a real setting here and must not be taken for a missing one.
  EXPECT_EQ(*s.signIn->refuseAfter, 0);

  ASSERT_EQ(s.tools.size(), 1u);
  // The members come out in alphabetical order, not in the order of the text, where "message"
  // stood before "data".
  EXPECT_EQ(json::write(*s.tools[0].rpcError), R"({"code":-32603,"data":[1],"message":"down"})");
}

TEST(StandInScenario, AFaultMatchesItsMethodAndPathWithStarsWithinOneSegment) {
  struct Case {
    std::string method, pattern, requestMethod, path;
    bool matches;
  };
  const Case cases[] = {
      {"", "/workflow/run", "POST", "/workflow/run", true},
      {"", "/workflow/run", "POST", "/workflow/run/x", false},
      {"GET", "/workflow/run", "POST", "/workflow/run", false},
      {"", "/workflow/jobs/*", "GET", "/workflow/jobs/job-1", true},
      {"", "/workflow/jobs/*", "GET", "/workflow/jobs/job-1/result", false},
      {"", "/workflow/jobs/*/result", "GET", "/workflow/jobs/job-1/result", true},
      {"", "/workflow/jobs/*/result", "GET", "/workflow/jobs/a/b/result", false},
      {"", "/persona-*", "GET", "/persona-cohorts", true},
      {"", "/persona-*", "GET", "/persona-cohorts/status", false},
      {"", "/*/*", "GET", "/oauth/token", true},
      {"", "/*", "GET", "/", true},
  };
  for (const Case& c : cases) {
    // The method and the path are enough for matches(); the window is left at its default because
    // counting requests is a separate check.
    Fault f;
    f.method = c.method;
    f.path = c.pattern;
    EXPECT_EQ(f.matches(c.requestMethod, c.path), c.matches) << c.pattern << " vs " << c.requestMethod << " " << c.path;
  }
}

// Goes by the strict definition of UTF-8, where the shape of the bytes is not enough: c0 af looks
// like a two-byte sequence but is a longer spelling of "/", and f4 90 80 80 would be U+110000. An
// empty body counts as UTF-8.
TEST(StandInJournal, BodiesThatAreNotUTF8AreToldApart) {
  struct Case {
    std::string text;
    bool utf8;
  };
  const Case cases[] = {
      {"", true},
      {"plain {\"json\": 1}", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"a\xe2\x82", false},         // cut short at the end
  };
  for (const Case& c : cases) EXPECT_EQ(isUTF8(c.text), c.utf8) << c.text;
}

// The inputs of 0, 1, 2 and 3 bytes go through the three kinds of ending: no padding, "==" and
// "=". The last one has its length given so that the NUL at its front is kept.
TEST(StandInBase64, RoundTripsAndRefusesWhatIsNotBase64) {
  for (const std::string& bytes :
       {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xff\x10 binary", 10)}) {
    // An empty input must decode to an empty string, which is not the same as the empty optional
    // that marks a refusal.
    EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes);
  }
  // Four bytes are one full group, "foo" as Zm9v, and one byte left over, "b" as Yg with two
  // padding signs.
  EXPECT_EQ(encodeBase64("foob"), "Zm9vYg==");
  // In turn: a length that is no multiple of four, a character outside the alphabet, padding
  // before the end, a blank, and padding at the front.
  for (const char* bad : {"Zm9", "Zm9v!A==", "Zg==Zm9v", "Zm 9v", "=AAA"}) EXPECT_FALSE(decodeBase64(bad)) << bad;
}

}  // namespace
}  // namespace standin
