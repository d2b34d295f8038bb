#pragma once
// Private to the json module (json.cpp, json_write.cpp, json_reformat.cpp):
// the one scanner behind parse, valid and reformat, so that all three accept
// the same grammar and report the same faults, and the string escaper that
// reformat drives in pieces.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json::detail {

inline constexpr std::size_t kMaxDepth = 10000;

inline bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A syntax fault: where, which byte and what the scanner was looking for.
struct ScanError {
  enum class Fault { EndOfInput, Character, Depth, Range } fault = Fault::EndOfInput;
  std::size_t offset = 0;
  unsigned char ch = 0;
  const char* context = "";
  char expecting = 0;  // for literals: the byte that should have come
  std::string_view number;  // for Range: the number's text
};

// "invalid character 'x' after array element at offset 7" and friends.
std::string message(const ScanError& e);

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when the byte at p
// does not start one (bad lead byte, truncated, overlong, surrogate, beyond
// U+10FFFF). p[0] must be >= 0x80.
inline std::size_t utf8Length(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Escapes `s` into `out` by the writer's string rules (no quotes added).
// `flush` is called now and then at a character boundary so that a caller
// can hand long output on in pieces.
template <typename Flush>
void escapeInto(std::string& out, std::string_view s, Flush&& flush);

// Appends code point r as UTF-8.
void appendUtf8(std::string& out, std::uint32_t r);

// The writer's rules for one code point decoded from an escape (never a
// surrogate; U+FFFD for bad ones).
void appendEscapedRune(std::string& out, std::uint32_t r);

// Decodes the contents of a valid string literal (between the quotes).
// Raw bytes, valid UTF-8 or not, are kept; \u escapes become UTF-8 with
// lone or broken surrogates as U+FFFD.
void decodeString(std::string& out, std::string_view body);

// Reads the 4 hex digits at p (already validated).
inline std::uint32_t hex4(const char* p) {
  std::uint32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    r = r * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return r;
}

// Decodes the escape at p (p[0] == '\\') of a valid string whose body ends
// at `end`; sets `len` to the bytes consumed. Surrogate pairs are joined.
std::uint32_t decodeEscape(const char* p, const char* end, std::size_t& len);

// The double of a valid JSON number; false when beyond double range.
// Numbers too small for a double become zero of the same sign.
bool toDouble(std::string_view number, double& out);

// One validating pass over a JSON text, reporting what it finds to a
// handler with these members (positions are byte offsets into the text):
//   beginObject(pos, memberValue)  endObject(pos)
//   beginArray(pos, memberValue)   endArray(pos)
//   key(begin, end, escaped)       string(begin, end, escaped)
//     (begin/end: the contents between the quotes; escaped: has a backslash)
//   number(begin, end)             literal(pos, char first)
// The nesting stack is explicit, so depth costs no machine stack.
template <typename Handler>
class Scanner {
 public:
  Scanner(std::string_view text, Handler& h)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), h_(h) {}

  bool run(ScanError& err);

 private:
  enum class State { Value, Key, After };

  std::size_t skipSpace(std::size_t i) const {
    while (i < n_ && isSpace(s_[i])) ++i;
    return i;
  }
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
  bool number(std::size_t& i, ScanError& err) const;
  bool literal(std::size_t& i, ScanError& err) const;

  const unsigned char* s_;
  std::size_t n_;
  Handler& h_;
  std::vector<bool> objects_;  // the open containers: true for an object
};

