// reformat's first pass: validation, and the order of the members of each
// object whose keys are not already in order.

#include "platform/json_reformat_plan.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/json_internal.hpp"
#include "platform/json_scanner.hpp"

namespace platform::json::detail {

namespace {

constexpr std::uint32_t kDecoded = 0x80000000u;  // Member::key refers to decoded keys

// Sorts the members of one object by their keys' decoded bytes. A key is
// found from its offset in the text, or, when it has an escape, from its
// decoded copy. Each member carries a prefix: 3 decoded key bytes from
// some depth on (zero-padded) and how many of them the key has, so that
// sorting mostly compares integers: numeric order of prefixes is the
// keys' byte order.
class KeySorter {
 public:
  explicit KeySorter(std::string_view text) : s_(text.data()), n_(text.size()) {}

  // `keys`: the key offsets of one object, in text order. Sets `out` to
  // the offsets of the members to write, in order.
  void sort(const std::uint32_t* keys, std::size_t n, std::vector<std::uint32_t>& out) {
    members_.clear();
    decoded_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      Member m{keys[i], 0};
      const char* b = s_ + keys[i];
      const char* e = findQuoteOrBackslash(b, s_ + n_);
      if (*e == '\\') {
        // The closing quote is the first one not escaped.
        while (*e != '"') e = findQuoteOrBackslash(*e == '\\' ? e + 2 : e, s_ + n_);
        std::uint32_t at = static_cast<std::uint32_t>(decoded_.size());
        decoded_.append(8, '\0');
        decodeString(decoded_, {b, static_cast<std::size_t>(e - b)});
        std::uint32_t len = static_cast<std::uint32_t>(decoded_.size() - at - 8);
        std::memcpy(decoded_.data() + at, &m.key, 4);
        std::memcpy(decoded_.data() + at + 4, &len, 4);
        m.key = kDecoded | at;
      }
      m.prefix = prefixOf(m, 0);
      members_.push_back(m);
    }
    auto less = [this](Member a, Member b) {
      int c = compareKeys(a, b);
      return c < 0 || (c == 0 && before(a, b));
    };
    if (!std::is_sorted(members_.begin(), members_.end(), less)) sortRuns();
    // Of equal keys, now adjacent in text order, the last one stays. Equal
    // keys went through the same sorting runs, so they have equal prefixes.
    out.clear();
    for (auto it = members_.begin(); it != members_.end(); ++it) {
      bool last = it + 1 == members_.end() || it->prefix != it[1].prefix || keyText(*it) != keyText(it[1]);
      if (last) out.push_back(keyOffset(*it));
    }
  }

 private:
  // `key`: the offset of the key's first byte, or for a key with escapes
  // kDecoded | the offset in decoded_ of: 4 bytes text offset, 4 bytes
  // length, the decoded bytes.
  struct Member {
    std::uint32_t key;
    std::uint32_t prefix;
  };

