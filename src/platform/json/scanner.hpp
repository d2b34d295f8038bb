#pragma once
// Private to the json module: the one scanner behind parse, valid and
// reformat, so that all three accept the same grammar and report the same
// faults at the same offsets.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.hpp"
#include "platform/json/detail.hpp"

namespace platform::json::detail {

// One validating pass over a JSON text, reporting what it finds to a
// handler with these members (positions are byte offsets into the text):
//   beginObject(pos, memberValue)  endObject(pos)
//   beginArray(pos, memberValue)   endArray(pos)
//   key(begin, end, escaped)       string(begin, end, escaped)
//     (begin/end: the contents between the quotes; escaped: has a backslash)
//   number(begin, end, exponent)   literal(pos, char first)
// The nesting stack is explicit, so depth costs no machine stack.
template <typename Handler>
class Scanner {
 public:
  Scanner(std::string_view text, Handler& h)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), h_(h) {}

  bool run(ScanError& err);

 private:
  // The pieces of the grammar work on the text passed in as values: kept
  // in registers, it need not be read again after every store that the
  // compiler cannot tell apart from it (the stack's, the handler's).
  struct Text {
    const unsigned char* s;
    std::size_t n;

    std::size_t space(std::size_t i) const {
      while (i < n && isSpace(s[i])) ++i;
      return i;
    }
    bool fail(ScanError& err, std::size_t i, const char* context, char expecting = 0) const {
      if (i >= n) {
        err = ScanError{};
        return false;
      }
      err.fault = ScanError::Fault::Character;
      err.offset = i;
      err.ch = s[i];
      err.context = context;
      err.expecting = expecting;
      return false;
    }
    bool string(std::size_t& i, bool& escaped, ScanError& err) const;
    bool number(std::size_t& i, bool& exponent, ScanError& err) const;
    bool literal(std::size_t& i, ScanError& err) const;
  };

  const unsigned char* s_;
  std::size_t n_;
  Handler& h_;
  std::string objects_;  // for each open container, whether its parent is an object
};

template <typename Handler>
bool Scanner<Handler>::run(ScanError& err) {
  const Text t{s_, n_};
  const std::size_t n = t.n;
  std::size_t depth = 0;  // open containers
  bool object = false;    // whether the innermost one is an object
  std::size_t i = t.space(0);
  unsigned char c;

value:
  if (i >= n) return t.fail(err, i, "");
  c = t.s[i];
  if (c == '"') {
    std::size_t begin = i + 1;
    bool escaped = false;
    if (!t.string(i, escaped, err)) return false;
    h_.string(begin, i - 1, escaped);
  } else if (c == '-' || isDigit(c)) {
    std::size_t begin = i;
    bool exponent = false;
    if (!t.number(i, exponent, err)) return false;
    h_.number(begin, i, exponent);
  } else if (c == '{' || c == '[') {
    if (depth == kMaxDepth) {
      err = ScanError{ScanError::Fault::Depth, i, c, "", 0, {}};
      return false;
    }
    bool member = depth > 0 && object;
    objects_.push_back(object ? 1 : 0);
    ++depth;
    object = c == '{';
    if (object)
      h_.beginObject(i, member);
    else
      h_.beginArray(i, member);
    i = t.space(i + 1);
    if (i >= n) return t.fail(err, i, "");
    if (t.s[i] != (object ? '}' : ']')) {
      if (object) goto key;
      goto value;
    }
    goto close;
  } else if (c == 't' || c == 'f' || c == 'n') {
    std::size_t begin = i;
    if (!t.literal(i, err)) return false;
    h_.literal(begin, static_cast<char>(c));
  } else {
    return t.fail(err, i, "looking for beginning of value");
  }

after:
  i = t.space(i);
  if (depth == 0) {
    if (i < n) return t.fail(err, i, "after top-level value");
    return true;
  }
  if (i >= n) return t.fail(err, i, "");
  c = t.s[i];
  if (c == ',') {
    i = t.space(i + 1);
    if (!object) goto value;
    if (i >= n) return t.fail(err, i, "");
    goto key;
  }
  if (c != (object ? '}' : ']')) return t.fail(err, i, object ? "after object key:value pair" : "after array element");

close:  // i: the closing bracket of the innermost container
  if (object)
    h_.endObject(i);
  else
    h_.endArray(i);
  object = objects_.back() == 1;
  objects_.pop_back();
  --depth;
  ++i;
  goto after;

key : {  // i < n
  if (t.s[i] != '"') return t.fail(err, i, "looking for beginning of object key string");
  std::size_t begin = i + 1;
  bool escaped = false;
  if (!t.string(i, escaped, err)) return false;
  h_.key(begin, i - 1, escaped);
  i = t.space(i);
  if (i >= n || t.s[i] != ':') return t.fail(err, i, "after object key");
  i = t.space(i + 1);
  goto value;
}
}

