#pragma once
// Streams that report errors, and whole-file reads and writes. SIGPIPE is
// ignored process-wide (see main), so writing to a closed pipe is an Error
// here, never the end of the process.
//
// Reads take the run's Context: a read that waits for input (a terminal, a
// pipe, a FIFO without a writer) ends with Cancelled as soon as the context
// is cancelled, and a read that never runs dry (/dev/zero) stops at the next
// chunk. A default Context never cancels, so the same readers serve a loop
// that must keep reading after a signal.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace platform::io {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or throws Error.
  virtual void write(std::string_view data) = 0;
};

// Unbuffered writes to a file descriptor, retried until complete. `name`
// appears in errors: "write /dev/stdout: broken pipe".
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  void write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

// Collects everything written; for tests and in-memory output.
class StringWriter : public Writer {
 public:
  void write(std::string_view data) override { text_.append(data); }
  const std::string& str() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` (> 0) bytes into `buf` and returns how many; 0 only at
  // end of input. Throws Cancelled when `ctx` is cancelled before input
  // arrives, and Error for a failed read ("read NAME: reason").
  virtual std::size_t read(const Context& ctx, char* buf, std::size_t n) = 0;
};

// Reads a descriptor that it does not own. A blocking descriptor is waited
// on with poll() beside a wake-up descriptor that the context's stop
// callback signals, so that no read outlives a cancellation; a non-blocking
// one is waited on the same way when it has nothing to give.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  std::size_t read(const Context& ctx, char* buf, std::size_t n) override;

 private:
  int fd_;
  std::string name_;
  std::optional<WakeFd> wake_;  // made on the first wait that can be cancelled
};

// Gives the text it holds, then end of input.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  std::size_t read(const Context& ctx, char* buf, std::size_t n) override;

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// Everything up to end of input. Checks `ctx` between chunks.
std::string readAll(const Context& ctx, Reader& in);

// The whole file. Errors read "open PATH: no such file or directory". The
// file is opened without waiting, so a FIFO without a writer is waited on
// like any other input, until the context is cancelled.
std::string readFile(const Context& ctx, const std::string& path);

// readFile with a context that is never cancelled: for regular files only.
inline std::string readFile(const std::string& path) { return readFile(Context(), path); }

// Creates `path` with mode 0600 (less the umask) or truncates an existing
// file, which keeps its mode, and writes `data` whole. Nothing here waits
// past a cancellation of `ctx` (Cancelled): a FIFO without a reader is
// waited on until one opens it (looked for every kFifoRetry, since no
// descriptor can tell), and a pipe or terminal that takes no more until
// it does. Errors read "open PATH: REASON" and "write PATH: REASON".
void writeFile(const Context& ctx, const std::string& path, std::string_view data);

// writeFile with a context that is never cancelled.
inline void writeFile(const std::string& path, std::string_view data) { writeFile(Context(), path, data); }

inline constexpr std::chrono::milliseconds kFifoRetry{50};

// The reason for the error number `err` (an errno value) as strerror gives
// it, with its first letter in lower case, as messages begin.
std::string errnoText(int err);

// "OP PATH: REASON" for the error number `err`, REASON as errnoText gives it.
Error systemError(std::string_view op, std::string_view path, int err);

}  // namespace platform::io
