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

#include "json/detail.hpp"
#include "json/json.hpp"
#include "json/reformat_plan.hpp"

namespace json {

namespace {

using detail::isDigit;
using detail::isSpace;

// Output goes to the sink in pieces of about this size: few calls (and
// writes) for a large text, and a buffer that stays in the cache.
constexpr std::size_t kPiece = 64 * 1024;
// What one step may write past the hand-on mark, beyond a line's
// indentation: a comma, a line feed, a bracket, a 32-byte store of a
// number or of an indentation, a 16-byte block of a string, an escape.
constexpr std::size_t kStepRoom = 96;

// Pass 2. Its loop keeps the output position and the input position in
// locals: stores through a char pointer may alias any member, so members
// would be read again after every byte written.
class Emitter {
 public:
  Emitter(std::string_view text, Indent indent, const detail::Plan& plan,
          const std::function<void(std::string_view)>& sink)
      : s_(text.data()), n_(text.size()), indent_(indent), plan_(plan), sink_(sink) {
    // Small texts (tool results) get a small buffer; it grows only for
    // deep nesting.
    cap_ = std::min(kPiece, 2 * text.size() + 4096) + kStepRoom + 2 * 32;
    buf_ = std::make_unique_for_overwrite<char[]>(cap_);
    setLimit();
  }

  void run();

 private:
  // A container being written. Arrays, and objects in text order, are
  // read on from the position after their last value. A reordered object
  // goes through its planned members; `end` is the furthest end of a value
  // written, which is where its closing bracket follows once all are.
  enum class Kind : std::uint8_t { Array, Object, Reordered };
  struct Open {
    Kind kind;
    bool first;
    std::uint32_t end;
    detail::MemberList members;  // Reordered
  };

  // Hands on [buf_, w) and returns where writing starts again.
  char* flush(char* w) {
    if (w != buf_.get()) sink_(std::string_view(buf_.get(), static_cast<std::size_t>(w - buf_.get())));
    return buf_.get();
  }
  // The hand-on mark for the current depth: past it, a step first hands
  // the output on; before it, a step has room for what it writes.
  void setLimit() {
    const std::size_t indentation = indent_ == Indent::None ? 0 : 2 * depth_;
    limit_ = buf_.get() + (cap_ - kStepRoom - indentation);
  }
  // One level deeper; the buffer grows when its indentation would leave
  // too little room for pieces.
  char* deeper(char* w) {
    ++depth_;
    if (indent_ == Indent::TwoSpaces && cap_ < 2 * depth_ + kStepRoom + 4096) {
      w = flush(w);
      cap_ = 2 * cap_ + 2 * depth_;
      buf_ = std::make_unique_for_overwrite<char[]>(cap_);
      w = buf_.get();
    }
    setLimit();
    return w;
  }
  void shallower() {
    --depth_;
    setLimit();
  }

  std::size_t space(std::size_t i) const {
    while (i < n_ && isSpace(s_[i])) ++i;
    return i;
  }

  // A line feed and the indentation of the current depth; up to depth 15
  // one 32-byte store.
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
    const std::size_t n = 1 + 2 * depth_;
    if (n <= 32)
      std::memcpy(w, kLine.v, 32);  // a fixed size: two stores, no call
    else
      std::memcpy(w, kLine.v, n);
    return w + n;
  }

  // Writes the string literal at i (its opening quote) by the writer's
  // rules and moves i past its closing quote.
  char* string(char* w, std::size_t& i) {
#if defined(__SSE2__)
    // Most strings (keys, short values) end within the block after their
    // opening quote with nothing to do before.
    if (n_ - i >= 17) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + i + 1));
      const int m = detail::escapeMask(v);
      if (m != 0) {
        const int k = __builtin_ctz(m);
        if (s_[i + 1 + k] == '"') {
          *w = '"';
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 1), v);
          w[1 + k] = '"';
          i += 2 + k;
          return w + 2 + k;
        }
      }
    }
#endif
    return longString(w, i);
  }
  [[gnu::noinline]] char* longString(char* w, std::size_t& i);
  std::size_t digits(std::size_t i) const;
  char* number(char* w, std::size_t& i) const;
  char* escape(char* w, const char*& p, const char* end) const;
  const detail::Plan::Entry* reordered(std::uint32_t begin);

  const char* s_;
  std::size_t n_;
  Indent indent_;
  const detail::Plan& plan_;
  const std::function<void(std::string_view)>& sink_;
  std::size_t hint_ = 0;  // in plan_.objects
  std::size_t depth_ = 0;
  std::vector<Open> open_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  char* limit_;
};

