// Waker: a transport's threads signal an eventfd, which a peer process's loop polls beside its pipe.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

namespace bench {

class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() { ::close(fd_); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  std::function<void()> signal() const {
    return [fd = fd_] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    };
  }
  void clear() const {
    std::uint64_t value = 0;
    (void)!::read(fd_, &value, sizeof value);
  }

 private:
  int fd_;
};

}  // namespace bench
