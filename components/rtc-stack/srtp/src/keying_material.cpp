/*
 * Wipes key bytes before their memory is given up and cuts exported DTLS keying material into
 * local and remote SRTP keys. Moves and clear() share one wiping routine, and the split copies its
 * slices into buffers that wipe themselves.
 */
#include "rtc/srtp/keying_material.hpp"

#include <cstring>
#include <string>

namespace rtc::srtp {

void secure_zero(std::span<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // explicit_bzero is not removed as a dead store, unlike a plain memset before a free.
  explicit_bzero(bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old key must be zeroed first, because the vector's move assignment may free its buffer
    // unwiped. The self-check above keeps this from erasing the key being moved.
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::clear() {
  // Zeroing comes first: after bytes_.clear() the span would be empty and nothing would be
  // overwritten.
  secure_zero(bytes_);
  bytes_.clear();
}

base::Result<SrtpKeys> split_keying_material(SrtpProfile profile, base::ByteView material,
                                             bool is_client) {
  const std::size_t key_len = master_key_length(profile);
  const std::size_t salt_len = master_salt_length(profile);
  // This check keeps the slices below within bounds.
  if (material.size() != keying_material_length(profile)) {
    return base::invalid_input("srtp: keying material for " + to_string(profile) + " must be " +
                               std::to_string(keying_material_length(profile)) + " bytes, got " +
                               std::to_string(material.size()));
  }
  auto client_key = material.subspan(0, key_len);
  auto server_key = material.subspan(key_len, key_len);
  auto client_salt = material.subspan(2 * key_len, salt_len);
  auto server_salt = material.subspan(2 * key_len + salt_len, salt_len);
  SrtpKeys keys;
  keys.profile = profile;
  keys.local_key = SecretBytes(is_client ? client_key : server_key);
  keys.local_salt = SecretBytes(is_client ? client_salt : server_salt);
  keys.remote_key = SecretBytes(is_client ? server_key : client_key);
  keys.remote_salt = SecretBytes(is_client ? server_salt : client_salt);
  return keys;
}

}  // namespace rtc::srtp
