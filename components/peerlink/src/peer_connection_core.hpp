// PeerConnectionCore: the state of one peer connection and its operations; RTCPeerConnection and the
// handles are thin views of it. Its parts: descriptions and signaling (peer_connection_descriptions),
// transports, connection state, negotiation and RTP start (peer_connection_internal), composition of
// session descriptions (sdp_composition), candidates, media, channels, configuration and statistics
// (peer_connection_media), and the driver's side (peer_connection_io).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data_channel_handler.hpp"
#include "data_channel_registry.hpp"
#include "dtls_transport.hpp"
#include "handler_chain.hpp"
#include "handler_context.hpp"
#include "ice_transport.hpp"
#include "media_handlers.hpp"
#include "peerlink/peer_connection.hpp"
#include "rtp_transceiver.hpp"
#include "sctp_handler.hpp"
#include "sdp_tracks.hpp"
#include "signaling_state.hpp"
#include "stats_accumulator.hpp"

namespace peerlink::detail {

// The plan of one m= section before it is written.
struct MediaSection {
  std::string id;
  std::optional<std::size_t> transceiver;
  bool data = false;
  std::vector<SimulcastRid> rids;
  std::map<std::string, std::uint16_t> match_extensions;
};

struct PopulateSdpParams {
  bool media_level_fingerprints = false;
  bool ice_lite = false;
  bool extmap_allow_mixed = false;
  bool paused_rid_form = false;
  bool ssrc_lines_with_simulcast = false;
  RTCIceGatheringState gathering_state = RTCIceGatheringState::New;
  ConnectionRole connection_role = ConnectionRole::Actpass;
  std::uint32_t max_message_size = 65536;
  std::optional<std::string> bundle_group_to_match;
};

class PeerConnectionCore {
 public:
  PeerConnectionCore(RTCConfiguration configuration, MediaEngine media_engine, SettingEngine settings,
                     rtc::interceptor::Chain interceptors, IceTransport ice, DtlsTransport dtls, std::uint64_t base_id);

  HandlerContext context();
  bool closed() const { return connection_state == RTCPeerConnectionState::Closed; }

  // --- descriptions (peer_connection_descriptions.cpp)
  base::Result<RTCSessionDescription> create_offer(const RTCOfferOptions& options);
  base::Result<RTCSessionDescription> create_answer();
  base::Status set_local_description(RTCSessionDescription description, base::Instant now);
  base::Status set_remote_description(RTCSessionDescription description, base::Instant now);
  std::optional<RTCSessionDescription> populate_local_candidates(const std::optional<RTCSessionDescription>& d) const;

  // --- internals (peer_connection_internal.cpp)
  base::Status start_transports(base::Instant now, RTCIceRole role, const std::string& ufrag, const std::string& pwd,
                                const RemoteDtlsParameters& remote);
  void update_connection_state();
  base::Status set_description(const RTCSessionDescription& description, StateChangeOp op, RTCSignalingState next);
  void check_negotiation_needed();
  base::Status rollback_transceivers();
  void add_transceiver(RtpTransceiver transceiver);
  base::Status start_rtp(const std::optional<RTCSessionDescription>& remote);
  base::Result<RtpSender> new_sender_for_track(MediaStreamTrack track, std::vector<RTCRtpEncodingParameters> encodings);
  base::Result<RtpTransceiver> new_transceiver_for_track(RtpSender sender, const RTCRtpTransceiverInit& init);
  base::Status ice_restart();
  void start_sctp_if_ready(const RTCSessionDescription& local, const RTCSessionDescription& remote, base::Instant now);
  base::Status close(base::Instant now);
  void set_connection_state(RTCPeerConnectionState next);
  void queue(RTCPeerConnectionEvent event) { events.push_back(std::move(event)); }

  // --- composition (sdp_composition.cpp)
  void assign_mids();
  base::Result<rtc::sdp::SessionDescription> generate_unmatched_sdp();
  base::Result<rtc::sdp::SessionDescription> generate_matched_sdp(bool include_unmatched, bool paused_rid_form,
                                                                  ConnectionRole role);
  base::Result<rtc::sdp::SessionDescription> populate_sdp(rtc::sdp::SessionDescription base,
                                                          const std::vector<MediaSection>& sections,
                                                          const PopulateSdpParams& params);
  base::Result<bool> add_transceiver_sdp(rtc::sdp::SessionDescription& description, const MediaSection& section,
                                         std::size_t position, const PopulateSdpParams& params,
                                         const std::vector<rtc::dtls::Fingerprint>& fingerprints,
                                         const std::vector<RTCIceCandidate>& candidates, const RTCIceParameters& ice);
  std::vector<RTCIceCandidate> local_candidate_records() const;
  void apply_origin_rule(rtc::sdp::SessionDescription& description);

