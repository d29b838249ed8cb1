// Retransmission by generic NACK (RFC 4585 section 6.2.1): the generator asks for missing remote
// packets, the responder resends local packets it still holds. Both act only on streams that
// negotiated the "nack" feedback.
#pragma once

#include <map>

#include "rtc/interceptor/chain.hpp"
#include "rtc/interceptor/sequence_unwrapper.hpp"

namespace rtc::interceptor {

struct NackResponderConfig {
  std::size_t buffer_size = 1024;  // packets kept per stream for resending
};

// NackResponder keeps the last buffer_size outbound packets of each bound local stream and, for
// every NACK that names one of them, resends it on the same SSRC (no RTX stream is negotiated).
class NackResponder final : public Interceptor {
 public:
  explicit NackResponder(NackResponderConfig config = {});
  static Factory factory(NackResponderConfig config = {});

  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;
  base::Status handle_read(Message message) override;
  base::Status handle_write(Message message) override;

  std::uint64_t resent() const { return resent_; }

 private:
  struct Stream {
    std::vector<std::optional<rtp::Packet>> ring;  // indexed by sequence number modulo the size
  };
  NackResponderConfig config_;
  std::map<std::uint32_t, Stream> streams_;  // by local SSRC
  std::uint64_t resent_ = 0;
};

struct NackGeneratorConfig {
  std::size_t log_size = 512;  // packets tracked per stream
  base::Duration interval = std::chrono::milliseconds(100);
  std::size_t skip_last_n = 0;     // newest missing packets not yet asked for (0: none skipped)
  std::size_t max_nacks_per_packet = 0;  // 0: ask until the packet leaves the log
  std::optional<std::uint32_t> sender_ssrc;  // random when absent
};

// NackGenerator records the sequence numbers of each bound remote stream and, every interval,
// writes one NACK per stream that lists the packets missing from its log.
class NackGenerator final : public Interceptor {
 public:
  explicit NackGenerator(NackGeneratorConfig config = {});
  static Factory factory(NackGeneratorConfig config = {});

  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;
  base::Status handle_read(Message message) override;
  base::Status handle_timeout(base::Instant now) override;
  std::optional<base::Instant> poll_timeout() const override;

 private:
  struct Log {
    SequenceUnwrapper unwrapper;
    std::int64_t first = 0;
    std::int64_t highest = 0;
    bool started = false;
    std::vector<bool> received;               // by unwrapped sequence modulo the log size
    std::map<std::int64_t, std::size_t> asked;  // times each missing packet was asked for
  };
  void record(Log& log, std::uint16_t seq);
  std::vector<std::uint16_t> missing(Log& log);

  NackGeneratorConfig config_;
  std::uint32_t sender_ssrc_;
  std::map<std::uint32_t, Log> streams_;  // by remote SSRC
  std::optional<base::Instant> next_tick_;
};

}  // namespace rtc::interceptor
