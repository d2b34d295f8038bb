#include "json/large_pages.hpp"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace json {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t n) { return (n + kLargePage - 1) / kLargePage * kLargePage; }

class LargePages final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (bytes < kLargePage) return ::operator new(bytes, std::align_val_t(alignment));
    // Mapped one large page longer than needed, then trimmed at both ends
    // to the aligned part, which deallocate() can then unmap by its size.
    const std::size_t size = roundUp(bytes);
    void* mapped = mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (base + kLargePage - 1) & ~(kLargePage - 1);
    if (aligned > base) munmap(mapped, aligned - base);
    if (const std::size_t tail = base + size + kLargePage - (aligned + size))
      munmap(reinterpret_cast<void*>(aligned + size), tail);
    // Advice only: without it the block works on small pages.
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    if (bytes < kLargePage) return ::operator delete(p, std::align_val_t(alignment));
    munmap(p, roundUp(bytes));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

std::pmr::memory_resource* largePages() {
  static LargePages resource;
  return &resource;
}

}  // namespace json
