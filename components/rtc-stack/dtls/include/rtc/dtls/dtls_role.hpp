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

// decide_dtls_role() picks this side's role for a starting transport: a remote client makes this side
// the server and a remote server makes it the client; otherwise the configured answering role when it
// is Client or Server; otherwise Server when the local ICE agent is controlling, else Client.
DtlsRole decide_dtls_role(DtlsRole remote, DtlsRole answering, bool ice_controlling);

// to_string() is total: an unknown value gives "unknown(<n>)".
std::string to_string(DtlsRole role);
std::string to_string(DtlsState state);

}  // namespace rtc::dtls
