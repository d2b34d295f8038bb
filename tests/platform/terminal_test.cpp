#include "platform/terminal.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono;
namespace terminal = platform::terminal;

TEST(TerminalText, WidthCountsWideCharactersTwiceAndCutsBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t width;
    std::size_t room;
    std::string fitted;
  } cases[] = {
      {"running", 7, 4, "runn"},
      {"caf\xc3\xa9", 4, 4, "caf\xc3\xa9"},                // é: one column
      {"caf\xc3\xa9", 4, 3, "caf"},                        // never half of é
      {"\xe6\x97\xa5\xe6\x9c\xac", 4, 3, "\xe6\x97\xa5"},  // 日本: two columns each
      {"\xf0\x9f\x9a\x80!", 3, 2, "\xf0\x9f\x9a\x80"},     // an emoji: two columns
      {"a\xff\xc3", 3, 2, "a\xff"},                        // bytes that are not UTF-8: one each
      {"\xed\xa0\x80", 3, 1, "\xed"},                      // a surrogate is not UTF-8
      {"", 0, 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(terminal::displayWidth(c.text), c.width);
    EXPECT_EQ(terminal::fitWidth(c.text, c.room), c.fitted);
  }
}

TEST(StatusLine, RewritesOneLineInPlaceAndErasesIt) {
  platform::io::StringWriter out;
  std::size_t cols = 20;
  {
    terminal::StatusLine line(out, [&] { return cols; });
    EXPECT_TRUE(line.active());
    line.erase();  // nothing shown yet: nothing to erase
    EXPECT_EQ(out.str(), "");
    line.show("waiting 3s; status: queued");
    line.show("a\x1b]8;;x\tb\n");
    cols = 0;  // a terminal that tells no size gets a short line
    line.show(std::string(100, 'x'));
    line.erase();
    line.erase();
    line.show("last");
  }  // and the destructor erases what is left
  EXPECT_EQ(out.str(),
            "\rwaiting 3s; status:\x1b[K"  // one column less than the terminal
            "\ra^[]8;;x b^J\x1b[K"         // control characters in caret form, tab as a blank
            "\r" +
                std::string(terminal::StatusLine::kUnknownWidth, 'x') +
                "\x1b[K"
                "\r\x1b[K"
                "\rlast\x1b[K\r\x1b[K");
}

TEST(StatusLine, WithoutATerminalNothingIsWritten) {
  platform::io::StringWriter out;
  {
    terminal::StatusLine line(out, {});
    EXPECT_FALSE(line.active());
    line.show("waiting");
    line.erase();
  }
  EXPECT_EQ(out.str(), "");
}

TEST(StatusLine, AWriteErrorIsIgnored) {
  struct Broken : platform::io::Writer {
    void write(std::string_view) override { throw platform::Error("write /dev/stderr: broken pipe"); }
  } broken;
  terminal::StatusLine line(broken, [] { return std::size_t{80}; });
  EXPECT_NO_THROW(line.show("waiting"));
  EXPECT_NO_THROW(line.erase());
}

TEST(WaitShowing, StepsOfASecondAtATerminalOneWaitOtherwise) {
  platform::io::StringWriter out;
  struct Case {
    bool terminal;
    nanoseconds d;
    std::vector<nanoseconds> waits;
    int redraws;
  } cases[] = {
      {false, 3500ms, {3500ms}, 0},
      {true, 3500ms, {1s, 1s, 1s, 500ms}, 4},
      {true, 0s, {0s}, 1},
      {false, 0s, {0s}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.count());
    terminal::StatusLine line(out, c.terminal ? terminal::Columns([] { return std::size_t{80}; }) : nullptr);
    std::vector<nanoseconds> waits;
    int redraws = 0;
    terminal::waitShowing(
        {}, c.d, line, [&](const platform::Context&, nanoseconds d) { waits.push_back(d); }, [&] { ++redraws; });
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(redraws, c.redraws);
  }
}
