// RTCPeerConnection: a sans-IO WebRTC peer connection (ICE, DTLS, SCTP data channels, SRTP media with
// interceptors) and the builder that makes one.
//
// The peer connection opens no socket, reads no clock and starts no thread. Its owner (a driver)
// feeds it every datagram its socket receives (handle_read), the application's messages
// (handle_write, or the data-channel and sender operations), commands (descriptions, candidates,
// channels, tracks) and the time (handle_timeout), and collects what it produces.
//
// Drain rule: after every input, command and timeout, the owner
//   1. takes poll_read() and poll_data_channel_read() until both give nothing;
//   2. takes poll_write() and poll_event() in turns until both give nothing (handling an event can
//      produce datagrams, and writing can produce events: the ClientHello after the pair selection,
//      the SCTP INIT after the handshake and each DATA_CHANNEL_OPEN after the association leave at
//      once), sending each datagram from transport.local_addr to transport.peer_addr;
//   3. arms its timer for poll_timeout() and calls handle_timeout() when it passes.
// Threads: one owner calls every operation, one at a time; the object may move between threads. The
// handles below refer to the peer connection's inner state and stay valid while it lives (also across
// moves of the RTCPeerConnection object); they follow the same thread rule.
//
// Safety rules: the peer is accepted only when its DTLS certificate matches the remote description's
// fingerprint (no switch turns this off); remote relay candidates are ignored and reported as a
// PeerConnectionError event; the ICE agent answers and learns only from authenticated checks; a
// message over the negotiated maximum size is refused at send time; logs carry kinds, stream ids and
// lengths, never payloads, SDP texts or keys, and parser errors never carry attribute values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "peerlink/configuration.hpp"
#include "peerlink/data_channel.hpp"
#include "peerlink/events.hpp"
#include "peerlink/ice_candidate.hpp"
#include "peerlink/media_engine.hpp"
#include "peerlink/pipeline.hpp"
#include "peerlink/rtp_parameters.hpp"
#include "peerlink/session_description.hpp"
#include "peerlink/setting_engine.hpp"
#include "peerlink/stats.hpp"
#include "rtc/interceptor/chain.hpp"

namespace peerlink {

class RTCPeerConnection;
namespace detail {
class PeerConnectionCore;
// core_of() reaches a peer connection's inner state (for tests of its internals).
PeerConnectionCore& core_of(RTCPeerConnection& pc);
}  // namespace detail

class RTCRtpTransceiver;

// A data channel of a peer connection, by its id. Operations on a channel that left the registry
// (its stream was closed) fail with "data channel closed" or give defaults.
class RTCDataChannel {
 public:
  RTCDataChannelId id() const { return id_; }
  std::string label() const;
  std::string protocol() const;
  bool ordered() const;
  std::optional<std::uint16_t> max_packet_lifetime() const;
  std::optional<std::uint16_t> max_retransmits() const;
  bool negotiated() const;
  std::optional<std::uint16_t> stream_id() const;
  RTCDataChannelState ready_state() const;
  // buffered_amount(): bytes accepted by send() and not yet acknowledged by the peer; 0 for an id
  // not in the registry.
  std::uint64_t buffered_amount() const;
  std::uint32_t buffered_amount_high_threshold() const;
  std::uint32_t buffered_amount_low_threshold() const;
  base::Status set_buffered_amount_high_threshold(std::uint32_t value);
  base::Status set_buffered_amount_low_threshold(std::uint32_t value);
  // check_open(): "data channel is not open yet" while Connecting, "data channel closed" otherwise.
  base::Status check_open() const;
  // send() queues one message. Errors: those of check_open(), and "outbound packet larger than
  // maximum message size" when the message exceeds the negotiated limit (refused here, never taken
  // and dropped later).
  base::Status send(RTCDataChannelMessage message, base::Instant now);
  // close() closes the channel and resets its stream; a closed channel: nothing happens.
  base::Status close();

