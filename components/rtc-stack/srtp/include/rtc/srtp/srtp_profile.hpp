// The DTLS-SRTP protection profiles this stack speaks (RFC 5764, RFC 7714) and their key sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace rtc::srtp {

// Profile codes are the two-byte identifiers of the use_srtp extension.
enum class SrtpProfile : std::uint16_t {
  Aes128CmHmacSha1_80 = 1,
  Aes128CmHmacSha1_32 = 2,
  AeadAes128Gcm = 7,
  AeadAes256Gcm = 8,
};

// kUnsupportedProfileCode stands for a profile that nothing here can build.
inline constexpr std::uint16_t kUnsupportedProfileCode = 9;

// profile_from_code() maps a use_srtp code to a profile; codes this stack cannot build give none.
std::optional<SrtpProfile> profile_from_code(std::uint16_t code);

// to_string() is the statistics name: "SRTP_AES128_CM_HMAC_SHA1_80", "SRTP_AES128_CM_HMAC_SHA1_32",
// "SRTP_AEAD_AES_128_GCM", "SRTP_AEAD_AES_256_GCM"; an unknown value gives "unknown(<n>)".
std::string to_string(SrtpProfile profile);

// Master key and master salt lengths in bytes (RFC 5764 section 4.1.2, RFC 7714 section 12).
std::size_t master_key_length(SrtpProfile profile);
std::size_t master_salt_length(SrtpProfile profile);

// keying_material_length() is what the DTLS exporter must give: 2 x (key + salt).
inline std::size_t keying_material_length(SrtpProfile profile) {
  return 2 * (master_key_length(profile) + master_salt_length(profile));
}

}  // namespace rtc::srtp
