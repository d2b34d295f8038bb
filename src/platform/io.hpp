#pragma once
// Output streams that report write errors, and whole-file reads and writes.
// SIGPIPE is ignored process-wide (see main), so writing to a closed pipe is
// an Error here, never the end of the process.

#include <string>
#include <string_view>

#include "platform/error.hpp"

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
  // Everything up to end of input, or throws Error.
  virtual std::string readAll() = 0;
};

class FdReader : public Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  std::string readAll() override;

 private:
  int fd_;
  std::string name_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  std::string readAll() override { return std::move(text_); }

 private:
  std::string text_;
};

// The whole file. Errors read "open PATH: no such file or directory".
std::string readFile(const std::string& path);

// Creates `path` with mode 0600 (less the umask) or truncates an existing
// file, which keeps its mode, and writes `data` whole.
void writeFile(const std::string& path, std::string_view data);

// "op path: reason" for the current errno, reason in lower case.
Error systemError(std::string_view op, std::string_view path, int err);

}  // namespace platform::io
