/*
 * Takes a named mutex that may be poisoned: lock() then throws, while lock_unless_poisoned()
 * returns nothing. The flag is read only with the mutex held.
 */
#include "base/named_mutex.hpp"

namespace base {

void broken_invariant(std::string what) { throw InvariantBroken(what); }

NamedMutex::Lock NamedMutex::lock() {
  Lock lock(*this);
  if (poisoned_) {
    lock.lock_.unlock();  // keep the mutex usable for lock_unless_poisoned() callers
    broken_invariant(name_ + " poisoned");
  }
  return lock;
}

std::optional<NamedMutex::Lock> NamedMutex::lock_unless_poisoned() {
  Lock lock(*this);
  if (poisoned_) return std::nullopt;
  return lock;
}

bool NamedMutex::poisoned() const {
  // Locking modifies the mutex, which this const method could not otherwise do.
  auto& self = const_cast<NamedMutex&>(*this);
  std::lock_guard guard(self.mutex_);
  return poisoned_;
}

}  // namespace base
