// SettingEngine: the transport knobs of a peer connection beyond its configuration. In this system
// only the crypto provider is ever changed; the rest keep their defaults unless a test tunes them.
//
// There is deliberately no way to turn off the check of the peer's certificate against the remote
// fingerprint, nor to allow insecure verification algorithms.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "rtc/dtls/crypto_provider.hpp"
#include "rtc/dtls/dtls_role.hpp"
#include "rtc/ice/candidate.hpp"

namespace peerlink {

struct SettingEngine {
  // ICE.
  std::vector<rtc::ice::NetworkType> candidate_network_types;  // empty: udp4, udp6, tcp4, tcp6
  bool ice_lite = false;
  std::string ice_username_fragment;  // both empty: the agent draws random credentials
  std::string ice_password;
  bool discard_local_candidates_on_restart = false;
  // Timers of the agent (RFC 8445 pacing, nomination, consent); the defaults suit real networks.
  std::chrono::milliseconds ice_check_interval{50};
  std::chrono::milliseconds ice_nomination_wait{500};
  std::chrono::milliseconds ice_keepalive_interval{1000};    // a silent peer shows as disconnected
  std::chrono::milliseconds ice_disconnected_timeout{3000};  // about three seconds after it went
  std::chrono::milliseconds ice_failed_timeout{25000};

  // DTLS and SRTP.
  rtc::dtls::DtlsRole answering_dtls_role = rtc::dtls::DtlsRole::Unspecified;  // Client or Server count
  std::vector<std::uint16_t> srtp_protection_profiles;  // empty: 7, 8, 1, 2
  std::vector<std::uint16_t> cipher_suites;              // empty: the DTLS stack's default
  std::uint64_t dtls_replay_window = 0;   // 0 means 64, the only window the DTLS stack keeps
  std::uint64_t srtp_replay_window = 0;   // 0 means 64
  std::uint64_t srtcp_replay_window = 0;  // 0 means 64
  std::shared_ptr<rtc::dtls::CryptoProvider> crypto_provider;

  // Session descriptions.
  bool media_level_fingerprints = false;
  bool paused_rid_form = false;           // answers write paused send rids without "~"
  bool ssrc_lines_with_simulcast = false;

  // SCTP and data channels.
  std::uint32_t sctp_max_message_size = 65536;  // values above 262143 count as 262144
  bool sctp_force_max_message_size = false;     // offer and use 262144
  std::optional<std::uint32_t> sctp_receive_buffer;  // default 1048576
  std::optional<std::uint32_t> sctp_mtu;             // default: the DTLS payload size
  // How long a channel this side opens may wait for the peer's DATA_CHANNEL_ACK; none: for ever.
  std::optional<base::Duration> data_channel_open_timeout;
  // Channels the peer may open and keep at once; further OPENs are refused with a stream reset.
  std::size_t max_peer_opened_channels = 16;

  // set_crypto_provider() replaces the provider (the previous handle is released).
  void set_crypto_provider(std::shared_ptr<rtc::dtls::CryptoProvider> provider) {
    crypto_provider = std::move(provider);
  }
  // sctp_local_max_message_size() is the limit offered and used: 262144 when forced or above
  // 262143, else the setting.
  std::uint32_t sctp_local_max_message_size() const;
};

}  // namespace peerlink
