// Memory whose pages are made before it is used.
//
// Written for the first time, each page of a fresh mapping costs a fault, and on a virtual machine a
// fault costs 10 to 20 us: the 5.5 MB of a 1440p picture took 17 ms that way, where having the kernel
// make the same pages in one call takes about 2. Buffers made at a moment that is waited on (the first
// picture after a change of size, a new capture's images) make their pages with make_pages().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace base {

// make_pages(): the pages of [data, data + size) exist and are writable when it returns. Their
// contents are kept. A kernel that cannot make them in one call has them written one byte a page.
void make_pages(void* data, std::size_t size);

// PagedBytes: a byte buffer of a given size whose pages are made when it is made. Its contents are
// undefined after reset(). Move-only; one thread at a time.
class PagedBytes {
 public:
  // reset(): the buffer holds `size` bytes of undefined value; memory is made anew only when it grows.
  void reset(std::size_t size);
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace base
