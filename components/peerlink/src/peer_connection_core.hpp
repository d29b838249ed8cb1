// PeerConnectionCore: one peer connection; RTCPeerConnection and the handles are thin views of it. It
// sequences its sub-machines: the offer/answer state (DescriptionState), the transceivers and their
// matching to description sections (TransceiverSet), the handler chain with its queues
// (PacketPipeline), and the ICE and DTLS transports. Its operations: descriptions
// (peer_connection_descriptions), transports, connection state, negotiation and RTP start
// (peer_connection_internal), composition of session descriptions (sdp_composition), candidates,
// media and the handles' operations on one transceiver, channels, configuration and statistics
// (peer_connection_media), and the driver's side (peer_connection_io).
//
// Its state is its own: every change goes through an operation below, which keeps the connection
// state, the negotiation flag and the event queue in step with it; the handles read through the
// const views and forward everything else.
//
// Drain rule: after any operation, the owner polls poll_write(), poll_event(), poll_read() and
// poll_data_channel_read() until they are empty, then asks poll_timeout() for the next deadline.
//
// Called only from the peer connection's owner thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/page_memory.hpp"
#include "data_channel_registry.hpp"
#include "description_state.hpp"
#include "dtls_transport.hpp"
#include "handler_context.hpp"
#include "ice_transport.hpp"
#include "packet_pipeline.hpp"
#include "peerlink/peer_connection.hpp"
#include "sdp_tracks.hpp"
#include "stats_accumulator.hpp"
#include "transceiver_set.hpp"

namespace peerlink::testing {
class CoreProbe;
}  // namespace peerlink::testing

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

// What a remote description says that can be read before anything changes (its ICE credentials and
// candidates, its DTLS fingerprint); defined with set_remote_description.
struct RemoteFacts;

class PeerConnectionCore {
 public:
  PeerConnectionCore(RTCConfiguration configuration, MediaEngine media_engine, SettingEngine settings,
                     rtc::interceptor::Chain interceptors, IceTransport ice, DtlsTransport dtls, std::uint64_t base_id);
  // The pipeline holds a context source bound to this object: it stays where it was built.
  PeerConnectionCore(const PeerConnectionCore&) = delete;
  PeerConnectionCore& operator=(const PeerConnectionCore&) = delete;

  // --- descriptions (peer_connection_descriptions.cpp); contracts on RTCPeerConnection
  base::Result<RTCSessionDescription> create_offer(const RTCOfferOptions& options);
  base::Result<RTCSessionDescription> create_answer();
  base::Status set_local_description(RTCSessionDescription description, base::Instant now);
  base::Status set_remote_description(RTCSessionDescription description, base::Instant now);
  // restart_ice(): the next offer restarts ICE (create_offer consumes the request), and negotiation
  // is needed. Nothing happens on a closed connection.
  void restart_ice();
  // populate_local_candidates(): `d` with the local candidates written into its first section; `d`
  // as it is when its text does not parse.
  std::optional<RTCSessionDescription> populate_local_candidates(const std::optional<RTCSessionDescription>& d) const;

  // --- read-only views of the state
  const DescriptionState& descriptions() const { return descriptions_; }
  RTCPeerConnectionState connection_state() const { return connection_state_; }
  const IceTransport& ice() const { return ice_; }
  const DtlsTransport& dtls() const { return dtls_; }
  const SctpTransportInfo& sctp() const { return sctp_info_; }
  const TransceiverSet& transceivers() const { return transceivers_; }
  const DataChannelRegistry& data_channels() const { return registry_; }
  const MediaEngine& media_engine() const { return media_engine_; }
  const RTCConfiguration& configuration() const { return configuration_; }

  // --- candidates, media, channels, configuration, statistics (peer_connection_media.cpp)
  base::Status add_ice_candidate(const RTCIceCandidateInit& init);
  base::Status add_local_candidate(const RTCIceCandidateInit& init);
  base::Result<std::size_t> add_track(MediaStreamTrack track);
  base::Status remove_track(std::size_t index);
  base::Result<std::size_t> add_transceiver_from_kind(RTPCodecType kind, const std::optional<RTCRtpTransceiverInit>& init);
  base::Result<std::size_t> add_transceiver_from_track(MediaStreamTrack track, const std::optional<RTCRtpTransceiverInit>& init);
  base::Result<RTCDataChannelId> create_data_channel(std::string label, const std::optional<RTCDataChannelInit>& options);
  base::Status set_configuration(RTCConfiguration next);
  StatsReport get_stats(base::Instant now, std::optional<StatsSelector> selector);
  // Data-channel operations.
  base::Status data_channel_check_open(RTCDataChannelId id) const;
  base::Status data_channel_send(RTCDataChannelId id, RTCDataChannelMessage message, base::Instant now);
  base::Status data_channel_close(RTCDataChannelId id);
  base::Status data_channel_set_threshold(RTCDataChannelId id, bool high, std::uint32_t value);