 private:
  friend class RTCPeerConnection;
  friend class detail::PeerConnectionCore;
  RTCDataChannel(detail::PeerConnectionCore* core, RTCDataChannelId id) : core_(core), id_(id) {}
  detail::PeerConnectionCore* core_;
  RTCDataChannelId id_;
};

// The sender of a transceiver. After remove_track took the transceiver's sender, the handle answers as
// a sender without a track: an empty track (no id, no encodings), no stream ids, empty parameters;
// set_parameters, replace_track and write_rtcp fail with "RTPSender not existed", write_rtp with the
// error for an SSRC the track does not have, and set_streams does nothing. A track add_track later puts
// on the same transceiver is the handle's again.
class RTCRtpSender {
 public:
  std::size_t transceiver_index() const { return index_; }
  MediaStreamTrack track() const;
  std::vector<std::string> stream_ids() const;
  // get_parameters(): the negotiated header extensions and codecs of the sender's kind for sending,
  // and its encodings; cached until set_parameters() or new codec preferences.
  RTCRtpSendParameters get_parameters();
  // set_parameters() replaces the encodings: same count and rids in the same places ("Invalid
  // modification error"); video scales below 1.0 fail with "Range error scaleResolutionDownBy must be
  // >= 1.0".
  base::Status set_parameters(std::vector<RTCRtpEncodingParameters> encodings);
  // replace_track(): a track of another kind fails with "new track must be of the same kind as previous".
  base::Status replace_track(MediaStreamTrack track);
  void set_streams(std::vector<std::string> stream_ids);
  // write_rtp() checks one outgoing packet and queues it: its SSRC must be one of the track's
  // encodings ("unable to populate media section, RTPSender created with no ssrcs") and of the
  // parameters ("Sender cannot add encoding as there is no base track"), its payload type negotiated
  // ("unsupported codec type by this transceiver"), every extension id negotiated ("extension not found").
  base::Status write_rtp(rtc::rtp::Packet packet, base::Instant now);
  base::Status write_rtcp(std::vector<rtc::rtcp::Packet> packets, base::Instant now);

 private:
  friend class RTCPeerConnection;
  friend class RTCRtpTransceiver;
  friend class detail::PeerConnectionCore;
  RTCRtpSender(detail::PeerConnectionCore* core, std::size_t index) : core_(core), index_(index) {}
  detail::PeerConnectionCore* core_;
  std::size_t index_;
};

// The receiver of a transceiver.
class RTCRtpReceiver {
 public:
  std::size_t transceiver_index() const { return index_; }
  std::string track_id() const;
  std::string stream_id() const;
  // get_parameters(): header extensions and codecs of the receiver's kind for receiving.
  RTCRtpParameters get_parameters();
  base::Status write_rtcp(std::vector<rtc::rtcp::Packet> packets, base::Instant now);

 private:
  friend class RTCPeerConnection;
  friend class RTCRtpTransceiver;
  friend class detail::PeerConnectionCore;
  RTCRtpReceiver(detail::PeerConnectionCore* core, std::size_t index) : core_(core), index_(index) {}
  detail::PeerConnectionCore* core_;
  std::size_t index_;
};

class RTCRtpTransceiver {
 public:
  std::size_t index() const { return index_; }
  std::optional<std::string> mid() const;
  RTPCodecType kind() const;
  RTCRtpTransceiverDirection direction() const;
  RTCRtpTransceiverDirection current_direction() const;
  bool stopped() const;
  // set_direction() changes the wanted direction and re-evaluates whether negotiation is needed.
  void set_direction(RTCRtpTransceiverDirection direction);
  // set_codec_preferences(): every codec must match one of the media engine's codecs of the kind
  // ("unsupported codec type by this transceiver"); an empty list clears the preferences.
  base::Status set_codec_preferences(std::vector<RTCRtpCodecParameters> codecs);
  void stop();
  std::optional<RTCRtpSender> sender() const;
  std::optional<RTCRtpReceiver> receiver() const;

