// Reading (parse, valid, rawMember) and compactRaw. Value is in value.cpp,
// writing in write.cpp, streaming re-encoding in reformat*.cpp, the shared
// text helpers in detail.cpp; parse, valid and reformat share the scanner of
// scanner.hpp.

#include "platform/json.hpp"
#include "platform/json/detail.hpp"
#include "platform/json/scanner.hpp"

namespace platform::json {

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
      if (outOfRange_ == OutOfRange::Fail && !hugeNumber) hugeNumber = {b, e};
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
  detail::HugeNumber hugeNumber;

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
  detail::scanOrThrow(text, b);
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
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      if (i + 1 < raw.size()) out += raw[++i];
      continue;
    }
    // Inside a valid string only <, > and & of the bytes below 0x80 take
    // an escape; escapes already there and all other bytes stay as they are.
    if (static_cast<unsigned char>(c) < 0x80) {
      const detail::ByteEscape& e = detail::byteEscape(c);
      out.append(e.text, e.size);
    } else if (const char* separator = detail::separatorEscape(raw.data() + i, raw.size() - i)) {
      out.append(separator, 6);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace platform::json
