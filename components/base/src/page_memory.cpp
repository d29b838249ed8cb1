#include "base/page_memory.hpp"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace base {

namespace {
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif
#ifndef MADV_POPULATE_READ
constexpr int MADV_POPULATE_READ = 22;
#endif

struct CodeSearch {
  std::uintptr_t address;
  bool found = false;
};

// map_executable_segments() is dl_iterate_phdr's callback: for the object holding the address, it
// maps each executable segment ahead, then stops the walk.
int map_executable_segments(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto* search = static_cast<CodeSearch*>(data);
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && search->address >= start && search->address < start + ph.p_memsz) holds = true;
  }
  if (!holds) return 0;
  search->found = true;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    const std::uintptr_t begin = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    const std::uintptr_t end = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
    // Failure (an older kernel) only leaves the pages to fault in when they are first run.
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
  }
  return 1;
}

}  // namespace

void map_code_of(const void* address) {
  CodeSearch search{reinterpret_cast<std::uintptr_t>(address)};
  dl_iterate_phdr(&map_executable_segments, &search);
}

void make_pages(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
  if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0) return;
  // An older kernel: one write a page, of the byte already there.
  auto* bytes = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t at = 0; at < size; at += page) bytes[at] = bytes[at];
  bytes[size - 1] = bytes[size - 1];
}

HeapReserve::HeapReserve(std::size_t bytes) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock + 2);  // no allocation of the list between the blocks
  for (std::size_t kept = 0; kept < bytes + kBlock; kept += kBlock) {
    void* block = std::malloc(kBlock);
    if (block == nullptr) break;
    make_pages(block, kBlock);
    blocks.push_back(block);
  }
  if (blocks.empty()) return;
  held_ = blocks.back();
  blocks.pop_back();
  for (void* block : blocks) std::free(block);
}

HeapReserve::~HeapReserve() { std::free(held_); }

HeapReserve::HeapReserve(HeapReserve&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}

HeapReserve& HeapReserve::operator=(HeapReserve&& other) noexcept {
  if (this != &other) {
    std::free(held_);
    held_ = std::exchange(other.held_, nullptr);
  }
  return *this;
}

void PagedBytes::reset(std::size_t size) {
  if (size > capacity_) {
    bytes_.reset();  // the old block goes before the new one is made
    bytes_.reset(new std::uint8_t[size]);
    capacity_ = size;
    make_pages(bytes_.get(), size);
  }
  size_ = size;
}

}  // namespace base
