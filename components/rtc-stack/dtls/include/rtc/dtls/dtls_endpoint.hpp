// A sans-IO DTLS 1.2 endpoint with the use_srtp extension (RFC 5764) for one peer.
//
// The owner feeds it every inbound DTLS datagram with handle_receive(now, ...), calls
// handle_timeout(now) once poll_timeout() has passed, and after every such call (and after start,
// write and close) drains it: poll_transmit() until empty (each result is one UDP datagram),
// poll_event() and poll_application_data() until empty, then poll_timeout() for the next deadline.
// The endpoint never reads a clock, opens a socket or starts a thread; it is not thread-safe (one
// owner calls it). Flight retransmission happens only in handle_timeout(), at the deadline that
// poll_timeout() reported, so a test on a virtual clock sees exactly the production timing.
//
// The peer is authenticated only by its certificate's SHA-256 fingerprint, which must match one of
// the fingerprints of the remote description; a mismatch fails the handshake and no switch turns
// the check off. Extended master secret (RFC 7627) is required.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "rtc/dtls/certificate.hpp"
#include "rtc/dtls/crypto_provider.hpp"
#include "rtc/dtls/dtls_role.hpp"
#include "rtc/dtls/fingerprint.hpp"
#include "rtc/srtp/keying_material.hpp"
#include "rtc/srtp/srtp_profile.hpp"

namespace rtc::dtls {

// The default SRTP protection profile codes, in order of preference: AEAD_AES_128_GCM,
// AEAD_AES_256_GCM, AES128_CM_HMAC_SHA1_80, AES128_CM_HMAC_SHA1_32.
inline const std::vector<std::uint16_t> kDefaultSrtpProfiles = {7, 8, 1, 2};

// select_srtp_profiles() keeps, in order, the codes (or the defaults when `codes` is empty) that the
// provider can build; code 9 and unknown codes are dropped. None left gives "crypto: crypto provider
// <name> supports none of the configured SRTP protection profiles".
base::Result<std::vector<srtp::SrtpProfile>> select_srtp_profiles(const std::vector<std::uint16_t>& codes,
                                                                  const CryptoProvider& provider);

// DtlsContext: a local certificate and its key loaded for DTLS once, for every endpoint that
// presents it. Loading reads the DER again and builds OpenSSL's context, about a millisecond (OpenSSL
// 3.0 decodes each key through its provider decoders and fetches every cipher for a new context):
// an owner that prepares it when the certificate is chosen keeps that out of the moment the
// handshake is due. Immutable once made; endpoints on any thread may share it.
class DtlsContext {
 public:
  // prepare() fails as create() does for a missing certificate ("no certificate"), one that does not
  // parse or one whose key does not belong to it.
  static base::Result<std::shared_ptr<const DtlsContext>> prepare(const Certificate& certificate);
  ~DtlsContext();
  DtlsContext(const DtlsContext&) = delete;
  DtlsContext& operator=(const DtlsContext&) = delete;

  // presents() is true when the context was prepared from a certificate with this leaf.
  bool presents(const Certificate& certificate) const;

  struct Impl;  // the OpenSSL context; see dtls_endpoint.cpp
  const Impl& impl() const { return *impl_; }

 private:
  explicit DtlsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct DtlsConfig {
  DtlsRole role = DtlsRole::Client;  // Client or Server
  Certificate certificate;           // presented to the peer; the first of the local list
  // `certificate` prepared beforehand (DtlsContext::prepare), or none: create() loads it itself.
  // One prepared from another certificate is refused.
  std::shared_ptr<const DtlsContext> context;
  std::vector<Fingerprint> remote_fingerprints;  // from the remote description, in order
  std::vector<std::uint16_t> srtp_profiles;      // use_srtp codes; empty means kDefaultSrtpProfiles
  std::vector<std::uint16_t> cipher_suites;      // TLS cipher-suite codes; empty means ECDHE-ECDSA AEAD
  std::shared_ptr<CryptoProvider> crypto_provider;
  std::size_t mtu = 1200;  // largest datagram sent
  // Flight retransmission (RFC 6347 section 4.2.4.1): the first wait, doubled after each
  // retransmission up to the maximum. Twelve unanswered retransmissions fail the handshake. The
  // first wait is 200 ms rather than the RFC's suggested second: the handshake runs on a path ICE
  // has just checked, a lost flight then costs a fifth of a second instead of a whole one, and on a
  // path slower than that a flight is at worst sent twice.
  base::Duration initial_retransmit = std::chrono::milliseconds(200);
  base::Duration max_retransmit = std::chrono::seconds(60);
  // Replay protection (RFC 6347 section 4.1.2.6): how far behind the newest record a record may come
  // and still be taken, once. 0 means kReplayWindow, the one window the record layer keeps; create()
  // refuses any other size rather than accept it and protect with a different one.
  std::uint64_t replay_window = 0;
};

inline constexpr std::uint64_t kReplayWindow = 64;

// What a completed handshake negotiated.
struct ConnectionInfo {
  std::string version;  // "DTLS 1.2"
  srtp::SrtpProfile srtp_profile = srtp::SrtpProfile::AeadAes128Gcm;
  std::string cipher_suite;                    // e.g. "ECDHE-ECDSA-AES128-GCM-SHA256"
  std::vector<base::Bytes> peer_certificates;  // the peer's DER chain, leaf first
  bool is_client = false;
};

struct DtlsEvent {
  enum class Kind {
    Connected,  // handshake done; connection_info() and export_srtp_keys() are available
    Closed,     // the peer sent close_notify
    Failed,     // the handshake or the connection failed; `error` says why
  };
  Kind kind = Kind::Connected;
  std::optional<base::Error> error;
};

std::string to_string(DtlsEvent::Kind kind);

// prepare_tls_library() makes and drops one DTLS context, once for the process. OpenSSL loads its
// ciphers, groups and signature algorithms from its providers the first time a context is made
// (about 2 ms), which is better done before a handshake than inside the first one's start.
// Thread-safe; later calls do nothing.
void prepare_tls_library();

class DtlsEndpoint {
 public:
  // create() checks the configuration (role, certificate, fingerprints, profiles, provider) and
  // prepares the handshake. The state is New.
  static base::Result<std::unique_ptr<DtlsEndpoint>> create(DtlsConfig config);
  ~DtlsEndpoint();
  DtlsEndpoint(const DtlsEndpoint&) = delete;
  DtlsEndpoint& operator=(const DtlsEndpoint&) = delete;

