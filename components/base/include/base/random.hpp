// Secure random bytes from the kernel (getrandom).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.hpp"

namespace base {

// fill_random() fills `out` with cryptographically secure bytes. Failure of the kernel's generator
// is a broken invariant (InvariantBroken): no caller can go on safely without randomness.
void fill_random(std::span<std::uint8_t> out);

Bytes random_bytes(std::size_t count);
std::uint32_t random_u32();
std::uint64_t random_u64();

// random_uniform() is uniform in [0, bound) without modulo bias; bound must be > 0.
std::uint64_t random_uniform(std::uint64_t bound);

// random_string() draws `length` characters uniformly from `alphabet` (non-empty).
std::string random_string(std::size_t length, std::string_view alphabet);

// random_letters() is random_string() over "a".."z" and "A".."Z".
std::string random_letters(std::size_t length);

// random_token_hex() is 32 bytes of random_bytes() written as 64 lower-case hexadecimal digits, high
// digit first: the bearer tokens of devices and sessions, and the secrets made to be kept as text.
// Any thread.
std::string random_token_hex();

}  // namespace base
