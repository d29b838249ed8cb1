// ICE username fragment and password (RFC 8445 section 5.3, RFC 8839 section 5.4).
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace rtc::ice {

struct Credentials {
  std::string ufrag;
  std::string pwd;
  bool operator==(const Credentials&) const = default;
};

// generate_credentials() draws a 16-character username fragment and a 32-character password from
// the ice-char alphabet (letters, digits, "+", "/"): 96 and 192 random bits.
Credentials generate_credentials();

// validate_local_credentials() holds local values to RFC 8839: ufrag 4 to 256 ice-chars, pwd 22 to
// 256 ice-chars ("ice: ufrag must be 4 to 256 ice-chars", "ice: pwd must be 22 to 256 ice-chars").
base::Status validate_local_credentials(const Credentials& credentials);

// validate_remote_credentials() is looser, for what a peer sends: both non-empty, at most 256
// ice-chars ("ice: remote ufrag is not valid", "ice: remote pwd is not valid"). Texts never carry
// the values.
base::Status validate_remote_credentials(const Credentials& credentials);

}  // namespace rtc::ice
