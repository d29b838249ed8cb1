// LatestSlot<T>: a single-value hand-off where only the newest value matters.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/named_mutex.hpp"

namespace node {

// Any number of threads may put and take concurrently. The counters are incremented while the
// slot's lock ("latest slot") is held and may be read at any time.
template <class T>
class LatestSlot {
 public:
  LatestSlot() = default;
  LatestSlot(const LatestSlot&) = delete;
  LatestSlot& operator=(const LatestSlot&) = delete;

  // put() stores `value`, discarding (and counting) a value nobody took.
  void put(T value) {
    auto slot = value_.lock();
    if (slot->has_value()) replaced_.fetch_add(1, std::memory_order_relaxed);
    *slot = std::move(value);
  }

  // take() moves the newest value out, leaving the slot empty; nothing when it is empty.
  std::optional<T> take() {
    auto slot = value_.lock();
    if (!slot->has_value()) return std::nullopt;
    taken_.fetch_add(1, std::memory_order_relaxed);
    std::optional<T> out = std::move(*slot);
    slot->reset();
    return out;
  }

  std::uint64_t replaced() const { return replaced_.load(std::memory_order_relaxed); }
  std::uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  base::Guarded<std::optional<T>> value_{"latest slot"};
  std::atomic<std::uint64_t> replaced_{0};
  std::atomic<std::uint64_t> taken_{0};
};

}  // namespace node
