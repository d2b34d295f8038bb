// Reading (parse, valid, rawMember), compactRaw, and the text helpers that
// reading and writing share. Value is in json_value.cpp, writing in
// json_write.cpp, streaming re-encoding in json_reformat.cpp; parse, valid
// and reformat share the scanner of json_scanner.hpp.

#include "platform/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/json_internal.hpp"
#include "platform/json_scanner.hpp"

namespace platform::json {

// ---- shared helpers ----------------------------------------------------------

namespace detail {

namespace {

// A byte as messages show it: 'x', '\n', '\x01', '\''.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

}  // namespace

std::string message(const ScanError& e) {
  using F = ScanError::Fault;
  std::string at = " at offset " + std::to_string(e.offset);
  switch (e.fault) {
    case F::EndOfInput: return "unexpected end of JSON input";
    case F::Depth: return "exceeded max depth" + at;
    case F::Range: return "number " + std::string(e.number) + " is out of range" + at;
    case F::Character: break;
  }
  std::string m = "invalid character " + quoteChar(e.ch) + " " + e.context;
  if (e.expecting) m += " (expecting " + quoteChar(static_cast<unsigned char>(e.expecting)) + ")";
  return m + at;
}

std::uint32_t decodeEscape(const char* p, const char* end, std::size_t& len) {
  len = 2;
  switch (p[1]) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': break;
    default: return static_cast<unsigned char>(p[1]);  // " \ /
  }
  len = 6;
  std::uint32_t r = hex4(p + 2);
  if (r < 0xD800 || r > 0xDFFF) return r;
  if (r <= 0xDBFF && end - p >= 12 && p[6] == '\\' && p[7] == 'u') {
    std::uint32_t low = hex4(p + 8);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      len = 12;
      return 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return 0xFFFD;
}

void decodeString(std::string& out, std::string_view body) {
  const char* p = body.data();
  const char* end = p + body.size();
  while (p < end) {
    const char* slash = static_cast<const char*>(std::memchr(p, '\\', end - p));
    if (!slash) {
      out.append(p, end);
      return;
    }
    out.append(p, slash);
    std::size_t len;
    char utf8[4];
    out.append(utf8, encodeUtf8(utf8, decodeEscape(slash, end, len)));
    p = slash + len;
  }
}

bool toDouble(std::string_view number, double& out) {
  auto r = std::from_chars(number.data(), number.data() + number.size(), out);
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range either way: overflow when the leading non-zero digit
  // stands at or above the units place, underflow (to a signed zero) below.
  bool negative = number[0] == '-';
  std::size_t i = negative ? 1 : 0;
  long long intDigits = -1, digits = 0, firstNonZero = -1;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      intDigits = digits;
      continue;
    }
    if (firstNonZero < 0 && number[i] != '0') firstNonZero = digits;
    ++digits;
  }
  if (intDigits < 0) intDigits = digits;
  if (firstNonZero < 0) firstNonZero = digits;    // all zeros: not out of range in fact
  long long lead = intDigits - firstNonZero - 1;  // power of ten of that digit
  long long exp = 0;
  if (i < number.size()) {
    bool expNegative = ++i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    for (; i < number.size(); ++i) exp = std::min(exp * 10 + (number[i] - '0'), 1LL << 40);
    if (expNegative) exp = -exp;
  }
  if (lead + exp < 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  return false;
}

}  // namespace detail

// ---- parse and valid ----------------------------------------------------------

namespace {

// Builds the value with an explicit stack of open containers.
class Builder {
 public:
  Builder(std::string_view text, OutOfRange outOfRange) : text_(text), outOfRange_(outOfRange) {}

  void beginObject(std::size_t, bool) { open_.emplace_back().object = true; }
  void beginArray(std::size_t, bool) { open_.emplace_back(); }
  void endObject(std::size_t) { close(); }
  void endArray(std::size_t) { close(); }
  void key(std::size_t b, std::size_t e, bool escaped) {
    std::string& k = open_.back().key;
    k.clear();
    if (escaped)
      detail::decodeString(k, text_.substr(b, e - b));
    else
      k.assign(text_.substr(b, e - b));
  }
  void string(std::size_t b, std::size_t e, bool escaped) {
    std::string s(escaped ? std::string_view() : text_.substr(b, e - b));
    if (escaped) detail::decodeString(s, text_.substr(b, e - b));
    slot() = std::move(s);
  }
  void number(std::size_t b, std::size_t e, bool) {
    double d = 0;
    if (detail::toDouble(text_.substr(b, e - b), d)) {
      slot() = d;
    } else {
      if (outOfRange_ == OutOfRange::Fail && !range_) range_ = {b, e};
      slot();  // null
    }
  }
  void literal(std::size_t, char c) {
    if (c != 'n')
      slot() = c == 't';
    else
      slot();
  }