void Emitter::run() {
  const char* const s = s_;
  char* w = buf_.get();
  std::size_t i = space(0);
  const bool indented = indent_ == Indent::TwoSpaces;

value:  // a value begins at i; what goes before it is written
  if (w >= limit_) w = flush(w);
  switch (s[i]) {
    case '"': w = string(w, i); goto next;
    case 't':
    case 'n': std::memcpy(w, s + i, 4), w += 4, i += 4; goto next;
    case 'f': std::memcpy(w, s + i, 5), w += 5, i += 5; goto next;
    case '{':
    case '[': {
      const bool object = s[i] == '{';
      const char closing = object ? '}' : ']';
      if (object) {
        if (const detail::Plan::Entry* e = reordered(static_cast<std::uint32_t>(i))) {
          *w++ = '{';
          w = deeper(w);
          open_.push_back({Kind::Reordered, true, static_cast<std::uint32_t>(i + 1), detail::MemberList(plan_, *e)});
          goto member;
        }
      }
      const std::size_t j = space(i + 1);
      if (s[j] == closing) {
        w[0] = s[i], w[1] = closing, w += 2;
        i = j + 1;
        goto next;
      }
      *w++ = s[i];
      w = deeper(w);
      open_.push_back({object ? Kind::Object : Kind::Array, true, 0, {}});
      w = newline(w);
      i = j;
      if (object) goto key;
      goto value;
    }
    default: w = number(w, i); goto next;
  }

key:  // the opening quote of a key at i; what goes before it is written
  if (w >= limit_) w = flush(w);
  w = string(w, i);
  *w = ':', w[1] = ' ', w += indented ? 2 : 1;
  i = space(space(i) + 1);
  goto value;

member : {  // the next planned member of the innermost object, a reordered one
  Open& o = open_.back();
  if (o.members.empty()) {
    i = space(o.end);  // its closing bracket
    goto close;
  }
  i = o.members.next() - 1;  // the key's opening quote
  if (w >= limit_) w = flush(w);
  *w = ',';
  w = newline(w + !o.first);
  o.first = false;
  goto key;
}

next:  // a value ended just before i
  if (open_.empty()) return void(flush(w));
  {
    Open& o = open_.back();
    if (o.kind == Kind::Reordered) {
      o.end = std::max(o.end, static_cast<std::uint32_t>(i));
      goto member;
    }
    i = space(i);
    if (s[i] == ',') {  // valid text: a comma or the closing bracket
      i = space(i + 1);
      if (w >= limit_) w = flush(w);
      *w = ',';
      w = newline(w + 1);
      if (o.kind == Kind::Object) goto key;
      goto value;
    }
  }

close:  // the closing bracket of the innermost container at i
  if (w >= limit_) w = flush(w);
  open_.pop_back();
  shallower();
  w = newline(w);
  *w++ = s[i++];
  goto next;
}

// string() beyond its first block: bytes that need no work go out
// 16 at a time: the whole block is stored and the output moves on to the
// first byte that needs work.
char* Emitter::longString(char* w, std::size_t& i) {
  const char* p = s_ + i + 1;
  const char* const end = s_ + n_;  // a valid string has its closing quote before it
  *w++ = '"';
  for (;;) {
    if (w >= limit_) w = flush(w);
#if defined(__SSE2__)
    if (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      const int m = detail::escapeMask(v);
      if (m == 0) {
        p += 16, w += 16;
        continue;
      }
      const int k = __builtin_ctz(m);
      p += k, w += k;
    } else
#endif
    {
      const char* stop = p + std::min<std::ptrdiff_t>(16, end - p);
      while (p < stop && detail::isPlain(*p)) *w++ = *p++;
      if (p == stop) continue;
    }
    if (*p == '"') {
      *w++ = '"';
      i = static_cast<std::size_t>(p + 1 - s_);
      return w;
    }
    w = escape(w, p, end);
  }
}

