/*
 * Generates ICE credentials and checks the character set and length of local and remote ones.
 */
#include "rtc/ice/credentials.hpp"

#include <algorithm>
#include <cctype>

#include "base/random.hpp"

namespace rtc::ice {
namespace {

constexpr std::string_view kIceChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both bounds are inclusive, and a minimum of 1 is what refuses empty text.
bool ice_chars(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](char c) { return kIceChars.find(c) != std::string_view::npos; });
}

}  // namespace

// The lengths of 16 and 32 satisfy the minimums of 4 and 22 in validate_local_credentials().
Credentials generate_credentials() {
  return Credentials{base::random_string(16, kIceChars), base::random_string(32, kIceChars)};
}

base::Status validate_local_credentials(const Credentials& c) {
  if (!ice_chars(c.ufrag, 4, 256)) return base::invalid_input("ice: ufrag must be 4 to 256 ice-chars");
  if (!ice_chars(c.pwd, 22, 256)) return base::invalid_input("ice: pwd must be 22 to 256 ice-chars");
  return {};
}

// Looser than the local check: a three-character ufrag is accepted from the peer but refused for
// this side.
base::Status validate_remote_credentials(const Credentials& c) {
  if (!ice_chars(c.ufrag, 1, 256)) return base::invalid_input("ice: remote ufrag is not valid");
  if (!ice_chars(c.pwd, 1, 256)) return base::invalid_input("ice: remote pwd is not valid");
  return {};
}

}  // namespace rtc::ice
