#include <algorithm>
#include <any>

#include "fmtp.hpp"
#include "handler_context.hpp"
#include "media_handlers.hpp"
#include "rtc/rtp/packet.hpp"

namespace peerlink {

namespace {

constexpr const char* kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr const char* kRidUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
constexpr const char* kRepairedRidUri = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
constexpr std::uint32_t kInterceptorFigureKind = 3;

TransportContext context_of(const rtc::interceptor::Message& m) {
  if (const auto* c = std::any_cast<TransportContext>(&m.transport)) return *c;
  return TransportContext::placeholder();
}

std::optional<std::uint8_t> negotiated_id(const MediaEngine& engine, const char* uri) {
  for (const auto& [id, e] : engine.negotiated_header_extensions()) {
    if (e.uri == uri && (e.is_audio || e.is_video) && id <= 255) return static_cast<std::uint8_t>(id);
  }
  return std::nullopt;
}

// A valid UTF-8 extension value, or empty.
std::string extension_text(const rtc::rtp::Header& header, std::optional<std::uint8_t> id) {
  if (!id) return {};
  auto value = header.get_extension(*id);
  if (!value) return {};
  std::string text(base::as_text(*value));
  if (!is_valid_utf8(text)) return {};
  return text;
}

// awaits_first_stream(): the receiver has no stream yet, only (at most) the encoding without SSRC or
// rid of a track announced without either.
bool awaits_first_stream(const RtpReceiver& r) {
  return std::all_of(r.encodings.begin(), r.encodings.end(), [](const RTCRtpEncodingParameters& e) {
    return !e.ssrc && e.rid.empty();
  });
}

}  // namespace

void InterceptorHandler::bind_remote_stream(HandlerContext& ctx, const rtc::rtp::Packet& packet, base::Instant now) {
  std::uint32_t ssrc = packet.header.ssrc;
  std::uint8_t pt = packet.header.payload_type;
  if (auto rtx = resolve_rtx(*ctx.transceivers, *ctx.media_engine, ssrc, pt)) {
    ssrc = rtx->first;
    pt = rtx->second;
  }
  auto& transceivers = *ctx.transceivers;
  const MediaEngine& engine = *ctx.media_engine;

  auto bind = [&](std::size_t index, const SsrcBinding& binding, const RTCRtpCodecParameters& codec,
                  std::optional<std::string> rid) {
    RtpTransceiver& t = transceivers[index];
    RtpReceiver& r = *t.receiver;
    const RTCRtpParameters params = r.get_parameters(engine);
    ctx.interceptors->bind_remote_stream(stream_info(ssrc, std::nullopt, std::nullopt, codec, params.codecs,
                                                     params.header_extensions));
    if (binding.rtx_ssrc) {
      if (auto rtx_pt = rtx_payload_type_for(pt, params.codecs)) {
        RTCRtpCodecParameters rtx_codec = codec;
        rtx_codec.payload_type = *rtx_pt;
        ctx.interceptors->bind_remote_stream(
            stream_info(*binding.rtx_ssrc, std::nullopt, std::nullopt, rtx_codec, params.codecs, params.header_extensions));
      }
    }
    if (binding.fec_ssrc) {
      if (auto fec_pt = fec_payload_type(params.codecs)) {
        RTCRtpCodecParameters fec_codec = codec;
        fec_codec.payload_type = *fec_pt;
        ctx.interceptors->bind_remote_stream(
            stream_info(*binding.fec_ssrc, std::nullopt, std::nullopt, fec_codec, params.codecs, params.header_extensions));
      }
    }
    ctx.stats->inbound_entry(ssrc, t.kind, r.track_id, t.mid.value_or(""), binding.rtx_ssrc, binding.fec_ssrc, index);
    RTCTrackEventInit track{index, r.track_id, {r.stream_id}, ssrc, std::move(rid)};
    event_out_.push_back(PipelineEvent{now, PeerConnectionEventRecord{std::move(track)}});
  };
  auto codec_for = [&](RtpReceiver& r) -> std::optional<RTCRtpCodecParameters> {
    for (const auto& c : r.get_parameters(engine).codecs) {
      if (c.payload_type == pt) return c;
    }
    return std::nullopt;
  };

  // Declared SSRC: a binding of the negotiated description names it.
  for (std::size_t i = 0; i < transceivers.size(); ++i) {
    auto& t = transceivers[i];
    if (!t.receiver) continue;
    auto binding = std::find_if(t.receiver->ssrc_bindings.begin(), t.receiver->ssrc_bindings.end(),
                                [&](const SsrcBinding& b) { return b.ssrc == ssrc; });
    if (binding == t.receiver->ssrc_bindings.end()) continue;
    auto& encodings = t.receiver->encodings;
    auto e = std::find_if(encodings.begin(), encodings.end(), [&](const auto& x) { return x.ssrc == ssrc; });
    if (e == encodings.end()) break;  // a binding without an encoding: try adoption
    if (!e->codec.mime_type.empty()) return;  // bound already
    auto codec = codec_for(*t.receiver);
    if (!codec) return;  // no codec for the payload type: passes unbound
    e->codec = *codec;
    const SsrcBinding copy = *binding;
    bind(i, copy, *codec, std::nullopt);
    return;
  }
  // Sole transceiver: it adopts the first stream, in place of the encoding without SSRC that a track
  // announced without SSRC and rid gave it.
  if (transceivers.size() == 1 && transceivers[0].receiver && awaits_first_stream(*transceivers[0].receiver)) {
    RtpReceiver& r = *transceivers[0].receiver;
    auto codec = codec_for(r);
    if (!codec) return;
    const SsrcBinding binding{"", ssrc, std::nullopt, std::nullopt};
    r.encodings.clear();
    r.set_ssrc_bindings({binding});
    r.set_encoding_by_ssrc(*codec, ssrc);
    bind(0, binding, *codec, std::nullopt);
    return;
  }
  // By rid (simulcast).
  if (packet.header.extensions.empty()) return;
  const auto mid_id = negotiated_id(engine, kMidUri);
  const auto rid_id = negotiated_id(engine, kRidUri);
  if (!mid_id || !rid_id) return;
  const std::string mid = extension_text(packet.header, mid_id);
  const std::string rid = extension_text(packet.header, rid_id);
  const std::string repaired = extension_text(packet.header, negotiated_id(engine, kRepairedRidUri));
  if (mid.empty() || rid.empty() || !repaired.empty()) return;
  for (std::size_t i = 0; i < transceivers.size(); ++i) {
    auto& t = transceivers[i];
    if (t.mid != mid) continue;
    if (!t.receiver) return;
    auto codec = codec_for(*t.receiver);
    if (!codec) return;
    for (auto& binding : t.receiver->ssrc_bindings) {
      if (binding.rid != rid) continue;
      if (binding.ssrc == ssrc) return;
      binding.ssrc = ssrc;
      const SsrcBinding copy = binding;
      t.receiver->set_encoding_by_rid(*codec, ssrc, rid);
      bind(i, copy, *codec, rid);
      return;
    }
    return;
  }
}

void InterceptorHandler::inbound_rtcp_stats(HandlerContext& ctx, const std::vector<rtc::rtcp::Packet>& packets,
                                            base::Instant now) {
  auto& stats = *ctx.stats;
  auto report_block = [&](const rtc::rtcp::ReceptionReport& block) {
    auto it = stats.outbound.find(block.ssrc);
    if (it == stats.outbound.end()) return;
    auto& r = it->second.remote;
    r.highest_sequence_number = block.last_sequence_number;
    r.packets_lost = block.total_lost;
    r.jitter = static_cast<double>(block.jitter);
    r.fraction_lost = static_cast<double>(block.fraction_lost) / 256.0;
    r.round_trip_time = history_.round_trip_time(block, now);
    if (r.round_trip_time > 0) r.round_trip_time_measurements += 1;
    r.reports_received += 1;
  };
  for (const auto& packet : packets) {
    if (const auto* sr = std::get_if<rtc::rtcp::SenderReport>(&packet)) {
      if (auto it = stats.inbound.find(sr->ssrc); it != stats.inbound.end()) {
        it->second.remote.packets_sent = sr->packet_count;
        it->second.remote.bytes_sent = sr->octet_count;
        it->second.remote.remote_timestamp = now;
        it->second.remote.reports_sent += 1;
      }
      for (const auto& block : sr->reports) report_block(block);
    } else if (const auto* rr = std::get_if<rtc::rtcp::ReceiverReport>(&packet)) {
      for (const auto& block : rr->reports) report_block(block);
    } else if (const auto* nack = std::get_if<rtc::rtcp::TransportLayerNack>(&packet)) {
      if (auto* out = stats.find_outbound(nack->media_ssrc)) out->nack_count += 1;
    } else if (const auto* pli = std::get_if<rtc::rtcp::PictureLossIndication>(&packet)) {
      if (auto* out = stats.find_outbound(pli->media_ssrc)) out->pli_count += 1;
    } else if (const auto* fir = std::get_if<rtc::rtcp::FullIntraRequest>(&packet)) {
      for (const auto& e : fir->entries) {
        if (auto* out = stats.find_outbound(e.ssrc)) out->fir_count += 1;
      }
    } else if (std::holds_alternative<rtc::rtcp::CongestionControlFeedback>(packet)) {
      stats.transport.ccfb_messages_received += 1;
    }
  }
}

void InterceptorHandler::outbound_rtcp_stats(HandlerContext& ctx, const std::vector<rtc::rtcp::Packet>& packets,
                                             base::Instant now) {
  auto& stats = *ctx.stats;
  for (const auto& packet : packets) {
    if (const auto* sr = std::get_if<rtc::rtcp::SenderReport>(&packet)) {
      history_.on_sent(sr->ssrc, rtc::rtcp::compact_ntp(sr->ntp_time), now);
    } else if (const auto* rr = std::get_if<rtc::rtcp::ReceiverReport>(&packet)) {
      for (const auto& block : rr->reports) {
        if (auto* in = stats.find_inbound(block.ssrc)) {
          in->packets_lost = block.total_lost;
          in->jitter = static_cast<double>(block.jitter);
        }
      }
    } else if (const auto* nack = std::get_if<rtc::rtcp::TransportLayerNack>(&packet)) {
      if (auto* in = stats.find_inbound(nack->media_ssrc)) in->nack_count += 1;
    } else if (const auto* pli = std::get_if<rtc::rtcp::PictureLossIndication>(&packet)) {
      if (auto* in = stats.find_inbound(pli->media_ssrc)) in->pli_count += 1;
    } else if (const auto* fir = std::get_if<rtc::rtcp::FullIntraRequest>(&packet)) {
      for (const auto& e : fir->entries) {
        if (auto* in = stats.find_inbound(e.ssrc)) in->fir_count += 1;
      }
    } else if (std::holds_alternative<rtc::rtcp::CongestionControlFeedback>(packet)) {
      stats.transport.ccfb_messages_sent += 1;
    }
  }
}

base::Status InterceptorHandler::handle_read(TaggedMessage message, HandlerContext& ctx) {
  auto* media = std::get_if<DecodedMedia>(&message.message);
  if (!ready_ || media == nullptr) {
    read_out_.push_back(std::move(message));
    return {};
  }
  if (auto* rtcp = std::get_if<std::vector<rtc::rtcp::Packet>>(&media->packet)) {
    inbound_rtcp_stats(ctx, *rtcp, message.now);
  } else {
    const auto& packet = std::get<rtc::rtp::Packet>(media->packet);
    bind_remote_stream(ctx, packet, message.now);
    const std::uint32_t ssrc = packet.header.ssrc;
    if (auto primary = ctx.stats->rtx_primary(ssrc)) {
      if (auto* in = ctx.stats->find_inbound(*primary)) {
        in->retransmitted_packets_received += 1;
        in->retransmitted_bytes_received += packet.payload.size();
      }
    } else if (auto fec = ctx.stats->fec_primary(ssrc)) {
      if (auto* in = ctx.stats->find_inbound(*fec)) {
        in->fec_packets_received += 1;
        in->fec_bytes_received += packet.payload.size();
      }
    }
  }
  return ctx.interceptors->read(
      rtc::interceptor::Message{message.now, std::any(message.transport), std::move(media->packet), {}});
}

std::optional<TaggedMessage> InterceptorHandler::poll_read(HandlerContext& ctx) {
  if (ready_) {
    while (auto m = ctx.interceptors->poll_read()) {
      for (const auto& a : m->attributes) {
        if (a.kind != kInterceptorFigureKind) continue;
        for (auto& [ssrc, s] : ctx.stats->outbound) s.local.interceptor_figure = a.value;
      }
      if (auto* rtcp = rtc::interceptor::as_rtcp(*m); rtcp != nullptr && rtcp->empty()) continue;
      read_out_.push_back(media_message(m->now, context_of(*m), std::move(m->packet)));
    }
  }
  return pop(read_out_);
}

base::Status InterceptorHandler::handle_write(TaggedMessage message, HandlerContext& ctx) {
  auto* media = std::get_if<DecodedMedia>(&message.message);
  if (!ready_ || media == nullptr) {
    write_out_.push_back(std::move(message));
    return {};
  }
  return ctx.interceptors->write(
      rtc::interceptor::Message{message.now, std::any(message.transport), std::move(media->packet), {}});
}

std::optional<TaggedMessage> InterceptorHandler::poll_write(HandlerContext& ctx) {
  if (ready_) {
    while (auto m = ctx.interceptors->poll_write()) {
      if (const auto* rtcp = rtc::interceptor::as_rtcp(*m)) {
        outbound_rtcp_stats(ctx, *rtcp, m->now);
      } else if (const auto* rtp = rtc::interceptor::as_rtp(*m)) {
        const std::uint32_t ssrc = rtp->header.ssrc;
        if (auto* out = ctx.stats->find_outbound(ssrc)) {
          out->header_bytes_sent += rtp->header.marshal_size();
          out->packets_sent += 1;
          out->bytes_sent += rtp->payload.size();
          out->last_packet_sent_timestamp = m->now;
        }
        if (auto primary = ctx.stats->rtx_primary(ssrc)) {
          if (auto* out = ctx.stats->find_outbound(*primary)) {
            out->retransmitted_packets_sent += 1;
            out->retransmitted_bytes_sent += rtp->payload.size();
          }
        }
      }
      TaggedMessage out = media_message(m->now, context_of(*m), std::move(m->packet));
      for (const auto& a : m->attributes) {
        if (a.kind == rtc::interceptor::kDepartureAttribute) out.departure = static_cast<std::uint64_t>(a.value);
      }
      write_out_.push_back(std::move(out));
    }
  }
  return pop(write_out_);
}

base::Status InterceptorHandler::handle_event(PipelineEvent event, HandlerContext& /*ctx*/) {
  if (std::holds_alternative<DtlsHandshakeComplete>(event.kind)) ready_ = true;
  event_out_.push_back(std::move(event));
  return {};
}

base::Status InterceptorHandler::handle_timeout(base::Instant now, HandlerContext& ctx) {
  if (!ready_) return {};
  auto status = ctx.interceptors->handle_timeout(now);
  while (ctx.interceptors->poll_event()) {
  }  // congestion targets are read by the estimator's owner, not here
  return status;
}

std::optional<base::Instant> InterceptorHandler::poll_timeout(const HandlerContext& ctx) const {
  if (!ready_) return std::nullopt;
  return ctx.interceptors->poll_timeout();
}

}  // namespace peerlink
