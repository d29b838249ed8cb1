#include "base/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/hex.hpp"
#include "base/named_mutex.hpp"

namespace base {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_invariant(std::string("getrandom failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  fill_random(out);
  return out;
}

std::uint32_t random_u32() {
  std::uint32_t value = 0;
  fill_random({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
  return value;
}

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  fill_random({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
  return value;
}

std::uint64_t random_uniform(std::uint64_t bound) {
  // Reject the top partial range so every residue is equally likely.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  for (;;) {
    std::uint64_t value = random_u64();
    if (value < limit) return value % bound;
  }
}

std::string random_string(std::size_t length, std::string_view alphabet) {
  std::string out;
  out.reserve(length);
  if (alphabet.size() > 256) {
    for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[random_uniform(alphabet.size())]);
    return out;
  }
  // One byte a character, bytes of the top partial range refused (no modulo bias), drawn a batch at a
  // time: a system call per character made an ICE candidate's id cost sixteen of them.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  std::uint8_t batch[64];
  while (out.size() < length) {
    const std::size_t wanted = std::min(sizeof batch, length - out.size() + (length - out.size()) / 4 + 1);
    fill_random({batch, wanted});
    for (std::size_t i = 0; i < wanted && out.size() < length; ++i) {
      if (batch[i] < limit) out.push_back(alphabet[batch[i] % alphabet.size()]);
    }
  }
  return out;
}

std::string random_letters(std::size_t length) {
  return random_string(length, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

std::string random_token_hex() { return to_hex(random_bytes(32)); }

}  // namespace base
