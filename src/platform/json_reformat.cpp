// reformat: write(parse(text), indent) without a value tree.
//
// Pass 1 validates the text with the shared scanner and notes where each
// container that is the value of an object member starts and ends (only
// those of 64 bytes or more: smaller ones are cheaper to step over by
// reading them). Pass 2 reads the text again and writes: arrays in order,
// objects by gathering their members, sorting them by decoded key and
// keeping the last of equal keys. Strings are decoded and escaped again on
// the fly; numbers already in their shortest form are copied, others go
// through double. Both passes keep their nesting on explicit stacks.
// Memory beyond the text: 8 bytes per recorded container, 8 bytes per
// member of each object on the current path, and the decoded text of keys
// that have escapes.

#include <algorithm>
#include <memory>

#include "platform/json.hpp"
#include "platform/json_internal.hpp"
#include "platform/json_scanner.hpp"

namespace platform::json {

namespace {

using detail::isDigit;
using detail::isSpace;

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kSmall = 64;                      // containers shorter than this are not recorded
constexpr std::size_t kMaxText = std::size_t{1} << 29;  // keeps offsets below kDecoded
constexpr std::uint32_t kNone = UINT32_MAX;
constexpr std::uint32_t kDecoded = 0x80000000u;  // Member::key refers to decoded keys

struct Span {
  std::uint32_t begin, end;  // the opening and the closing bracket
};

// A growing array without the slack of doubling, since it can hold
// millions of entries.
class Spans {
 public:
  std::size_t size() const { return size_; }
  Span& operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const Span& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  void pop() { --size_; }
  void push(Span s) {
    if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique_for_overwrite<Span[]>(kBlock));
    (*this)[size_++] = s;
  }
  // Index of the span that begins at `begin` (which must exist); `hint` is
  // where the last search ended, since searches mostly move forward.
  std::size_t find(std::uint32_t begin, std::size_t& hint) const {
    std::size_t lo = 0, hi = size_;
    if (hint < size_ && (*this)[hint].begin <= begin) {
      lo = hint;
      std::size_t step = 1;
      for (; lo + step < size_ && (*this)[lo + step].begin <= begin; step *= 2) lo += step;
      hi = std::min(size_, lo + step);
    }
    while (hi - lo > 1) {
      std::size_t mid = lo + (hi - lo) / 2;
      if ((*this)[mid].begin <= begin)
        lo = mid;
      else
        hi = mid;
    }
    hint = lo + 1;
    return lo;
  }

 private:
  static constexpr std::size_t kBlock = 1 << 15;
  std::vector<std::unique_ptr<Span[]>> blocks_;
  std::size_t size_ = 0;
};

// Pass 1: what pass 2 needs, gathered while the scanner validates.
class Recorder {
 public:
  explicit Recorder(std::string_view text) : text_(text) {}

  void beginObject(std::size_t pos, bool member) { open(pos, member); }
  void beginArray(std::size_t pos, bool member) { open(pos, member); }
  void endObject(std::size_t pos) { close(pos); }
  void endArray(std::size_t pos) { close(pos); }
  void key(std::size_t b, std::size_t e, bool escaped) {
    ++stack_.back().members;
    if (escaped) stack_.back().keyBytes += 8 + (e - b);  // decoding only shortens
  }
  void string(std::size_t, std::size_t, bool) {}
  void number(std::size_t b, std::size_t e, bool exponent) {
    // Only a number with an exponent or over 300 digits can exceed 1.8e308.
    if (hugeNumber || (!exponent && e - b <= 300)) return;
    double d;
    if (!detail::toDouble(text_.substr(b, e - b), d)) hugeNumber = {b, e};
  }
  void literal(std::size_t, char) {}

  Spans spans;
  // Most members, and most bytes of decoded keys, held at once in pass 2.
  std::size_t peakMembers = 0, peakKeyBytes = 0;
  detail::HugeNumber hugeNumber;

