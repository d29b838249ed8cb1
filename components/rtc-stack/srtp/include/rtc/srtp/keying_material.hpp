// Secret key bytes that are wiped when released, and the SRTP master keys of one DTLS association.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "rtc/srtp/srtp_profile.hpp"

namespace rtc::srtp {

// SecretBytes owns key material and overwrites it with zeros when it is destroyed, moved from or
// cleared, so no copy of a key outlives its use. Copying is explicit (clone()).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(base::ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  ~SecretBytes() { clear(); }
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const { return SecretBytes(view()); }
  // clear() zeroes the bytes and leaves the buffer empty.
  void clear();

  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  base::ByteView view() const { return bytes_; }
  std::span<std::uint8_t> span() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// secure_zero() overwrites memory in a way the compiler may not drop.
void secure_zero(std::span<std::uint8_t> bytes);

// The SRTP master keys and salts of one association, seen from this side: local protects what this
// side sends, remote unprotects what the peer sends.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
  SecretBytes local_key;
  SecretBytes local_salt;
  SecretBytes remote_key;
  SecretBytes remote_salt;
};

// split_keying_material() cuts exported keying material as RFC 5764 section 4.2 lays it out:
// client write key | server write key | client write salt | server write salt. The DTLS client's
// local keys are the client-write ones, a server's the server-write ones. Fails when the material's
// length is not keying_material_length(profile).
base::Result<SrtpKeys> split_keying_material(SrtpProfile profile, base::ByteView material,
                                             bool is_client);

}  // namespace rtc::srtp
