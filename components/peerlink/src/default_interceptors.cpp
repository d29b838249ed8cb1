/*
 * Adds the default interceptors to a registry and announces the matching RTCP feedback and RTP
 * header extensions on the media engine. The public function runs four steps in turn: loss repair,
 * stream id extensions, transport-wide congestion feedback, and RTCP reports. The extension steps
 * can fail, and the first error ends the sequence.
 */
#include "peerlink/peer_connection.hpp"
#include "rtc/interceptor/nack.hpp"
#include "rtc/interceptor/reports.hpp"
#include "rtc/interceptor/twcc.hpp"

namespace peerlink {

namespace {

constexpr const char* kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr const char* kRidUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
constexpr const char* kRepairedRidUri = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

// Sets up both directions of loss repair: the responder answers the peer's requests for packets
// sent from here, and the generator requests missing incoming ones at a 100 ms interval. The
// feedback is registered for video only.
void register_nack(rtc::interceptor::Registry& registry, MediaEngine& engine) {
  engine.register_feedback(RTCRtcpFeedback{"nack", ""}, RTPCodecType::Video);
  engine.register_feedback(RTCRtcpFeedback{"nack", "pli"}, RTPCodecType::Video);
  registry.add(4000, rtc::interceptor::NackResponder::factory(rtc::interceptor::NackResponderConfig{1024}));
  rtc::interceptor::NackGeneratorConfig generator;
  generator.log_size = 512;
  generator.interval = std::chrono::milliseconds(100);
  registry.add(7000, rtc::interceptor::NackGenerator::factory(generator));
}

base::Status register_stream_id_extensions(MediaEngine& engine) {
  // Stops at the first refusal: if kRidUri is refused, kMidUri stays registered and
  // kRepairedRidUri is never tried.
  for (const char* uri : {kMidUri, kRidUri, kRepairedRidUri}) {
    ORV_TRY(engine.register_header_extension(uri, RTPCodecType::Video));
  }
  return {};
}

base::Status register_twcc_receiver(rtc::interceptor::Registry& registry, MediaEngine& engine) {
  const std::string uri(rtc::interceptor::kTransportCcUri);
  for (RTPCodecType kind : {RTPCodecType::Video, RTPCodecType::Audio}) {
    engine.register_feedback(RTCRtcpFeedback{"transport-cc", ""}, kind);
    ORV_TRY(engine.register_header_extension(uri, kind));
  }
  rtc::interceptor::TwccReceiverConfig config;
  config.interval = std::chrono::milliseconds(100);
  // Reached only after both video and audio have their extension, so an error above leaves the
  // registry without this receiver.
  registry.add(8000, rtc::interceptor::TwccReceiver::factory(config));
  return {};
}

// Needs no media engine, as these reports register no feedback type or header extension here.
void register_rtcp_reports(rtc::interceptor::Registry& registry) {
  rtc::interceptor::ReceiverReportConfig receiver;
  receiver.interval = std::chrono::seconds(1);
  registry.add(10000, rtc::interceptor::ReceiverReportGenerator::factory(receiver));
  rtc::interceptor::SenderReportConfig sender;
  sender.interval = std::chrono::seconds(1);
  registry.add(11000, rtc::interceptor::SenderReportGenerator::factory(sender));
}

}  // namespace

// The registry travels by value and comes back only on success. The media engine is changed in
// place, so a failure in a later step leaves the earlier registrations in it.
base::Result<rtc::interceptor::Registry> register_default_interceptors(rtc::interceptor::Registry registry,
                                                                       MediaEngine& media_engine) {
  register_nack(registry, media_engine);
  ORV_TRY(register_stream_id_extensions(media_engine));
  ORV_TRY(register_twcc_receiver(registry, media_engine));
  register_rtcp_reports(registry);
  return registry;
}

}  // namespace peerlink
