#pragma once
// A trace of what a run does outside the process, for a person finding out
// why something failed: one line for each call when it ends (an HTTP
// exchange, a read of the secret store, a lock, a program started, a
// request served), and at the wire level what went over the wire too. The
// lines go to standard error, where an assistant host keeps its servers'
// logs, each marked "debug: " so that it is never taken for the program's
// own output or its "error:" and "warning:" lines, and easy to filter out.
//
// No secret reaches a line: the callers redact what the structure of a
// message says is secret (a header, a form field, a member of a reply),
// and every value given to Sink::secret is replaced in every later line,
// however it is spelled.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.hpp"
#include "platform/terminal.hpp"

namespace platform::trace {

enum class Level {
  Off,
  Calls,  // one line per call
  Wire,   // and the headers, bodies (cut) and connection of each HTTP exchange
};

// The level a setting names, blanks around it ignored: "" and "0" Off, "1"
// Calls, "api" Wire; nullopt for any other value.
std::optional<Level> parseLevel(std::string_view setting);

// What stands in a line for a secret.
inline constexpr std::string_view kRedacted = "[redacted]";

class Sink {
 public:
  // Values shorter than this are not looked for in every line (they would
  // blank out ordinary words); where they travel, the structure of the
  // message still hides them.
  static constexpr std::size_t kShortestSecret = 8;

  // Lines go to `out`. With `terminal` set (it is a terminal), each line
  // first erases the status line that may stand where it goes, so that the
  // two never share a row; the status line is drawn again by its next show.
  Sink(io::Writer& out, Level level, terminal::Columns terminal = {});

  Level level() const { return level_; }
  bool wire() const { return level_ == Level::Wire; }

  // Writes "debug: TEXT" and a line feed, with every secret replaced by
  // kRedacted and control characters in caret form (a line feed in TEXT
  // too: one call, one line). A write error is ignored: the trace never
  // ends a command.
  void line(std::string_view text);

  // Remembers `value` as a secret (once; "" and values shorter than
  // kShortestSecret are not remembered).
  void secret(std::string_view value);

  // `text` with every remembered secret replaced by kRedacted wherever it
  // appears as it is, with any of its bytes percent-encoded (either case
  // of hex, a blank also as "+") or JSON-escaped (\", \\, \/, \b \f \n \r
  // \t, \uXXXX with surrogate pairs), or any mixture of these.
  std::string redact(std::string_view text) const;

 private:
  io::Writer& out_;
  Level level_;
  bool terminal_;
  std::vector<std::string> secrets_;
};

// "0.4 ms", "12.3 ms", "1.25 s": how long a call took.
std::string took(std::chrono::nanoseconds d);

// The time since `start`, as took() shows it.
inline std::string since(std::chrono::steady_clock::time_point start) {
  return took(std::chrono::steady_clock::now() - start);
}

}  // namespace platform::trace
