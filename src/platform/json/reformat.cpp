// reformat: write(parse(text), indent) without a value tree.
//
// Pass 1 (reformat_plan.cpp) validates the text and lists the objects
// whose members are written in another order than the text's, with that
// order. Pass 2, here, reads the text once more from its start and writes
// as it reads: arrays, and objects whose keys are in order, as they stand;
// listed objects member by member in the planned order, each value found
// right after its key. Strings are decoded and escaped again on the fly;
// numbers already in their shortest form are copied, others go through
// double. Both passes keep their nesting on explicit stacks. Memory beyond
// the text: the plan (see reformat_plan.hpp), the keys of the objects
// on the current path, and the output buffer.

#include <algorithm>

#include "platform/json.hpp"
#include "platform/json/detail.hpp"
#include "platform/json/reformat_plan.hpp"

namespace platform::json {

namespace {

using detail::isDigit;
using detail::isSpace;

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::uint32_t kNone = UINT32_MAX;

// Pass 2.
class Emitter {
 public:
  Emitter(std::string_view text, Indent indent, const detail::Plan& plan,
          const std::function<void(std::string_view)>& sink)
      : s_(text.data()),
        n_(text.size()),
        indent_(indent),
        plan_(plan),
        sink_(sink),
        out_(std::min(2 * kPiece, 2 * text.size() + 4096)) {}

  void run() {
    enter(space(0));
    while (!open_.empty()) step();
    if (out_.size()) sink_(out_.view());
  }

 private:
  // A container being written. Arrays, and objects in text order, go on
  // at `pos`: just past the opening bracket, then past the last value
  // written. A reordered object goes through its planned members; its
  // `pos` is the furthest end of a value written, which is where its
  // closing bracket follows once all are.
  enum class Kind : std::uint8_t { Array, Object, Reordered };
  struct Open {
    Kind kind;
    bool first = true;
    std::uint32_t pos = 0;
    detail::MemberList members;  // Reordered
  };
  void advance(Open& o, std::size_t end) {
    o.pos = static_cast<std::uint32_t>(o.kind == Kind::Reordered ? std::max<std::size_t>(o.pos, end) : end);
  }

