// The SCTP stage: the peer connection's SCTP association over DTLS (RFC 8261). It turns decrypted
// SCTP packets into whole user messages for the data-channel stage, within a read budget of 256
// messages between the association and the application (streams with more unread data are parked
// until the queues drain, and the association's receive window throttles the peer); it sends the
// data channels' messages, carries out the internal control messages (THRESHOLD, CLOSE) and the
// stream set-up of DATA_CHANNEL_OPEN, and raises association and stream events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "handler.hpp"
#include "rtc/dtls/dtls_role.hpp"
#include "rtc/sctp/association.hpp"

namespace peerlink {

class SctpHandler final : public Handler {
 public:
  // Messages held between the association and the application at most.
  static constexpr std::size_t kReadBudget = 256;
  // The one association's handle.
  static constexpr std::uint64_t kAssociationHandle = 1;

  const char* name() const override { return "SctpHandler"; }

  // start_sctp() runs once: the limit is the remote size capped by the local limit (remote 0: the
  // local limit); the DTLS client opens the association once DTLS is connected (at once when it is
  // already), the server accepts the peer's INIT. `port` is this side's SCTP port, `remote_port` the
  // peer's (RFC 8841 lets them differ). While its handshake runs, the DTLS client makes its
  // association's socket ahead (from a timer due at once, so after its flight has left), and on
  // completion only sends the INIT.
  void start_sctp(HandlerContext& ctx, rtc::dtls::DtlsRole role, std::uint32_t remote_max_message_size,
                  std::uint16_t port, std::uint16_t remote_port, base::Instant now);
  // close() aborts the association; every channel then closes.
  void close(HandlerContext& ctx, base::Instant now);

  base::Status handle_read(TaggedMessage message, HandlerContext& ctx) override;
  std::optional<TaggedMessage> poll_read(HandlerContext& ctx) override;
  base::Status handle_write(TaggedMessage message, HandlerContext& ctx) override;
  std::optional<TaggedMessage> poll_write(HandlerContext& ctx) override;
  base::Status handle_event(PipelineEvent event, HandlerContext& ctx) override;
  base::Status handle_timeout(base::Instant now, HandlerContext& ctx) override;
  std::optional<base::Instant> poll_timeout(const HandlerContext& ctx) const override;

  std::uint64_t buffered_amount(std::uint16_t stream_id) const;
  std::size_t parked_streams() const { return parked_.size(); }
  bool has_association() const { return association_ != nullptr; }

 private:
  base::Status create_association(HandlerContext& ctx, rtc::sctp::Role role, base::Instant now);
  // opens_ahead(): a DTLS client whose handshake runs and whose association is not made yet.
  bool opens_ahead(const HandlerContext& ctx) const;
  std::uint32_t association_mtu(const HandlerContext& ctx) const;
  rtc::sctp::Role association_role() const;  // the client connects, the server listens
  void pump_events(HandlerContext& ctx, base::Instant now);
  void read_stream_messages(HandlerContext& ctx, std::uint16_t stream_id, base::Instant now);
  void resume_parked_streams(HandlerContext& ctx, base::Instant now);
  std::size_t budget(const HandlerContext& ctx) const;
  void advance(base::Instant now);

  bool started_ = false;
  bool dtls_connected_ = false;
  rtc::dtls::DtlsRole role_ = rtc::dtls::DtlsRole::Auto;
  rtc::sctp::AssociationSettings settings_;
  // The stack runs from the peer connection's start, so the association does not start it on the
  // handshake's path.
  rtc::sctp::StackReference stack_;
  std::uint32_t read_buffer_length_ = 0;  // the negotiated maximum message size; 0 before start
  std::unique_ptr<rtc::sctp::Association> association_;
  bool association_started_ = false;  // a client's association made ahead waits for its start
  bool opened_ahead_ = false;         // tried once, whatever came of it
  std::set<std::uint16_t> parked_;         // streams with unread messages beyond the budget
  std::optional<TransportContext> association_context_;
  bool transmit_pending_ = false;
  bool closed_ = false;
  base::Instant clock_{};
  std::uint64_t handed_pass_ = 0;  // the pass in which handed_ messages went up
  std::size_t handed_ = 0;
};

// local_max_message_size() is the local limit of a setting (262144 when forced, 0 or above 262143).
std::uint32_t negotiated_max_message_size(std::uint32_t local_limit, std::uint32_t remote);

}  // namespace peerlink
