// reformat: write(parse(text), indent) without a value tree.
//
// Pass 1 validates the text with the shared scanner and notes, for every
// container that is the value of an object member, where it starts and
// ends, so that pass 2 can step over such a value in O(1) while it gathers
// an object's members. Pass 2 reads the text again and writes: arrays in
// order, objects by gathering (key, value offset) pairs, sorting them by
// decoded key and keeping the last of equal keys. Strings are decoded and
// escaped again on the fly; numbers already in their shortest form are
// copied, others go through double. The nesting stacks of both passes are
// explicit, and memory is the text plus 8 bytes per member-valued
// container and per object member on the current path.

#include <algorithm>
#include <memory>

#include "platform/json.hpp"
#include "platform/json_internal.hpp"

namespace platform::json {

namespace {

using detail::isDigit;
using detail::isSpace;

constexpr std::size_t kPiece = 64 * 1024;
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
  void push(Span s) {
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique_for_overwrite<Span[]>(kBlock));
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
      if ((*this)[mid].begin <= begin) lo = mid; else hi = mid;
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
  void key(std::size_t, std::size_t, bool) { ++stack_.back().members; }
  void string(std::size_t, std::size_t, bool) {}
  void number(std::size_t b, std::size_t e) {
    // Only a number with an exponent or over 300 digits can exceed 1.8e308.
    if (range_ || (e - b <= 300 && text_.substr(b, e - b).find_first_of("eE") == std::string_view::npos))
      return;
    double d;
    if (!detail::toDouble(text_.substr(b, e - b), d)) range_ = {b, e};
  }
  void literal(std::size_t, char) {}

  Spans spans;
  std::size_t peakMembers = 0;  // most members gathered at once in pass 2
  std::optional<std::pair<std::size_t, std::size_t>> range_;

 private:
  struct Open {
    std::uint32_t span;
    std::size_t members = 0, peakBelow = 0;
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
    if (o.span != kNone) spans[o.span].end = static_cast<std::uint32_t>(pos);
    std::size_t peak = o.members + o.peakBelow;
    if (stack_.empty()) peakMembers = peak;
    else stack_.back().peakBelow = std::max(stack_.back().peakBelow, peak);
  }

  std::string_view text_;
  std::vector<Open> stack_;
};

// A number text that is already what appendNumber would write: plain, at
// most 15 significant digits (so they are the shortest that read back), no
// trailing zero after the point, and not below 1e-6.
bool isShortest(std::string_view t) {
  std::size_t i = t[0] == '-' ? 1 : 0, n = t.size(), digits = 0;
  bool zero = t[i] == '0';
  if (zero) ++i;
  for (; i < n && isDigit(t[i]); ++i) ++digits;
  if (i == n) return digits <= 15;
  if (t[i] != '.' || t[n - 1] == '0') return false;
  std::size_t point = ++i;
  if (zero) {
    while (i < n && t[i] == '0') ++i;
    if (i - point > 5) return false;
  }
  for (; i < n; ++i) {
    if (!isDigit(t[i])) return false;
    ++digits;
  }
  return digits <= 15;
}

// Pass 2.
class Emitter {
 public:
  Emitter(std::string_view text, Indent indent, const Recorder& rec,
          const std::function<void(std::string_view)>& sink)
      : s_(text.data()), n_(text.size()), indent_(indent), spans_(rec.spans), sink_(sink) {
    members_.reserve(rec.peakMembers);
    out_.reserve(kPiece + 4096);
  }

  void run() {
    enter(space(0));
    while (!open_.empty()) step();
    if (!out_.empty()) sink_(out_);
  }

 private:
  struct Member {
    std::uint32_t key;    // first byte after the quote, or kDecoded | offset in keys_
    std::uint32_t value;  // first byte of the value
  };
  struct Open {
    bool object;
    bool first = true;
    std::uint32_t pos = 0;                      // arrays: where to go on
    std::uint32_t begin = 0, next = 0, end = 0;  // objects: members [begin, end), the next one
    std::uint32_t close = 0;                     // objects: the '}'
    std::uint32_t keysMark = 0;
  };

  // Inside a container the closing bracket bounds these scans; only a
  // top-level scalar can reach the end of the text.
  std::size_t space(std::size_t i) const {
    while (i < n_ && isSpace(s_[i])) ++i;
    return i;
  }
  const char* quote(std::size_t i) const {
    return static_cast<const char*>(std::memchr(s_ + i, '"', n_ - i));
  }
  // i: an opening quote; returns the closing one.
  std::size_t stringEnd(std::size_t i, bool& escaped) const {
    escaped = false;
    for (++i;; i += 2) {
      const char* q = quote(i);
      const char* b = static_cast<const char*>(std::memchr(s_ + i, '\\', q - (s_ + i)));
      if (!b) return q - s_;
      escaped = true;
      i = b - s_;
    }
  }
  std::size_t valueEnd(std::size_t i) {
    char c = s_[i];
    if (c == '"') {
      bool escaped;
      return stringEnd(i, escaped) + 1;
    }
    if (c == '{' || c == '[') return spans_[spans_.find(static_cast<std::uint32_t>(i), hint_)].end + 1;
    while (i < n_ && (isDigit(s_[i]) || (s_[i] >= 'a' && s_[i] <= 'z') || s_[i] == '-' ||
                      s_[i] == '+' || s_[i] == '.' || s_[i] == 'E'))
      ++i;
    return i;
  }