 private:
  friend class RTCPeerConnection;
  friend class detail::PeerConnectionCore;
  RTCRtpTransceiver(detail::PeerConnectionCore* core, std::size_t index) : core_(core), index_(index) {}
  detail::PeerConnectionCore* core_;
  std::size_t index_;
};

struct RTCOfferOptions {
  bool ice_restart = false;
};

class RTCPeerConnection {
 public:
  RTCPeerConnection(RTCPeerConnection&&) noexcept;
  RTCPeerConnection& operator=(RTCPeerConnection&&) noexcept;
  ~RTCPeerConnection();

  // --- Descriptions. Every operation but the getters and create_answer's first check fails with
  // "connection closed" once closed. A failed set_local_description or set_remote_description leaves
  // the signaling state and every description as they were.
  base::Result<RTCSessionDescription> create_offer(const RTCOfferOptions& options = {});
  base::Result<RTCSessionDescription> create_answer();
  // An empty text takes the last created offer or answer of the description's type.
  base::Status set_local_description(RTCSessionDescription description, base::Instant now);
  base::Status set_remote_description(RTCSessionDescription description, base::Instant now);
  // The local descriptions come with the candidates gathered so far written into them.
  std::optional<RTCSessionDescription> local_description() const;
  std::optional<RTCSessionDescription> current_local_description() const;
  std::optional<RTCSessionDescription> pending_local_description() const;
  std::optional<RTCSessionDescription> remote_description() const;
  std::optional<RTCSessionDescription> current_remote_description() const;
  std::optional<RTCSessionDescription> pending_remote_description() const;
  // restart_ice() makes the next offer restart ICE and raises negotiation needed.
  void restart_ice();

  RTCSignalingState signaling_state() const;
  RTCPeerConnectionState connection_state() const;
  RTCIceConnectionState ice_connection_state() const;
  RTCIceGatheringState ice_gathering_state() const;
  RTCDtlsTransportState dtls_state() const;
  // dtls_role(): Auto before the transports start, then Client or Server.
  rtc::dtls::DtlsRole dtls_role() const;

  // --- Candidates.
  // add_ice_candidate() takes a remote candidate ("remote description is not set" before one is);
  // text with or without "candidate:"; an empty remainder is the end of candidates. Relay
  // candidates are ignored with a PeerConnectionError event; TCP active candidates are ignored.
  base::Status add_ice_candidate(const RTCIceCandidateInit& candidate);
  // add_local_candidate() takes a candidate the driver gathered; an empty text ends gathering. A
  // candidate the agent refuses is not an error; an accepted one is queued as a LocalCandidate event.
  base::Status add_local_candidate(const RTCIceCandidateInit& candidate);
  std::vector<RTCIceCandidate> local_candidates() const;
  std::vector<RTCIceCandidate> remote_candidates() const;
  std::optional<RTCIceCandidatePair> selected_candidate_pair() const;
  RTCIceParameters local_ice_parameters() const;
  std::optional<RTCIceParameters> remote_ice_parameters() const;

  // --- Media.
  base::Result<RTCRtpSender> add_track(MediaStreamTrack track);
  // remove_track(): the transceiver stops sending (sendrecv and recvonly become recvonly, the rest
  // inactive) and loses its sender; "RTPSender not existed" for a position out of range. Handles to
  // the sender stay valid (see RTCRtpSender).
  base::Status remove_track(std::size_t transceiver_index);
  base::Result<RTCRtpTransceiver> add_transceiver_from_kind(RTPCodecType kind,
                                                            std::optional<RTCRtpTransceiverInit> init = std::nullopt);
  base::Result<RTCRtpTransceiver> add_transceiver_from_track(MediaStreamTrack track,
                                                             std::optional<RTCRtpTransceiverInit> init = std::nullopt);
  std::size_t transceiver_count() const;
  // transceiver() requires index < transceiver_count().
  RTCRtpTransceiver transceiver(std::size_t index);
  const MediaEngine& media_engine() const;

  // --- Data channels.
  base::Result<RTCDataChannel> create_data_channel(std::string label,
                                                   std::optional<RTCDataChannelInit> options = std::nullopt);
  std::optional<RTCDataChannel> data_channel(RTCDataChannelId id);
  RTCSctpTransportState sctp_state() const;
  // sctp_max_channels(): the association's stream limit once established.
  std::optional<std::uint16_t> sctp_max_channels() const;
  // max_message_size(): the negotiated limit once SCTP started.
  std::optional<std::uint32_t> max_message_size() const;

