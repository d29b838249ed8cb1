#include "base/page_memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Private and shared mappings (a capture's images are shared memory), ranges that start and end
// inside a page: every byte written before make_pages() reads back the same after it, and the range
// can then be written.
TEST(PageMemory, MakingPagesKeepsWhatTheyHoldAndLeavesThemWritable) {
  constexpr std::size_t kMapped = 16 * 4096;
  struct Case {
    const char* name;
    int flags;
    std::size_t offset, size;
  };
  const Case cases[] = {
      {"private, whole", MAP_PRIVATE, 0, kMapped},
      {"private, inside pages", MAP_PRIVATE, 1000, 5 * 4096 + 17},
      {"shared, whole", MAP_SHARED, 0, kMapped},
      {"shared, one byte", MAP_SHARED, 4095, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* map = mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, c.flags | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(map);
    for (std::size_t i = 0; i < kMapped; i += 4096 / 2) bytes[i] = static_cast<std::uint8_t>(i / 2048 + 1);
    std::vector<std::uint8_t> before(bytes, bytes + kMapped);
    base::make_pages(bytes + c.offset, c.size);
    EXPECT_EQ(std::memcmp(bytes, before.data(), kMapped), 0);
    std::memset(bytes + c.offset, 0xAB, c.size);
    EXPECT_EQ(bytes[c.offset + c.size - 1], 0xAB);
    munmap(map, kMapped);
  }
  base::make_pages(nullptr, 0);  // nothing to make
}

TEST(PageMemory, PagedBytesIsMadeAnewOnlyWhenItGrows) {
  base::PagedBytes b;
  EXPECT_EQ(b.size(), 0u);
  b.reset(3 * 4096 + 5);
  ASSERT_NE(b.data(), nullptr);
  std::memset(b.data(), 7, b.size());
  const std::uint8_t* block = b.data();
  b.reset(100);  // smaller: the same block, and what it held
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(b.data()[99], 7);
  b.reset(1 << 22);  // larger than ever: a block of its size, writable throughout
  EXPECT_EQ(b.size(), std::size_t{1} << 22);
  std::memset(b.data(), 1, b.size());
  EXPECT_EQ(b.data()[b.size() - 1], 1);
}

}  // namespace
