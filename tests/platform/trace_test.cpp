/*
 * Checks the debug trace: reading its level from a setting, writing marked lines to a sink, and
 * formatting elapsed times. A sink is told its secrets first; redact() then replaces them in any
 * text passed to it, and line() applies the same replacement before writing. A StringWriter stands
 * behind the sinks, so the exact bytes can be compared.
 */
#include "platform/trace.hpp"

#include <gtest/gtest.h>

namespace trace = platform::trace;

// Blanks around the setting are ignored, but case counts. An unknown value gives nullopt rather
// than Off, so a caller can tell a mistake from a trace that is turned off.
TEST(TraceLevel, KnowsOffOneAndAPI) {
  struct Case {
    std::string setting;
    std::optional<trace::Level> want;
  } cases[] = {
      {"", trace::Level::Off}, {"0", trace::Level::Off}, {" 1 ", trace::Level::Calls}, {"api", trace::Level::Wire},
      {"API", std::nullopt},   {"true", std::nullopt},   {"2", std::nullopt},          {"1 api", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trace::parseLevel(c.setting), c.want) << c.setting;
}

TEST(TraceSink, WritesOneMarkedTerminalSafeLinePerCall) {
  platform::io::StringWriter out;
  trace::Sink sink(out, trace::Level::Calls);
  sink.line("http GET /x: 200");
  sink.line("two\nlines \x1b[31m");
  EXPECT_EQ(out.str(), "debug: http GET /x: 200\ndebug: two^Jlines ^[[31m\n");

  // At a terminal the status line that may stand there goes first.
  platform::io::StringWriter tty;
  // The column callback marks the output as a terminal; the line is then preceded by a carriage
  // return and an erase to the end of the line.
  trace::Sink atTerminal(tty, trace::Level::Wire, [] { return std::size_t{80}; });
  atTerminal.line("* Connected");
  EXPECT_EQ(tty.str(), "\r\x1b[Kdebug: * Connected\n");
}

TEST(TraceSink, ASecretIsRedactedHoweverItIsSpelled) {
  platform::io::StringWriter out;
  trace::Sink sink(out, trace::Level::Wire);
  const std::string secret = "s3cr/t+tok\"en \xc3\xa9\xf0\x9f\x94\x91";
  sink.secret(secret);
  sink.secret("short");  // too short to look for everywhere
  struct Case {
    std::string text, want;
  } cases[] = {
      {"a " + secret + " b", "a [redacted] b"},
      {"x=s3cr%2Ft%2Btok%22en+%C3%A9%F0%9F%94%91&y", "x=[redacted]&y"},
      {"x=s3cr%2ft%2btok%22en%20%c3%a9%f0%9f%94%91", "x=[redacted]"},
      {R"({"t":"s3cr\/t+tok\"en \u00e9\ud83d\udd11"})", R"({"t":"[redacted]"})"},
      {R"({"t":"\u0073\u0033cr/t+tok\"en \u00E9)"
       "\xf0\x9f\x94\x91\"}",
       R"({"t":"[redacted]"})"},
      {"s3cr%2F"
       "t+tok\\\"en%20\xc3\xa9\\ud83d\\udd11",
       "[redacted]"},                // mixed
      {"s3cr/t+tok", "s3cr/t+tok"},  // a start is no secret
      {"short words stay", "short words stay"},
      {secret + secret, "[redacted][redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(sink.redact(c.text), c.want) << c.text;

  sink.line("Authorization: Bearer " + secret);
  EXPECT_EQ(out.str(), "debug: Authorization: Bearer [redacted]\n");
}

// Were the shorter secret replaced first, "-and-more" would remain readable. In the second word
// only the shorter one matches, so "-and" stays.
TEST(TraceSink, ALongerSecretWinsOverOneThatBeginsIt) {
  platform::io::StringWriter out;
  trace::Sink sink(out, trace::Level::Calls);
  sink.secret("abcdefgh");
  sink.secret("abcdefgh-and-more");
  EXPECT_EQ(sink.redact("<abcdefgh-and-more> <abcdefgh-and>"), "<[redacted]> <[redacted]-and>");
}

// 1254000 microseconds are 1.254 s and print as "1.25 s"; a negative time prints as zero.
TEST(TraceTook, MillisecondsThenSeconds) {
  using std::chrono::microseconds;
  EXPECT_EQ(trace::took(microseconds(420)), "0.4 ms");
  EXPECT_EQ(trace::took(microseconds(12345)), "12.3 ms");
  EXPECT_EQ(trace::took(microseconds(1254000)), "1.25 s");
  EXPECT_EQ(trace::took(microseconds(-5)), "0.0 ms");
}
