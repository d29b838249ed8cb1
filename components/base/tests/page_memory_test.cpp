#include "base/page_memory.hpp"

#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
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

#if defined(__SANITIZE_ADDRESS__)
#define ORVELLO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVELLO_OWN_ALLOCATOR 1
#endif
#endif

#ifndef ORVELLO_OWN_ALLOCATOR
// The page faults a thread takes to allocate and write what a set-up allocates (two stream tables,
// buffers, many small records), after holding 16 MiB so that memory the heap of the thread freed
// earlier is used up and what follows comes from where the heap ends, with or without a reserve made
// before.
long faults_of_a_burst(std::size_t reserve) {
  long faults = -1;
  std::thread([&] {
    std::vector<void*> held;
    for (int i = 0; i < 256; ++i) held.push_back(std::malloc(64 * 1024));
    std::optional<base::HeapReserve> kept;
    if (reserve > 0) kept.emplace(reserve);
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    std::vector<void*> burst;
    burst.reserve(600);
    for (std::size_t size : {60 * 1024, 36 * 1024, 16 * 1024, 16 * 1024}) burst.push_back(std::malloc(size));
    for (int i = 0; i < 100; ++i) burst.push_back(std::malloc(2000));
    for (int i = 0; i < 400; ++i) burst.push_back(std::malloc(64));
    for (void* p : burst) std::memset(p, 1, 64);
    std::memset(burst[0], 1, 60 * 1024);
    std::memset(burst[1], 1, 36 * 1024);
    getrusage(RUSAGE_THREAD, &after);
    faults = after.ru_minflt - before.ru_minflt;
    for (void* p : burst) std::free(p);
    for (void* p : held) std::free(p);
  }).join();
  return faults;
}
#endif

// A burst of some 200 KiB took about one fault per 4 KiB written from fresh heap memory, and next to
// none from a 512 KiB reserve made on its thread beforehand. (Other allocators than the C library's,
// as a sanitizer's, keep their own pages: nothing to measure.)
TEST(HeapReserve, ServesItsThreadsNextAllocationsFromPagesAlreadyMade) {
#ifdef ORVELLO_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator does not use the heap the reserve prepares";
#else
  const long fresh = faults_of_a_burst(0);
  const long reserved = faults_of_a_burst(512 * 1024);
  EXPECT_GE(fresh, 30) << "the burst must need fresh pages for the comparison to mean anything";
  EXPECT_LE(reserved, 4);
#endif
}

TEST(HeapReserve, MovedReserveIsFreedOnce) {
  base::HeapReserve a(128 * 1024);
  base::HeapReserve b(std::move(a));
  base::HeapReserve c;
  c = std::move(b);
  c = base::HeapReserve(64 * 1024);
}

// The executable segments of this test program, as a list of ranges.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> own_code() {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* out = static_cast<std::vector<std::pair<std::uintptr_t, std::uintptr_t>>*>(data);
        bool ours = false;
        const auto here = reinterpret_cast<std::uintptr_t>(&own_code);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && here >= start && here < start + ph.p_memsz) ours = true;
        }
        if (!ours) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            out->emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
          }
        }
        return 1;
      },
      &ranges);
  return ranges;
}

// read_every_page() reads one byte of each page of the ranges, uninstrumented: under a sanitizer each
// instrumented read would also touch (and fault in) the shadow of the code.
__attribute__((no_sanitize("address"))) unsigned read_every_page(
    const std::vector<std::pair<std::uintptr_t, std::uintptr_t>>& ranges) {
  unsigned sum = 0;
  for (const auto& [begin, end] : ranges) {
    for (std::uintptr_t at = begin; at < end; at += 4096) sum += *reinterpret_cast<const volatile std::uint8_t*>(at);
  }
  return sum;
}

// The page faults a fresh copy of this process (whose code pages are not yet mapped: a forked child
// maps its code anew) takes to read every page of its own code, after map_code_of() or without it.
long faults_reading_own_code(bool mapped_ahead) {
  const auto ranges = own_code();
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    if (mapped_ahead) base::map_code_of(reinterpret_cast<const void*>(&own_code));
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const unsigned sum = read_every_page(ranges);
    getrusage(RUSAGE_SELF, &after);
    const long faults = after.ru_minflt + after.ru_majflt - before.ru_minflt - before.ru_majflt + (sum & 0);
    (void)!write(pipe_fds[1], &faults, sizeof faults);
    _exit(0);
  }
  close(pipe_fds[1]);
  long faults = -1;
  if (read(pipe_fds[0], &faults, sizeof faults) != sizeof faults) faults = -1;
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  return faults;
}

TEST(MapCode, MapsTheCodeOfTheObjectHoldingTheAddress) {
  ASSERT_FALSE(own_code().empty());
  const long unmapped = faults_reading_own_code(false);
  const long mapped = faults_reading_own_code(true);
  EXPECT_GE(unmapped, 4) << "reading code a fresh process never ran must fault for the comparison to mean anything";
  EXPECT_LE(mapped, 1);
  base::map_code_of(nullptr);  // no object holds it: nothing happens
}

}  // namespace
