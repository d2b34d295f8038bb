#include "platform/line_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace platform::io {

LineTooLong::LineTooLong(std::size_t maxLine)
    : Error("line too long: longer than " + std::to_string(maxLine) + " bytes") {}

LineReader::LineReader(Reader& in, std::size_t maxBuffer) : in_(in), maxBuffer_(std::max<std::size_t>(maxBuffer, 2)) {}

std::optional<std::string_view> LineReader::next(const Context& ctx) {
  for (;;) {
    const char* from = buf_.get() + begin_;
    const std::size_t pending = end_ - begin_;
    if (pending > scanned_) {
      if (const void* lf = std::memchr(from + scanned_, '\n', pending - scanned_)) {
        std::size_t n = static_cast<const char*>(lf) - from;
        begin_ += n + 1;
        scanned_ = 0;
        if (n > 0 && from[n - 1] == '\r') --n;
        return std::string_view(from, n);
      }
      scanned_ = pending;
    }
    if (!eof_ && fill(ctx)) continue;
    eof_ = true;
    if (begin_ == end_) return std::nullopt;
    // fill() may have moved the bytes before it found the end.
    from = buf_.get() + begin_;
    std::size_t n = end_ - begin_;
    begin_ = end_;
    scanned_ = 0;
    if (from[n - 1] == '\r') --n;
    return std::string_view(from, n);
  }
}

bool LineReader::ready() {
  if (eof_) return true;
  const char* from = buf_.get() + begin_;
  const std::size_t pending = end_ - begin_;
  if (pending <= scanned_) return false;
  if (const void* lf = std::memchr(from + scanned_, '\n', pending - scanned_)) {
    scanned_ = static_cast<std::size_t>(static_cast<const char*>(lf) - from);  // next() finds it at once
    return true;
  }
  scanned_ = pending;
  return false;
}

bool LineReader::fill(const Context& ctx) {
  const std::size_t pending = end_ - begin_;
  if (pending == 0 && size_ > kInitialBuffer) {
    // Drained after a long line: the large buffer goes back, so that one
    // long line does not keep megabytes resident for the rest of the run.
    buf_.reset();
    size_ = 0;
  }
  if (end_ == size_ || size_ == 0) {
    if (pending == maxBuffer_) throw LineTooLong(maxBuffer_ - 1);
    // The buffer grows only when a pending line fills more than half of
    // it; otherwise moving the line to the front makes the room.
    std::size_t size = size_ == 0 ? std::min(kInitialBuffer, maxBuffer_) : size_;
    if (pending * 2 > size) size = std::min(size * 2, maxBuffer_);
    if (size != size_) {
      // Not zeroed: pages of a large buffer that no line reaches stay untouched.
      auto bigger = std::make_unique_for_overwrite<char[]>(size);
      if (pending) std::memcpy(bigger.get(), buf_.get() + begin_, pending);
      buf_ = std::move(bigger);
      size_ = size;
    } else if (pending) {
      std::memmove(buf_.get(), buf_.get() + begin_, pending);
    }
    begin_ = 0;
    end_ = pending;
  }
  const std::size_t got = in_.read(ctx, buf_.get() + end_, size_ - end_);
  end_ += got;
  return got > 0;
}

}  // namespace platform::io
