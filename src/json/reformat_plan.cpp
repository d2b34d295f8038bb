// reformat's first pass: validation, and the order of the members of each
// object whose keys are not already in order.

#include "json/reformat_plan.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "json/detail.hpp"
#include "json/scanner.hpp"

namespace json::detail {

namespace {

constexpr std::uint32_t kDecoded = 0x80000000u;  // Member::key refers to decoded_

// A key's text, between its quotes.
struct Key {
  std::uint32_t begin, size;
};

// Sorts the members of one object by their keys' decoded bytes, equal keys
// in text order. A key is read from the text, or, when it has an escape,
// from its decoded copy. Each member carries a prefix: 3 decoded key bytes
// from some depth on (zero-padded) and how many of them the key has, so
// that sorting mostly compares integers: numeric order of prefixes is the
// keys' byte order.
class KeySorter {
 public:
  explicit KeySorter(std::string_view text) : s_(text.data()) {}
  void rebase(std::string_view text) { s_ = text.data(); }

  // `keys`: one object's, in text order; `escaped`: whether any has an
  // escape. Sets `order` to the positions in `keys` of the members to
  // write, in order: of equal keys only the last.
  void sort(const Key* keys, std::size_t n, bool escaped, std::vector<std::uint32_t>& order) {
    keys_ = keys;
    members_.clear();
    decoded_.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      Member m{keys[i].begin, 0, i};
      std::string_view text(s_ + keys[i].begin, keys[i].size);
      if (escaped && text.find('\\') != std::string_view::npos) {
        std::uint32_t at = static_cast<std::uint32_t>(decoded_.size());
        decoded_.append(4, '\0');
        decodeString(decoded_, text);
        std::uint32_t len = static_cast<std::uint32_t>(decoded_.size() - at - 4);
        std::memcpy(decoded_.data() + at, &len, 4);
        m.key = kDecoded | at;
      }
      m.prefix = prefixOf(m, 0);
      members_.push_back(m);
    }
    auto less = [this](Member a, Member b) {
      int c = compareKeys(a, b);
      return c < 0 || (c == 0 && a.index < b.index);
    };
    if (!std::is_sorted(members_.begin(), members_.end(), less)) sortRuns();
    // Of equal keys, now adjacent in text order, the last one stays. Equal
    // keys went through the same sorting runs, so they have equal prefixes.
    order.clear();
    for (auto it = members_.begin(); it != members_.end(); ++it) {
      bool last = it + 1 == members_.end() || it->prefix != it[1].prefix || keyText(*it) != keyText(it[1]);
      if (last) order.push_back(it->index);
    }
  }

 private:
  // `key`: the offset of the key's first byte, or for a key with escapes
  // kDecoded | the offset in decoded_ of its length (4 bytes) and decoded
  // bytes. `index`: its place in the object.
  struct Member {
    std::uint32_t key;
    std::uint32_t prefix;
    std::uint32_t index;
  };

  std::string_view keyText(Member m) const {
    if (m.key & kDecoded) {
      std::uint32_t at = m.key & ~kDecoded, len;
      std::memcpy(&len, decoded_.data() + at, 4);
      return {decoded_.data() + at + 4, len};
    }
    return {s_ + m.key, keys_[m.index].size};
  }
  // The prefix of a key at `depth` (the key has at least `depth` bytes).
  std::uint32_t prefixOf(Member m, std::size_t depth) const {
    std::string_view k = keyText(m).substr(depth);
    std::uint32_t p = 0;
    for (std::size_t i = 0; i < 3; ++i) p = p << 8 | (i < k.size() ? static_cast<unsigned char>(k[i]) : 0);
    return p << 8 | static_cast<std::uint32_t>(std::min<std::size_t>(3, k.size()));
  }
  int compareKeys(Member a, Member b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    return keyText(a).compare(keyText(b));
  }
  // By key bytes, equal keys in text order. Sorts on the prefixes, then
  // sorts each run of equal prefixes that has more bytes on the next 3.
  void sortRuns() {
    auto byPrefix = [](Member a, Member b) { return a.prefix != b.prefix ? a.prefix < b.prefix : a.index < b.index; };
    runs_.clear();
    runs_.push_back({members_.begin(), members_.end(), 0});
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

  const char* s_;
  const Key* keys_ = nullptr;
  std::vector<Member> members_;
  std::string decoded_;  // see Member
  struct Run {
    std::vector<Member>::iterator first, last;
    std::size_t depth;
  };
  std::vector<Run> runs_;
};

// The scanner's handler: notes each object's keys while it is open, and
// when it closes, either forgets them (keys in order) or sorts them into
// the plan.
class Planner {
 public:
  Planner(std::string_view text, Plan& plan) : text_(text), plan_(plan), sorter_(text) {}

