#pragma once
// Lines of an input stream, read in chunks into one reused buffer: the
// line-delimited message streams of the MCP transports, where a message is
// one line and the line's length is bounded.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/io.hpp"

namespace platform::io {

// A line did not fit the reader's largest buffer.
class LineTooLong : public Error {
 public:
  explicit LineTooLong(std::size_t maxLine);
};

class LineReader {
 public:
  static constexpr std::size_t kInitialBuffer = 64 * 1024;
  static constexpr std::size_t kMaxBuffer = 4 * 1024 * 1024;

  // Reads `in`, which it does not own. The buffer starts at kInitialBuffer
  // bytes (or `maxBuffer`, when smaller) and doubles as long lines need it,
  // up to `maxBuffer`. It must hold a line and its line feed, so the
  // longest line accepted is maxBuffer - 1 bytes, the last line of the
  // input (which has no line feed) included.
  explicit LineReader(Reader& in, std::size_t maxBuffer = kMaxBuffer);

  // The next line without its line feed, and without a carriage return
  // directly before it (or at the very end of the input); a last line
  // without a line feed is still a line, and an empty line is returned as
  // such. nullopt at end of input, then again on every later call. The view
  // is valid until the next call.
  // Throws LineTooLong for a longer line, and the reader's errors as they
  // come (Cancelled when `ctx` is cancelled while a read waits); the lines
  // before either have all been returned.
  std::optional<std::string_view> next(const Context& ctx);

  // Whether next() would return without reading: a whole line is buffered,
  // or the input has ended. Reads nothing. A caller that holds output for
  // the next line can tell from it when to write first.
  bool ready();

 private:
  // Reads more input behind what is buffered, making room first; false at
  // end of input.
  bool fill(const Context& ctx);

  Reader& in_;
  std::size_t maxBuffer_;
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;   // of buf_
  std::size_t begin_ = 0;  // of the unread bytes
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // bytes after begin_ known to hold no line feed
  bool eof_ = false;
};

}  // namespace platform::io
