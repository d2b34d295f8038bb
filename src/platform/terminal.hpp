#pragma once
// What a person at a terminal sees while the program waits: one status line
// rewritten in place, and waits that redraw it as time passes. Nothing here
// is for pipes or files: a StatusLine without a terminal writes nothing.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/io.hpp"

namespace platform::terminal {

// The width of a terminal in columns, asked anew each time (the window can
// be resized during a wait); 0 when it cannot be told. An empty Columns
// means "not a terminal".
using Columns = std::function<std::size_t()>;

// True when `fd` is a terminal.
bool isTerminal(int fd);

// The width of the terminal on `fd`, from TIOCGWINSZ; 0 when `fd` is no
// terminal or reports no size.
std::size_t columns(int fd);

// The columns `s` takes at most on a terminal: one for each ASCII character
// and each byte that is not valid UTF-8, two for each East Asian wide
// character, one for any other character (combining marks too, so the
// count may be high, never low).
std::size_t displayWidth(std::string_view s);

// The longest start of `s` that takes at most `width` columns, cut between
// characters, never inside one.
std::string_view fitWidth(std::string_view s, std::size_t width);

// One line of status at the bottom of a terminal: each show() replaces it
// ("\r", the text, erase to the end of the line), erase() removes it. The
// text is made terminal-safe (control characters in caret form, tabs as
// blanks) and cut to one column less than the terminal is wide, or to
// kUnknownWidth columns when the width cannot be told, so that "\r" always
// returns to its start. Write errors are ignored: the line is a courtesy
// and never ends a command. Without a terminal (empty `columns`) every
// call does nothing. The destructor erases the line.
class StatusLine {
 public:
  static constexpr std::size_t kUnknownWidth = 60;

  StatusLine(io::Writer& out, Columns columns);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // True when there is a terminal to show the line on.
  bool active() const { return static_cast<bool>(columns_); }

  void show(std::string_view text);
  // Removes the line, leaving the cursor at the start of an empty line;
  // nothing when no line is shown.
  void erase();

 private:
  void put(std::string_view bytes);

  io::Writer& out_;
  Columns columns_;
  bool shown_ = false;
};

// Waits `d` as `wait` does (which throws Cancelled when `ctx` ends first),
// in steps of at most one second when `line` is active, calling `redraw`
// before each step so the line can show the time. Without a terminal it is
// one call of `wait` for the whole of `d`, and `redraw` is not called.
void waitShowing(const Context& ctx, std::chrono::nanoseconds d, const StatusLine& line,
                 const std::function<void(const Context&, std::chrono::nanoseconds)>& wait,
                 const std::function<void()>& redraw);

}  // namespace platform::terminal
