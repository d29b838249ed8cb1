#include "hmac_sha1.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/named_mutex.hpp"

namespace rtc::stun::detail {

std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, base::ByteView data) {
  std::array<std::uint8_t, 20> out{};
  unsigned int length = 0;
  const unsigned char* result = HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(),
                                     data.size(), out.data(), &length);
  // HMAC with SHA-1 over memory can only fail when OpenSSL itself is broken.
  if (result == nullptr || length != out.size()) base::broken_invariant("HMAC-SHA1 failed");
  return out;
}

bool constant_time_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return CRYPTO_memcmp(a, b, n) == 0;
}

}  // namespace rtc::stun::detail