  // --- one transceiver's operations (peer_connection_media.cpp): `index` < transceivers().size();
  // the receiver ones need a transceiver that has one, the sender ones answer as a sender without a
  // track once remove_track took the transceiver's sender. Contracts on the handles.
  void transceiver_set_direction(std::size_t index, RTCRtpTransceiverDirection direction);
  base::Status transceiver_set_codec_preferences(std::size_t index, std::vector<RTCRtpCodecParameters> codecs);
  void transceiver_stop(std::size_t index);
  RTCRtpSendParameters sender_parameters(std::size_t index);
  base::Status sender_set_parameters(std::size_t index, std::vector<RTCRtpEncodingParameters> encodings);
  base::Status sender_replace_track(std::size_t index, MediaStreamTrack track);
  void sender_set_streams(std::size_t index, std::vector<std::string> stream_ids);
  base::Status sender_write_rtp(std::size_t index, rtc::rtp::Packet packet, base::Instant now);
  base::Status sender_write_rtcp(std::size_t index, std::vector<rtc::rtcp::Packet> packets, base::Instant now);
  RTCRtpParameters receiver_parameters(std::size_t index);
  void receiver_write_rtcp(std::size_t index, std::vector<rtc::rtcp::Packet> packets, base::Instant now);

  // --- the driver's side (peer_connection_io.cpp)
  void handle_read(TaggedDatagram datagram);
  void handle_write(RTCMessage message);
  std::optional<TaggedDatagram> poll_write();
  void handle_departure(std::uint64_t id, base::Instant at) { interceptors_.handle_departure(id, at); }
  std::optional<RTCPeerConnectionEvent> poll_event();
  std::optional<RTCMessage> poll_read();
  std::optional<RTCMessage> poll_data_channel_read();
  base::Status handle_timeout(base::Instant now);
  std::optional<base::Instant> poll_timeout();
  base::Status close(base::Instant now);

 private:
  // Tests of the internals reach the state and the steps below through the probe.
  friend class ::peerlink::testing::CoreProbe;
  // What a failed set_local_description or set_remote_description puts back.
  struct Snapshot;

  HandlerContext context();
  bool closed() const { return connection_state_ == RTCPeerConnectionState::Closed; }
  const RTCSessionDescription* remote_in_effect() const {
    const auto& remote = descriptions_.remote_in_effect();
    return remote ? &*remote : nullptr;
  }

  // --- descriptions (peer_connection_descriptions.cpp)
  // with_snapshot(): runs `body`; when it fails, the state it may have touched is put back.
  base::Status with_snapshot(const std::function<base::Status()>& body);
  base::Status apply_local_description(const RTCSessionDescription& description, base::Instant now);
  base::Status apply_remote_description(const RTCSessionDescription& description, const RemoteFacts& facts,
                                        bool had_remote, base::Instant now);
  base::Status apply_remote_ice(const RemoteFacts& facts, RTCSdpType type, bool had_remote, base::Instant now);
  // take_remote_credentials(): new remote credentials; those of an offer restart ICE on this side too.
  base::Status take_remote_credentials(const RemoteFacts& facts, RTCSdpType type, base::Instant now);
  base::Status start_transports_for(const rtc::sdp::SessionDescription& remote, const RemoteFacts& facts,
                                    RTCSdpType type, base::Instant now);
  // start_media(): once an answer completes the exchange, SCTP (when both sides have a data section)
  // and RTP start.
  base::Status start_media(const RTCSessionDescription& local, const RTCSessionDescription& remote, base::Instant now);
  void start_sctp_if_ready(const RTCSessionDescription& local, const RTCSessionDescription& remote, base::Instant now);