  std::string_view keyText(Member m) const {
    if (m.key & kDecoded) {
      std::uint32_t at = m.key & ~kDecoded, len;
      std::memcpy(&len, keys_.data() + at, 4);
      return {keys_.data() + at + 4, len};
    }
    const char* b = s_ + m.key;
    return {b, static_cast<std::size_t>(quote(m.key) - b)};
  }
  int compareKeys(Member a, Member b) const {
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

  void flushIfFull() {
    if (out_.size() >= kPiece) {
      sink_(out_);
      out_.clear();
    }
  }
  void newline() {
    if (indent_ == Indent::None) return;
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }
  void escaped(std::string_view raw) {
    detail::escapeInto(out_, raw, [this] { flushIfFull(); });
  }

  // Writes the string literal at i; returns just past it.
  std::size_t string(std::size_t i) {
    bool hasEscape;
    std::size_t end = stringEnd(i, hasEscape);
    out_ += '"';
    if (!hasEscape) {
      escaped({s_ + i + 1, end - i - 1});
    } else {
      const char* p = s_ + i + 1;
      const char* e = s_ + end;
      while (p < e) {
        const char* b = static_cast<const char*>(std::memchr(p, '\\', e - p));
        if (!b) b = e;
        escaped({p, static_cast<std::size_t>(b - p)});
        if (b == e) break;
        std::size_t len;
        detail::appendEscapedRune(out_, detail::decodeEscape(b, e, len));
        p = b + len;
      }
    }
    out_ += '"';
    return end + 1;
  }

  // Writes the value at i. A scalar or an empty container is written whole
  // and its end returned; otherwise a level is opened and kNone returned.
  std::size_t enter(std::size_t i) {
    char c = s_[i];
    if (c == '"') return string(i);
    if (c == '[') {
      std::size_t j = space(i + 1);
      if (s_[j] == ']') {
        out_ += "[]";
        return j + 1;
      }
      out_ += '[';
      ++depth_;
      Open o{false};
      o.pos = static_cast<std::uint32_t>(j);
      open_.push_back(o);
      return kNone;
    }
    if (c == '{') return object(i);
    std::size_t end = valueEnd(i);
    std::string_view t(s_ + i, end - i);
    if (c != '-' && !isDigit(c)) {
      out_ += t;
    } else if (isShortest(t)) {
      out_ += t;
    } else {
      double d = 0;
      detail::toDouble(t, d);
      appendNumber(out_, d);
    }
    return end;
  }

  std::size_t object(std::size_t i) {
    Open o{true};
    o.begin = o.next = static_cast<std::uint32_t>(members_.size());
    o.keysMark = static_cast<std::uint32_t>(keys_.size());
    i = space(i + 1);
    while (s_[i] == '"') {
      bool hasEscape;
      std::size_t end = stringEnd(i, hasEscape);
      std::uint32_t key = static_cast<std::uint32_t>(i + 1);
      if (hasEscape) {
        key = kDecoded | static_cast<std::uint32_t>(keys_.size());
        keys_.append(4, '\0');
        std::size_t at = keys_.size();
        detail::decodeString(keys_, {s_ + i + 1, end - i - 1});
        std::uint32_t len = static_cast<std::uint32_t>(keys_.size() - at);
        std::memcpy(keys_.data() + at - 4, &len, 4);
      }
      i = space(space(end + 1) + 1);  // past the colon
      members_.push_back({key, static_cast<std::uint32_t>(i)});
      i = space(valueEnd(i));
      if (s_[i] == ',') i = space(i + 1);
    }
    if (members_.size() == o.begin) {
      out_ += "{}";
      return i + 1;
    }
    auto first = members_.begin() + o.begin;
    auto less = [this](Member a, Member b) {
      int c = compareKeys(a, b);
      return c < 0 || (c == 0 && a.value < b.value);
    };
    if (!std::is_sorted(first, members_.end(), less)) std::sort(first, members_.end(), less);
    // Of equal keys, now adjacent in text order, the last one stays.
    auto kept = first;
    for (auto it = first; it != members_.end(); ++it)
      if (it + 1 == members_.end() || compareKeys(*it, it[1]) != 0) *kept++ = *it;
    members_.erase(kept, members_.end());
    o.end = static_cast<std::uint32_t>(members_.size());
    o.close = static_cast<std::uint32_t>(i);
    out_ += '{';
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
      out_ += '"';
      escaped(keyText(m));
      out_ += indent_ == Indent::None ? "\":" : "\": ";
      enter(m.value);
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
    if (!o.first) out_ += ',';
    o.first = false;
    newline();
  }

  // Closes the innermost level, which ended just before `end`.
  void finish(char bracket, std::size_t end) {
    open_.pop_back();
    --depth_;
    newline();
    out_ += bracket;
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
  std::string keys_;  // decoded keys: 4-byte length, then the bytes
  std::vector<Open> open_;
  std::string out_;
};

}  // namespace

void reformat(std::string_view text, Indent indent,
              const std::function<void(std::string_view)>& sink) {
  if (text.size() >= kDecoded) {
    // Offsets would not fit the 32-bit records; far beyond any reply.
    std::string out = write(parse(text), indent);
    for (std::size_t i = 0; i < out.size(); i += kPiece)
      sink(std::string_view(out).substr(i, kPiece));
    return;
  }
  Recorder rec(text);
  detail::Scanner<Recorder> scanner(text, rec);
  detail::ScanError err;
  if (!scanner.run(err)) throw ParseError(detail::message(err));
  if (rec.range_) {
    auto [begin, end] = *rec.range_;
    err = {detail::ScanError::Fault::Range, begin, 0, "", 0, text.substr(begin, end - begin)};
    throw ParseError(detail::message(err));
  }
  Emitter(text, indent, rec, sink).run();
}

}  // namespace platform::json