  // Inside a container its closing bracket bounds these scans; only a
  // top-level scalar can reach the end of the text.
  std::size_t space(std::size_t i) const {
    while (i < n_ && isSpace(s_[i])) ++i;
    return i;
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
    constexpr std::size_t kRoom = 32;       // a block, or the longest escape (6)
    constexpr std::size_t kStretch = 4096;  // room asked for at a time
    const char* p = s_ + i + 1;
    const char* const end = s_ + n_;
    char* w;
    char* limit;  // where to stop for more room, or to hand on what is done
    auto refill = [&] {
      w = out_.room(kStretch);
      std::size_t toPiece = kPiece > out_.size() ? kPiece - out_.size() : 0;
      limit = w + std::min(out_.roomAt(w) - kRoom, toPiece);
    };
    refill();
    *w++ = '"';
    for (;;) {
      if (w >= limit) {
        out_.commit(w);
        flushIfFull();
        refill();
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
    if (c == '[' || c == '{') return open(i);
    if (c == 't' || c == 'f' || c == 'n') {
      if (c == 'f') {
        out_.append("false", 5);
        return i + 5;
      }
      out_.append(s_ + i, 4);
      return i + 4;
    }
    bool shortest;
    std::size_t digits;
    std::size_t end = number(i, shortest, digits);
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
      char buf[32];
      char* written = digits <= 15 ? detail::formatNumberText(buf, t) : nullptr;
      if (written == nullptr) {
        double d = 0;
        detail::toDouble(t, d);
        written = detail::formatNumber(buf, d);
      }
      out_.append(buf, written - buf);
    }
    return end;
  }

  // i: the first byte of a number; returns its end. `shortest`: the text
  // is already what formatNumber would write: plain, at most 15
  // significant digits (so they are the shortest that read back), no
  // trailing zero after the point, and not below 1e-6. `digits`: how many
  // it has from the first that is not a leading zero.
  std::size_t number(std::size_t i, bool& shortest, std::size_t& digits) const {
    digits = 0;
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

  // i: '[' or '{'.
  std::size_t open(std::size_t i) {
    char c = s_[i];
    if (c == '{') {
      if (const detail::Plan::Entry* e = reordered(static_cast<std::uint32_t>(i))) {
        out_.push_back('{');
        ++depth_;
        open_.push_back({Kind::Reordered, true, static_cast<std::uint32_t>(i + 1), detail::MemberList(plan_, *e)});
        return kNone;
      }
    }
    char closing = c == '[' ? ']' : '}';
    std::size_t j = space(i + 1);
    out_.push_back(c);
    if (s_[j] == closing) {
      out_.push_back(closing);
      return j + 1;
    }
    ++depth_;
    open_.push_back({c == '[' ? Kind::Array : Kind::Object, true, static_cast<std::uint32_t>(j), {}});
    return kNone;
  }

  // The plan's entry for the object at `begin` when it is reordered, else
  // nullptr. Objects are mostly met in text order, so the search first
  // looks where the last one ended.
  const detail::Plan::Entry* reordered(std::uint32_t begin) {
    const auto& list = plan_.objects;
    const std::size_t n = list.size();
    if (hint_ >= n || list[hint_].begin != begin) {
      bool before = hint_ >= n || list[hint_].begin > begin;
      if (before && (hint_ == 0 || list[hint_ - 1].begin < begin)) return nullptr;
      std::size_t lo = 0, hi = n;  // the first entry at or after `begin`
      while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (list[mid].begin < begin)
          lo = mid + 1;
        else
          hi = mid;
      }
      hint_ = lo;
      if (lo == n || list[lo].begin != begin) return nullptr;
    }
    const detail::Plan::Entry& e = list[hint_++];
    return e.members == detail::kInOrder ? nullptr : &e;
  }

  // Writes members or elements of the innermost container: for one in
  // text order, all up to the next that opens a level, or to its end.
  void step() {
    const std::size_t at = open_.size() - 1;
    Open& o = open_[at];
    if (o.kind == Kind::Reordered) {
      if (o.members.empty()) return finish('}', space(o.pos) + 1);
      std::size_t i = o.members.next() - 1;  // the key's opening quote
      separate(o.first);
      o.first = false;
      std::size_t next = enter(key(i));  // may open a level, moving open_
      if (next != kNone) advance(open_[at], next);
      return flushIfFull();
    }
    const bool object = o.kind == Kind::Object;
    bool first = o.first;
    o.first = false;
    for (std::size_t i = o.pos;;) {
      i = space(i);
      if (!first) {
        // Valid text: a comma or the closing bracket.
        if (s_[i] != ',') return finish(object ? '}' : ']', i + 1);
        i = space(i + 1);
      }
      separate(first);
      first = false;
      i = enter(object ? key(i) : i);  // may open a level, moving open_
      if (i == kNone) return;          // its end reaches this level on closing
      flushIfFull();
    }
  }

  // Writes the key whose opening quote is at i, from the text like any
  // string, and the colon; returns where its value begins.
  std::size_t key(std::size_t i) {
    i = string(i);
    if (indent_ == Indent::None)
      out_.push_back(':');
    else
      out_.append(": ", 2);
    return space(space(i) + 1);
  }

  // The comma before any member or element but the first, and the line
  // break and indentation.
  void separate(bool first) {
    char* w = room();
    *w = ',';
    w += !first;
    out_.commit(newline(w));
  }

  // Closes the innermost level, which ended just before `end`.
  void finish(char bracket, std::size_t end) {
    open_.pop_back();
    --depth_;
    char* w = newline(room());
    *w++ = bracket;
    out_.commit(w);
    if (!open_.empty()) advance(open_.back(), end);
    flushIfFull();
  }

  const char* s_;
  std::size_t n_;
  Indent indent_;
  const detail::Plan& plan_;
  const std::function<void(std::string_view)>& sink_;
  std::size_t hint_ = 0;  // in plan_.objects
  std::size_t depth_ = 0;
  std::vector<Open> open_;
  detail::Buffer out_;
};

}  // namespace

void reformat(std::string_view text, Indent indent, const std::function<void(std::string_view)>& sink) {
  if (text.size() >= detail::kMaxPlannedText) {
    // Offsets would not fit the plan; far beyond any reply.
    std::string out = write(parse(text), indent);
    for (std::size_t i = 0; i < out.size(); i += kPiece) sink(std::string_view(out).substr(i, kPiece));
    return;
  }
  detail::Plan plan = detail::plan(text);
  Emitter(text, indent, plan, sink).run();
}

}  // namespace platform::json
