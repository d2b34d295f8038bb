#pragma once
// Private to the json module: the text helpers that reading, writing and
// reformat share (UTF-8, escaping, numbers, error messages), so that all
// three follow one set of rules. The scanner is in scanner.hpp.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::detail {

inline constexpr std::size_t kMaxDepth = 10000;

inline bool isSpace(unsigned char c) { return c <= ' ' && (c == ' ' || c == '\n' || c == '\t' || c == '\r'); }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A syntax fault: where, which byte and what the scanner was looking for.
struct ScanError {
  enum class Fault { EndOfInput, Character, Depth, Range } fault = Fault::EndOfInput;
  std::size_t offset = 0;
  unsigned char ch = 0;
  const char* context = "";
  char expecting = 0;       // for literals: the byte that should have come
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

// Code point r as UTF-8 into buf (4 bytes); returns the length.
inline std::size_t encodeUtf8(char* buf, std::uint32_t r) {
  auto b = [](std::uint32_t v) { return static_cast<char>(v); };
  if (r < 0x80) {
    buf[0] = b(r);
    return 1;
  }
  if (r < 0x800) {
    buf[0] = b(0xC0 | (r >> 6)), buf[1] = b(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    buf[0] = b(0xE0 | (r >> 12)), buf[1] = b(0x80 | ((r >> 6) & 0x3F)), buf[2] = b(0x80 | (r & 0x3F));
    return 3;
  }
  buf[0] = b(0xF0 | (r >> 18)), buf[1] = b(0x80 | ((r >> 12) & 0x3F));
  buf[2] = b(0x80 | ((r >> 6) & 0x3F)), buf[3] = b(0x80 | (r & 0x3F));
  return 4;
}

// ---- scanning 16 bytes at a time where SSE2 is at hand ----
// Each finder returns the first byte in [p, end) of its kind, or end.

#if defined(__SSE2__)
inline __m128i equal(__m128i v, char a) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(a)); }
inline __m128i controls(__m128i v) {  // bytes below 0x20
  return _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xE0))), _mm_setzero_si128());
}
inline int matchMask(__m128i v, char a, char b) { return _mm_movemask_epi8(_mm_or_si128(equal(v, a), equal(v, b))); }
inline int controlMask(__m128i v) { return _mm_movemask_epi8(controls(v)); }
#endif

// A quotation mark or a backslash.
inline const char* findQuoteOrBackslash(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    int m = matchMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), '"', '\\');
    if (m) return p + __builtin_ctz(m);
  }
#endif
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// What a string literal cannot hold as it is: '"', '\\', bytes below 0x20.
inline const char* findStringSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    int m = matchMask(v, '"', '\\') | controlMask(v);
    if (m) return p + __builtin_ctz(m);
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

// How the writer puts each byte of a string: `size` bytes of `text`, which
// are the byte itself (size 1), a two-byte escape such as \n, or \u00xx
// (controls, <, >, &). Bytes from 0x80 have size 0: they begin UTF-8
// sequences, which wideEscape() judges. The one table behind the writer,
// reformat and compactRaw, so that all three escape alike; `text` is
// padded so that it can be copied with one fixed-size store.
struct ByteEscape {
  char text[7];
  std::uint8_t size;
};
inline constexpr auto kByteEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  struct T {
    ByteEscape v[256];
  } t{};
  auto hex = [&](unsigned char c) { t.v[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]}, 6}; };
  for (int c = 0x20; c < 0x80; ++c) t.v[c] = {{static_cast<char>(c)}, 1};
  for (int c = 0; c < 0x20; ++c) hex(static_cast<unsigned char>(c));
  for (char c : {'<', '>', '&'}) hex(static_cast<unsigned char>(c));
  constexpr char kShort[][2] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
  for (const auto& [c, letter] : kShort) t.v[static_cast<unsigned char>(c)] = {{'\\', letter}, 2};
  return t;
}();
inline const ByteEscape& byteEscape(char c) { return kByteEscapes.v[static_cast<unsigned char>(c)]; }
inline bool isPlain(char c) { return byteEscape(c).size == 1; }

// The escape of U+2028 or U+2029 when p (n bytes to the end) begins with
// one of them, else nullptr. JavaScript reads them as line ends.
inline const char* separatorEscape(const char* p, std::size_t n) {
  if (n < 3 || p[0] != '\xE2' || p[1] != '\x80' || (p[2] != '\xA8' && p[2] != '\xA9')) return nullptr;
  return p[2] == '\xA8' ? "\\u2028" : "\\u2029";
}

