#pragma once
// Private to the json module: the one scanner behind parse, valid and
// reformat, so that all three accept the same grammar and report the same
// faults at the same offsets.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/detail.hpp"
#include "json/json.hpp"

namespace json::detail {

// One validating pass over a JSON text, reporting what it finds to a
// handler with these members (positions are byte offsets into the text):
//   beginObject(pos, memberValue)  endObject(pos)
//   beginArray(pos, memberValue)   endArray(pos)
//   key(begin, end, escaped)       string(begin, end, escaped)
//     (begin/end: the contents between the quotes; escaped: has a backslash)
//   number(begin, end, exponent)   literal(pos, char first)
// The nesting stack is explicit, so depth costs no machine stack.
//
// The pass can also be made over a text that is still arriving: resume()
// scans as far as the part at hand allows and stops before the first
// token that it does not hold whole (a number that touches the end of the
// part may go on in the next one), to go on from there when given more.
// Every handler call is made once, in text order, as in one run().
template <typename Handler>
class Scanner {
 public:
  Scanner(std::string_view text, Handler& h)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), h_(h) {}

  // The whole text: false with `err` set for a fault.
  bool run(ScanError& err) { return scan<false>(err, true) == Status::Done; }

  enum class Status { Done, Failed, More };
  // `text`: the text so far, which begins with what earlier calls were
  // given (it may have moved); `complete`: whether that is all of it.
  // More: the part at hand is good so far, and scanning goes on from
  // resumeAt() when more is given; Failed: `err` is the fault, which no
  // more text changes (an early end is only told once `complete`).
  Status resume(std::string_view text, bool complete, ScanError& err) {
    s_ = reinterpret_cast<const unsigned char*>(text.data());
    n_ = text.size();
    return scan<true>(err, complete);
  }
  // Where the next resume() starts: the first byte not yet scanned whole.
  std::size_t resumeAt() const { return at_; }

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

  // Where a pass that ran out of text goes on: at a value, at a key, after
  // a value, after a key (its handler call made), or after an opening
  // bracket (its handler call made).
  enum class Point : std::uint8_t { Value, Key, After, AfterKey, AfterOpen };

  template <bool kStreaming>
  Status scan(ScanError& err, bool complete);
  Status suspend(Point point, std::size_t at, std::size_t depth, bool object) {
    point_ = point, at_ = at, depth_ = depth, object_ = object;
    return Status::More;
  }

  const unsigned char* s_;
  std::size_t n_;
  Handler& h_;
  std::string objects_;  // for each open container, whether its parent is an object
  // Where a resume() goes on, and the nesting there.
  Point point_ = Point::Value;
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
  bool object_ = false;
};

