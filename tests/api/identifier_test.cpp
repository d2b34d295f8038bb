#include "api/identifier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Identifier, TheCommandLineAndTheToolsRulesSideBySide) {
  struct Case {
    std::string id;
    bool commandLine, tool;
  };
  const std::vector<Case> cases = {
      {"job-1", true, true},
      {"a b", true, true},
      {" ", true, true},
      {"\xC3\xA9", true, true},
      {"...", true, true},
      {"a..b", true, true},
      {"%2F", true, true},
      {"%", true, true},
      {"%2", true, true},
      {"%zz", true, true},
      // Decoded once only, and only to "." or ".." refused.
      {"%2e%2e%2e", true, true},
      {"%252e", true, true},
      {"%2e.%2e", true, true},
      {"%2ex", true, true},
      // Refused by both: empty, or a character that changes the path.
      {"", false, false},
      {"a/b", false, false},
      {"a?b", false, false},
      {"a#b", false, false},
      {"/", false, false},
      {"../x", false, false},
      {"%2e/", false, false},
      // Dot segments: typed by a person they pass, chosen by a model not,
      // however they are spelt.
      {".", true, false},
      {"..", true, false},
      {"%2e", true, false},
      {"%2E", true, false},
      {"%2e%2e", true, false},
      {"%2E%2E", true, false},
      {".%2E", true, false},
      {"%2e.", true, false},
      {"%2E%2e", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(api::isSafeID(c.id), c.commandLine);
    EXPECT_EQ(api::isSafeToolID(c.id), c.tool);
  }
}

TEST(Identifier, AServicePathStaysWhereItPointsUnlessASegmentIsADotSegment) {
  struct Case {
    std::string path;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"/workflow/jobs/J1/artifacts/report.pdf", true},
      {"/workflow/jobs/J1/artifacts/a..b/...", true},
      {"/workflow/jobs/J1/artifacts/%252e%252e/x", true},
      // What follows "?" or "#" is no segment of the path.
      {"/workflow/jobs/J1/artifacts/x?next=../../y", true},
      {"/workflow/jobs/J1/artifacts/x#..", true},
      {"", true},
      {"/workflow/jobs/J1/artifacts/../../J2/artifacts/x", false},
      {"/workflow/jobs/J1/artifacts/./x", false},
      {"/workflow/jobs/J1/artifacts/..", false},
      {"/workflow/jobs/../artifacts/x", false},
      {"/workflow/jobs/J1/artifacts/%2e%2E/x", false},
      {"/workflow/jobs/J1/artifacts/.%2e?x", false},
      {"..", false},
      // A control character anywhere, the query included.
      {"/workflow/jobs/J1/artifacts/a\nb", false},
      {"/workflow/jobs/J1/artifacts/x?\x1b[2J", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(api::staysInside(c.path), c.inside);
  }
}
