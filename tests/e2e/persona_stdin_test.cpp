// A request object piped into the built program.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"

using testing_support::Recorded;
using testing_support::runBinary;
using testing_support::RunOptions;
using testing_support::ScriptedServer;

namespace {

// Pipes JSON text into the persona sample command of the built program while a scripted server
// stands in for the service. One test follows a usable request to the server and the reply back to
// standard output; the other shows that unusable input ends in a single error line and no request
// at all.
const std::string kBinary = TIDEWHARF_BINARY;

// The server has to be running before this is called and to outlive the run, because its URL goes
// into the child's environment.
RunOptions piped(const ScriptedServer& server, std::string input) {
  RunOptions o = testing_support::withEnv({"TIDEWHARF_TOKEN=tok", "TIDEWHARF_BASE_URL=" + server.url()});
  o.input = std::move(input);
  return o;
}

}  // namespace

TEST(BinaryPersona, SampleReadsTheRequestFromStandardInput) {
  ScriptedServer server(
      [](const Recorded&) { return testing_support::json(R"({"panel":[{"id":"p1","age":31.0}],"count":1})"); });
  auto r = runBinary(kBinary, {"persona", "sample", "--json", "-"},
                     piped(server, "{\n  \"size\": 3,\n  \"filters\": {\"age\": \"18-24\"},\n  \"weight\": 1.50\n}\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The reply is parsed and printed afresh, not copied: keys are sorted, so "count" precedes
  // "panel", and 31.0 becomes 31.
  EXPECT_EQ(r.out,
            "{\n  \"count\": 1,\n  \"panel\": [\n    {\n      \"age\": 31,\n      \"id\": \"p1\"\n    }\n  ]\n}\n");
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/persona-cohorts/sample");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // The input is rewritten too: whitespace goes, keys are sorted and 1.50 becomes 1.5.
  EXPECT_EQ(got[0].body, R"({"filters":{"age":"18-24"},"size":3,"weight":1.5})");
}

TEST(BinaryPersona, UnusableStandardInputSendsNothing) {
  ScriptedServer server([](const Recorded&) { return testing_support::json("{}"); });
  // Empty input, valid JSON that is not an object, and an object with text after it.
  for (const char* input : {"", "[1,2]", "{\"a\":1} trailing"}) {
    SCOPED_TRACE(input);
    auto r = runBinary(kBinary, {"persona", "sample", "--json", "-"}, piped(server, input));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the prefix is fixed, as the detail after it differs with the input; the newline count
    // keeps it to one line.
    EXPECT_EQ(r.err.rfind("error: invalid request JSON: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_TRUE(server.requests().empty());
}
