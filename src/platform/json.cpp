// Values, reading (parse, valid, rawMember) and compactRaw. Writing is in
// json_write.cpp, streaming re-encoding in json_reformat.cpp; all share the
// scanner of json_internal.hpp.

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>

#include "platform/json.hpp"
#include "platform/json_internal.hpp"

namespace platform::json {

// ---- Value -----------------------------------------------------------------

Value::Kind Value::kind() const {
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2:
    case 3: return Kind::Number;
    case 4: return Kind::String;
    case 5: return Kind::Array;
    default: return Kind::Object;
  }
}

namespace {

const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    default: return "object";
  }
}

[[noreturn]] void wrongKind(Value::Kind have, const char* want) {
  throw Error(std::string("json: value is ") + kindName(have) + ", not " + want);
}

}  // namespace

bool Value::asBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  wrongKind(kind(), "boolean");
}

double Value::asNumber() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  wrongKind(kind(), "number");
}

std::int64_t Value::asInteger() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) {
    // A double holding a whole number within range reads back exactly.
    if (*d >= -0x1p63 && *d < 0x1p63 && static_cast<double>(static_cast<std::int64_t>(*d)) == *d)
      return static_cast<std::int64_t>(*d);
    std::string text;
    appendNumber(text, *d);
    throw Error("json: number " + text + " is not an integer");
  }
  wrongKind(kind(), "number");
}

const std::string& Value::asString() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  wrongKind(kind(), "string");
}

const Array& Value::asArray() const {
  if (auto* a = std::get_if<Array>(&v_)) return *a;
  wrongKind(kind(), "array");
}

Array& Value::asArray() {
  if (auto* a = std::get_if<Array>(&v_)) return *a;
  wrongKind(kind(), "array");
}

const Object& Value::asObject() const {
  if (auto* o = std::get_if<Object>(&v_)) return *o;
  wrongKind(kind(), "object");
}

Object& Value::asObject() {
  if (auto* o = std::get_if<Object>(&v_)) return *o;
  wrongKind(kind(), "object");
}

const Value* Value::find(std::string_view key) const {
  auto* o = std::get_if<Object>(&v_);
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

bool operator==(const Value& a, const Value& b) {
  // A work list instead of recursion: parsed values nest 10000 deep.
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::Number:
        // Exact integers and doubles are one kind: equal when the same number.
        if (x->isInteger() && y->isInteger()) {
          if (x->asInteger() != y->asInteger()) return false;
        } else if (x->isInteger() || y->isInteger()) {
          std::int64_t i = x->isInteger() ? x->asInteger() : y->asInteger();
          double d = x->isInteger() ? y->asNumber() : x->asNumber();
          if (!(d >= -0x1p63 && d < 0x1p63 && static_cast<std::int64_t>(d) == i)) return false;
        } else if (x->asNumber() != y->asNumber()) {
          return false;
        }
        break;
      case Value::Kind::Array: {
        const Array &xa = x->asArray(), &ya = y->asArray();
        if (xa.size() != ya.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i) todo.push_back({&xa[i], &ya[i]});
        break;
      }
      case Value::Kind::Object: {
        const Object &xo = x->asObject(), &yo = y->asObject();
        if (xo.size() != yo.size()) return false;
        for (auto i = xo.begin(), j = yo.begin(); i != xo.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          todo.push_back({&i->second, &j->second});
        }
        break;
      }
      default:
        if (x->v_ != y->v_) return false;
    }
  }
  return true;
}

// ---- shared helpers ----------------------------------------------------------

namespace detail {

namespace {

// Go's way of showing a byte in a message: 'x', '\n', '\x01', '\''.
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

void appendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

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
    appendUtf8(out, decodeEscape(slash, end, len));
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
  if (firstNonZero < 0) firstNonZero = digits;  // all zeros: not out of range in fact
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
  explicit Builder(std::string_view text) : text_(text) {}

  void beginObject(std::size_t, bool) { open_.emplace_back().object = true; }
  void beginArray(std::size_t, bool) { open_.emplace_back(); }
  void endObject(std::size_t) { close(); }
  void endArray(std::size_t) { close(); }
  void key(std::size_t b, std::size_t e, bool escaped) {
    std::string& k = open_.back().key;
    k.clear();
    if (escaped) detail::decodeString(k, text_.substr(b, e - b));
    else k.assign(text_.substr(b, e - b));
  }
  void string(std::size_t b, std::size_t e, bool escaped) {
    std::string s(escaped ? std::string_view() : text_.substr(b, e - b));
    if (escaped) detail::decodeString(s, text_.substr(b, e - b));
    slot() = std::move(s);
  }
  void number(std::size_t b, std::size_t e) {
    double d = 0;
    if (!detail::toDouble(text_.substr(b, e - b), d) && !range_) range_ = {b, e};
    slot() = d;
  }
  void literal(std::size_t, char c) {
    if (c != 'n') slot() = c == 't';
    else slot();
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
  std::vector<Open> open_;
  Value top_;
};

}  // namespace

Value parse(std::string_view text) {
  Builder b(text);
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
      case '"': inString = false; out += c; break;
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