// The byte at p needs work: an escape, a byte the writer escapes, or the
// first of a UTF-8 sequence. Writes what the writer writes for it (at most
// 6 bytes for up to 12 read) and moves p past it.
char* Emitter::escape(char* w, const char*& p, const char* end) const {
  const auto c = static_cast<unsigned char>(*p);
  if (c == '\\') {
    switch (p[1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':  // written as they stand
        std::memcpy(w, p, 2);
        p += 2;
        return w + 2;
      case '/': *w = '/', p += 2; return w + 1;
    }
    std::size_t len;
    const std::uint32_t r = detail::decodeEscape(p, end, len);
    p += len;
    if (r < 0x80) {
      const detail::ByteEscape& e = detail::byteEscape(static_cast<char>(r));
      std::memcpy(w, e.text, 6);
      return w + e.size;
    }
    // Never a surrogate, so valid UTF-8; the separators go out escaped.
    std::size_t n = detail::encodeUtf8(w, r);
    if (const char* separator = detail::separatorEscape(w, n)) {
      std::memcpy(w, separator, 6);
      n = 6;
    }
    return w + n;
  }
  if (c >= 0x80) {
    std::size_t len;
    const char* escape = detail::wideEscape(p, static_cast<std::size_t>(end - p), len);
    std::memcpy(w, escape ? escape : p, escape ? 6 : len);
    p += len;
    return w + (escape ? 6 : len);
  }
  const detail::ByteEscape& e = detail::byteEscape(*p++);
  std::memcpy(w, e.text, 6);
  return w + e.size;
}

// How many bytes from i are digits.
std::size_t Emitter::digits(std::size_t i) const {
  const std::size_t begin = i;
#if defined(__SSE2__)
  for (; n_ - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + i));
    // Signed compares: bytes from 0x80 are below '0'.
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const int m = ~_mm_movemask_epi8(digit) & 0xFFFF;
    if (m) return i + static_cast<std::size_t>(__builtin_ctz(m)) - begin;
  }
#endif
  while (i < n_ && isDigit(s_[i])) ++i;
  return i - begin;
}

// Writes the number at i and moves i past it. A number already in the form
// formatNumber would give is copied: plain, at most 15 significant digits
// (so they are the shortest that read back), no trailing zero after the
// point, and not below 1e-6. Others with up to 15 digits are laid out from
// their digits; the rest go through double.
char* Emitter::number(char* w, std::size_t& at) const {
  const std::size_t begin = at;
  std::size_t i = at + (s_[at] == '-');
  std::size_t significant = 0;  // digits from the first that is not a leading zero
  const bool zero = s_[i] == '0';
  if (zero) {
    ++i;
  } else {
    significant = digits(i);
    i += significant;
  }
  bool shortest = true;
  if (i < n_ && s_[i] == '.') {
    const std::size_t point = ++i;
    if (zero) {
      while (i < n_ && s_[i] == '0') ++i;
      shortest = i - point <= 5;
    }
    const std::size_t fraction = digits(i);
    i += fraction;
    significant += fraction;
    shortest = shortest && s_[i - 1] != '0';
  }
  if (i < n_ && (s_[i] == 'e' || s_[i] == 'E')) {
    shortest = false;
    if (s_[++i] == '+' || s_[i] == '-') ++i;
    i += digits(i);
  }
  at = i;
  const std::string_view t(s_ + begin, i - begin);
  if (shortest && significant <= 15) {
    // At most 23 bytes ("-0.00000" and 15 digits): one 32-byte store
    // where the text goes on that far.
    if (n_ - begin >= 32)
      std::memcpy(w, t.data(), 32);
    else
      std::memcpy(w, t.data(), t.size());
    return w + t.size();
  }
  char* written = significant <= 15 ? detail::formatNumberText(w, t) : nullptr;
  if (written == nullptr) {
    double d = 0;
    detail::toDouble(t, d);
    written = detail::formatNumber(w, d);
  }
  return written;
}

// The plan's entry for the object at `begin` when it is reordered, else
// nullptr. Objects are mostly met in text order, so the search first
// looks where the last one ended.
const detail::Plan::Entry* Emitter::reordered(std::uint32_t begin) {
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

}  // namespace

struct Reformatter::State {
  State(std::size_t step, std::pmr::memory_resource* memory) : memory(memory), planning(step, memory) {}
  std::pmr::memory_resource* memory;
  detail::Planning planning;
  bool abandoned = false;  // the first pass failed other than on the text
};

Reformatter::Reformatter(std::size_t step, std::pmr::memory_resource* memory)
    : state_(std::make_unique<State>(step, memory)) {}
Reformatter::~Reformatter() = default;

void Reformatter::advance(std::string_view text) noexcept {
  if (state_->abandoned || text.size() >= detail::kMaxPlannedText) return;
  try {
    state_->planning.advance(text);
  } catch (...) {
    state_->abandoned = true;  // write() plans the whole text afresh
  }
}

void Reformatter::write(std::string_view text, Indent indent, const std::function<void(std::string_view)>& sink) {
  if (text.size() >= detail::kMaxPlannedText) {
    // Offsets would not fit the plan; far beyond any reply.
    std::string out = json::write(parse(text), indent);
    for (std::size_t i = 0; i < out.size(); i += kPiece) sink(std::string_view(out).substr(i, kPiece));
    return;
  }
  const detail::Plan plan = state_->abandoned ? detail::plan(text, state_->memory) : state_->planning.finish(text);
  Emitter(text, indent, plan, sink).run();
}

void reformat(std::string_view text, Indent indent, const std::function<void(std::string_view)>& sink) {
  Reformatter().write(text, indent, sink);
}

}  // namespace json