  // start() begins the handshake: a client queues its ClientHello, a server waits for one. Only
  // in state New ("dtls: endpoint already started").
  base::Status start(base::Instant now);

  // handle_receive() takes one inbound datagram. Records the endpoint cannot use are dropped as
  // DTLS requires; a handshake failure returns its error and also queues a Failed event (and
  // usually an alert to send). A server that was not started starts on its first datagram.
  base::Status handle_receive(base::Instant now, base::ByteView datagram);

  // handle_timeout() retransmits the current flight when poll_timeout() has passed.
  base::Status handle_timeout(base::Instant now);

  // write() encrypts application data as one record in one datagram; only while Connected, at most
  // 16384 bytes ("dtls: not connected", "dtls: record of <n> bytes over 16384"). A record is never
  // split: one longer than max_application_data() leaves as a datagram over the MTU, so callers
  // (SCTP) should size their packets to max_application_data().
  base::Status write(base::Instant now, base::ByteView data);

  // close() sends close_notify once and moves to Closed.
  void close(base::Instant now);

  std::optional<base::Bytes> poll_transmit();
  std::optional<base::Bytes> poll_application_data();
  std::optional<DtlsEvent> poll_event();
  // poll_timeout() is the retransmission deadline while a flight is unanswered, else none.
  std::optional<base::Instant> poll_timeout() const;

  DtlsState state() const { return state_; }
  DtlsRole role() const { return config_.role; }
  // connection_info() is set once Connected.
  const std::optional<ConnectionInfo>& connection_info() const { return info_; }
  // max_application_data() is the largest write() that fits one datagram of the configured MTU;
  // exact once Connected (it depends on the negotiated cipher).
  std::size_t max_application_data() const;

  // export_keying_material() runs the RFC 5705 exporter with an empty context (Connected only).
  base::Result<srtp::SecretBytes> export_keying_material(std::string_view label, std::size_t length) const;
  // export_srtp_keys() exports "EXTRACTOR-dtls_srtp" for the negotiated profile and splits it for
  // this side's role (RFC 5764 section 4.2). The exported bytes are zeroed before returning.
  base::Result<srtp::SrtpKeys> export_srtp_keys() const;

  // Statistics: datagrams sent and received, flights retransmitted.
  std::uint64_t datagrams_sent() const { return datagrams_sent_; }
  std::uint64_t datagrams_received() const { return datagrams_received_; }
  std::uint64_t retransmissions() const { return retransmissions_; }

  struct Impl;  // OpenSSL objects; see dtls_endpoint.cpp

 private:
  explicit DtlsEndpoint(DtlsConfig config);
  base::Status drive_handshake();
  void read_application_data();
  void fail(base::Error error);
  base::Status finish_handshake();

  DtlsConfig config_;
  std::unique_ptr<Impl> impl_;
  DtlsState state_ = DtlsState::New;
  std::optional<ConnectionInfo> info_;
  std::deque<base::Bytes> transmit_;
  std::deque<base::Bytes> application_data_;
  std::deque<DtlsEvent> events_;
  std::uint64_t datagrams_sent_ = 0;
  std::uint64_t datagrams_received_ = 0;
  std::uint64_t retransmissions_ = 0;
};

}  // namespace rtc::dtls
