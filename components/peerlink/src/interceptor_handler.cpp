#include <algorithm>
#include <any>
#include <deque>
#include <optional>
#include <string>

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

std::optional<RTCRtpCodecParameters> codec_for(RtpReceiver& r, const MediaEngine& engine, std::uint8_t payload_type) {
  for (const auto& c : r.get_parameters(engine).codecs) {
    if (c.payload_type == payload_type) return c;
  }
  return std::nullopt;
}

// A new remote stream: its SSRC and payload type (an RTX packet's: those of the stream it repairs).
struct RemoteStream {
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
};

// What one way of finding a stream's transceiver found: nothing (the next way is tried), a stream to
// leave unbound, or the binding to make (transceiver index, binding, codec, rid of a simulcast stream).
struct StreamMatch {
  enum class Kind : std::uint8_t { None, Leave, Bind };
  Kind kind = Kind::None;
  std::size_t index = 0;
  SsrcBinding binding;
  RTCRtpCodecParameters codec;
  std::optional<std::string> rid;
};

StreamMatch leave() { return StreamMatch{StreamMatch::Kind::Leave, 0, {}, {}, std::nullopt}; }

// A binding of the negotiated description names the SSRC. A stream bound already, or whose payload
// type has no codec, is left; a binding without an encoding falls through to adoption.
StreamMatch match_declared_ssrc(std::vector<RtpTransceiver>& transceivers, const MediaEngine& engine,
                                RemoteStream stream) {
  for (std::size_t i = 0; i < transceivers.size(); ++i) {
    auto& t = transceivers[i];
    if (!t.receiver) continue;
    auto binding = std::find_if(t.receiver->ssrc_bindings.begin(), t.receiver->ssrc_bindings.end(),
                                [&](const SsrcBinding& b) { return b.ssrc == stream.ssrc; });
    if (binding == t.receiver->ssrc_bindings.end()) continue;
    auto& encodings = t.receiver->encodings;
    auto e = std::find_if(encodings.begin(), encodings.end(), [&](const auto& x) { return x.ssrc == stream.ssrc; });
    if (e == encodings.end()) break;  // a binding without an encoding: try adoption
    if (!e->codec.mime_type.empty()) return leave();  // bound already
    auto codec = codec_for(*t.receiver, engine, stream.payload_type);
    if (!codec) return leave();  // no codec for the payload type: passes unbound
    e->codec = *codec;
    return StreamMatch{StreamMatch::Kind::Bind, i, *binding, *codec, std::nullopt};
  }
  return StreamMatch{};
}

// Sole transceiver: it adopts the first stream, in place of the encoding without SSRC that a track
// announced without SSRC and rid gave it.
StreamMatch adopt_first_stream(std::vector<RtpTransceiver>& transceivers, const MediaEngine& engine,
                               RemoteStream stream) {
  if (transceivers.size() != 1 || !transceivers[0].receiver || !awaits_first_stream(*transceivers[0].receiver)) {
    return StreamMatch{};
  }
  RtpReceiver& r = *transceivers[0].receiver;
  auto codec = codec_for(r, engine, stream.payload_type);
  if (!codec) return leave();
  const SsrcBinding binding{"", stream.ssrc, std::nullopt, std::nullopt};
  r.encodings.clear();
  r.set_ssrc_bindings({binding});
  r.set_encoding_by_ssrc(*codec, stream.ssrc);
  return StreamMatch{StreamMatch::Kind::Bind, 0, binding, *codec, std::nullopt};
}

// By rid (simulcast): the packet's mid and rid extensions (not a repair stream's) name the
// transceiver and its binding, which takes the SSRC.
StreamMatch match_rid(std::vector<RtpTransceiver>& transceivers, const MediaEngine& engine, RemoteStream stream,
                      const rtc::rtp::Header& header) {
  if (header.extensions.empty()) return leave();
  const auto mid_id = negotiated_id(engine, kMidUri);
  const auto rid_id = negotiated_id(engine, kRidUri);
  if (!mid_id || !rid_id) return leave();
  const std::string mid = extension_text(header, mid_id);
  const std::string rid = extension_text(header, rid_id);
  const std::string repaired = extension_text(header, negotiated_id(engine, kRepairedRidUri));
  if (mid.empty() || rid.empty() || !repaired.empty()) return leave();
  auto t = std::find_if(transceivers.begin(), transceivers.end(), [&](const RtpTransceiver& x) { return x.mid == mid; });
  if (t == transceivers.end() || !t->receiver) return leave();
  auto codec = codec_for(*t->receiver, engine, stream.payload_type);
  if (!codec) return leave();
  auto& bindings = t->receiver->ssrc_bindings;
  auto binding = std::find_if(bindings.begin(), bindings.end(), [&](const SsrcBinding& b) { return b.rid == rid; });
  if (binding == bindings.end() || binding->ssrc == stream.ssrc) return leave();
  binding->ssrc = stream.ssrc;
  const SsrcBinding copy = *binding;
  t->receiver->set_encoding_by_rid(*codec, stream.ssrc, rid);
  return StreamMatch{StreamMatch::Kind::Bind, static_cast<std::size_t>(t - transceivers.begin()), copy, *codec, rid};
}