// i: the opening quote; on success, just past the closing one.
template <typename Handler>
bool Scanner<Handler>::Text::string(std::size_t& i, bool& escaped, ScanError& err) const {
  const char* text = reinterpret_cast<const char*>(s);
  std::size_t j = i + 1;
  for (;;) {
    j = findStringSpecial(text + j, text + n) - text;
    if (j >= n) return fail(err, j, "");
    unsigned char c = s[j];
    if (c == '"') {
      i = j + 1;
      return true;
    }
    if (c == '\\') {
      escaped = true;
      if (++j >= n) return fail(err, j, "");
      c = s[j];
      if (c == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++j >= n) return fail(err, j, "");
          unsigned char h = s[j] | 0x20;
          if (!isDigit(s[j]) && !(h >= 'a' && h <= 'f')) return fail(err, j, "in \\u hexadecimal character escape");
        }
      } else if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' && c != 'r' && c != 't') {
        return fail(err, j, "in string escape code");
      }
    } else if (c < 0x20) {
      return fail(err, j, "in string literal");
    }
    ++j;
  }
}

template <typename Handler>
bool Scanner<Handler>::Text::number(std::size_t& i, bool& exponent, ScanError& err) const {
  std::size_t j = i;
  if (s[j] == '-' && ++j >= n) return fail(err, j, "");
  if (s[j] == '0') {
    ++j;
  } else if (isDigit(s[j])) {
    while (j < n && isDigit(s[j])) ++j;
  } else {
    return fail(err, j, "in numeric literal");
  }
  if (j < n && s[j] == '.') {
    if (++j >= n) return fail(err, j, "");
    if (!isDigit(s[j])) return fail(err, j, "after decimal point in numeric literal");
    while (j < n && isDigit(s[j])) ++j;
  }
  if (j < n && (s[j] == 'e' || s[j] == 'E')) {
    exponent = true;
    if (++j < n && (s[j] == '+' || s[j] == '-')) ++j;
    if (j >= n) return fail(err, j, "");
    if (!isDigit(s[j])) return fail(err, j, "in exponent of numeric literal");
    while (j < n && isDigit(s[j])) ++j;
  }
  i = j;
  return true;
}

template <typename Handler>
bool Scanner<Handler>::Text::literal(std::size_t& i, ScanError& err) const {
  std::string_view word = s[i] == 't' ? "true" : s[i] == 'f' ? "false" : "null";
  static constexpr const char* kContext[] = {"in literal true", "in literal false", "in literal null"};
  const char* context = kContext[word[0] == 't' ? 0 : word[0] == 'f' ? 1 : 2];
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (i + k >= n || s[i + k] != static_cast<unsigned char>(word[k])) return fail(err, i + k, context, word[k]);
  }
  i += word.size();
  return true;
}

// The begin and end of the first number beyond double range that a
// handler met, which scanOrThrow reports once the syntax is known good.
using HugeNumber = std::optional<std::pair<std::size_t, std::size_t>>;

// Scans `text` with `h`, throwing ParseError for a syntax fault or, after
// that, for the number that the handler's member `hugeNumber` names.
template <typename Handler>
void scanOrThrow(std::string_view text, Handler& h) {
  ScanError err;
  if (!Scanner<Handler>(text, h).run(err)) throw ParseError(message(err));
  if (h.hugeNumber) {
    auto [begin, end] = *h.hugeNumber;
    throw ParseError(message({ScanError::Fault::Range, begin, 0, "", 0, text.substr(begin, end - begin)}));
  }
}

// A handler that records nothing: valid() and tests of the grammar.
struct NullHandler {
  void beginObject(std::size_t, bool) {}
  void endObject(std::size_t) {}
  void beginArray(std::size_t, bool) {}
  void endArray(std::size_t) {}
  void key(std::size_t, std::size_t, bool) {}
  void string(std::size_t, std::size_t, bool) {}
  void number(std::size_t, std::size_t, bool) {}
  void literal(std::size_t, char) {}
};

}  // namespace platform::json::detail
