/*
 * Walks the bytes as a three-state machine: run() looks at the current byte, has string(),
 * number() or literal() move the shared index past a token, and only then tells the handler of it.
 * Containers are announced at their opening bracket and again at the closing one, while objects_
 * remembers which kind is innermost. The first fault ends the walk with a ScanError, so a handler
 * may by then have seen events of a text that proves invalid. A failed run can leave objects_
 * filled, so a Scanner serves one text.
 */
#pragma once
// Private to the json module: the one scanner behind parse, valid and
// reformat, so that all three accept the same grammar and report the same
// faults at the same offsets.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json_internal.hpp"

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
  // Keeps a pointer to the text's bytes and a reference to the handler, so both must outlive the
  // scanner.
  Scanner(std::string_view text, Handler& h)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), h_(h) {}

  bool run(ScanError& err);

 private:
  // What the byte at i has to be: the start of a value, the opening quote of a key, or whatever
  // may follow a finished value.
  enum class State { Value, Key, After };

  std::size_t skipSpace(std::size_t i) const {
    while (i < n_ && isSpace(s_[i])) ++i;
    return i;
  }
  // Returns false so that callers can fail and return in one statement. An index at or past the
  // end has no byte to report, so err is then reset to its default and the context is dropped;
  // callers need not tell the two cases apart.
  bool fail(ScanError& err, std::size_t i, const char* context, char expecting = 0) const {
    if (i >= n_) {
      err = ScanError{};
      return false;
    }
    err.fault = ScanError::Fault::Character;
    err.offset = i;
    err.ch = s_[i];
    err.context = context;
    err.expecting = expecting;
    return false;
  }
  bool string(std::size_t& i, bool& escaped, ScanError& err) const;
  bool number(std::size_t& i, bool& exponent, ScanError& err) const;
  bool literal(std::size_t& i, ScanError& err) const;

  const unsigned char* s_;
  std::size_t n_;
  Handler& h_;
  std::string objects_;  // the open containers: 1 for an object, 0 for an array
};

template <typename Handler>
bool Scanner<Handler>::run(ScanError& err) {
  std::size_t i = skipSpace(0);
  State state = State::Value;
  for (;;) {
    // The text may end only after a complete top-level value. Checking here lets the Value and Key
    // cases read s_[i] unguarded, and makes an empty or blank text fail at once.
    if (i >= n_ && !(state == State::After && objects_.empty())) return fail(err, i, "");
    switch (state) {
      case State::Value: {
        unsigned char c = s_[i];
        if (c == '{' || c == '[') {
          // Tested before the push, so exactly kMaxDepth containers may be open and the next
          // bracket is the fault.
          if (objects_.size() == kMaxDepth) {
            err = ScanError{ScanError::Fault::Depth, i, c, "", 0, {}};
            return false;
          }
          // Must be read before the push, after which back() would be the new container rather
          // than its parent.
          bool member = !objects_.empty() && objects_.back() == 1;
          objects_.push_back(c == '{' ? 1 : 0);
          if (c == '{') h_.beginObject(i, member); else h_.beginArray(i, member);
          i = skipSpace(i + 1);
          if (i >= n_) return fail(err, i, "");
          // An empty container is closed here because neither Key nor Value accepts a closing
          // bracket. That is how "[]" passes while "[1,]" fails at its bracket.
          if (s_[i] == (c == '{' ? '}' : ']')) {
            objects_.pop_back();
            if (c == '{') h_.endObject(i); else h_.endArray(i);
            ++i;
            state = State::After;
          } else {
            state = c == '{' ? State::Key : State::Value;
          }
        } else if (c == '"') {
          std::size_t begin = i + 1;
          bool escaped = false;
          if (!string(i, escaped, err)) return false;
          // i is already past the closing quote, so i - 1 is the exclusive end: for "ab" with its
          // quote at 0, i is 4 and the contents are [1, 3).
          h_.string(begin, i - 1, escaped);
          state = State::After;
        } else if (c == '-' || isDigit(c)) {
          std::size_t begin = i;
          bool exponent = false;
          if (!number(i, exponent, err)) return false;
          h_.number(begin, i, exponent);
          state = State::After;
        } else if (c == 't' || c == 'f' || c == 'n') {
          std::size_t begin = i;
          if (!literal(i, err)) return false;
          h_.literal(begin, static_cast<char>(c));
          state = State::After;
        } else {
          return fail(err, i, "looking for beginning of value");
        }
        break;
      }
      case State::Key: {
        if (s_[i] != '"') return fail(err, i, "looking for beginning of object key string");
        std::size_t begin = i + 1;
        bool escaped = false;
        if (!string(i, escaped, err)) return false;
        h_.key(begin, i - 1, escaped);
        i = skipSpace(i);
        // fail() sorts out whether the text ended or a wrong byte stands here; the end of text
        // after the colon is caught at the top of the loop.
        if (i >= n_ || s_[i] != ':') return fail(err, i, "after object key");
        i = skipSpace(i + 1);
        state = State::Value;
        break;
      }
      case State::After: {
        i = skipSpace(i);
        if (objects_.empty()) {
          if (i < n_) return fail(err, i, "after top-level value");
          return true;
        }
        if (i >= n_) return fail(err, i, "");
        bool object = objects_.back() == 1;
        unsigned char c = s_[i];
        if (c == ',') {
          // A comma commits to another member or element, so a closing bracket straight after it
          // is a fault.
          i = skipSpace(i + 1);
          state = object ? State::Key : State::Value;
        } else if (c == (object ? '}' : ']')) {
          objects_.pop_back();
          if (object) h_.endObject(i); else h_.endArray(i);
          // The state stays After, since the closed container is itself a finished value; a run of
          // brackets such as "]]" closes one level per pass.
          ++i;
        } else {
          return fail(err, i, object ? "after object key:value pair" : "after array element");
        }
        break;
      }
    }
  }
}

