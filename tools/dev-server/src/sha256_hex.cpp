/*
 * Hashes two texts as one message through OpenSSL's EVP interface.
 */
#include "sha256_hex.hpp"

#include <openssl/evp.h>

#include "base/hex.hpp"

namespace dev_server {

// Only the joined bytes count: "ab" with "c" gives the same digest as "a" with "bc".
std::string sha256_hex(std::string_view a, std::string_view b) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return base::to_hex(base::ByteView(digest, len));
}

}  // namespace dev_server