// bind_streams(): the interceptors learn the stream (with its RTX and FEC streams), its inbound
// statistics start, and the track event is queued on `events`.
void bind_streams(HandlerContext& ctx, const StreamMatch& match, RemoteStream stream, base::Instant now,
                  std::deque<PipelineEvent>& events) {
  RtpTransceiver& t = (*ctx.transceivers)[match.index];
  RtpReceiver& r = *t.receiver;
  const RTCRtpParameters params = r.get_parameters(*ctx.media_engine);
  const SsrcBinding& binding = match.binding;
  for (const auto& info : remote_stream_infos(stream.ssrc, binding.rtx_ssrc, binding.fec_ssrc, match.codec, params)) {
    ctx.interceptors->bind_remote_stream(info);
  }
  ctx.stats->inbound_entry(stream.ssrc, t.kind, r.track_id, t.mid.value_or(""), binding.rtx_ssrc, binding.fec_ssrc,
                           match.index);
  RTCTrackEventInit track{match.index, r.track_id, {r.stream_id}, stream.ssrc, match.rid};
  events.push_back(PipelineEvent{now, PeerConnectionEventRecord{std::move(track)}});
}

// count_feedback(): a NACK, PLI or FIR counts against the streams it names (`find` gives their
// statistics, or null); other packets count nothing.
template <class Find>
void count_feedback(const rtc::rtcp::Packet& packet, const Find& find) {
  if (const auto* nack = std::get_if<rtc::rtcp::TransportLayerNack>(&packet)) {
    if (auto* s = find(nack->media_ssrc)) s->nack_count += 1;
  } else if (const auto* pli = std::get_if<rtc::rtcp::PictureLossIndication>(&packet)) {
    if (auto* s = find(pli->media_ssrc)) s->pli_count += 1;
  } else if (const auto* fir = std::get_if<rtc::rtcp::FullIntraRequest>(&packet)) {
    for (const auto& e : fir->entries) {
      if (auto* s = find(e.ssrc)) s->fir_count += 1;
    }
  }
}

// count_sent_rtp(): a sent packet counts for its stream and, for a retransmission, for the stream
// it repairs.
void count_sent_rtp(StatsAccumulator& stats, const rtc::rtp::Packet& rtp, base::Instant now) {
  const std::uint32_t ssrc = rtp.header.ssrc;
  if (auto* out = stats.find_outbound(ssrc)) {
    out->header_bytes_sent += rtp.header.marshal_size();
    out->packets_sent += 1;
    out->bytes_sent += rtp.payload.size();
    out->last_packet_sent_timestamp = now;
  }
  if (auto primary = stats.rtx_primary(ssrc)) {
    if (auto* out = stats.find_outbound(*primary)) {
      out->retransmitted_packets_sent += 1;
      out->retransmitted_bytes_sent += rtp.payload.size();
    }
  }
}

}  // namespace

// Three ways find the transceiver a new remote stream belongs to, tried in order: a binding of the
// negotiated description that names its SSRC; the sole transceiver adopting the first stream; the
// mid and rid header extensions (simulcast). The first that matches binds the stream.
void InterceptorHandler::bind_remote_stream(HandlerContext& ctx, const rtc::rtp::Packet& packet, base::Instant now) {
  RemoteStream stream{packet.header.ssrc, packet.header.payload_type};
  if (auto rtx = resolve_rtx(*ctx.transceivers, *ctx.media_engine, stream.ssrc, stream.payload_type)) {
    stream = RemoteStream{rtx->first, rtx->second};
  }
  auto& transceivers = *ctx.transceivers;
  const MediaEngine& engine = *ctx.media_engine;
  StreamMatch match = match_declared_ssrc(transceivers, engine, stream);
  if (match.kind == StreamMatch::Kind::None) match = adopt_first_stream(transceivers, engine, stream);
  if (match.kind == StreamMatch::Kind::None) match = match_rid(transceivers, engine, stream, packet.header);
  if (match.kind == StreamMatch::Kind::Bind) bind_streams(ctx, match, stream, now, event_out_);
}

void InterceptorHandler::record_report_block(StatsAccumulator& stats, const rtc::rtcp::ReceptionReport& block,
                                             base::Instant now) {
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
}

void InterceptorHandler::inbound_rtcp_stats(HandlerContext& ctx, const std::vector<rtc::rtcp::Packet>& packets,
                                            base::Instant now) {
  auto& stats = *ctx.stats;
  auto outbound = [&](std::uint32_t ssrc) { return stats.find_outbound(ssrc); };
  for (const auto& packet : packets) {
    if (const auto* sr = std::get_if<rtc::rtcp::SenderReport>(&packet)) {
      if (auto it = stats.inbound.find(sr->ssrc); it != stats.inbound.end()) {
        it->second.remote.packets_sent = sr->packet_count;
        it->second.remote.bytes_sent = sr->octet_count;
        it->second.remote.remote_timestamp = now;
        it->second.remote.reports_sent += 1;
      }
      for (const auto& block : sr->reports) record_report_block(stats, block, now);
    } else if (const auto* rr = std::get_if<rtc::rtcp::ReceiverReport>(&packet)) {
      for (const auto& block : rr->reports) record_report_block(stats, block, now);
    } else if (std::holds_alternative<rtc::rtcp::CongestionControlFeedback>(packet)) {
      stats.transport.ccfb_messages_received += 1;
    } else {
      count_feedback(packet, outbound);
    }
  }
}

void InterceptorHandler::outbound_rtcp_stats(HandlerContext& ctx, const std::vector<rtc::rtcp::Packet>& packets,
                                             base::Instant now) {
  auto& stats = *ctx.stats;
  auto inbound = [&](std::uint32_t ssrc) { return stats.find_inbound(ssrc); };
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
    } else if (std::holds_alternative<rtc::rtcp::CongestionControlFeedback>(packet)) {
      stats.transport.ccfb_messages_sent += 1;
    } else {
      count_feedback(packet, inbound);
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
        count_sent_rtp(*ctx.stats, *rtp, m->now);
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
