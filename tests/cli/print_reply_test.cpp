// Printed replies are checked by the reformatting that prints them, not
// before as well; what the user sees must be what a check before printing
// gave: the non-JSON error with the reply's Content-Type, the parse error
// of a number beyond double range, and nothing on standard output.

#include <gtest/gtest.h>

#include "cli/harness.hpp"
#include "support/scripted_server.hpp"

using testing_support::AppHarness;
using testing_support::Recorded;
using testing_support::ScriptedServer;

TEST(PrintReply, RepliesAreCheckedWhilePrinted) {
  struct Case {
    std::string body, contentType;
    std::string wantOut, wantErr;
  } cases[] = {
      {R"({"b":[1,2],"a":"x"})", "application/json", "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ]\n}\n", ""},
      {"<html>", "text/html; charset=utf-8", "",
       "error: TideWharf returned a non-JSON response (text/html; charset=utf-8)\n"},
      {"", "", "", "error: TideWharf returned a non-JSON response ()\n"},
      {R"({"a":1} trailing)", "application/json", "",
       "error: TideWharf returned a non-JSON response (application/json)\n"},
      {R"({"a":[1,2)", "application/json", "", "error: TideWharf returned a non-JSON response (application/json)\n"},
      // Valid JSON that a double cannot hold is not called non-JSON.
      {R"({"big":1e400})", "text/plain", "", "error: number 1e400 is out of range at offset 7\n"},
  };
  for (const auto& c : cases) {
    for (const cli::Args& args : {cli::Args{"workflow", "capabilities"}, cli::Args{"persona", "cohort-list"},
                                  cli::Args{"workflow", "plan", "G"}, cli::Args{"workflow", "run", "G"}}) {
      SCOPED_TRACE(c.body + " " + args[1]);
      ScriptedServer server([&](const Recorded&) {
        testing_support::Reply r = testing_support::json(c.body);
        r.contentType = c.contentType;
        return r;
      });
      AppHarness h(server);
      EXPECT_EQ(h.run(args), c.wantErr.empty() ? 0 : 1);
      EXPECT_EQ(h.out.str(), c.wantOut);
      EXPECT_EQ(h.err.str(), c.wantErr);
    }
  }
}