  // The text so far, where it is now; it holds all that was scanned.
  void rebase(std::string_view text) {
    text_ = text;
    sorter_.rebase(text);
  }

  void beginObject(std::size_t pos, bool) {
    open_.push_back({static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(keys_.size())});
  }
  void endObject(std::size_t) {
    const std::size_t k = open_.size() - 1;
    const Open& o = open_[k];
    if (!o.inOrder) {
      const Key* keys = keys_.data() + o.firstKey;
      const std::vector<std::uint32_t>& order = orderOf(keys, keys_.size() - o.firstKey, o.escaped);
      entry(k).members = encode(o.begin, keys, order);
    }
    placed_ = std::min(placed_, k);
    keys_.resize(o.firstKey);
    open_.pop_back();
  }
  void beginArray(std::size_t, bool) {}
  void endArray(std::size_t) {}
  void key(std::size_t b, std::size_t e, bool escaped) {
    Open& o = open_.back();
    if (o.inOrder) o.inOrder = !escaped && (keys_.size() == o.firstKey || ascending(keys_.back(), b, e));
    o.escaped = o.escaped || escaped;
    keys_.push_back({static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e - b)});
  }
  void string(std::size_t, std::size_t, bool) {}
  void number(std::size_t b, std::size_t e, bool exponent) {
    // Only a number of 10^300 or more needs a closer look to tell whether
    // it exceeds 1.8e308: one with over 300 digits before its point, or
    // fewer and an exponent that makes up the difference.
    if (hugeNumber || (!exponent && e - b <= 300)) return;
    std::string_view t = text_.substr(b, e - b);
    std::size_t mark = t.find_first_of("eE");
    long long magnitude = static_cast<long long>(std::min({t.find('.'), mark, t.size()}));
    if (mark != std::string_view::npos) {
      std::size_t i = mark + 1;
      bool negative = t[i] == '-';
      if (t[i] == '-' || t[i] == '+') ++i;
      long long exp = 0;
      for (; i < t.size(); ++i) exp = std::min(exp * 10 + (t[i] - '0'), 1LL << 40);
      magnitude += negative ? -exp : exp;
    }
    if (magnitude <= 300) return;
    double d;
    if (!toDouble(t, d)) hugeNumber = {b, e};
  }
  void literal(std::size_t, char) {}

  HugeNumber hugeNumber;

 private:
  struct Open {
    std::uint32_t begin;
    std::uint32_t firstKey;   // in keys_
    std::uint32_t entry = 0;  // in plan_.objects, once placed
    bool inOrder = true;      // so far: keys ascending, none escaped
    bool escaped = false;     // some key has an escape
  };

  // Whether key `a` comes strictly before the key [b, be): mostly decided
  // by the first bytes.
  bool ascending(Key a, std::size_t b, std::size_t be) const {
    if (a.size > 0 && b < be && text_[a.begin] != text_[b])
      return static_cast<unsigned char>(text_[a.begin]) < static_cast<unsigned char>(text_[b]);
    return text_.substr(a.begin, a.size) < text_.substr(b, be - b);
  }

  // The order of an object's members (see KeySorter::sort). Objects of
  // one shape tend to follow each other, rows of a table or records of a
  // list, often a few shapes in turn: the orders of the last few shapes
  // are kept and reused for keys of the same text.
  const std::vector<std::uint32_t>& orderOf(const Key* keys, std::size_t n, bool escaped) {
    auto same = [&](const Shape& shape) {
      if (shape.keys.size() != n) return false;
      for (std::size_t i = 0; i < n; ++i)
        if (text_.substr(shape.keys[i].begin, shape.keys[i].size) != text_.substr(keys[i].begin, keys[i].size))
          return false;
      return true;
    };
    // Keys of the same text decode alike, escapes or not.
    for (const Shape& shape : shapes_)
      if (same(shape)) return shape.order;
    Shape& shape = shapes_[nextShape_++ % std::size(shapes_)];
    shape.keys.assign(keys, keys + n);
    sorter_.sort(keys, n, escaped, shape.order);
    return shape.order;
  }