template <typename Handler>
bool Scanner<Handler>::run(ScanError& err) {
  std::size_t i = skipSpace(0);
  State state = State::Value;
  for (;;) {
    if (i >= n_ && !(state == State::After && objects_.empty())) return fail(err, i, "");
    switch (state) {
      case State::Value: {
        unsigned char c = s_[i];
        if (c == '{' || c == '[') {
          if (objects_.size() == kMaxDepth) {
            err = ScanError{ScanError::Fault::Depth, i, c, "", 0, {}};
            return false;
          }
          bool member = !objects_.empty() && objects_.back();
          objects_.push_back(c == '{');
          if (c == '{') h_.beginObject(i, member); else h_.beginArray(i, member);
          i = skipSpace(i + 1);
          if (i >= n_) return fail(err, i, "");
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
          h_.string(begin, i - 1, escaped);
          state = State::After;
        } else if (c == '-' || isDigit(c)) {
          std::size_t begin = i;
          if (!number(i, err)) return false;
          h_.number(begin, i);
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
        bool object = objects_.back();
        unsigned char c = s_[i];
        if (c == ',') {
          i = skipSpace(i + 1);
          state = object ? State::Key : State::Value;
        } else if (c == (object ? '}' : ']')) {
          objects_.pop_back();
          if (object) h_.endObject(i); else h_.endArray(i);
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
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  std::size_t j = i + 1;
  for (;;) {
    // Eight bytes at a time while none is a quote, a backslash or a control byte.
    while (j + 8 <= n_) {
      std::uint64_t w;
      std::memcpy(&w, s_ + j, 8);
      std::uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
      std::uint64_t hit = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
      if (hit & kHigh) break;
      j += 8;
    }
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
        for (int k = 0; k < 4; ++k) {
          if (++j >= n_) return fail(err, j, "");
          unsigned char h = s_[j] | 0x20;
          if (!isDigit(s_[j]) && !(h >= 'a' && h <= 'f'))
            return fail(err, j, "in \\u hexadecimal character escape");
        }
      } else if (!std::strchr("\"\\/bfnrt", c) || c == 0) {
        return fail(err, j, "in string escape code");
      }
    } else if (c < 0x20) {
      return fail(err, j, "in string literal");
    }
    ++j;
  }
}

template <typename Handler>
bool Scanner<Handler>::number(std::size_t& i, ScanError& err) const {
  std::size_t j = i;
  if (s_[j] == '-' && ++j >= n_) return fail(err, j, "");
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
    if (++j < n_ && (s_[j] == '+' || s_[j] == '-')) ++j;
    if (j >= n_) return fail(err, j, "");
    if (!isDigit(s_[j])) return fail(err, j, "in exponent of numeric literal");
    while (j < n_ && isDigit(s_[j])) ++j;
  }
  i = j;
  return true;
}

template <typename Handler>
bool Scanner<Handler>::literal(std::size_t& i, ScanError& err) const {
  std::string_view word = s_[i] == 't' ? "true" : s_[i] == 'f' ? "false" : "null";
  static constexpr const char* kContext[] = {"in literal true", "in literal false",
                                             "in literal null"};
  const char* context = kContext[word[0] == 't' ? 0 : word[0] == 'f' ? 1 : 2];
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
  void number(std::size_t, std::size_t) {}
  void literal(std::size_t, char) {}
};

template <typename Flush>
void escapeInto(std::string& out, std::string_view s, Flush&& flush) {
  // Bytes below 0x80 that are copied as they are.
  static constexpr auto kPlain = [] {
    struct T { bool v[128]; } t{};
    for (int c = 0x20; c < 0x80; ++c) t.v[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
  }();
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::size_t kPiece = 8192;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0, run = 0, mark = 0;
  auto copyRun = [&](std::size_t upTo) { out.append(s.data() + run, upTo - run); };
  while (i < n) {
    if (i - mark >= kPiece) {
      copyRun(i);
      run = mark = i;
      flush();
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      if (kPlain.v[c]) {
        ++i;
        continue;
      }
      copyRun(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(u, 6);
        }
      }
      run = ++i;
      continue;
    }
    std::size_t len = utf8Length(p + i, n - i);
    if (len == 0) {
      copyRun(i);
      out += "\\ufffd";
      run = ++i;
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      copyRun(i);
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      run = i += 3;
    } else {
      i += len;
    }
  }
  copyRun(n);
}

}  // namespace platform::json::detail