  Value& result() { return top_; }
  // The first number beyond double range, reported after the syntax is known good.
  std::optional<std::pair<std::size_t, std::size_t>> range_;

 private:
  struct Open {
    bool object = false;
    Array array;
    Object members;
    std::string key;
  };
  // A null value in place for the next value: the top level, the next
  // element, or the member of the pending key (replacing an earlier one).
  Value& slot() {
    if (open_.empty()) return top_;
    Open& o = open_.back();
    if (!o.object) return o.array.emplace_back();
    return o.members.insert_or_assign(std::move(o.key), Value()).first->second;
  }
  void close() {
    Open& o = open_.back();
    Value v = o.object ? Value(std::move(o.members)) : Value(std::move(o.array));
    open_.pop_back();
    slot() = std::move(v);
  }

  std::string_view text_;
  OutOfRange outOfRange_;
  std::vector<Open> open_;
  Value top_;
};

}  // namespace

Value parse(std::string_view text, OutOfRange outOfRange) {
  Builder b(text, outOfRange);
  detail::Scanner<Builder> scanner(text, b);
  detail::ScanError err;
  if (!scanner.run(err)) throw ParseError(detail::message(err));
  if (b.range_) {
    auto [begin, end] = *b.range_;
    err = {detail::ScanError::Fault::Range, begin, 0, "", 0, text.substr(begin, end - begin)};
    throw ParseError(detail::message(err));
  }
  return std::move(b.result());
}

bool valid(std::string_view text) {
  detail::NullHandler h;
  detail::Scanner<detail::NullHandler> scanner(text, h);
  detail::ScanError err;
  return scanner.run(err);
}

// ---- raw text helpers -----------------------------------------------------------

namespace {

// Skips over valid JSON text without judging it; stays within the text
// whatever it is given.
struct Skipper {
  std::string_view s;

  std::size_t space(std::size_t i) const {
    while (i < s.size() && detail::isSpace(s[i])) ++i;
    return i;
  }
  // i: an opening quote; returns just past the closing one.
  std::size_t string(std::size_t i) const {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '"') return i + 1;
      if (s[i] == '\\') ++i;
    }
    return s.size();
  }
  // i: the first byte of a value; returns just past it.
  std::size_t value(std::size_t i) const {
    if (i >= s.size()) return i;
    if (s[i] == '"') return string(i);
    if (s[i] != '{' && s[i] != '[') {
      while (i < s.size() && !detail::isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
      return i;
    }
    std::size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = string(i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
};

}  // namespace

std::optional<std::string_view> rawMember(std::string_view text, std::string_view key) {
  Skipper sk{text};
  std::size_t i = sk.space(0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  std::string decoded;
  i = sk.space(i + 1);
  while (i < text.size() && text[i] == '"') {
    std::size_t end = sk.string(i);
    if (end >= text.size()) break;
    std::string_view raw = text.substr(i + 1, end - i - 2);
    bool match;
    if (raw.find('\\') == std::string_view::npos) {
      match = raw == key;
    } else {
      if (!valid(text.substr(i, end - i))) break;  // decode only a well-formed key
      decoded.clear();
      detail::decodeString(decoded, raw);
      match = decoded == key;
    }
    i = sk.space(end);
    if (i >= text.size() || text[i] != ':') break;
    i = sk.space(i + 1);
    std::size_t valueEnd = sk.value(i);
    if (match) found = text.substr(i, valueEnd - i);
    i = sk.space(valueEnd);
    if (i >= text.size() || text[i] != ',') break;
    i = sk.space(i + 1);
  }
  return found;
}

std::string compactRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!inString) {
      if (!detail::isSpace(c)) out += c;
      inString = c == '"';
      continue;
    }
    switch (c) {
      case '"':
        inString = false;
        out += c;
        break;
      case '\\':
        out += c;
        if (i + 1 < raw.size()) out += raw[++i];
        break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

}  // namespace platform::json