  // --- internals (peer_connection_internal.cpp)
  base::Status start_transports(base::Instant now, RTCIceRole role, const std::string& ufrag, const std::string& pwd,
                                const RemoteDtlsParameters& remote);
  void update_connection_state();
  // set_connection_state(): every transition goes through here; logged as old -> new with its reason,
  // queued as an event only on a real change.
  void set_connection_state(RTCPeerConnectionState next, std::string_view reason);
  base::Status set_description(const RTCSessionDescription& description, StateChangeOp op, RTCSignalingState next);
  // check_negotiation_needed(): in stable, compares the transceivers and channels with the current
  // descriptions; raises negotiation needed when they differ and clears it when they agree.
  void check_negotiation_needed();
  // raise_negotiation_needed(): NegotiationNeeded is queued once until the flag is cleared again
  // (back in stable, or when nothing differs any longer).
  void raise_negotiation_needed();
  void add_transceiver(RtpTransceiver transceiver);
  // start_rtp(): every sender not yet sending starts, and each track `remote` announces binds to the
  // transceiver that receives it. Error: a track with no stream while other transceivers exist.
  base::Status start_rtp(const std::optional<RTCSessionDescription>& remote);
  void start_senders();
  base::Result<RtpSender> new_sender_for_track(MediaStreamTrack track, std::vector<RTCRtpEncodingParameters> encodings);
  base::Result<RtpTransceiver> new_transceiver_for_track(RtpSender sender, const RTCRtpTransceiverInit& init);
  // prepare_ice_restart(): new local credentials wait in the agent and gathering starts again;
  // apply_ice_restart() restarts the agent with them once a description makes them take effect.
  base::Status prepare_ice_restart();
  base::Status apply_ice_restart(base::Instant now);
  void queue(RTCPeerConnectionEvent event) { events_.push_back(std::move(event)); }
  // drain_descriptions(): the description state's events join the connection's (its drain rule).
  void drain_descriptions() {
    while (auto e = descriptions_.poll_event()) queue(*e);
  }

  // --- composition (sdp_composition.cpp)
  base::Result<rtc::sdp::SessionDescription> generate_unmatched_sdp();
  base::Result<rtc::sdp::SessionDescription> generate_matched_sdp(bool include_unmatched, bool paused_rid_form,
                                                                  ConnectionRole role);
  base::Result<rtc::sdp::SessionDescription> populate_sdp(rtc::sdp::SessionDescription base,
                                                          const std::vector<MediaSection>& sections,
                                                          const PopulateSdpParams& params);
  // add_planned_section() and add_transceiver_sdp() append one section; false: it joins no bundle.
  base::Result<bool> add_planned_section(rtc::sdp::SessionDescription& description, const MediaSection& section,
                                         std::size_t position, const PopulateSdpParams& params,
                                         const std::vector<rtc::dtls::Fingerprint>& fingerprints,
                                         const std::vector<RTCIceCandidate>& candidates, const RTCIceParameters& ice);
  base::Result<bool> add_transceiver_sdp(rtc::sdp::SessionDescription& description, const MediaSection& section,
                                         std::size_t position, const PopulateSdpParams& params,
                                         const std::vector<rtc::dtls::Fingerprint>& fingerprints,
                                         const std::vector<RTCIceCandidate>& candidates, const RTCIceParameters& ice);

  // --- candidates, media and statistics (peer_connection_media.cpp)
  // sender_at(): the transceiver's sender; "RTPSender not existed" once remove_track took it.
  base::Result<RtpSender*> sender_at(std::size_t index);
  base::Status add_remote_candidate(const rtc::ice::Candidate& candidate);
  std::vector<RTCRtpEncodingParameters> send_encodings_for(const MediaStreamTrack& track);
  // Before a report: the selected pair's check figures, and the codec of every stream that runs
  // (a receiver's encodings with a codec, a sending sender's negotiated ones).
  void record_selected_pair_stats();
  void register_stream_codecs();
  void register_sender_codecs(RtpSender& sender);

  // What a set-up allocates on the driving thread, from the answer to the channels open, with room
  // to spare (the SCTP association alone takes about 100 KiB).
  static constexpr std::size_t kSetUpHeap = std::size_t{1} << 20;

  // --- state
  RTCConfiguration configuration_;
  MediaEngine media_engine_;
  SettingEngine settings_;
  rtc::interceptor::Chain interceptors_;
  IceTransport ice_;
  DtlsTransport dtls_;
  StatsAccumulator stats_;
  DataChannelRegistry registry_;
  SctpTransportInfo sctp_info_;
  std::optional<std::string> selected_candidate_pair_id_;
  std::uint64_t base_id_;

  DescriptionState descriptions_;
  TransceiverSet transceivers_;
  PacketPipeline pipeline_;
  RTCPeerConnectionState connection_state_ = RTCPeerConnectionState::New;
  bool negotiation_needed_ = false;
  bool ice_restart_requested_ = false;
  std::deque<RTCPeerConnectionEvent> events_;
  // Made last: heap pages made ahead for the set-up's allocations on the building thread, the one
  // that usually drives the connection (base/page_memory.hpp).
  base::HeapReserve set_up_heap_{kSetUpHeap};
};

}  // namespace peerlink::detail