  // The prefix of a key at `depth` (the key has at least `depth` bytes).
  std::uint32_t prefixOf(Member m, std::size_t depth) const {
    const char* k;
    std::size_t left = 3;
    if (m.key & kDecoded) {
      std::uint32_t at = m.key & ~kDecoded;
      k = decoded_.data() + at + 8 + depth;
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
    std::memcpy(&v, decoded_.data() + at, 4);
    return v;
  }
  std::uint32_t keyOffset(Member m) const { return m.key & kDecoded ? field(m.key & ~kDecoded) : m.key; }
  // Whether a comes before b in the text. Decoded keys were stored in text
  // order, so only a mixed pair reads decoded_.
  bool before(Member a, Member b) const {
    return (a.key ^ b.key) & kDecoded ? keyOffset(a) < keyOffset(b) : a.key < b.key;
  }
  std::string_view keyText(Member m) const {
    if (m.key & kDecoded) {
      std::uint32_t at = m.key & ~kDecoded;
      return {decoded_.data() + at + 8, field(at + 4)};
    }
    const char* b = s_ + m.key;
    return {b, static_cast<std::size_t>(findQuoteOrBackslash(b, s_ + n_) - b)};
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
  void sortRuns() {
    auto byPrefix = [this](Member a, Member b) { return a.prefix != b.prefix ? a.prefix < b.prefix : before(a, b); };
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
  std::size_t n_;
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

  void beginObject(std::size_t pos, bool) {
    open_.push_back({static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(keys_.size())});
  }
  void endObject(std::size_t) {
    const std::size_t k = open_.size() - 1;
    const Open& o = open_[k];
    if (!o.inOrder) {
      sorter_.sort(keys_.data() + o.firstKey, keys_.size() - o.firstKey, sorted_);
      entry(k).members = static_cast<std::uint32_t>(plan_.lists.size());
      encode(o.begin);
    }
    placed_ = std::min(placed_, k);
    keys_.resize(o.firstKey);
    open_.pop_back();
  }
  void beginArray(std::size_t, bool) {}
  void endArray(std::size_t) {}
  void key(std::size_t b, std::size_t e, bool escaped) {
    Open& o = open_.back();
    if (o.inOrder) {
      o.inOrder = !escaped && (keys_.size() == o.firstKey || ascending(o.lastKey, o.lastKeyEnd, b, e));
      o.lastKey = static_cast<std::uint32_t>(b);
      o.lastKeyEnd = static_cast<std::uint32_t>(e);
    }
    keys_.push_back(static_cast<std::uint32_t>(b));
  }
  void string(std::size_t, std::size_t, bool) {}
  void number(std::size_t b, std::size_t e, bool exponent) {
    // Only a number with an exponent or over 300 digits can exceed 1.8e308.
    if (hugeNumber || (!exponent && e - b <= 300)) return;
    double d;
    if (!toDouble(text_.substr(b, e - b), d)) hugeNumber = {b, e};
  }
  void literal(std::size_t, char) {}

  HugeNumber hugeNumber;

 private:
  struct Open {
    std::uint32_t begin;
    std::uint32_t firstKey;   // in keys_
    std::uint32_t entry = 0;  // in plan_.objects, once placed
    bool inOrder = true;      // so far: keys ascending, none escaped
    std::uint32_t lastKey = 0, lastKeyEnd = 0;
  };

  // Whether key [a, ae) comes strictly before key [b, be): mostly decided
  // by the first bytes.
  bool ascending(std::size_t a, std::size_t ae, std::size_t b, std::size_t be) const {
    if (a < ae && b < be && text_[a] != text_[b])
      return static_cast<unsigned char>(text_[a]) < static_cast<unsigned char>(text_[b]);
    return text_.substr(a, ae - a) < text_.substr(b, be - b);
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

  // Appends sorted_, the members of the object at `begin`, to the plan's
  // lists (see Plan).
  void encode(std::uint32_t begin) {
    std::uint32_t reach = *std::max_element(sorted_.begin(), sorted_.end()) - begin;
    std::uint32_t w = reach < 0x100 ? 0 : reach < 0x10000 ? 1 : 2;
    auto& out = plan_.lists;
    std::uint64_t header = std::uint64_t{sorted_.size()} * 4 + w;
    do {
      out.push_back(static_cast<std::uint8_t>((header & 0x7F) | (header > 0x7F ? 0x80 : 0)));
      header >>= 7;
    } while (header);
    for (std::uint32_t key : sorted_)
      for (std::uint32_t i = 0, offset = key - begin; i < (1u << w); ++i)
        out.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  }

  std::string_view text_;
  Plan& plan_;
  KeySorter sorter_;
  std::vector<Open> open_;           // the open objects, outermost first
  std::size_t placed_ = 0;           // open_[0, placed_) have entries
  std::vector<std::uint32_t> keys_;  // of the open objects
  std::vector<std::uint32_t> sorted_;
};

}  // namespace

Plan plan(std::string_view text) {
  Plan p;
  Planner planner(text, p);
  scanOrThrow(text, planner);
  return p;
}

}  // namespace platform::json::detail