// For the bytes at p (p[0] >= 0x80, n bytes to the end): sets `len` to the
// bytes that go together and returns what the writer puts for them
// instead, or nullptr when they are copied as they are. A byte that begins
// no valid UTF-8 sequence becomes \ufffd, the separators their escapes.
inline const char* wideEscape(const char* p, std::size_t n, std::size_t& len) {
  len = utf8Length(reinterpret_cast<const unsigned char*>(p), n);
  if (len == 0) {
    len = 1;
    return "\\ufffd";
  }
  return len == 3 ? separatorEscape(p, n) : nullptr;
}

#if defined(__SSE2__)
// Bits for the bytes of v that are not plain.
inline int escapeMask(__m128i v) {
  // One mask for all: the high bit of a byte from 0x80 is its own.
  const __m128i special = _mm_or_si128(_mm_or_si128(_mm_or_si128(equal(v, '"'), equal(v, '\\')), controls(v)),
                                       _mm_or_si128(_mm_or_si128(equal(v, '<'), equal(v, '>')), equal(v, '&')));
  return _mm_movemask_epi8(_mm_or_si128(special, v));
}
#endif

inline const char* findToEscape(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    int m = escapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (m) return p + __builtin_ctz(m);
  }
#endif
  while (p < end && isPlain(*p)) ++p;
  return p;
}

// An output buffer whose small appends stay inline; reformat hands it on
// in pieces.
class Buffer {
 public:
  explicit Buffer(std::size_t capacity) : data_(new char[capacity]), cap_(capacity) {}
  void push_back(char c) {
    if (size_ == cap_) grow(1);
    data_[size_++] = c;
  }
  void append(const char* s, std::size_t n) {
    if (cap_ - size_ < n) grow(n);
    std::memcpy(data_.get() + size_, s, n);
    size_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  // Writing in place, for fixed-size stores that need no length check:
  // room(n) makes sure that n bytes fit past the end and returns where they
  // go; the caller stores there (a store may reach past what it keeps, as
  // long as it stays within the room) and then commit()s its new end.
  char* room(std::size_t n) {
    if (cap_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  std::size_t roomAt(const char* w) const { return cap_ - static_cast<std::size_t>(w - data_.get()); }
  void commit(const char* w) { size_ = static_cast<std::size_t>(w - data_.get()); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }

 private:
  void grow(std::size_t n) {
    std::size_t cap = std::max(cap_ * 2, size_ + n);
    std::unique_ptr<char[]> bigger(new char[cap]);
    std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
  }
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, cap_;
};

// Escapes `s` into `out` (a std::string or a Buffer) by the writer's
// string rules, without the quotes. `flush` is called now and then at a
// character boundary so that a caller can hand long output on in pieces.
template <typename Out, typename Flush>
void escapeInto(Out& out, std::string_view s, Flush&& flush) {
  constexpr std::ptrdiff_t kPiece = 8192;
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* mark = p;  // where the last piece ended: at most 6 output bytes per input byte
  while (p < end) {
    if (p - mark >= kPiece) {
      flush();
      mark = p;
    }
    const char* limit = end - p > kPiece ? p + kPiece : end;
    const char* stop = findToEscape(p, limit);
    out.append(p, stop - p);
    p = stop;
    if (p == limit) continue;  // the end of the window, not a byte that needs work
    if (static_cast<unsigned char>(*p) < 0x80) {
      const ByteEscape& e = byteEscape(*p++);
      out.append(e.text, e.size);
      continue;
    }
    std::size_t len;
    const char* escape = wideEscape(p, end - p, len);
    if (escape)
      out.append(escape, 6);
    else
      out.append(p, len);
    p += len;
  }
}

// ECMAScript text of a finite double into buf (32 bytes); returns its end.
char* formatNumber(char* buf, double d);

// The significant digits digits[0, k) (1 <= k <= 17, no leading or
// trailing zero) of a positive number 0.digits * 10^n, laid out as
// formatNumber does, into out (32 bytes); returns the end.
char* layoutNumber(char* out, const char* digits, int k, int n);

// Writes the valid JSON number `number`, which is within double range,
// into out (32 bytes) as formatNumber writes the double it reads as, where
// that needs no double: up to 15 significant digits in the normal range,
// which read back as themselves and so are the shortest. nullptr, having
// written nothing, otherwise.
char* formatNumberText(char* out, std::string_view number);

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

}  // namespace json::detail
