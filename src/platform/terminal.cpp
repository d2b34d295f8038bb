#include "platform/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/text.hpp"

namespace platform::terminal {

namespace {

struct Char {
  std::size_t bytes;    // length of the character at the front
  std::size_t columns;  // columns it takes at most
};

// East Asian wide and full-width blocks, and the symbol and emoji blocks
// that terminals draw two columns wide (some of whose characters take one:
// counting them as two only shortens a line).
bool wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x231A && c <= 0x231B) || (c >= 0x2329 && c <= 0x232A) ||
         (c >= 0x23E9 && c <= 0x23F3) || (c >= 0x25FD && c <= 0x27BF) || (c >= 0x2B1B && c <= 0x2B55) ||
         (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE10 && c <= 0xFE19) || (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFD);
}

// The character at the front of `s` (not empty). A byte that does not
// start valid UTF-8 is a character of its own: terminals show one
// replacement mark for it.
Char front(std::string_view s) {
  const text::Rune r = text::decodeUtf8(s);
  if (r.bytes == 0) return {1, 1};
  return {r.bytes, wide(r.code) ? std::size_t{2} : std::size_t{1}};
}

}  // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::size_t columns(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::size_t displayWidth(std::string_view s) {
  std::size_t width = 0;
  while (!s.empty()) {
    const Char c = front(s);
    width += c.columns;
    s.remove_prefix(c.bytes);
  }
  return width;
}

std::string_view fitWidth(std::string_view s, std::size_t width) {
  std::size_t used = 0, end = 0;
  while (end < s.size()) {
    const Char c = front(s.substr(end));
    if (used + c.columns > width) break;
    used += c.columns;
    end += c.bytes;
  }
  return s.substr(0, end);
}

StatusLine::StatusLine(io::Writer& out, Columns columns) : out_(out), columns_(std::move(columns)) {}

StatusLine::~StatusLine() { erase(); }

void StatusLine::put(std::string_view bytes) {
  try {
    out_.write(bytes);
  } catch (const Error&) {}
}

void StatusLine::show(std::string_view text) {
  if (!active()) return;
  std::string safe = text::terminalSafe(text);
  std::replace(safe.begin(), safe.end(), '\t', ' ');
  const std::size_t cols = columns_();
  // The last column is left free: a line that fills it would wrap on some
  // terminals, and "\r" would then return to the wrong row.
  const std::size_t room = cols == 0 ? kUnknownWidth : cols - 1;
  std::string bytes = "\r";
  bytes.append(fitWidth(safe, room));
  bytes.append("\x1b[K");
  put(bytes);
  shown_ = true;
}

void StatusLine::erase() {
  if (!shown_) return;
  put("\r\x1b[K");
  shown_ = false;
}

void waitShowing(const Context& ctx, std::chrono::nanoseconds d, const StatusLine& line,
                 const std::function<void(const Context&, std::chrono::nanoseconds)>& wait,
                 const std::function<void()>& redraw) {
  if (!line.active()) return wait(ctx, d);
  constexpr std::chrono::nanoseconds kStep = std::chrono::seconds(1);
  do {
    redraw();
    const std::chrono::nanoseconds step = std::min(d, kStep);
    wait(ctx, step);
    d -= step;
  } while (d > std::chrono::nanoseconds::zero());
}

}  // namespace platform::terminal