template <typename Handler>
template <bool kStreaming>
typename Scanner<Handler>::Status Scanner<Handler>::scan(ScanError& err, bool complete) {
  const Text t{s_, n_};
  const std::size_t n = t.n;
  std::size_t depth = depth_;  // open containers
  bool object = object_;       // whether the innermost one is an object
  std::size_t i = t.space(at_);
  unsigned char c;
  // Out of text at `point`, i: a fault once the text is complete; else the
  // place to go on from. (Written out at each place rather than as a
  // lambda: one that captured i, depth and object would keep them out of
  // registers.)
#define TW_SCAN_END(point, at)                                                 \
  do {                                                                         \
    if (kStreaming && !complete) return suspend((point), (at), depth, object); \
    err = ScanError{};                                                         \
    return Status::Failed;                                                     \
  } while (0)
  // A token that failed: more text can complete it only when the fault is
  // the end of the text.
#define TW_SCAN_FAILED(point, begin)                                      \
  do {                                                                    \
    if (err.fault != ScanError::Fault::EndOfInput) return Status::Failed; \
    TW_SCAN_END(point, begin);                                            \
  } while (0)
  if constexpr (kStreaming) {
    switch (point_) {
      case Point::Value: goto value;
      case Point::Key:
        if (i >= n) TW_SCAN_END(Point::Key, i);
        goto key;
      case Point::After: goto after;
      case Point::AfterKey: goto afterKey;
      case Point::AfterOpen: goto afterOpen;
    }
  }

value:
  if (i >= n) TW_SCAN_END(Point::Value, i);
  c = t.s[i];
  if (c == '"') {
    std::size_t begin = i + 1;
    bool escaped = false;
    if (!t.string(i, escaped, err)) TW_SCAN_FAILED(Point::Value, begin - 1);
    h_.string(begin, i - 1, escaped);
  } else if (c == '-' || isDigit(c)) {
    std::size_t begin = i;
    bool exponent = false;
    if (!t.number(i, exponent, err)) TW_SCAN_FAILED(Point::Value, begin);
    // More digits may follow in the rest of the text.
    if (kStreaming && i == n && !complete) TW_SCAN_END(Point::Value, begin);
    h_.number(begin, i, exponent);
  } else if (c == '{' || c == '[') {
    if (depth == kMaxDepth) {
      err = ScanError{ScanError::Fault::Depth, i, c, "", 0, {}};
      return Status::Failed;
    }
    const bool member = depth > 0 && object;
    objects_.push_back(object ? 1 : 0);
    ++depth;
    object = c == '{';
    if (object)
      h_.beginObject(i, member);
    else
      h_.beginArray(i, member);
    i = t.space(i + 1);
    goto afterOpen;
  } else if (c == 't' || c == 'f' || c == 'n') {
    std::size_t begin = i;
    if (!t.literal(i, err)) TW_SCAN_FAILED(Point::Value, begin);
    h_.literal(begin, static_cast<char>(c));
  } else {
    t.fail(err, i, "looking for beginning of value");
    return Status::Failed;
  }

after:
  i = t.space(i);
  if (depth == 0) {
    if (i < n) {
      t.fail(err, i, "after top-level value");
      return Status::Failed;
    }
    if (kStreaming && !complete) TW_SCAN_END(Point::After, i);  // only white space may follow
    return Status::Done;
  }
  if (i >= n) TW_SCAN_END(Point::After, i);
  c = t.s[i];
  if (c == ',') {
    i = t.space(i + 1);
    if (!object) goto value;
    if (i >= n) TW_SCAN_END(Point::Key, i);
    goto key;
  }
  if (c != (object ? '}' : ']')) {
    t.fail(err, i, object ? "after object key:value pair" : "after array element");
    return Status::Failed;
  }

afterOpen:
  if (i >= n) TW_SCAN_END(Point::AfterOpen, i);
  if (t.s[i] != (object ? '}' : ']')) {
    if (object) goto key;
    goto value;
  }
  goto close;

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
  if (t.s[i] != '"') {
    t.fail(err, i, "looking for beginning of object key string");
    return Status::Failed;
  }
  std::size_t begin = i + 1;
  bool escaped = false;
  if (!t.string(i, escaped, err)) TW_SCAN_FAILED(Point::Key, begin - 1);
  h_.key(begin, i - 1, escaped);
  goto afterKey;
}
afterKey:
  i = t.space(i);
  if (i >= n) TW_SCAN_END(Point::AfterKey, i);
  if (t.s[i] != ':') {
    t.fail(err, i, "after object key");
    return Status::Failed;
  }
  i = t.space(i + 1);
  goto value;
#undef TW_SCAN_END
#undef TW_SCAN_FAILED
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

// After a pass without a syntax fault: ParseError for the number beyond
// double range that the handler's member `hugeNumber` names, if any.
template <typename Handler>
void throwHugeNumber(std::string_view text, const Handler& h) {
  if (h.hugeNumber) {
    auto [begin, end] = *h.hugeNumber;
    throw ParseError(message({ScanError::Fault::Range, begin, 0, "", 0, text.substr(begin, end - begin)}));
  }
}

// Scans `text` with `h`, throwing ParseError for a syntax fault or, after
// that, for the number that the handler's member `hugeNumber` names.
template <typename Handler>
void scanOrThrow(std::string_view text, Handler& h) {
  ScanError err;
  if (!Scanner<Handler>(text, h).run(err)) throw ParseError(message(err));
  throwHugeNumber(text, h);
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

}  // namespace json::detail
