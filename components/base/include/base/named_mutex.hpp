// Named mutexes that become poisoned when a holder unwinds.
//
// A lock whose holder left by an exception may guard half-updated state. The guard marks the mutex
// poisoned; whoever locks it later meets a broken invariant: lock() throws InvariantBroken with the
// text "<name> poisoned", which stops the thread (see thread.hpp) instead of being reported as an
// ordinary error.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Thrown for a broken internal invariant; never caught except at a thread's entry (thread.hpp).
class InvariantBroken : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// broken_invariant() throws InvariantBroken with `what`.
[[noreturn]] void broken_invariant(std::string what);

class NamedMutex {
 public:
  explicit NamedMutex(std::string name) : name_(std::move(name)) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  class Lock {
   public:
    Lock(Lock&& other) noexcept = default;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }
    // native() is for condition variables (std::condition_variable::wait and friends).
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class NamedMutex;
    explicit Lock(NamedMutex& owner) : owner_(&owner), lock_(owner.mutex_) {}
    NamedMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_ = std::uncaught_exceptions();
  };

  // lock() waits for the mutex; throws InvariantBroken("<name> poisoned") when it is poisoned.
  Lock lock();
  // lock_unless_poisoned() gives the lock, or nothing when the mutex is poisoned (for shutdown paths
  // that must not stop the thread).
  std::optional<Lock> lock_unless_poisoned();

  bool poisoned() const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

// Guarded<T>: a value that is only reached through its named mutex.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(std::string name, Args&&... args) : mutex_(std::move(name)), value_(std::forward<Args>(args)...) {}

  class Access {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }
    std::unique_lock<std::mutex>& native() { return lock_.native(); }

   private:
    friend class Guarded;
    Access(NamedMutex::Lock lock, T* value) : lock_(std::move(lock)), value_(value) {}
    NamedMutex::Lock lock_;
    T* value_;
  };

  Access lock() { return Access(mutex_.lock(), &value_); }
  std::optional<Access> lock_unless_poisoned() {
    auto lock = mutex_.lock_unless_poisoned();
    if (!lock) return std::nullopt;
    return Access(std::move(*lock), &value_);
  }
  bool poisoned() const { return mutex_.poisoned(); }

 private:
  NamedMutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace base