 private:
  struct Open {
    std::uint32_t span;
    std::size_t members = 0, peakBelow = 0;
    std::size_t keyBytes = 0, peakKeyBytesBelow = 0;
  };
  void open(std::size_t pos, bool member) {
    std::uint32_t span = kNone;
    if (member) {
      span = static_cast<std::uint32_t>(spans.size());
      spans.push({static_cast<std::uint32_t>(pos), 0});
    }
    stack_.push_back({span});
  }
  void close(std::size_t pos) {
    Open o = stack_.back();
    stack_.pop_back();
    if (o.span != kNone) {
      // A short container holds no recorded one, so it is the last.
      if (pos - spans[o.span].begin < kSmall)
        spans.pop();
      else
        spans[o.span].end = static_cast<std::uint32_t>(pos);
    }
    std::size_t peak = o.members + o.peakBelow, peakKeys = o.keyBytes + o.peakKeyBytesBelow;
    if (stack_.empty()) {
      peakMembers = peak;
      peakKeyBytes = peakKeys;
    } else {
      stack_.back().peakBelow = std::max(stack_.back().peakBelow, peak);
      stack_.back().peakKeyBytesBelow = std::max(stack_.back().peakKeyBytesBelow, peakKeys);
    }
  }

  std::string_view text_;
  std::vector<Open> stack_;
};

// Pass 2.
class Emitter {
 public:
  Emitter(std::string_view text, Indent indent, const Recorder& rec, const std::function<void(std::string_view)>& sink)
      : s_(text.data()), n_(text.size()), indent_(indent), spans_(rec.spans), sink_(sink), out_(2 * kPiece) {
    members_.reserve(rec.peakMembers);
    keys_.reserve(rec.peakKeyBytes);
  }

  void run() {
    enter(space(0));
    while (!open_.empty()) step();
    if (out_.size()) sink_(out_.view());
  }

 private:
  // An object member, found again from its key. `key` is the offset of
  // the key's first byte, or for a key with escapes kDecoded | the offset
  // in keys_ of: 4 bytes text offset, 4 bytes length, the decoded bytes.
  // `prefix` holds 3 decoded key bytes from some depth on (zero-padded)
  // and how many of them the key has, so that sorting mostly need not read
  // the keys: numeric order of prefixes is the keys' byte order.
  struct Member {
    std::uint32_t key;
    std::uint32_t prefix;
  };
  struct Open {
    bool object;
    bool first = true;
    std::uint32_t pos = 0;                       // arrays: where to go on
    std::uint32_t begin = 0, next = 0, end = 0;  // objects: members [begin, end), the next one
    std::uint32_t close = 0;                     // objects: the '}'
    std::uint32_t keysMark = 0;
  };

