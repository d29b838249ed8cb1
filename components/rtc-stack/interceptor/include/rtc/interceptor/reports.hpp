// RTCP reception statistics and reports (RFC 3550 section 6.4): the receiver-report generator
// measures each remote stream and reports it every interval; the sender-report generator counts
// each local stream and sends its sender report every interval.
#pragma once

#include <functional>
#include <map>

#include "rtc/interceptor/chain.hpp"
#include "rtc/interceptor/sequence_unwrapper.hpp"

namespace rtc::interceptor {

struct ReceiverReportConfig {
  base::Duration interval = std::chrono::seconds(1);
  std::optional<std::uint32_t> sender_ssrc;  // random when absent
};

// ReceiverReportGenerator: per remote stream the extended highest sequence number, cumulative and
// interval loss, interarrival jitter in the stream's clock rate (90 kHz for video), and LSR/DLSR of
// the last sender report received. Duplicates (NACK resends of packets that had arrived) are not
// counted, and only packets that advance the sequence enter the jitter.
class ReceiverReportGenerator final : public Interceptor {
 public:
  explicit ReceiverReportGenerator(ReceiverReportConfig config = {});
  static Factory factory(ReceiverReportConfig config = {});

  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;
  base::Status handle_read(Message message) override;
  base::Status handle_timeout(base::Instant now) override;
  std::optional<base::Instant> poll_timeout() const override;

 private:
  struct Stream {
    std::uint32_t clock_rate = 90000;
    SequenceUnwrapper unwrapper;
    bool started = false;
    std::int64_t base_seq = 0;
    std::int64_t max_seq = 0;
    std::int64_t received = 0;
    std::int64_t expected_prior = 0;
    std::int64_t received_prior = 0;
    bool have_transit = false;
    std::uint32_t last_transit = 0;
    double jitter = 0.0;
    std::uint32_t last_sr = 0;
    std::optional<base::Instant> last_sr_at;
    std::vector<std::int64_t> seen_numbers = std::vector<std::int64_t>(kSeenWindow, -1);  // by number modulo the size
    static std::size_t slot(std::int64_t u) { return static_cast<std::size_t>(((u % kSeenWindow) + kSeenWindow) % kSeenWindow); }
    bool seen(std::int64_t u) const { return seen_numbers[slot(u)] == u; }
    void mark_seen(std::int64_t u) { seen_numbers[slot(u)] = u; }
  };
  // Sequence numbers remembered per stream to tell a duplicate (a resend of a packet that arrived)
  // from a late first arrival.
  static constexpr std::int64_t kSeenWindow = 2048;
  rtcp::ReceptionReport report(std::uint32_t ssrc, Stream& s, base::Instant now);
  // count_packet() takes one RTP packet of a bound stream into its loss and jitter figures.
  void count_packet(Stream& s, const rtp::Packet& p, base::Instant now);

  ReceiverReportConfig config_;
  std::uint32_t sender_ssrc_;
  std::map<std::uint32_t, Stream> streams_;  // by remote SSRC
  std::optional<base::Instant> epoch_;        // arrival times in RTP units count from here
  std::optional<base::Instant> next_tick_;
};

// ntp_from_steady() is the default sender-report clock: the steady clock's reading in the 64-bit
// NTP format. Peers only echo it (LSR) and difference it, so it need not be wall-clock time.
std::uint64_t ntp_from_steady(base::Instant now);

struct SenderReportConfig {
  base::Duration interval = std::chrono::seconds(1);
  std::function<std::uint64_t(base::Instant)> ntp_clock = ntp_from_steady;
};

// SenderReportGenerator: per local stream the packet and payload-octet counts and the RTP time
// extrapolated from the newest packet to the report's instant.
class SenderReportGenerator final : public Interceptor {
 public:
  explicit SenderReportGenerator(SenderReportConfig config = {});
  static Factory factory(SenderReportConfig config = {});

  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;
  base::Status handle_write(Message message) override;
  base::Status handle_timeout(base::Instant now) override;
  std::optional<base::Instant> poll_timeout() const override;

 private:
  struct Stream {
    std::uint32_t clock_rate = 90000;
    std::uint32_t packets = 0;
    std::uint32_t octets = 0;
    std::uint32_t last_rtp_time = 0;
    std::optional<base::Instant> last_sent_at;
  };
  SenderReportConfig config_;
  std::map<std::uint32_t, Stream> streams_;  // by local SSRC
  std::optional<base::Instant> next_tick_;
};

}  // namespace rtc::interceptor