  // --- Configuration and statistics.
  base::Status set_configuration(RTCConfiguration configuration);
  const RTCConfiguration& configuration() const;
  StatsReport get_stats(base::Instant now, std::optional<StatsSelector> selector = std::nullopt);

  // --- The driver's side (see the drain rule above).
  void handle_read(TaggedDatagram datagram);
  void handle_write(RTCMessage message);
  std::optional<TaggedDatagram> poll_write();
  // handle_departure() reports that the datagram that carried `departure` = `id` reached the socket
  // at `at` (the interceptors that asked take it from there).
  void handle_departure(std::uint64_t id, base::Instant at);
  std::optional<RTCPeerConnectionEvent> poll_event();
  std::optional<RTCMessage> poll_read();
  std::optional<RTCMessage> poll_data_channel_read();
  // handle_timeout() runs every timer due at `now` (each stage, even after another one failed) and
  // returns the first error; the driver logs it and goes on.
  base::Status handle_timeout(base::Instant now);
  std::optional<base::Instant> poll_timeout() const;

  // close() closes ICE, DTLS, SCTP, every channel and the interceptors (all of them, whatever fails)
  // and returns the first error met; a second call succeeds at once. The peer is told (SCTP ABORT,
  // DTLS close_notify): take poll_write() until it gives nothing after closing.
  base::Status close(base::Instant now);

 private:
  friend class RTCConfigurationBuilder;
  friend detail::PeerConnectionCore& detail::core_of(RTCPeerConnection& pc);
  explicit RTCPeerConnection(std::unique_ptr<detail::PeerConnectionCore> core);
  std::unique_ptr<detail::PeerConnectionCore> core_;
};

// The builder: a configuration, a media engine, a setting engine and an interceptor registry (the
// last call of each setter wins), then build(now) once.
class RTCConfigurationBuilder {
 public:
  RTCConfigurationBuilder() = default;
  RTCConfigurationBuilder with_configuration(RTCConfiguration configuration) &&;
  RTCConfigurationBuilder with_media_engine(MediaEngine media_engine) &&;
  RTCConfigurationBuilder with_setting_engine(SettingEngine setting_engine) &&;
  RTCConfigurationBuilder with_interceptor_registry(rtc::interceptor::Registry registry) &&;
  // with_crypto_provider() sets the setting engine's provider (a later with_setting_engine() keeps
  // this one unless it brings its own).
  RTCConfigurationBuilder with_crypto_provider(std::shared_ptr<rtc::dtls::CryptoProvider> provider) &&;

  // build() validates the configuration, settles the crypto provider (the setting engine's, else the
  // default OpenSSL one; none: "peer connection requires a crypto provider: {}; configure one with
  // SettingEngineBuilder::with_crypto_provider"), creates the ICE
  // agent, the certificates (a self-signed one when none is configured) and the interceptor chain,
  // and returns the peer connection in state new. The first error is returned, nothing is left behind.
  base::Result<RTCPeerConnection> build(base::Instant now) &&;

 private:
  RTCConfiguration configuration_;
  MediaEngine media_engine_;
  SettingEngine setting_engine_;
  rtc::interceptor::Registry registry_;
  std::shared_ptr<rtc::dtls::CryptoProvider> crypto_provider_;
};

// register_default_interceptors() adds the standard interceptors to a registry and the feedback and
// header extensions they need to the media engine: nack and nack pli for video with a NACK responder
// (1024 packets, position 4000) and generator (log 512, every 100 ms, position 7000); the mid, rid and
// repaired-rid extensions for video; transport-cc and the transport-wide sequence extension for video
// and audio with a TWCC receiver (every 100 ms, position 8000); receiver reports (1 s, position 10000)
// and sender reports (1 s, position 11000). The first extension registration error is returned.
base::Result<rtc::interceptor::Registry> register_default_interceptors(rtc::interceptor::Registry registry,
                                                                       MediaEngine& media_engine);

}  // namespace peerlink