// i: the opening quote; on success, just past the closing one.
template <typename Handler>
bool Scanner<Handler>::string(std::size_t& i, bool& escaped, ScanError& err) const {
  const char* text = reinterpret_cast<const char*>(s_);
  std::size_t j = i + 1;
  for (;;) {
    // Jumps over ordinary bytes in bulk. A stop at a byte that none of the branches below handles
    // is harmless: it is stepped over and the search resumes.
    j = findStringSpecial(text + j, text + n_) - text;
    if (j >= n_) return fail(err, j, "");
    unsigned char c = s_[j];
    if (c == '"') {
      i = j + 1;
      return true;
    }
    if (c == '\\') {
      escaped = true;
      if (++j >= n_) return fail(err, j, "");
      c = s_[j];
      if (c == 'u') {
        // Leaves j on the fourth digit, so the shared increment below steps past the escape: with
        // the backslash at 5, the digits are 7 to 10 and the search goes on at 11.
        for (int k = 0; k < 4; ++k) {
          if (++j >= n_) return fail(err, j, "");
          // Setting this bit folds A-F onto a-f. Digits are tested on the raw byte, because the
          // fold would also turn control bytes 0x10 to 0x19 into '0' to '9'.
          unsigned char h = s_[j] | 0x20;
          if (!isDigit(s_[j]) && !(h >= 'a' && h <= 'f'))
            return fail(err, j, "in \\u hexadecimal character escape");
        }
      } else if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' && c != 'r' &&
                 c != 't') {
        return fail(err, j, "in string escape code");
      }
    } else if (c < 0x20) {
      return fail(err, j, "in string literal");
    }
    ++j;
  }
}

template <typename Handler>
bool Scanner<Handler>::number(std::size_t& i, bool& exponent, ScanError& err) const {
  std::size_t j = i;
  if (s_[j] == '-' && ++j >= n_) return fail(err, j, "");
  // A leading zero stands alone. In "01" the number ends after the 0, and run() then reports the 1
  // as a byte after the top-level value.
  if (s_[j] == '0') {
    ++j;
  } else if (isDigit(s_[j])) {
    while (j < n_ && isDigit(s_[j])) ++j;
  } else {
    return fail(err, j, "in numeric literal");
  }
  if (j < n_ && s_[j] == '.') {
    if (++j >= n_) return fail(err, j, "");
    if (!isDigit(s_[j])) return fail(err, j, "after decimal point in numeric literal");
    while (j < n_ && isDigit(s_[j])) ++j;
  }
  if (j < n_ && (s_[j] == 'e' || s_[j] == 'E')) {
    exponent = true;
    // The increment comes first in the test, so the sign is looked at only if a byte is there;
    // "1e" and "1e+" both end up at the end-of-text check.
    if (++j < n_ && (s_[j] == '+' || s_[j] == '-')) ++j;
    if (j >= n_) return fail(err, j, "");
    if (!isDigit(s_[j])) return fail(err, j, "in exponent of numeric literal");
    while (j < n_ && isDigit(s_[j])) ++j;
  }
  // The caller's index moves only on success; faults carry their own offset.
  i = j;
  return true;
}

template <typename Handler>
bool Scanner<Handler>::literal(std::size_t& i, ScanError& err) const {
  std::string_view word = s_[i] == 't' ? "true" : s_[i] == 'f' ? "false" : "null";
  static constexpr const char* kContext[] = {"in literal true", "in literal false",
                                             "in literal null"};
  const char* context = kContext[word[0] == 't' ? 0 : word[0] == 'f' ? 1 : 2];
  // run() chose the word by its first byte, so matching starts at the second. "nulx" fails at
  // offset 3 expecting 'l', whereas in "nullx" the literal passes and run() rejects the x.
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (i + k >= n_ || s_[i + k] != static_cast<unsigned char>(word[k]))
      return fail(err, i + k, context, word[k]);
  }
  i += word.size();
  return true;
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
