/*
 * Checks json::largePages() as a memory resource: its blocks are separate and writable to their
 * last byte, and those of 2 MiB or more start at a multiple of 2 MiB. It then gives the resource
 * to a Reformatter and compares the output with that of plain reformat.
 */
#include "json/large_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "json/json.hpp"

TEST(LargePages, BlocksAreWholeAndLargeOnesAligned) {
  std::pmr::memory_resource* memory = json::largePages();
  EXPECT_EQ(memory, json::largePages());
  constexpr std::size_t kLarge = std::size_t{2} << 20;
  for (std::size_t size : {std::size_t{1}, std::size_t{8192}, kLarge - 1, kLarge, kLarge + 1, 5 * kLarge + 12345}) {
    SCOPED_TRACE(size);
    void* a = memory->allocate(size);
    void* b = memory->allocate(size);  // two at once do not overlap
    if (size >= kLarge) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % kLarge, 0u);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % kLarge, 0u);
    }
    std::memset(a, 0xA5, size);
    // Filled after a, so a block b that reached into the end of a would turn its last byte from
    // 0xA5 into 0x5A.
    std::memset(b, 0x5A, size);
    EXPECT_EQ(static_cast<unsigned char*>(a)[size - 1], 0xA5);
    EXPECT_EQ(static_cast<unsigned char*>(b)[0], 0x5A);
    memory->deallocate(a, size);
    memory->deallocate(b, size);
  }
}

TEST(LargePages, APlanKeptOnThemPrintsAlike) {
  // Rows whose keys are out of order: 11 bytes of plan each, 1.6 MB in
  // all, most of it in large blocks.
  std::string text = "[";
  for (int i = 0; i < 150000; ++i) text += R"({"b":1,"a":[2]},)";
  text += "{}]";
  std::string want;
  json::reformat(text, json::Indent::TwoSpaces, [&](std::string_view p) { want += p; });
  json::Reformatter r(4096, json::largePages());
  // The text is 2,400,004 bytes long, so the last part ends at 2,400,000 and write meets the
  // closing 4 bytes itself.
  for (std::size_t cut = 0; cut < text.size(); cut += 100000) r.advance(text.substr(0, cut));
  std::string got;
  r.write(text, json::Indent::TwoSpaces, [&](std::string_view p) { got += p; });
  EXPECT_TRUE(got == want);
}
