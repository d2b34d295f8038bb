#include "platform/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/fd.hpp"

namespace io = platform::io;
using io::LineReader;

namespace {

// Gives its text at most `chunk` bytes per read, then end of input or,
// when `failure` is set, that error; counts the reads.
class ChunkReader : public io::Reader {
 public:
  ChunkReader(std::string text, std::size_t chunk, std::optional<std::string> failure = std::nullopt)
      : text_(std::move(text)), chunk_(chunk), failure_(std::move(failure)) {}

  std::size_t read(const platform::Context&, char* buf, std::size_t n) override {
    ++reads;
    if (pos_ == text_.size() && failure_) throw platform::Error(*failure_);
    std::size_t k = std::min({n, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  int reads = 0;

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::optional<std::string> failure_;
};

std::vector<std::string> allLines(LineReader& r) {
  std::vector<std::string> lines;
  while (auto line = r.next({})) lines.emplace_back(*line);
  return lines;
}

constexpr std::size_t kMaxLine = LineReader::kMaxBuffer - 1;  // 4,194,303

}  // namespace

TEST(LineReader, SplitsAtLineFeedsWhateverTheReadSizes) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},  // a last line without a line feed
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r", {"a"}},
      {"a\rb\n", {"a\rb"}},  // only a carriage return before the line feed goes
      {"a\r\r\n", {"a\r"}},
      {"\n\n \n", {"", "", " "}},
      {"\r\n", {""}},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1, 2, 7, 1 << 20}) {
      SCOPED_TRACE(testing::Message() << ::testing::PrintToString(c.input) << " in chunks of " << chunk);
      ChunkReader in(c.input, chunk);
      LineReader r(in);
      EXPECT_EQ(allLines(r), c.lines);
    }
  }
}

TEST(LineReader, ReadyTellsWhetherTheNextLineNeedsARead) {
  for (const std::string input : {"", "a\nbb\n\nccc", "a\r\nb\r\n", "one line", "x\n"}) {
    for (std::size_t chunk : {1, 3, 1 << 20}) {
      SCOPED_TRACE(testing::Message() << ::testing::PrintToString(input) << " in chunks of " << chunk);
      ChunkReader in(input, chunk);
      LineReader r(in);
      std::vector<std::string> lines;
      for (;;) {
        const int before = in.reads;
        const bool ready = r.ready();
        EXPECT_EQ(in.reads, before);  // asking reads nothing
        const auto line = r.next({});
        EXPECT_EQ(ready, in.reads == before);
        if (!line) break;
        lines.emplace_back(*line);
      }
      ChunkReader again(input, chunk);
      LineReader plain(again);
      EXPECT_EQ(lines, allLines(plain));
      EXPECT_TRUE(r.ready());  // at the end, next() reads no more
    }
  }
}

TEST(LineReader, KeepsLinesWholeAcrossBufferMovesAndGrowth) {
  // Lines of every length around the first buffer size, read in chunks
  // that never line up with them.
  std::string input;
  std::vector<std::string> want;
  for (std::size_t len : {0, 1, 65534, 65535, 65536, 65537, 3, 200000, 5, 131071, 0, 70000}) {
    std::string line(len, static_cast<char>('a' + want.size()));
    want.push_back(line);
    input += line + (want.size() % 2 ? "\n" : "\r\n");
  }
  for (std::size_t chunk : {4093, 65536, 1 << 22}) {
    SCOPED_TRACE(chunk);
    ChunkReader in(input, chunk);
    LineReader r(in);
    EXPECT_EQ(allLines(r), want);
  }
}

TEST(LineReader, TheLongestLineIsOneByteShortOfTheLargestBuffer) {
  const std::string longest(kMaxLine, 'x');
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> lines;  // before the error, if any
    bool tooLong;
  };
  const std::vector<Case> cases = {
      {"longest with a line feed", "a\n" + longest + "\nb\n", {"a", longest, "b"}, false},
      {"longest at the end", "a\n" + longest, {"a", longest}, false},
      {"one more with a line feed", "a\n" + longest + "y\nb\n", {"a"}, true},
      {"one more at the end", "a\n" + longest + "y", {"a"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReader in(c.input, 1 << 20);
    LineReader r(in);
    for (const auto& want : c.lines) {
      auto got = r.next({});
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), want.size());
      EXPECT_TRUE(*got == want);
    }
    if (c.tooLong) {
      try {
        r.next({});
        ADD_FAILURE() << "no error";
      } catch (const io::LineTooLong& e) {
        EXPECT_STREQ(e.what(), "line too long: longer than 4194303 bytes");
      }
    } else {
      EXPECT_FALSE(r.next({}));
    }
  }
}

TEST(LineReader, EndOfInputAndReadErrorsAreToldApart) {
  {
    ChunkReader in("a\nb", 1);
    LineReader r(in);
    EXPECT_EQ(allLines(r), (std::vector<std::string>{"a", "b"}));
    // Once the end is seen, it is not read for again.
    const int reads = in.reads;
    EXPECT_FALSE(r.next({}));
    EXPECT_FALSE(r.next({}));
    EXPECT_EQ(in.reads, reads);
  }
  {
    // Complete lines come first; a partial line before the error is lost.
    ChunkReader in("a\nb\nc", 3, "read /dev/stdin: input/output error");
    LineReader r(in);
    EXPECT_EQ(r.next({}), "a");
    EXPECT_EQ(r.next({}), "b");
    try {
      r.next({});
      ADD_FAILURE() << "no error";
    } catch (const io::LineTooLong&) {
      ADD_FAILURE() << "a read error reported as a long line";
    } catch (const platform::Error& e) {
      EXPECT_STREQ(e.what(), "read /dev/stdin: input/output error");
    }
  }
}

TEST(LineReader, ReadsUnderTheContextItIsGiven) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  platform::Fd readEnd(ends[0]), writeEnd(ends[1]);
  io::FdReader in(readEnd.get(), "pipe");
  LineReader r(in);
  std::stop_source stop;
  stop.request_stop();
  // A read that would wait ends with the cancellation of its caller's
  // context; under a context that is never cancelled the same reader goes on.
  EXPECT_THROW(r.next(platform::Context(stop.get_token())), platform::Cancelled);
  ASSERT_EQ(::write(writeEnd.get(), "a\n", 2), 2);
  writeEnd.reset();
  EXPECT_EQ(r.next({}), "a");
  EXPECT_FALSE(r.next({}));
}
