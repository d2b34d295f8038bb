#pragma once
// Private to reformat: its first pass, which validates the text with the
// shared scanner and plans the second pass. Most objects are written with
// their members in the order of the text: those whose keys already stand
// in strictly ascending byte order and have no escapes. The plan lists the
// others, each with the order in which its members are written, so that
// the second pass reads every byte of the text once and never searches.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace platform::json::detail {

// A growing array without the slack of doubling, since it can hold
// millions of entries. Blocks are small (8 KiB of entries) because most
// replies need one at most, and every reply planned allocates the first.
template <typename T>
class Blocks {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const T& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  T& back() { return (*this)[size_ - 1]; }
  void push_back(const T& v) {
    if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlock));
    (*this)[size_++] = v;
  }
  void pop_back() { --size_; }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 10;
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

// The objects whose members are written in another order than the
// text's: their keys are out of order, or one repeats, or one has an
// escape. For each, its members in the order they are written, sorted by
// the keys' decoded bytes; of equal keys only the last is kept. A member
// is known by the offset of its key's first byte (past the opening quote),
// kept relative to the object's '{' in as few bytes as the object needs:
// rows of a table take 15 bytes each, whatever their number.
struct Plan {
  struct Entry {
    std::uint32_t begin;    // the '{'
    std::uint32_t members;  // where its list starts in `lists`, or kInOrder
  };
  // By `begin`. An object in text order that holds reordered ones can keep
  // an entry, marked kInOrder.
  Blocks<Entry> objects;
  // Each list: a header, count * 4 + w, as a little-endian base-128
  // number, then `count` offsets of 1 << w bytes each, little-endian.
  std::vector<std::uint8_t> lists;
};
inline constexpr std::uint32_t kInOrder = UINT32_MAX;

// Reads one list of Plan::lists.
class MemberList {
 public:
  MemberList() = default;
  MemberList(const Plan& plan, const Plan::Entry& e) : begin_(e.begin), p_(plan.lists.data() + e.members) {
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

// Pass 1 over `text` (shorter than kMaxPlannedText). Throws ParseError as
// parse() would, for the same fault at the same offset.
Plan plan(std::string_view text);

}  // namespace platform::json::detail
