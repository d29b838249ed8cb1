/*
 * Turns SRTP profile numbers into enum values and gives their printable names and master key and
 * salt sizes. SrtpContext::create() passes its profile through profile_from_code() first and then
 * compares key and salt with the two lengths.
 */
#include "rtc/srtp/srtp_profile.hpp"

namespace rtc::srtp {

std::optional<SrtpProfile> profile_from_code(std::uint16_t code) {
  switch (code) {
    case 1: return SrtpProfile::Aes128CmHmacSha1_80;
    case 2: return SrtpProfile::Aes128CmHmacSha1_32;
    case 7: return SrtpProfile::AeadAes128Gcm;
    case 8: return SrtpProfile::AeadAes256Gcm;
    default: return std::nullopt;
  }
}

std::string to_string(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::Aes128CmHmacSha1_80: return "SRTP_AES128_CM_HMAC_SHA1_80";
    case SrtpProfile::Aes128CmHmacSha1_32: return "SRTP_AES128_CM_HMAC_SHA1_32";
    case SrtpProfile::AeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::AeadAes256Gcm: return "SRTP_AEAD_AES_256_GCM";
  }
  return "unknown(" + std::to_string(static_cast<unsigned>(profile)) + ")";
}

std::size_t master_key_length(SrtpProfile profile) {
  return profile == SrtpProfile::AeadAes256Gcm ? 32 : 16;
}

// The default gives 14 bytes to both AES-CM profiles and also to a value outside the enum, so
// check with profile_from_code() first.
std::size_t master_salt_length(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::AeadAes128Gcm:
    case SrtpProfile::AeadAes256Gcm: return 12;
    default: return 14;
  }
}

}  // namespace rtc::srtp
