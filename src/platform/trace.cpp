#include "platform/trace.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/text.hpp"

namespace platform::trace {

namespace {

// The value of the four hex digits at the start of `s`, or -1.
long hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  long v = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = text::hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The JSON escape at the start of `s` ("\n", "\/", "\u00e9", a surrogate
// pair): the bytes it stands for and its length; {"", 0} when there is none.
std::pair<std::string, std::size_t> jsonEscape(std::string_view s) {
  if (s.size() < 2 || s[0] != '\\') return {"", 0};
  static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
  if (const std::size_t k = kFrom.find(s[1]); k != std::string_view::npos) return {std::string(1, kTo[k]), 2};
  if (s[1] != 'u') return {"", 0};
  const long u = hex4(s.substr(2));
  if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return {"", 0};
  std::string bytes;
  if (u < 0xD800 || u > 0xDBFF) {
    appendUTF8(bytes, static_cast<char32_t>(u));
    return {bytes, 6};
  }
  if (s.size() < 12 || s[6] != '\\' || s[7] != 'u') return {"", 0};
  const long low = hex4(s.substr(8));
  if (low < 0xDC00 || low > 0xDFFF) return {"", 0};
  appendUTF8(bytes, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
  return {bytes, 12};
}

// The length of the longest start of `s` that spells `want` (not empty),
// each piece of it as it is, percent-encoded, as "+" for a blank, or as a
// JSON escape; 0 when no start of `s` does. Several spellings may begin
// alike ("%" itself, or "%25"), so every way is followed, each place of
// the two texts once.
std::size_t spelledPrefix(std::string_view s, std::string_view want) {
  std::vector<std::pair<std::size_t, std::size_t>> todo{{0, 0}}, seen;
  std::size_t longest = 0;
  while (!todo.empty()) {
    const auto [i, j] = todo.back();
    todo.pop_back();
    if (j == want.size()) {
      longest = std::max(longest, i);
      continue;
    }
    if (i >= s.size() || std::find(seen.begin(), seen.end(), std::pair{i, j}) != seen.end()) continue;
    seen.emplace_back(i, j);
    const std::string_view rest = s.substr(i);
    if (rest[0] == want[j]) todo.emplace_back(i + 1, j + 1);
    if (rest[0] == '+' && want[j] == ' ') todo.emplace_back(i + 1, j + 1);
    if (rest.size() >= 3 && rest[0] == '%') {
      const int hi = text::hexDigit(rest[1]), lo = text::hexDigit(rest[2]);
      if (hi >= 0 && lo >= 0 && static_cast<char>(hi * 16 + lo) == want[j]) todo.emplace_back(i + 3, j + 1);
    }
    if (auto [bytes, length] = jsonEscape(rest); length > 0 && want.substr(j).starts_with(bytes))
      todo.emplace_back(i + length, j + bytes.size());
  }
  return longest;
}

}  // namespace

std::optional<Level> parseLevel(std::string_view setting) {
  const std::string_view v = text::trimSpace(setting);
  if (v.empty() || v == "0") return Level::Off;
  if (v == "1") return Level::Calls;
  if (v == "api") return Level::Wire;
  return std::nullopt;
}

Sink::Sink(io::Writer& out, Level level, terminal::Columns terminal)
    : out_(out), level_(level), terminal_(static_cast<bool>(terminal)) {}

void Sink::line(std::string_view text) {
  std::string bytes = terminal_ ? "\r\x1b[K" : "";
  bytes += "debug: ";
  bytes += text::terminalSafe(secrets_.empty() ? std::string(text) : redact(text));
  bytes += '\n';
  try {
    out_.write(bytes);
  } catch (const Error&) {}
}

void Sink::secret(std::string_view value) {
  if (value.size() < kShortestSecret) return;
  if (std::find(secrets_.begin(), secrets_.end(), value) == secrets_.end()) secrets_.emplace_back(value);
}

std::string Sink::redact(std::string_view s) const {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t longest = 0;
    for (const std::string& secret : secrets_) {
      const char c = s[i];
      // Only these can begin a spelling: spare the search everywhere else.
      if (c == secret[0] || c == '%' || c == '+' || c == '\\')
        longest = std::max(longest, spelledPrefix(s.substr(i), secret));
    }
    if (longest == 0) {
      out += s[i++];
    } else {
      out += kRedacted;
      i += longest;
    }
  }
  return out;
}

std::string took(std::chrono::nanoseconds d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  char buf[32];
  if (ms < 1000)
    std::snprintf(buf, sizeof buf, "%.1f ms", ms < 0 ? 0.0 : ms);
  else
    std::snprintf(buf, sizeof buf, "%.2f s", ms / 1000);
  return buf;
}

}  // namespace platform::trace
