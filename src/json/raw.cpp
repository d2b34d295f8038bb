// Raw JSON text: members and values read, told apart and copied without a
// value tree (kindOf, rawMember(s), stringMember, appendCompact, compactRaw).

#include "json/detail.hpp"
#include "json/json.hpp"

namespace json {

namespace {

// Skips over valid JSON text without judging it; stays within the text
// whatever it is given.
struct Skipper {
  std::string_view s;

  // The result can be the size of the text, so callers compare before they index.
  std::size_t space(std::size_t i) const {
    while (i < s.size() && detail::isSpace(s[i])) ++i;
    return i;
  }
  // i: an opening quote; returns just past the closing one.
  std::size_t string(std::size_t i) const {
    const char* const end = s.data() + s.size();
    // Stopping at a backslash, the step of two also passes the byte it escapes, so the quote in \"
    // does not end the string.
    for (const char* p = s.data() + i + 1; p < end; p += 2) {
      p = detail::findQuoteOrBackslash(p, end);
      if (p < end && *p == '"') return static_cast<std::size_t>(p + 1 - s.data());
    }
    // No closing quote: the end of the text, the same result as for a string that closes on the
    // last byte.
    return s.size();
  }
  // i: the first byte of a value; returns just past it.
  std::size_t value(std::size_t i) const {
    if (i >= s.size()) return i;
    if (s[i] == '"') return string(i);
    // A number or literal runs up to white space, a comma or a closing bracket. If one of these
    // stands at i already, the value is empty and i comes back unchanged.
    if (s[i] != '{' && s[i] != '[') {
      while (i < s.size() && !detail::isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
      return i;
    }
    // Braces and brackets share one count, which is enough for valid text. The first byte is an
    // opener, so depth is at least 1 before a closer lowers it. In [{"a":"]"}] it goes 1, 2, 1, 0;
    // the bracket in the string is skipped with it.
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

std::optional<Value::Kind> kindOf(std::string_view raw) {
  const std::size_t i = Skipper{raw}.space(0);
  if (i == raw.size()) return std::nullopt;
  switch (raw[i]) {
    case '{': return Value::Kind::Object;
    case '[': return Value::Kind::Array;
    case '"': return Value::Kind::String;
    case 't':
    case 'f': return Value::Kind::Bool;
    case 'n': return Value::Kind::Null;
  }
  // Digits and the minus sign come here, as does every other byte not listed above.
  return Value::Kind::Number;
}

std::string_view describe(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "a boolean";
    case Value::Kind::Number: return "a number";
    case Value::Kind::String: return "a string";
    case Value::Kind::Array: return "an array";
    case Value::Kind::Object: return "an object";
  }
  return "a value";
}

void rawMembers(std::string_view text, std::span<const std::string_view> keys,
                std::span<std::optional<std::string_view>> found) {
  // Cleared first, so that the early exits below leave no results of an earlier call.
  for (auto& f : found) f.reset();
  Skipper sk{text};
  std::size_t i = sk.space(0);
  if (i >= text.size() || text[i] != '{') return;
  std::string decoded;
  i = sk.space(i + 1);
  while (i < text.size() && text[i] == '"') {
    std::size_t end = sk.string(i);
    // Must come before the name is cut out: past this check a closing quote was found, so end is
    // at least i + 2 and the length cannot wrap below zero.
    if (end >= text.size()) break;
    std::string_view name = text.substr(i + 1, end - i - 2);
    if (name.find('\\') != std::string_view::npos) {
      if (!valid(text.substr(i, end - i))) break;  // decode only a well-formed key
      decoded.clear();
      detail::decodeString(decoded, name);
      // The view points into `decoded`, so it holds only until the next escaped key.
      name = decoded;
    }
    // keys.size() stands for no match; such a member's value is still skipped over.
    std::size_t match = keys.size();
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (name.size() == keys[k].size() && (name.empty() || name[0] == keys[k][0]) && name == keys[k]) match = k;
    i = sk.space(end);
    if (i >= text.size() || text[i] != ':') break;
    i = sk.space(i + 1);
    std::size_t valueEnd = sk.value(i);
    // A later member of the same name overwrites this: {"a":1,"a":[2]} gives [2]. The view points
    // into `text`, which must outlive it.
    if (match < keys.size()) found[match] = text.substr(i, valueEnd - i);
    i = sk.space(valueEnd);
    if (i >= text.size() || text[i] != ',') break;
    i = sk.space(i + 1);
  }
}

std::optional<std::string_view> rawMember(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  rawMembers(text, {&key, 1}, {&found, 1});
  return found;
}

std::optional<std::string> stringOf(std::optional<std::string_view> raw) {
  // Compared whole, so `raw` must come without white space around it, as rawMembers cuts it.
  if (!raw || *raw == "null") return "";
  if (raw->empty() || raw->front() != '"') return std::nullopt;
  // Without escapes the string is the text between the quotes.
  if (raw->find('\\') == std::string_view::npos) return std::string(raw->substr(1, raw->size() - 2));
  std::string s;
  detail::decodeString(s, raw->substr(1, raw->size() - 2));
  return s;
}

std::optional<std::string> stringMember(std::string_view text, std::string_view key) {
  return stringOf(rawMember(text, key));
}

void appendCompact(std::string& out, std::string_view raw, Strings strings) {
  // Enough while no escape is added; a < grows from one byte to six, and the string then grows as
  // needed.
  out.reserve(out.size() + raw.size());
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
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
    // The pair is copied together in every mode, before the table is consulted: otherwise \" would
    // seem to close the string, and the backslash would be escaped again.
    if (c == '\\') {
      out += c;
      if (i + 1 < raw.size()) out += raw[++i];
      continue;
    }
    if (strings == Strings::Unchanged) {
      out += c;
      continue;
    }
    // Inside a valid string only <, > and & of the bytes below 0x80 take
    // an escape; escapes already there and all other bytes stay as they are.
    if (static_cast<unsigned char>(c) < 0x80) {
      const detail::ByteEscape& e = detail::byteEscape(c);
      out.append(e.text, e.size);
      continue;
    }
    const char* p = raw.data() + i;
    const std::size_t left = raw.size() - i;
    if (strings == Strings::Escaped) {
      if (const char* separator = detail::separatorEscape(p, left)) {
        out.append(separator, 6);
        // Two here and one from the loop pass the three bytes of the separator.
        i += 2;
      } else {
        out += c;
      }
      continue;
    }
    std::size_t len;
    if (const char* escape = detail::wideEscape(p, left, len))
      out.append(escape, 6);
    else
      out.append(p, len);
    // The loop adds the last one: a two-byte character moves i by 1 here, an invalid byte by 0.
    i += len - 1;
  }
}

std::string compactRaw(std::string_view raw) {
  std::string out;
  appendCompact(out, raw, Strings::Escaped);
  return out;
}

}  // namespace json
