// The DTLS role of an endpoint and the state of its connection.
#pragma once

#include <string>

namespace rtc::dtls {

// Numbering as the peer connection stores it: 1 auto before the transport starts, then client or
// server. Shown as "auto", "client", "server".
enum class DtlsRole {
  Unspecified = 0,
  Auto = 1,
  Client = 2,
  Server = 3,
};

enum class DtlsState {
  New,         // created, handshake not started
  Connecting,  // handshake under way
  Connected,   // handshake done, peer authenticated by fingerprint, SRTP keys available
  Closed,      // close_notify sent or received
  Failed,      // handshake or connection failed; the endpoint takes no more input
};

// to_string() is total: an unknown value gives "unknown(<n>)".
std::string to_string(DtlsRole role);
std::string to_string(DtlsState state);

}  // namespace rtc::dtls