  // Inside a container its closing bracket bounds these scans; only a
  // top-level scalar can reach the end of the text.
  std::size_t space(std::size_t i) const {
    while (i < n_ && isSpace(s_[i])) ++i;
    return i;
  }
  // i: an opening quote; returns the closing one.
  std::size_t stringEnd(std::size_t i) const {
    bool escaped;
    return stringEnd(i, escaped);
  }
  std::size_t stringEnd(std::size_t i, bool& escaped) const {
    const char* p = s_ + i + 1;
    escaped = false;
    for (;;) {
      p = detail::findQuoteOrBackslash(p, s_ + n_);
      if (*p == '"') return p - s_;
      escaped = true;
      p += 2;
    }
  }
  // i: '[' or '{'; returns its closing bracket.
  std::size_t containerEnd(std::size_t i) {
    std::size_t depth = 0;
    std::size_t j = i;
#if defined(__SSE2__)
    // 16 bytes at a time where the text goes on that far: only quotes and
    // brackets matter. A block may take the count past kSmall, which does
    // no harm: the end found is the end.
    while (j - i < kSmall && n_ - j >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + j));
      int m = detail::matchMask(v, '"', '[') | detail::matchMask(v, ']', '{') | detail::matchMask(v, '}', '}');
      std::size_t next = j + 16;
      for (; m; m &= m - 1) {
        std::size_t k = j + __builtin_ctz(m);
        char c = s_[k];
        if (c == '"') {
          next = stringEnd(k) + 1;
          break;
        }
        if (c == '[' || c == '{')
          ++depth;
        else if (--depth == 0)
          return k;
      }
      j = next;
    }
#endif
    for (; j - i < kSmall; ++j) {
      char c = s_[j];
      if (c == '"') {
        j = stringEnd(j);
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return j;
      }
    }
    return spans_[spans_.find(static_cast<std::uint32_t>(i), hint_)].end;
  }
  std::size_t valueEnd(std::size_t i) {
    static constexpr auto kScalar = [] {
      struct T {
        bool v[256];
      } t{};
      for (unsigned char c : std::string_view("0123456789+-.eEtruefalsn")) t.v[c] = true;
      return t;
    }();
    char c = s_[i];
    if (c == '"') return stringEnd(i) + 1;
    if (c == '{' || c == '[') return containerEnd(i) + 1;
    while (i < n_ && kScalar.v[static_cast<unsigned char>(s_[i])]) ++i;
    return i;
  }

  // The prefix of a key at `depth` (the key has at least `depth` bytes).
  std::uint32_t prefixOf(Member m, std::size_t depth) const {
    const char* k;
    std::size_t left = 3;
    if (m.key & kDecoded) {
      std::uint32_t at = m.key & ~kDecoded;
      k = keys_.data() + at + 8 + depth;
      left = std::min<std::size_t>(3, field(at + 4) - depth);
    } else {
      k = s_ + m.key + depth;
      for (std::size_t i = 0; i < 3; ++i) {
        if (k[i] == '"') {
          left = i;
          break;
        }
      }
    }
    std::uint32_t p = 0;
    for (std::size_t i = 0; i < 3; ++i) p = p << 8 | (i < left ? static_cast<unsigned char>(k[i]) : 0);
    return p << 8 | static_cast<std::uint32_t>(left);
  }
  std::uint32_t field(std::uint32_t at) const {
    std::uint32_t v;
    std::memcpy(&v, keys_.data() + at, 4);
    return v;
  }
  std::uint32_t keyOffset(Member m) const { return m.key & kDecoded ? field(m.key & ~kDecoded) : m.key; }
  // Whether a comes before b in the text (members of one object). Decoded
  // keys were stored in text order, so only a mixed pair reads keys_.
  bool before(Member a, Member b) const {
    return (a.key ^ b.key) & kDecoded ? keyOffset(a) < keyOffset(b) : a.key < b.key;
  }
  std::string_view keyText(Member m) const {
    if (m.key & kDecoded) {
      std::uint32_t at = m.key & ~kDecoded;
      return {keys_.data() + at + 8, field(at + 4)};
    }
    const char* b = s_ + m.key;
    return {b, static_cast<std::size_t>(detail::findQuoteOrBackslash(b, s_ + n_) - b)};
  }
  int compareKeys(Member a, Member b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    if (!((a.key | b.key) & kDecoded)) {
      // Neither key has an escape, so its closing quote ends it.
      auto* p = reinterpret_cast<const unsigned char*>(s_ + a.key);
      auto* q = reinterpret_cast<const unsigned char*>(s_ + b.key);
      for (;; ++p, ++q) {
        if (*p == '"' || *q == '"') return (*q == '"') - (*p == '"');
        if (*p != *q) return *p < *q ? -1 : 1;
      }
    }
    return keyText(a).compare(keyText(b));
  }
  // By key bytes, equal keys in text order. Sorts on the prefixes, then
  // sorts each run of equal prefixes that has more bytes on the next 3.
  void sortMembers(std::vector<Member>::iterator first, std::vector<Member>::iterator last) {
    auto byPrefix = [this](Member a, Member b) { return a.prefix != b.prefix ? a.prefix < b.prefix : before(a, b); };
    runs_.clear();
    runs_.push_back({first, last, 0});
    while (!runs_.empty()) {
      Run r = runs_.back();
      runs_.pop_back();
      if (r.depth > 0)
        for (auto m = r.first; m != r.last; ++m) m->prefix = prefixOf(*m, r.depth);
      std::sort(r.first, r.last, byPrefix);
      for (auto a = r.first; a != r.last;) {
        auto b = a + 1;
        while (b != r.last && b->prefix == a->prefix) ++b;
        if (b - a > 1 && (a->prefix & 0xFF) == 3) runs_.push_back({a, b, r.depth + 3});
        a = b;
      }
    }
  }

  void flushIfFull() {
    if (out_.size() >= kPiece) {
      sink_(out_.view());
      out_.clear();
    }
  }
  // A newline and the indentation of the current depth at w, which has
  // room for 2 * depth_ + 33 bytes: up to depth 15 it is one 32-byte store.
  char* newline(char* w) const {
    if (indent_ == Indent::None) return w;
    static constexpr auto kLine = [] {
      struct T {
        char v[2 * detail::kMaxDepth + 33];
      } t{};
      t.v[0] = '\n';
      for (std::size_t i = 1; i < sizeof t.v; ++i) t.v[i] = ' ';
      return t;
    }();
    std::size_t n = 1 + 2 * depth_;
    if (n <= 32)
      std::memcpy(w, kLine.v, 32);
    else
      std::memcpy(w, kLine.v, n);
    return w + n;
  }
  // Room for what a step writes with fixed-size stores, strings aside.
  char* room() { return out_.room(2 * depth_ + 64); }

  // Writes the string literal at i (its opening quote) by the writer's
  // rules; returns just past its closing quote. Bytes that need no work go
  // out 16 at a time: the whole block is stored and the output moves on
  // to the first byte that needs work. Escapes are decoded and written
  // again by the same rules as parse() followed by write() would.
  std::size_t string(std::size_t i) {
    constexpr std::size_t kRoom = 32;  // a block, or the longest escape (6)
    const char* p = s_ + i + 1;
    const char* const end = s_ + n_;
    char* w = out_.room(kRoom);
    *w++ = '"';
    // Past this a long string hands on what is done, so that pieces stay
    // near kPiece as elsewhere (the buffer holds at least kPiece + kRoom).
    char* limit = w - out_.size() + kPiece;
    for (;;) {
      if (w >= limit) {
        out_.commit(w);
        flushIfFull();
        w = out_.room(kRoom);
        limit = w - out_.size() + kPiece;
      }
      // A valid string has its closing quote before `end`.
#if defined(__SSE2__)
      if (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        int m = detail::escapeMask(v);
        if (m == 0) {
          p += 16, w += 16;
          continue;
        }
        p += __builtin_ctz(m), w += __builtin_ctz(m);
      } else
#endif
      {
        const char* stop = p + std::min<std::ptrdiff_t>(16, end - p);
        while (p < stop && detail::isPlain(*p)) *w++ = *p++;
        if (p == stop) continue;
      }
      auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        *w++ = '"';
        out_.commit(w);
        return static_cast<std::size_t>(p + 1 - s_);
      }
      if (c == '\\') {
        std::size_t len;
        std::uint32_t r = detail::decodeEscape(p, end, len);
        p += len;
        if (r < 0x80) {
          w = escapeAscii(w, static_cast<char>(r));
        } else {
          // Never a surrogate, so valid UTF-8; the separators go out escaped.
          std::size_t len = detail::encodeUtf8(w, r);
          if (const char* separator = detail::separatorEscape(w, len)) {
            std::memcpy(w, separator, 6);
            len = 6;
          }
          w += len;
        }
      } else if (c >= 0x80) {
        std::size_t len;
        const char* escape = detail::wideEscape(p, end - p, len);
        std::memcpy(w, escape ? escape : p, escape ? 6 : len);
        w += escape ? 6 : len;
        p += len;
      } else {
        w = escapeAscii(w, *p++);
      }
    }
  }
  // One byte below 0x80 as the writer puts it in a string.
  static char* escapeAscii(char* w, char c) {
    const detail::ByteEscape& e = detail::byteEscape(c);
    std::memcpy(w, e.text, 6);
    return w + e.size;
  }

  // Writes the value at i. A scalar or an empty container is written whole
  // and its end returned; otherwise a level is opened and kNone returned.
  std::size_t enter(std::size_t i) {
    char c = s_[i];
    if (c == '"') return string(i);
    if (c == '[') {
      std::size_t j = space(i + 1);
      if (s_[j] == ']') {
        out_.append("[]");
        return j + 1;
      }
      out_.push_back('[');
      ++depth_;
      Open o{false};
      o.pos = static_cast<std::uint32_t>(j);
      open_.push_back(o);
      return kNone;
    }
    if (c == '{') return object(i);
    if (c == 't' || c == 'f' || c == 'n') {
      if (c == 'f') {
        out_.append("false", 5);
        return i + 5;
      }
      out_.append(s_ + i, 4);
      return i + 4;
    }
    bool shortest;
    std::size_t end = number(i, shortest);
    std::string_view t(s_ + i, end - i);
    if (shortest) {
      // At most 23 bytes ("-0.00000" and 15 digits): one 32-byte store
      // where the text goes on that far.
      char* w = out_.room(32);
      if (n_ - i >= 32)
        std::memcpy(w, t.data(), 32);
      else
        std::memcpy(w, t.data(), t.size());
      out_.commit(w + t.size());
    } else {
      double d = 0;
      detail::toDouble(t, d);
      char buf[32];
      out_.append(buf, detail::formatNumber(buf, d) - buf);
    }
    return end;
  }

  // i: the first byte of a number; returns its end. `shortest`: the text
  // is already what formatNumber would write: plain, at most 15
  // significant digits (so they are the shortest that read back), no
  // trailing zero after the point, and not below 1e-6.
  std::size_t number(std::size_t i, bool& shortest) const {
    std::size_t digits = 0;
    if (s_[i] == '-') ++i;
    bool zero = s_[i] == '0';
    if (zero) {
      ++i;
    } else {
      for (; i < n_ && isDigit(s_[i]); ++i) ++digits;
    }
    shortest = true;
    if (i < n_ && s_[i] == '.') {
      std::size_t point = ++i;
      if (zero) {
        while (i < n_ && s_[i] == '0') ++i;
        shortest = i - point <= 5;
      }
      std::size_t first = i;
      while (i < n_ && isDigit(s_[i])) ++i;
      digits += i - first;
      shortest = shortest && s_[i - 1] != '0';
    }
    if (i < n_ && (s_[i] == 'e' || s_[i] == 'E')) {
      shortest = false;
      if (s_[++i] == '+' || s_[i] == '-') ++i;
      while (i < n_ && isDigit(s_[i])) ++i;
    }
    shortest = shortest && digits <= 15;
    return i;
  }

  std::size_t object(std::size_t i) {
    Open o{true};
    o.begin = o.next = static_cast<std::uint32_t>(members_.size());
    o.keysMark = static_cast<std::uint32_t>(keys_.size());
    i = space(i + 1);
    while (s_[i] == '"') {
      bool hasEscape;
      std::size_t end = stringEnd(i, hasEscape);
      Member m{static_cast<std::uint32_t>(i + 1), 0};
      if (hasEscape) {
        std::uint32_t at = static_cast<std::uint32_t>(keys_.size());
        keys_.append(8, '\0');
        detail::decodeString(keys_, {s_ + i + 1, end - i - 1});
        std::uint32_t len = static_cast<std::uint32_t>(keys_.size() - at - 8);
        std::memcpy(keys_.data() + at, &m.key, 4);
        std::memcpy(keys_.data() + at + 4, &len, 4);
        m.key = kDecoded | at;
      }
      m.prefix = prefixOf(m, 0);
      members_.push_back(m);
      i = space(valueEnd(space(space(end + 1) + 1)));
      if (s_[i] == ',') i = space(i + 1);
    }
    if (members_.size() == o.begin) {
      out_.append("{}");
      return i + 1;
    }
    auto first = members_.begin() + o.begin;
    auto less = [this](Member a, Member b) {
      int c = compareKeys(a, b);
      return c < 0 || (c == 0 && before(a, b));
    };
    if (!std::is_sorted(first, members_.end(), less)) sortMembers(first, members_.end());
    // Of equal keys, now adjacent in text order, the last one stays. Equal
    // keys went through the same sorting runs, so they have equal prefixes.
    auto kept = first;
    for (auto it = first; it != members_.end(); ++it) {
      bool last = it + 1 == members_.end() || it->prefix != it[1].prefix || keyText(*it) != keyText(it[1]);
      if (last) *kept++ = *it;
    }
    members_.erase(kept, members_.end());
    o.end = static_cast<std::uint32_t>(members_.size());
    o.close = static_cast<std::uint32_t>(i);
    out_.push_back('{');
    ++depth_;
    open_.push_back(o);
    return kNone;
  }

  void step() {
    std::size_t at = open_.size() - 1;
    Open& o = open_[at];
    if (o.object) {
      if (o.next == o.end) {
        // The innermost level's members are the last gathered.
        members_.resize(o.begin);
        keys_.resize(o.keysMark);
        return finish('}', o.close + 1);
      }
      Member m = members_[o.next++];
      separate(o);
      // The key is written from the text like any string; its value
      // follows the closing quote and the colon.
      std::size_t i = string(keyOffset(m) - 1);
      if (indent_ == Indent::None)
        out_.push_back(':');
      else
        out_.append(": ", 2);
      enter(space(space(i) + 1));
    } else {
      std::size_t i = space(o.pos);
      if (!o.first) {
        if (s_[i] == ']') return finish(']', i + 1);
        i = space(i + 1);  // past the comma
      }
      separate(o);
      std::size_t next = enter(i);
      if (next != kNone) open_[at].pos = static_cast<std::uint32_t>(next);
    }
    flushIfFull();
  }

  void separate(Open& o) {
    char* w = room();
    *w = ',';
    w += !o.first;
    o.first = false;
    out_.commit(newline(w));
  }

  // Closes the innermost level, which ended just before `end`.
  void finish(char bracket, std::size_t end) {
    open_.pop_back();
    --depth_;
    char* w = newline(room());
    *w++ = bracket;
    out_.commit(w);
    if (!open_.empty() && !open_.back().object) open_.back().pos = static_cast<std::uint32_t>(end);
    flushIfFull();
  }

  const char* s_;
  std::size_t n_;
  Indent indent_;
  const Spans& spans_;
  const std::function<void(std::string_view)>& sink_;
  std::size_t hint_ = 0;
  std::size_t depth_ = 0;
  std::vector<Member> members_;
  struct Run {
    std::vector<Member>::iterator first, last;
    std::size_t depth;
  };
  std::vector<Run> runs_;
  std::string keys_;  // decoded keys, see Member
  std::vector<Open> open_;
  detail::Buffer out_;
};

}  // namespace

void reformat(std::string_view text, Indent indent, const std::function<void(std::string_view)>& sink) {
  if (text.size() >= kMaxText) {
    // Offsets would not fit the 32-bit records; far beyond any reply.
    std::string out = write(parse(text), indent);
    for (std::size_t i = 0; i < out.size(); i += kPiece) sink(std::string_view(out).substr(i, kPiece));
    return;
  }
  Recorder rec(text);
  detail::scanOrThrow(text, rec);
  Emitter(text, indent, rec, sink).run();
}

}  // namespace platform::json
