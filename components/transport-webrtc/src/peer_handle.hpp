// The asynchronous face of one peer connection, as the transport's tasks use it: the handle whose
// operations travel to the driver loop that owns the peer connection, the data-channel and track
// handles it gives out, and the notifications it delivers.
//
// Every operation returns at once; its outcome arrives later through the callback, on one of the
// runtime's worker threads. A callback that is never called (the driver stopped) is released, which
// the operation frame sees as a closed reply. Error texts come from the peer connection unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "rtc/datachannel/send_gate.hpp"
#include "rtc/rtp/packet.hpp"

namespace transport {

template <class T>
using Callback = std::function<void(T)>;

enum class SdpType : std::uint8_t { Offer = 1, Answer = 3 };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

// parse_description() checks SDP text the way the peer connection reads it; the error is the
// reader's text (which never carries attribute values).
base::Result<SessionDescription> parse_description(SdpType type, std::string_view sdp);

struct CandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
};

// A gathered local candidate as the driver reports it.
struct LocalCandidateInfo {
  std::uint8_t type = 0;             // 1 host, 2 srflx, 3 prflx, 4 relay
  base::Result<CandidateInit> init;  // its "candidate:..." form, or why it has none
};

struct DataChannelOptions {
  std::string protocol;
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint16_t> max_packet_life_time_ms;
};

// The text of the one send failure a writer retries.
inline constexpr const char* kSendBufferFull = rtc::datachannel::kSendBufferFull;

struct DataChannelEvent {
  enum class Kind : std::uint8_t { Open, Message, Error, Closing, Close, BufferedAmountLow, BufferedAmountHigh, End };
  Kind kind = Kind::End;
  bool is_text = false;  // Message only
  base::Bytes data;      // Message only
  std::string error;     // Error only
};

class DataChannelHandle {
 public:
  virtual ~DataChannelHandle() = default;
  virtual const std::string& label() const = 0;
  // send() queues one binary message. Errors: kSendBufferFull while the channel's buffer is full,
  // a size error for a message above the peer's maximum message size, others.
  virtual void send(base::Bytes message, Callback<base::Status> done) = 0;
  // next_event() delivers the channel's next notification (End once the channel is gone).
  virtual void next_event(Callback<DataChannelEvent> on_event) = 0;
  // close() closes the channel (a refused channel of the peer is closed this way).
  virtual void close() = 0;
};

struct RtpExtensionValue {
  std::string uri;
  base::Bytes value;
};

struct OutgoingRtp {
  rtc::rtp::Packet packet;
  std::vector<RtpExtensionValue> extensions;  // by URI; the track maps each to its negotiated id
};

struct WriteOutcome {
  std::size_t written = 0;  // packets handed to the peer connection, in order
  base::Status status;      // the first failure, after which nothing more was written
};

class LocalVideoTrack {
 public:
  virtual ~LocalVideoTrack() = default;
  // write_rtp() sends the packets in order and stops at the first one that fails.
  virtual void write_rtp(std::vector<OutgoingRtp> packets, Callback<WriteOutcome> done) = 0;
};

struct CodecInfo {
  std::string mime_type;
  std::uint8_t payload_type = 0;
};

struct LocalTrackSpec {
  std::string stream_id;
  std::string track_id;
  std::string label;
  std::uint32_t ssrc = 0;
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  std::string fmtp;
};

struct AddedTrack {
  std::shared_ptr<LocalVideoTrack> track;
  // parameters() gives the sender's negotiated codecs in order.
  std::function<void(Callback<base::Result<std::vector<CodecInfo>>>)> parameters;
};

class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  // read() delivers the next packet, a read error, or nothing once the track ended.
  virtual void read(Callback<std::optional<base::Result<rtc::rtp::Packet>>> on_packet) = 0;
};

// The figures of one statistics report that the transport reduces; entries in report order.
struct LinkReport {
  struct CandidatePair {
    std::string local_candidate_id;
    std::string remote_candidate_id;
    std::uint8_t state = 0;  // 4 failed, 5 succeeded
    bool nominated = false;
    double current_rtt_s = 0;
  };
  struct Candidate {
    std::string id;
    std::optional<std::string> address;
    std::uint16_t port = 0;
    std::uint8_t type = 0;
  };
  struct Outbound {
    std::uint64_t bytes_sent = 0;
  };
  struct Inbound {
    std::uint64_t bytes_received = 0;
    std::uint64_t packets_received = 0;
    std::int64_t packets_lost = 0;
    std::uint64_t packets_duplicated = 0;
  };
  struct RemoteInbound {
    double rtt_s = 0;
    double fraction_lost = 0;
  };
  std::vector<CandidatePair> pairs;
  std::vector<Candidate> local_candidates;
  std::vector<Candidate> remote_candidates;
  std::vector<Outbound> outbound;
  std::vector<Inbound> inbound;
  std::vector<RemoteInbound> remote_inbound;
};

enum class MediaDirection : std::uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };

class PeerConnectionHandle {
 public:
  virtual ~PeerConnectionHandle() = default;
  virtual void close(Callback<base::Status> done) = 0;
  virtual void restart_ice(Callback<base::Status> done) = 0;
  virtual void create_offer(Callback<base::Result<SessionDescription>> done) = 0;
  virtual void create_answer(Callback<base::Result<SessionDescription>> done) = 0;
  virtual void set_local_description(SessionDescription description, Callback<base::Status> done) = 0;
  virtual void set_remote_description(SessionDescription description, Callback<base::Status> done) = 0;
  virtual void local_description(Callback<std::optional<SessionDescription>> done) = 0;
  virtual void remote_description(Callback<std::optional<SessionDescription>> done) = 0;
  virtual void add_ice_candidate(CandidateInit candidate, Callback<base::Status> done) = 0;
  virtual void create_data_channel(std::string label, DataChannelOptions options,
                                   Callback<base::Result<std::shared_ptr<DataChannelHandle>>> done) = 0;
  virtual void add_track(LocalTrackSpec spec, Callback<base::Result<AddedTrack>> done) = 0;
  virtual void add_video_transceiver(MediaDirection direction, Callback<base::Status> done) = 0;
  virtual void get_stats(Callback<LinkReport> done) = 0;
};

// The notifications of the driver. The transport acts on four of them; the other five exist so the
// driver can deliver each state change somewhere, and do nothing. Each runs on a worker thread and
// the driver waits for it to return before it goes on; none may block.
class PeerEventHandler {
 public:
  virtual ~PeerEventHandler() = default;
  virtual void on_local_candidate(LocalCandidateInfo candidate) = 0;
  // silent_for: with the disconnected state, how long nothing has come from the peer (none: nothing
  // ever came).
  virtual void on_connection_state(std::uint8_t peer_connection_state, std::optional<base::Duration> silent_for) = 0;
  virtual void on_data_channel(std::shared_ptr<DataChannelHandle> channel) = 0;
  virtual void on_track(std::shared_ptr<RemoteTrack> track) = 0;
  virtual void on_negotiation_needed() {}
  virtual void on_ice_candidate_error(std::string /*text*/) {}
  virtual void on_signaling_state(std::uint8_t /*state*/) {}
  virtual void on_ice_connection_state(std::uint8_t /*state*/) {}
  virtual void on_ice_gathering_state(std::uint8_t /*state*/) {}
};

}  // namespace transport
