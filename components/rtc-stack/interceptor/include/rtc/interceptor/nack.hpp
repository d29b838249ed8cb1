// Retransmission by generic NACK (RFC 4585 section 6.2.1): the generator asks for missing remote
// packets, the responder resends local packets it still holds. Both act only on streams that
// negotiated the "nack" feedback.
#pragma once

#include <map>

#include "rtc/interceptor/chain.hpp"
#include "rtc/interceptor/sender_report_history.hpp"
#include "rtc/interceptor/sequence_unwrapper.hpp"

namespace rtc::interceptor {

struct NackResponderConfig {
  std::size_t buffer_size = 1024;  // packets kept per stream for resending
  // A packet is not resent again within one round trip of its last resend: a second request in
  // that time crossed the resend on its way (or the resend still waits in the pacer).
  base::Duration initial_rtt = std::chrono::milliseconds(100);  // until receiver reports measure it
  // Nor once it is older than this or four round trips, whichever is longer: after an outage the
  // receiver needs fresh pictures, not a backlog of stale ones that would hold the fresh ones up.
  base::Duration max_age = std::chrono::milliseconds(500);
};

// NackResponder keeps the last buffer_size outbound packets of each bound local stream and, for
// every NACK that names one of them, resends it on the same SSRC (no RTX stream is negotiated),
// unless it was resent less than a round trip ago or is too old to help (see max_age). The
// round trip comes from the receiver reports on the sender reports that pass it.
class NackResponder final : public Interceptor {
 public:
  explicit NackResponder(NackResponderConfig config = {});
  static Factory factory(NackResponderConfig config = {});

  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;
  base::Status handle_read(Message message) override;
  base::Status handle_write(Message message) override;

  std::uint64_t resent() const { return resent_; }
  std::uint64_t suppressed() const { return suppressed_; }  // requests not answered (too soon or too old)
  base::Duration rtt() const { return rtt_; }

 private:
  struct Sent {
    rtp::Packet packet;
    base::Instant first_sent{};
    std::optional<base::Instant> last_resent;
  };
  struct Stream {
    std::vector<std::optional<Sent>> ring;  // indexed by sequence number modulo the size
  };
  void on_report_block(const rtcp::ReceptionReport& block, base::Instant now);
  // resend() queues the packets a NACK asks for that are still held and were not resent within a
  // round trip.
  void resend(const rtcp::TransportLayerNack& nack, const Message& message);

  NackResponderConfig config_;
  std::map<std::uint32_t, Stream> streams_;  // by local SSRC
  SenderReportHistory reports_;
  base::Duration rtt_;
  bool rtt_measured_ = false;
  std::uint64_t resent_ = 0;
  std::uint64_t suppressed_ = 0;
};

struct NackGeneratorConfig {
  std::size_t log_size = 512;  // packets tracked per stream
  base::Duration interval = std::chrono::milliseconds(100);
  std::size_t skip_last_n = 0;     // newest missing packets not yet asked for (0: none skipped)
  std::size_t max_nacks_per_packet = 10;  // 0: ask until the packet leaves the log
  std::optional<std::uint32_t> sender_ssrc;  // random when absent
  // Round trip assumed until a resend has been timed; a packet is asked for again only once the
  // answer to the last request should have come, even as late as resends lately came.
  base::Duration initial_rtt = std::chrono::milliseconds(100);
  // The longest the generator waits for a packet that may only be reordered before asking for it;
  // within this it waits as long as reordering has lately been seen to take.
  base::Duration max_reorder_wait = std::chrono::milliseconds(100);
  // Requests that fall due within this of the last NACK wait for it and leave together.
  base::Duration min_spacing = std::chrono::milliseconds(5);
  // A jump of more than outage_hole packets after nothing came for outage_silence is the stream
  // coming back from an outage: what it lost is not asked for, nor what was still missing before it.
  // The receiver needs a key frame then, and resends of pictures that old would only hold up the new
  // packets behind them at the sender.
  std::size_t outage_hole = 16;
  base::Duration outage_silence = std::chrono::milliseconds(500);
};

// NackGenerator records the sequence numbers of each bound remote stream and writes a NACK per stream
// that lists the packets missing from its log as soon as they are due, not waiting for the interval
// (a frame held for its repair waits for every millisecond of the request's delay): first once a
// packet has been missing longer than reordering on the path lately took, again only once its resend
// should have come (repeat_after(): a round trip and a half, measured from requests to the resends
// they bring with the pacer's wait included, or longer where those times vary), at most
// max_nacks_per_packet times. A request repeated before its resend arrives crosses it and brings a
// second copy, which takes the path's rate for nothing and which the receiver's SRTP refuses as a
// replay. Reordering is learnt from packets that come late without having been asked for, and from
// those asked for whose second copy, where one reaches the generator, shows that the first was the
// original. NACKs are at least min_spacing apart; the interval paces only how fast the reordering
// allowance fades.
class NackGenerator final : public Interceptor {
 public:
  explicit NackGenerator(NackGeneratorConfig config = {});
  static Factory factory(NackGeneratorConfig config = {});

  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;
  base::Status handle_read(Message message) override;
  base::Status handle_timeout(base::Instant now) override;
  std::optional<base::Instant> poll_timeout() const override;

  base::Duration rtt() const { return rtt_; }
  // repeat_after() is how long after a request its packet is asked for again.
  base::Duration repeat_after() const;
  base::Duration reorder_wait() const { return reorder_wait_; }

 private:
  struct Missing {
    base::Instant since{};                  // when a later packet showed the gap
    std::optional<base::Instant> last_asked;
    std::size_t asked = 0;
  };
  struct Log {
    SequenceUnwrapper unwrapper;
    std::int64_t first = 0;
    std::int64_t highest = 0;
    bool started = false;
    base::Instant last_arrival{};
    std::map<std::int64_t, Missing> missing;  // gaps inside the log, by unwrapped sequence
    // Packets asked for that have come since: how long each was missing (a second copy shows that the
    // first was the original, late).
    std::map<std::int64_t, base::Duration> filled;
  };
  void record(Log& log, std::uint16_t seq, base::Instant now);
  void learn_round_trip(base::Duration sample);
  void learn_reordering(base::Duration late);
  // due_at() is when a missing packet is to be asked for (again); none once asked for enough.
  std::optional<base::Instant> due_at(const Missing& m) const;
  std::vector<std::uint16_t> due(Log& log, base::Instant now);
  // schedule() finds the next instant at which a request falls due.
  void schedule();

  NackGeneratorConfig config_;
  std::uint32_t sender_ssrc_;
  std::map<std::uint32_t, Log> streams_;  // by remote SSRC
  std::optional<base::Instant> next_tick_;
  std::optional<base::Instant> next_due_;
  std::optional<base::Instant> last_sent_;
  base::Duration rtt_;
  base::Duration rtt_deviation_{0};  // mean deviation of the round trips measured
  bool rtt_measured_ = false;
  base::Duration reorder_wait_{0};
};

}  // namespace rtc::interceptor