  // --- candidates, media, channels, configuration, statistics (peer_connection_media.cpp)
  base::Status add_ice_candidate(const RTCIceCandidateInit& init);
  base::Status add_remote_candidate(const rtc::ice::Candidate& candidate);
  base::Status add_local_candidate(const RTCIceCandidateInit& init);
  base::Result<std::size_t> add_track(MediaStreamTrack track);
  base::Status remove_track(std::size_t index);
  base::Result<std::size_t> add_transceiver_from_kind(RTPCodecType kind, const std::optional<RTCRtpTransceiverInit>& init);
  base::Result<std::size_t> add_transceiver_from_track(MediaStreamTrack track, const std::optional<RTCRtpTransceiverInit>& init);
  std::vector<RTCRtpEncodingParameters> send_encodings_for(const MediaStreamTrack& track);
  base::Result<RTCDataChannelId> create_data_channel(std::string label, const std::optional<RTCDataChannelInit>& options);
  base::Status set_configuration(RTCConfiguration next);
  StatsReport get_stats(base::Instant now, std::optional<StatsSelector> selector);
  // Data-channel operations.
  base::Status data_channel_check_open(RTCDataChannelId id) const;
  base::Status data_channel_send(RTCDataChannelId id, RTCDataChannelMessage message, base::Instant now);
  base::Status data_channel_close(RTCDataChannelId id);
  base::Status data_channel_set_threshold(RTCDataChannelId id, bool high, std::uint32_t value);

  // --- the driver's side (peer_connection_io.cpp)
  void handle_read(TaggedDatagram datagram);
  void handle_write(RTCMessage message);
  std::optional<TaggedDatagram> poll_write();
  std::optional<RTCPeerConnectionEvent> poll_event();
  std::optional<RTCMessage> poll_read();
  std::optional<RTCMessage> poll_data_channel_read();
  base::Status handle_timeout(base::Instant now);
  std::optional<base::Instant> poll_timeout();
  void deliver_reads(std::vector<TaggedMessage> finals);

  // --- state
  RTCConfiguration configuration;
  MediaEngine media_engine;
  SettingEngine settings;
  rtc::interceptor::Chain interceptors;
  IceTransport ice;
  DtlsTransport dtls;
  StatsAccumulator stats;
  DataChannelRegistry registry;
  SctpTransportInfo sctp_info;
  std::vector<RtpTransceiver> transceivers;
  std::optional<std::string> selected_candidate_pair_id;
  std::uint64_t base_id;

  HandlerChain chain;
  SctpHandler* sctp = nullptr;
  DataChannelHandler* data_channels = nullptr;
  InterceptorHandler* interceptor_stage = nullptr;

  std::optional<RTCSessionDescription> current_local;
  std::optional<RTCSessionDescription> pending_local;
  std::optional<RTCSessionDescription> current_remote;
  std::optional<RTCSessionDescription> pending_remote;
  std::string last_offer;
  std::string last_answer;
  std::uint64_t origin_session_id = 0;
  std::uint64_t origin_session_version = 0;
  std::int64_t greater_mid = -1;
  RTCSignalingState signaling_state = RTCSignalingState::Stable;
  RTCPeerConnectionState connection_state = RTCPeerConnectionState::New;
  bool negotiation_needed = false;
  bool ice_restart_requested = false;

  std::deque<TaggedMessage> write_input;
  std::deque<TaggedDatagram> outbound;
  std::deque<RTCMessage> media_read;
  std::deque<RTCMessage> data_channel_read;
  std::deque<PipelineEvent> pending_events;
  std::deque<RTCPeerConnectionEvent> events;
  base::Instant last_now{};
  std::uint64_t pass_counter = 0;

  const RTCSessionDescription* remote_in_effect() const {
    return pending_remote ? &*pending_remote : current_remote ? &*current_remote : nullptr;
  }
};

}  // namespace peerlink::detail
