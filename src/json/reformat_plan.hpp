#pragma once
// Private to reformat: its first pass, which validates the text with the
// shared scanner and plans the second pass. Most objects are written with
// their members in the order of the text: those whose keys already stand
// in strictly ascending byte order and have no escapes. The plan lists the
// others, each with the order in which its members are written, so that
// the second pass reads every byte of the text once and never searches.

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string_view>
#include <utility>
#include <vector>

namespace json::detail {

// Memory of a plan, in blocks that never move: small ones at first (most
// replies need one at most), then blocks of kLargeBlock bytes, so that a
// large plan is filled once rather than copied as it grows, and so that a
// resource that hands out the kernel's large pages can back it with few.
inline constexpr std::size_t kSmallBlock = 8 * 1024;
inline constexpr std::size_t kSmallBlocks = 32;
inline constexpr std::size_t kLargeBlock = 2 * 1024 * 1024;

// One allocation of a plan, given back to its resource when destroyed.
class Block {
 public:
  Block(std::pmr::memory_resource* memory, std::size_t size)
      : memory_(memory), data_(static_cast<std::uint8_t*>(memory->allocate(size))), size_(size) {}
  ~Block() {
    if (data_) memory_->deallocate(data_, size_);
  }
  Block(Block&& other) noexcept
      : memory_(other.memory_), data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  Block& operator=(Block&&) = delete;
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::pmr::memory_resource* memory_;
  std::uint8_t* data_;
  std::size_t size_;
};

// A growing array of trivially copyable T: kSmallBlocks blocks of
// kSmallBlock bytes, then blocks of kLargeBlock.
template <typename T>
class Blocks {
 public:
  explicit Blocks(std::pmr::memory_resource* memory) : memory_(memory) {}
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return *at(i); }
  const T& operator[](std::size_t i) const { return *at(i); }
  T& back() { return (*this)[size_ - 1]; }
  void push_back(const T& v) {
    if (size_ == capacity_) {
      const std::size_t bytes = blocks_.size() < kSmallBlocks ? kSmallBlock : kLargeBlock;
      blocks_.emplace_back(memory_, bytes);
      capacity_ += bytes / sizeof(T);
    }
    *at(size_++) = v;
  }

 private:
  static constexpr std::size_t kSmall = kSmallBlock / sizeof(T), kLarge = kLargeBlock / sizeof(T);
  static_assert((kSmall & (kSmall - 1)) == 0 && (kLarge & (kLarge - 1)) == 0);
  T* at(std::size_t i) const {
    std::size_t b, k;
    if (i < kSmall * kSmallBlocks) {
      b = i / kSmall, k = i % kSmall;
    } else {
      i -= kSmall * kSmallBlocks;
      b = kSmallBlocks + i / kLarge, k = i % kLarge;
    }
    return reinterpret_cast<T*>(blocks_[b].data()) + k;
  }

  std::pmr::memory_resource* memory_;
  std::vector<Block> blocks_;
  std::size_t size_ = 0, capacity_ = 0;
};

// Byte strings that are each kept whole in one block (see Blocks), known
// by a number: where they begin if the small blocks were laid end to end,
// and the large ones after them, each in a slot of kLargeBlock bytes (a
// string longer than that gets a block of its own, of as many slots as it
// needs).
class ByteStrings {
 public:
  explicit ByteStrings(std::pmr::memory_resource* memory) : memory_(memory) {}

