#include "srtp_handler.hpp"

#include "handler_context.hpp"

namespace peerlink {

bool is_rtcp_datagram(base::ByteView bytes) { return bytes.size() >= 4 && (bytes[1] & 0xE0) == 0xC0; }

namespace {

// count_repeat(): one more packet refused as a repeat on the inbound record of the SSRC the datagram
// names (in the clear in its header); false when there is none to count it on.
bool count_repeat(base::ByteView bytes, HandlerContext& ctx) {
  if (ctx.stats == nullptr || bytes.size() < 12) return false;
  const std::uint32_t ssrc =
      std::uint32_t(bytes[8]) << 24 | std::uint32_t(bytes[9]) << 16 | std::uint32_t(bytes[10]) << 8 | bytes[11];
  InboundRtpStats* inbound = ctx.stats->find_inbound(ssrc);
  if (inbound == nullptr) return false;
  ++inbound->packets_duplicated;
  return true;
}

}  // namespace

base::Status SrtpHandler::handle_read(TaggedMessage message, HandlerContext& ctx) {
  auto* srtp = std::get_if<SrtpPacket>(&message.message);
  if (srtp == nullptr) {
    read_out_.push_back(std::move(message));
    return {};
  }
  const std::string peer = message.transport.peer_addr.to_string();
  if (is_rtcp_datagram(srtp->bytes)) {
    if (!remote_) return base::state_error("remote_srtp_context is not set yet for rtcp_packet " + peer);
    ORV_ASSIGN_OR_RETURN(auto plain, remote_->unprotect_rtcp(srtp->bytes));
    ORV_ASSIGN_OR_RETURN(auto packets, rtc::rtcp::unmarshal(plain));
    if (packets.empty()) return base::invalid_input("empty rtcp_packets");
    read_out_.push_back(media_message(message.now, message.transport, std::move(packets)));
    return {};
  }
  if (!remote_) return base::state_error("remote_srtp_context is not set yet for rtp_packet " + peer);
  auto plain = remote_->unprotect_rtp(srtp->bytes);
  // A repeat of a known stream's packet is counted there rather than said in the log: on a lossy path
  // resends that cross their original come by the hundred.
  if (!plain.ok() && rtc::srtp::is_replay(plain.error()) && count_repeat(srtp->bytes, ctx)) return {};
  if (!plain.ok()) return std::move(plain).error();
  ORV_ASSIGN_OR_RETURN(auto packet, rtc::rtp::Packet::unmarshal(*plain));
  read_out_.push_back(media_message(message.now, message.transport, std::move(packet)));
  return {};
}

base::Status SrtpHandler::handle_write(TaggedMessage message, HandlerContext& /*ctx*/) {
  const std::string peer = message.transport.peer_addr.to_string();
  if (std::holds_alternative<TrackPacket>(message.message)) {
    return base::internal_error("application level track message should never reach here");
  }
  auto* media = std::get_if<DecodedMedia>(&message.message);
  if (media == nullptr) {
    write_out_.push_back(std::move(message));  // SRTP bytes and non-media pass unchanged
    return {};
  }
  if (auto* rtcp = std::get_if<std::vector<rtc::rtcp::Packet>>(&media->packet)) {
    if (rtcp->empty()) return base::invalid_input("empty rtcp_packets");
    if (!local_) return base::state_error("local_srp_context is not set yet for rtcp_packet " + peer);
    ORV_ASSIGN_OR_RETURN(auto protected_bytes, local_->protect_rtcp(rtc::rtcp::marshal(*rtcp)));
    write_out_.push_back(TaggedMessage{message.now, message.transport, SrtpPacket{std::move(protected_bytes)}});
    return {};
  }
  if (!local_) return base::state_error("local_srtp_context is not set yet for rtp_packet " + peer);
  ORV_ASSIGN_OR_RETURN(auto protected_bytes, local_->protect_rtp(std::get<rtc::rtp::Packet>(media->packet).marshal()));
  write_out_.push_back(
      TaggedMessage{message.now, message.transport, SrtpPacket{std::move(protected_bytes)}, message.departure});
  return {};
}

base::Status SrtpHandler::handle_event(PipelineEvent event, HandlerContext& /*ctx*/) {
  if (auto* done = std::get_if<DtlsHandshakeComplete>(&event.kind)) {
    if (done->local) local_ = std::move(done->local);
    if (done->remote) remote_ = std::move(done->remote);
    done->local.reset();
    done->remote.reset();
  }
  event_out_.push_back(std::move(event));
  return {};
}

}  // namespace peerlink
