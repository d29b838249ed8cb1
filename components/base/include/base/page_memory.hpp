// Memory whose pages are made before it is used.
//
// Written for the first time, each page of a fresh mapping costs a fault, and on a virtual machine a
// fault costs 10 to 20 us (60 on a busy one): the 5.5 MB of a 1440p picture took 17 ms that way,
// where having the kernel make the same pages in one call takes about 2. Buffers made at a moment
// that is waited on (the first picture after a change of size, a new capture's images) make their
// pages with make_pages(); a thread about to allocate a burst of small blocks at such a moment keeps
// a HeapReserve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace base {

// make_pages(): the pages of [data, data + size) exist and are writable when it returns. Their
// contents are kept. A kernel that cannot make them in one call has them written one byte a page.
void make_pages(void* data, std::size_t size);

// map_code_of(): the executable pages of the loaded program or library that holds `address` are
// mapped into this process when it returns. Code runs from pages that fault in at their first use,
// one fault per 64 KiB of a library's code that the process had not run yet; a library whose code
// is first run at a moment that is waited on (the SCTP stack's during a set-up) has it mapped ahead
// with this, from pages the system keeps in memory anyway. Unknown addresses and kernels that cannot
// map ahead leave things as they were. Any thread.
void map_code_of(const void* address);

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

// HeapReserve: free heap memory, its pages made, kept for the next allocations of the thread that
// made it.
//
// The heap serves an allocation it cannot fit into memory it used before from memory it never
// touched, one page fault per 4 KiB at the first write. A peer connection's set-up allocates some
// 250 KiB within milliseconds (the SCTP association's per-stream state alone is about 100 KiB) and
// took some 60 faults that way in a fresh process. A reserve made ahead allocates blocks in a row,
// makes their pages and frees all but the last, which it holds: the freed run lies behind a block in
// use, so the allocator neither returns it to the system nor merges it into the untouched end of
// the heap, and serves the thread's next allocations from it. Blocks are 64 KiB, below the size from
// which the allocator maps memory of its own; an allocator set to map smaller blocks, or one of
// another kind, takes the reserve as plain allocations and frees, which costs nothing later.
// Profits the heap of the making thread only; may be destroyed on any thread.
class HeapReserve {
 public:
  HeapReserve() = default;
  explicit HeapReserve(std::size_t bytes);  // at least `bytes` kept free, in 64 KiB blocks
  ~HeapReserve();
  HeapReserve(HeapReserve&& other) noexcept;
  HeapReserve& operator=(HeapReserve&& other) noexcept;
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

 private:
  void* held_ = nullptr;  // the block behind the freed run
};

}  // namespace base