  // The plan's entry for open object k. Entries are made only for
  // reordered objects and the open objects around them, which began
  // before, so that the plan stays in text order; objects in order that
  // hold no reordered ones cost nothing.
  Plan::Entry& entry(std::size_t k) {
    for (; placed_ <= k; ++placed_) {
      open_[placed_].entry = static_cast<std::uint32_t>(plan_.objects.size());
      plan_.objects.push_back({open_[placed_].begin, kInOrder});
    }
    return plan_.objects[open_[k].entry];
  }

  // Adds the members of the object at `begin`, keys[order[0]] and so on,
  // to the plan's lists (see Plan); returns the list's number.
  std::uint32_t encode(std::uint32_t begin, const Key* keys, const std::vector<std::uint32_t>& order) {
    std::uint32_t reach = 0;
    for (std::uint32_t i : order) reach = std::max(reach, keys[i].begin - begin);
    const std::uint32_t w = reach < 0x100 ? 0 : reach < 0x10000 ? 1 : 2;
    std::uint64_t header = std::uint64_t{order.size()} * 4 + w;
    std::size_t headerSize = 1;
    for (std::uint64_t h = header >> 7; h; h >>= 7) ++headerSize;
    std::uint32_t id;
    std::uint8_t* out = plan_.lists.add(headerSize + (order.size() << w), id);
    do {
      *out++ = static_cast<std::uint8_t>((header & 0x7F) | (header > 0x7F ? 0x80 : 0));
      header >>= 7;
    } while (header);
    for (std::uint32_t i : order) {
      const std::uint32_t offset = keys[i].begin - begin;
      if (w == 0) {
        *out++ = static_cast<std::uint8_t>(offset);
      } else {
        for (std::uint32_t b = 0; b < (1u << w); ++b) *out++ = static_cast<std::uint8_t>(offset >> (8 * b));
      }
    }
    return id;
  }

  std::string_view text_;
  Plan& plan_;
  KeySorter sorter_;
  std::vector<Open> open_;  // the open objects, outermost first
  std::size_t placed_ = 0;  // open_[0, placed_) have entries
  std::vector<Key> keys_;   // of the open objects
  struct Shape {
    std::vector<Key> keys;
    std::vector<std::uint32_t> order;
  };
  Shape shapes_[8];
  std::size_t nextShape_ = 0;
};

}  // namespace

struct Planning::State {
  State(std::string_view text, std::pmr::memory_resource* memory)
      : plan(memory), planner(text, plan), scanner(text, planner) {}
  Plan plan;
  Planner planner;
  Scanner<Planner> scanner;
  ScanError err;
  bool failed = false;
  std::size_t tried = 0;  // the size of the text at the last scan
};

Planning::Planning(std::size_t step, std::pmr::memory_resource* memory)
    : step_(std::max<std::size_t>(step, 1)), memory_(memory) {}
Planning::~Planning() = default;

void Planning::advance(std::string_view text) {
  if (!state_) state_ = std::make_unique<State>(text, memory_);
  State& st = *state_;
  if (st.failed) return;
  // A token that the text so far did not hold whole is scanned again from
  // its start: wait for at least as much new text as it has, so that no
  // byte is scanned more than about twice however the text is cut.
  const std::size_t pending = st.tried - std::min(st.tried, st.scanner.resumeAt());
  if (text.size() < st.tried + std::max(step_, pending)) return;
  st.tried = text.size();
  st.planner.rebase(text);
  st.failed = st.scanner.resume(text, false, st.err) == Scanner<Planner>::Status::Failed;
}

Plan Planning::finish(std::string_view text) {
  if (!state_) state_ = std::make_unique<State>(text, memory_);
  State& st = *state_;
  if (!st.failed) {
    st.planner.rebase(text);
    st.failed = st.scanner.resume(text, true, st.err) == Scanner<Planner>::Status::Failed;
  }
  if (st.failed) throw ParseError(message(st.err));
  throwHugeNumber(text, st.planner);
  return std::move(st.plan);
}

Plan plan(std::string_view text, std::pmr::memory_resource* memory) { return Planning(1, memory).finish(text); }

}  // namespace json::detail
