#include "base/page_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace base {

namespace {
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif
}  // namespace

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
