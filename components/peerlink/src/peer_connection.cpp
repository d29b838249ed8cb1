// RTCPeerConnection and its handles: thin views of PeerConnectionCore.
#include "peerlink/peer_connection.hpp"

#include "peer_connection_core.hpp"

namespace peerlink {

// Lets code inside the library reach the core behind a public object. The pointer is dereferenced
// without a test, so `pc` must not be moved from.
detail::PeerConnectionCore& detail::core_of(RTCPeerConnection& pc) { return *pc.core_; }

// Takes sole ownership of the core. The core stays on the heap and can be neither copied nor
// moved, while this object is only a pointer to it; that is what lets the handles below keep a raw
// core pointer.
RTCPeerConnection::RTCPeerConnection(std::unique_ptr<detail::PeerConnectionCore> core) : core_(std::move(core)) {}
// Moves the pointer, not the core, so handles made before the move keep working. The source is
// left with a null core_, which the methods below dereference without a test: it may then only be
// destroyed or assigned to.
RTCPeerConnection::RTCPeerConnection(RTCPeerConnection&&) noexcept = default;
// Destroys the core held so far, which leaves the handles made from it dangling, since they do not
// own it.
RTCPeerConnection& RTCPeerConnection::operator=(RTCPeerConnection&&) noexcept = default;
// Defaulted here, where PeerConnectionCore is complete, because unique_ptr needs the complete type
// to delete it. No handle may be used afterwards.
RTCPeerConnection::~RTCPeerConnection() = default;

base::Result<RTCSessionDescription> RTCPeerConnection::create_offer(const RTCOfferOptions& options) {
  return core_->create_offer(options);
}
base::Result<RTCSessionDescription> RTCPeerConnection::create_answer() { return core_->create_answer(); }
base::Status RTCPeerConnection::set_local_description(RTCSessionDescription description, base::Instant now) {
  return core_->set_local_description(std::move(description), now);
}
base::Status RTCPeerConnection::set_remote_description(RTCSessionDescription description, base::Instant now) {
  return core_->set_remote_description(std::move(description), now);
}
// Candidates are written in at each read and not into the stored description, so calls before and
// after a new local candidate can return different text for the same description.
std::optional<RTCSessionDescription> RTCPeerConnection::local_description() const {
  return core_->populate_local_candidates(core_->descriptions().local_in_effect());
}
std::optional<RTCSessionDescription> RTCPeerConnection::current_local_description() const {
  return core_->populate_local_candidates(core_->descriptions().current_local());
}
std::optional<RTCSessionDescription> RTCPeerConnection::pending_local_description() const {
  return core_->populate_local_candidates(core_->descriptions().slots().pending_local);
}
// Remote descriptions come back as stored, with no candidates merged in; those are read through
// remote_candidates().
std::optional<RTCSessionDescription> RTCPeerConnection::remote_description() const {
  return core_->descriptions().remote_in_effect();
}
std::optional<RTCSessionDescription> RTCPeerConnection::current_remote_description() const {
  return core_->descriptions().current_remote();
}
std::optional<RTCSessionDescription> RTCPeerConnection::pending_remote_description() const {
  return core_->descriptions().slots().pending_remote;
}
void RTCPeerConnection::restart_ice() { core_->restart_ice(); }

RTCSignalingState RTCPeerConnection::signaling_state() const { return core_->descriptions().signaling_state(); }
RTCPeerConnectionState RTCPeerConnection::connection_state() const { return core_->connection_state(); }
RTCIceConnectionState RTCPeerConnection::ice_connection_state() const { return core_->ice().connection_state; }
RTCIceGatheringState RTCPeerConnection::ice_gathering_state() const { return core_->ice().gathering_state; }
RTCDtlsTransportState RTCPeerConnection::dtls_state() const { return core_->dtls().state; }
rtc::dtls::DtlsRole RTCPeerConnection::dtls_role() const { return core_->dtls().role; }

base::Status RTCPeerConnection::add_ice_candidate(const RTCIceCandidateInit& candidate) {
  return core_->add_ice_candidate(candidate);
}
base::Status RTCPeerConnection::add_local_candidate(const RTCIceCandidateInit& candidate) {
  return core_->add_local_candidate(candidate);
}
std::vector<RTCIceCandidate> RTCPeerConnection::local_candidates() const {
  return core_->ice().local_candidate_records();
}
std::vector<RTCIceCandidate> RTCPeerConnection::remote_candidates() const {
  return core_->ice().remote_candidate_records();
}
std::optional<RTCIceCandidatePair> RTCPeerConnection::selected_candidate_pair() const {
  return core_->ice().get_selected_candidate_pair();
}
RTCIceParameters RTCPeerConnection::local_ice_parameters() const { return core_->ice().get_local_parameters(); }
std::optional<RTCIceParameters> RTCPeerConnection::remote_ice_parameters() const {
  return core_->ice().get_remote_parameters();
}

// The core answers with the transceiver's index, and the handle is just that index plus the core
// pointer. Index 2 gives a sender that shares its state with transceiver(2). On an error the macro
// returns before a handle exists.
base::Result<RTCRtpSender> RTCPeerConnection::add_track(MediaStreamTrack track) {
  ORV_ASSIGN_OR_RETURN(std::size_t index, core_->add_track(std::move(track)));
  return RTCRtpSender(core_.get(), index);
}
// Takes the transceiver's index, not a sender handle. Sender handles already given out for that
// index stay usable: they find no sender and answer with empty values.
base::Status RTCPeerConnection::remove_track(std::size_t transceiver_index) {
  return core_->remove_track(transceiver_index);
}
base::Result<RTCRtpTransceiver> RTCPeerConnection::add_transceiver_from_kind(RTPCodecType kind,
                                                                             std::optional<RTCRtpTransceiverInit> init) {
  ORV_ASSIGN_OR_RETURN(std::size_t index, core_->add_transceiver_from_kind(kind, init));
  return RTCRtpTransceiver(core_.get(), index);
}
base::Result<RTCRtpTransceiver> RTCPeerConnection::add_transceiver_from_track(MediaStreamTrack track,
                                                                              std::optional<RTCRtpTransceiverInit> init) {
  ORV_ASSIGN_OR_RETURN(std::size_t index, core_->add_transceiver_from_track(std::move(track), init));
  return RTCRtpTransceiver(core_.get(), index);
}
std::size_t RTCPeerConnection::transceiver_count() const { return core_->transceivers().size(); }
// The index is not checked here; it is looked up when the handle is used. With transceiver_count()
// at 2, only 0 and 1 are valid.
RTCRtpTransceiver RTCPeerConnection::transceiver(std::size_t index) { return RTCRtpTransceiver(core_.get(), index); }
const MediaEngine& RTCPeerConnection::media_engine() const { return core_->media_engine(); }

// Channels are addressed by id where transceivers use an index, so each later call on the handle
// searches the registry for that id.
base::Result<RTCDataChannel> RTCPeerConnection::create_data_channel(std::string label,
                                                                    std::optional<RTCDataChannelInit> options) {
  ORV_ASSIGN_OR_RETURN(RTCDataChannelId id, core_->create_data_channel(std::move(label), options));
  return RTCDataChannel(core_.get(), id);
}
// Tests that the channel exists at this moment only. The entry may be gone by the time the handle
// is used, which is why the accessors below have fallback values.
std::optional<RTCDataChannel> RTCPeerConnection::data_channel(RTCDataChannelId id) {
  if (core_->data_channels().find(id) == nullptr) return std::nullopt;
  return RTCDataChannel(core_.get(), id);
}
RTCSctpTransportState RTCPeerConnection::sctp_state() const { return core_->sctp().transport_state(); }
std::optional<std::uint16_t> RTCPeerConnection::sctp_max_channels() const { return core_->sctp().max_channels(); }
std::optional<std::uint32_t> RTCPeerConnection::max_message_size() const { return core_->sctp().max_message_size; }

base::Status RTCPeerConnection::set_configuration(RTCConfiguration configuration) {
  return core_->set_configuration(std::move(configuration));
}
// A reference into the core, so it must not outlive the connection; copy it to compare settings
// before and after set_configuration().
const RTCConfiguration& RTCPeerConnection::configuration() const { return core_->configuration(); }
// Not const: before a report the core records the selected pair's figures and registers the codecs
// of running streams.
StatsReport RTCPeerConnection::get_stats(base::Instant now, std::optional<StatsSelector> selector) {
  return core_->get_stats(now, selector);
}

// From here to close() is the driver's side. Input is pushed in as values, output is fetched by
// polling, and the time is an argument where it is needed, so the caller decides when anything
// happens.
void RTCPeerConnection::handle_read(TaggedDatagram datagram) { core_->handle_read(std::move(datagram)); }
void RTCPeerConnection::handle_write(RTCMessage message) { core_->handle_write(std::move(message)); }
std::optional<TaggedDatagram> RTCPeerConnection::poll_write() { return core_->poll_write(); }
// Goes straight to the interceptor chain; no other part of the core sees the departure.
void RTCPeerConnection::handle_departure(std::uint64_t id, base::Instant at) { core_->handle_departure(id, at); }
std::optional<RTCPeerConnectionEvent> RTCPeerConnection::poll_event() { return core_->poll_event(); }
std::optional<RTCMessage> RTCPeerConnection::poll_read() { return core_->poll_read(); }
// A separate queue from poll_read(): emptying one leaves the other as it is, so the owner has to
// drain both.
std::optional<RTCMessage> RTCPeerConnection::poll_data_channel_read() { return core_->poll_data_channel_read(); }
base::Status RTCPeerConnection::handle_timeout(base::Instant now) { return core_->handle_timeout(now); }
// Const here although the core's poll_timeout() is not: constness of the unique_ptr does not
// extend to the object it points to. The call may therefore change the core.
std::optional<base::Instant> RTCPeerConnection::poll_timeout() const { return core_->poll_timeout(); }
base::Status RTCPeerConnection::close(base::Instant now) { return core_->close(now); }

// --- RTCDataChannel

namespace {
// Null when the registry has no such channel. The pointer leads into the registry, so the
// accessors look it up afresh on each call and copy the value out instead of keeping it.
const DataChannelEntry* entry_of(const detail::PeerConnectionCore* core, RTCDataChannelId id) {
  return core->data_channels().find(id);
}
}  // namespace

// An empty string stands both for an empty label and for a missing channel;
// RTCPeerConnection::data_channel(id) tells the two apart.
std::string RTCDataChannel::label() const {
  const auto* e = entry_of(core_, id_);
  return e ? e->label : std::string();
}
std::string RTCDataChannel::protocol() const {
  const auto* e = entry_of(core_, id_);
  return e ? e->protocol : std::string();
}
// A missing channel reads as ordered, the default for a data channel in WebRTC.
bool RTCDataChannel::ordered() const {
  const auto* e = entry_of(core_, id_);
  return e ? e->ordered : true;
}
std::optional<std::uint16_t> RTCDataChannel::max_packet_lifetime() const {
  const auto* e = entry_of(core_, id_);
  return e ? e->max_packet_lifetime : std::nullopt;
}
std::optional<std::uint16_t> RTCDataChannel::max_retransmits() const {
  const auto* e = entry_of(core_, id_);
  return e ? e->max_retransmits : std::nullopt;
}
bool RTCDataChannel::negotiated() const {
  const auto* e = entry_of(core_, id_);
  return e ? e->negotiated : false;
}
// Not the same number as id_: the handle has its id from creation, while the entry's stream id is
// itself optional and can be empty on an existing channel.
std::optional<std::uint16_t> RTCDataChannel::stream_id() const {
  const auto* e = entry_of(core_, id_);
  return e ? e->stream_id : std::nullopt;
}
// A missing entry reads as Closed, so an old handle shows a finished channel instead of failing.
RTCDataChannelState RTCDataChannel::ready_state() const {
  const auto* e = entry_of(core_, id_);
  return e ? e->ready_state : RTCDataChannelState::Closed;
}
std::uint64_t RTCDataChannel::buffered_amount() const {
  const auto* e = entry_of(core_, id_);
  return e ? e->buffered_amount : 0;
}
// The fallback is the largest 32-bit value, 4294967295, so the 0 that buffered_amount() gives for
// a missing channel never reaches it. The amount is 64 bits wide and the thresholds 32; compare
// them in 64 bits.
std::uint32_t RTCDataChannel::buffered_amount_high_threshold() const {
  const auto* e = entry_of(core_, id_);
  return e ? e->buffered_amount_high_threshold : 0xFFFFFFFF;
}
std::uint32_t RTCDataChannel::buffered_amount_low_threshold() const {
  const auto* e = entry_of(core_, id_);
  return e ? e->buffered_amount_low_threshold : 0;
}
// One core operation serves both setters: true picks the high threshold, false the low one.
base::Status RTCDataChannel::set_buffered_amount_high_threshold(std::uint32_t value) {
  return core_->data_channel_set_threshold(id_, true, value);
}
base::Status RTCDataChannel::set_buffered_amount_low_threshold(std::uint32_t value) {
  return core_->data_channel_set_threshold(id_, false, value);
}
// Lets a caller ask before it gives up a message, since send() takes the message by value and does
// not hand it back on failure.
base::Status RTCDataChannel::check_open() const { return core_->data_channel_check_open(id_); }
base::Status RTCDataChannel::send(RTCDataChannelMessage message, base::Instant now) {
  return core_->data_channel_send(id_, std::move(message), now);
}
base::Status RTCDataChannel::close() { return core_->data_channel_close(id_); }

// --- RTCRtpSender

namespace {
// The transceiver's sender; none once remove_track took it.
const RtpSender* sender_of(const detail::PeerConnectionCore* core, std::size_t index) {
  // Bound by reference, because the function returns the address of the sender inside the
  // transceiver; a copy would be gone on return.
  const auto& sender = core->transceivers().at(index).sender;
  return sender ? &*sender : nullptr;
}
}  // namespace

// Without a sender the result is a default-made track, not an error.
MediaStreamTrack RTCRtpSender::track() const {
  const RtpSender* sender = sender_of(core_, index_);
  return sender ? sender->track : MediaStreamTrack{};
}
std::vector<std::string> RTCRtpSender::stream_ids() const {
  const RtpSender* sender = sender_of(core_, index_);
  return sender ? sender->stream_ids : std::vector<std::string>{};
}
RTCRtpSendParameters RTCRtpSender::get_parameters() { return core_->sender_parameters(index_); }
base::Status RTCRtpSender::set_parameters(std::vector<RTCRtpEncodingParameters> encodings) {
  return core_->sender_set_parameters(index_, std::move(encodings));
}
// The handle keeps addressing the same transceiver afterwards, so it needs no renewal after a new
// track.
base::Status RTCRtpSender::replace_track(MediaStreamTrack track) {
  return core_->sender_replace_track(index_, std::move(track));
}
void RTCRtpSender::set_streams(std::vector<std::string> stream_ids) {
  core_->sender_set_streams(index_, std::move(stream_ids));
}
base::Status RTCRtpSender::write_rtp(rtc::rtp::Packet packet, base::Instant now) {
  return core_->sender_write_rtp(index_, std::move(packet), now);
}
base::Status RTCRtpSender::write_rtcp(std::vector<rtc::rtcp::Packet> packets, base::Instant now) {
  return core_->sender_write_rtcp(index_, std::move(packets), now);
}

// --- RTCRtpReceiver

std::string RTCRtpReceiver::track_id() const { return core_->transceivers().at(index_).receiver->track_id; }
// Dereferences the receiver without a test, so the transceiver must have one.
// RTCRtpTransceiver::receiver() keeps this rule by giving out a handle only when it does.
std::string RTCRtpReceiver::stream_id() const { return core_->transceivers().at(index_).receiver->stream_id; }
RTCRtpParameters RTCRtpReceiver::get_parameters() { return core_->receiver_parameters(index_); }
// The core operation returns nothing, so the status is always success and says only that the
// packets were handed over.
base::Status RTCRtpReceiver::write_rtcp(std::vector<rtc::rtcp::Packet> packets, base::Instant now) {
  core_->receiver_write_rtcp(index_, std::move(packets), now);
  return {};
}

// --- RTCRtpTransceiver

std::optional<std::string> RTCRtpTransceiver::mid() const { return core_->transceivers().at(index_).mid; }
RTPCodecType RTCRtpTransceiver::kind() const { return core_->transceivers().at(index_).kind; }
RTCRtpTransceiverDirection RTCRtpTransceiver::direction() const { return core_->transceivers().at(index_).direction; }
// What negotiation last settled, as in WebRTC, whereas direction() is what this side wants; the
// two can differ until the next exchange completes.
RTCRtpTransceiverDirection RTCRtpTransceiver::current_direction() const {
  return core_->transceivers().at(index_).current_direction;
}
bool RTCRtpTransceiver::stopped() const { return core_->transceivers().at(index_).stopped; }
void RTCRtpTransceiver::set_direction(RTCRtpTransceiverDirection direction) {
  core_->transceiver_set_direction(index_, direction);
}
base::Status RTCRtpTransceiver::set_codec_preferences(std::vector<RTCRtpCodecParameters> codecs) {
  return core_->transceiver_set_codec_preferences(index_, std::move(codecs));
}
void RTCRtpTransceiver::stop() { core_->transceiver_stop(index_); }
// The test holds only for this moment. If remove_track() takes the sender later, the handle still
// works, because sender_of() tests again.
std::optional<RTCRtpSender> RTCRtpTransceiver::sender() const {
  if (!core_->transceivers().at(index_).sender) return std::nullopt;
  return RTCRtpSender(core_, index_);
}
// This test matters more than the one in sender(): track_id() and stream_id() on the handle do not
// repeat it.
std::optional<RTCRtpReceiver> RTCRtpTransceiver::receiver() const {
  if (!core_->transceivers().at(index_).receiver) return std::nullopt;
  return RTCRtpReceiver(core_, index_);
}

}  // namespace peerlink
