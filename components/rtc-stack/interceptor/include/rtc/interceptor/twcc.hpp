// Transport-wide congestion control (draft-holmer-rmcat-transport-wide-cc-extensions-01): the
// sender numbers every outbound packet of the transport, the receiver reports the arrival time of
// each number.
#pragma once

#include <map>

#include "rtc/interceptor/chain.hpp"
#include "rtc/interceptor/sequence_unwrapper.hpp"

namespace rtc::interceptor {

// TwccSender writes one transport-wide sequence number, shared by all streams, into the extension
// id that each bound local stream negotiated for kTransportCcUri (two bytes, big-endian). Streams
// without that extension pass unchanged.
//
// A packet that passes again with the same SSRC and RTP sequence number (a NACK resend, which is sent
// on the same SSRC) gets the number it had the first time, so that it is byte-identical to what was
// protected under its SRTP index then. Numbers are remembered for the last kResendHistory packets of
// each stream.
class TwccSender final : public Interceptor {
 public:
  static constexpr std::size_t kResendHistory = 2048;

  TwccSender() = default;
  static Factory factory();

  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;
  base::Status handle_write(Message message) override;

 private:
  struct Numbered {
    std::uint16_t rtp_sequence = 0;
    std::uint16_t transport_sequence = 0;
    bool used = false;
  };
  struct Stream {
    std::uint8_t extension_id = 0;
    std::vector<Numbered> history = std::vector<Numbered>(kResendHistory);  // by RTP sequence modulo the size
  };
  std::map<std::uint32_t, Stream> streams_;  // by local SSRC
  std::uint16_t next_sequence_ = 0;
};

// The largest transport-wide feedback packet written: with the SRTCP trailer it stays well within a
// 1200-byte datagram.
inline constexpr std::size_t kMaxFeedbackBytes = 1100;

struct TwccReceiverConfig {
  base::Duration interval = std::chrono::milliseconds(100);
  std::optional<std::uint32_t> sender_ssrc;  // random when absent
};

// TwccReceiver records the arrival of each transport-wide sequence number on bound remote streams
// and, every interval, writes feedback covering every number since the previous feedback. A number
// that arrives after a feedback reported it missing (it was reordered, not lost) is reported again
// as received in the next one. Feedback is split into packets, and packets into compounds, of at
// most kMaxFeedbackBytes, so a held timer or a long gap never makes a datagram larger than the path
// takes.
class TwccReceiver final : public Interceptor {
 public:
  explicit TwccReceiver(TwccReceiverConfig config = {});
  static Factory factory(TwccReceiverConfig config = {});

  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;
  base::Status handle_read(Message message) override;
  base::Status handle_timeout(base::Instant now) override;
  std::optional<base::Instant> poll_timeout() const override;

 private:
  std::vector<rtcp::TransportLayerCc> build_feedback();
  // feedback_from() writes one packet from `base` over the arrivals it can take (within the size
  // limit and the delta range), erasing them; `gaps_lost` says whether numbers without an arrival
  // are reported lost (new ones) or end the packet (late ones). Returns the next number.
  std::int64_t feedback_from(std::int64_t base, std::map<std::int64_t, std::int64_t>& arrivals, bool gaps_lost,
                             std::vector<rtcp::TransportLayerCc>& out);
  void mark_reported(std::int64_t seq);
  bool reported_received(std::int64_t seq) const;
  // record_arrival() notes the arrival of transport-wide number `wire_seq` for the next feedback.
  void record_arrival(std::uint16_t wire_seq, base::Instant now);

  TwccReceiverConfig config_;
  std::uint32_t sender_ssrc_;
  std::map<std::uint32_t, std::uint8_t> extension_ids_;  // by remote SSRC
  SequenceUnwrapper unwrapper_;
  std::map<std::int64_t, std::int64_t> arrivals_;  // unwrapped sequence -> arrival in us since epoch_
  std::map<std::int64_t, std::int64_t> late_;      // arrived after a feedback reported them missing
  static constexpr std::size_t kReportedHistory = 4096;
  std::vector<std::int64_t> reported_;             // numbers reported received, by number modulo its size
  std::optional<std::int64_t> next_unreported_;
  std::optional<base::Instant> epoch_;
  std::uint32_t media_ssrc_ = 0;
  std::uint8_t feedback_count_ = 0;
  std::optional<base::Instant> next_tick_;
};

}  // namespace rtc::interceptor