  // Room for a string of `n` bytes, to be written at the pointer returned;
  // `id` is set to its number.
  std::uint8_t* add(std::size_t n, std::uint32_t& id) {
    if (blocks_.empty() || used_ + n > blocks_.back().size()) {
      // Small blocks come first, so that a number below kSmallBlocks *
      // kSmallBlock is a small block's.
      const bool small = slots_.empty() && blocks_.size() < kSmallBlocks && n <= kSmallBlock;
      if (!small) base_ = nextLarge_;
      const std::size_t size = small ? kSmallBlock : (n + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
      blocks_.emplace_back(memory_, size);
      if (small) {
        base_ = (blocks_.size() - 1) * kSmallBlock;
      } else {
        for (std::size_t at = 0; at < size; at += kLargeBlock) slots_.push_back(blocks_.back().data() + at);
        nextLarge_ = base_ + size;
      }
      used_ = 0;
    }
    id = static_cast<std::uint32_t>(base_ + used_);
    std::uint8_t* p = blocks_.back().data() + used_;
    used_ += n;
    return p;
  }
  // The first byte of the string numbered `id`.
  const std::uint8_t* at(std::uint32_t id) const {
    if (id < kSmallBlock * kSmallBlocks) return blocks_[id / kSmallBlock].data() + id % kSmallBlock;
    id -= kSmallBlock * kSmallBlocks;
    return slots_[id / kLargeBlock] + id % kLargeBlock;
  }

 private:
  std::pmr::memory_resource* memory_;
  std::vector<Block> blocks_;
  std::vector<const std::uint8_t*> slots_;  // of the large blocks
  std::size_t used_ = 0;                    // of the last block
  std::size_t base_ = 0;                    // the number of the last block's first byte
  std::size_t nextLarge_ = kSmallBlock * kSmallBlocks;
};

// The objects whose members are written in another order than the
// text's: their keys are out of order, or one repeats, or one has an
// escape. For each, its members in the order they are written, sorted by
// the keys' decoded bytes; of equal keys only the last is kept. A member
// is known by the offset of its key's first byte (past the opening quote),
// kept relative to the object's '{' in as few bytes as the object needs:
// rows of a table take 15 bytes each, whatever their number.
struct Plan {
  explicit Plan(std::pmr::memory_resource* memory) : objects(memory), lists(memory) {}
  struct Entry {
    std::uint32_t begin;    // the '{'
    std::uint32_t members;  // the number of its list in `lists`, or kInOrder
  };
  // By `begin`. An object in text order that holds reordered ones can keep
  // an entry, marked kInOrder.
  Blocks<Entry> objects;
  // Each list: a header, count * 4 + w, as a little-endian base-128
  // number, then `count` offsets of 1 << w bytes each, little-endian.
  ByteStrings lists;
};
inline constexpr std::uint32_t kInOrder = UINT32_MAX;

// Reads one list of Plan::lists.
class MemberList {
 public:
  MemberList() = default;
  MemberList(const Plan& plan, const Plan::Entry& e) : begin_(e.begin), p_(plan.lists.at(e.members)) {
    std::uint32_t header = 0;
    for (int shift = 0;; shift += 7) {
      header |= static_cast<std::uint32_t>(*p_ & 0x7F) << shift;
      if (!(*p_++ & 0x80)) break;
    }
    left_ = header >> 2;
    width_ = 1u << (header & 3);
  }
  bool empty() const { return left_ == 0; }
  // The text offset of the next member's key.
  std::uint32_t next() {
    std::uint32_t offset = 0;
    for (std::uint32_t i = 0; i < width_; ++i) offset |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
    p_ += width_;
    --left_;
    return begin_ + offset;
  }

 private:
  std::uint32_t begin_ = 0;
  const std::uint8_t* p_ = nullptr;
  std::uint32_t left_ = 0, width_ = 1;
};

// Offsets must fit 31 bits.
inline constexpr std::size_t kMaxPlannedText = std::size_t{1} << 31;

// Pass 1 over `text` (shorter than kMaxPlannedText), its plan kept in
// `memory`. Throws ParseError as parse() would, for the same fault at the
// same offset.
Plan plan(std::string_view text, std::pmr::memory_resource* memory);

// Pass 1 over a text that is still arriving: advance() scans as far as the
// text so far allows, finish() the rest, so that plan(text) ==
// finish(text) however the text was given before.
class Planning {
 public:
  Planning(std::size_t step, std::pmr::memory_resource* memory);
  ~Planning();
  Planning(const Planning&) = delete;
  Planning& operator=(const Planning&) = delete;

  // `text`: all of the text so far (shorter than kMaxPlannedText), which
  // begins with every text given before; it may have moved. Scans on from
  // where the last scan stopped once at least `step` bytes have come since
  // (and as many as the token it stopped before, which is scanned again);
  // a fault found is kept for finish().
  void advance(std::string_view text);

  // The whole text, which begins with every text given to advance(): the
  // plan, or ParseError as plan(text) throws it.
  Plan finish(std::string_view text);

 private:
  struct State;
  std::size_t step_;
  std::pmr::memory_resource* memory_;
  std::unique_ptr<State> state_;
};

}  // namespace json::detail
