#include "session_peer.hpp"

#include <utility>

#include "rtc/congestion/congestion_interceptor.hpp"
#include "rtc/dtls/crypto_provider.hpp"
#include "rtc/interceptor/pacer.hpp"
#include "rtc/interceptor/stream_info.hpp"
#include "rtc/interceptor/twcc.hpp"
#include "negotiation_tasks.hpp"
#include "video_framing.hpp"

namespace transport {
namespace {

constexpr std::uint32_t kCongestionPosition = 1000;
constexpr std::uint32_t kTwccSenderPosition = 2000;
constexpr std::uint32_t kPacerPosition = 3000;
constexpr std::uint32_t kTwccReceiverPosition = 8000;
constexpr std::size_t kPacerQueueLimit = 4096;
// The longest a video packet waits in the pacer. A remote-control picture must stay fresh: a key frame
// that the estimate would spread over seconds (a misread lossy link gives a few hundred kbit/s) leaves
// within this instead, and the host's source skips frames rather than queue them behind it.
constexpr base::Duration kPacerMaxQueueTime = std::chrono::milliseconds(250);
// What an idle pacer may send at once: what the estimate carries in a frame interval at 60 frames a
// second. So a frame the link carries in its interval (the preset's average frame at its rate) leaves
// whole as it comes, where at the pacing rate a 12.5 KB frame's last packets waited 6 ms, and the
// bottleneck it meets drains it before the next frame comes; a larger one (a key frame) sends that
// much at once and is spread at the pacing rate for the rest.
constexpr base::Duration kFrameInterval = std::chrono::microseconds(16'667);
// While the estimator sees headroom above its target (this sender uses well below it, and no delay
// growth, decrease or loss shows), a key frame leaves within two frame intervals, at no more than four
// times the pacing rate. The target of a light picture is only what its own rate lets the estimate
// reach (4 Mbit/s for 1.3), and at that pacing rate a 1440p key frame (about 114 KB) took 130 ms to
// leave: the new stream of a quality change, and every periodic key frame, came that much late.
constexpr rtc::interceptor::PacerBurst kPacerBurst{2 * kFrameInterval, 4.0};

peerlink::RTCRtpCodecParameters h264_codec_parameters() {
  return peerlink::RTCRtpCodecParameters{kH264MimeType, kH264ClockRate, 0, kH264Fmtp, {}, kH264PayloadType};
}

// configure_congestion_control(): transport-cc feedback and the transport-wide sequence extension for
// video, then audio; the estimator at 1000, the TWCC sender at 2000 and the TWCC receiver at 8000.
base::Result<rtc::interceptor::Registry> configure_congestion_control(rtc::interceptor::Registry registry,
                                                                      const CongestionTuning& tuning,
                                                                      std::shared_ptr<GccStats> stats,
                                                                      peerlink::MediaEngine& engine) {
  const std::string uri(rtc::interceptor::kTransportCcUri);
  for (auto kind : {peerlink::RTPCodecType::Video, peerlink::RTPCodecType::Audio}) {
    engine.register_feedback(peerlink::RTCRtcpFeedback{"transport-cc", ""}, kind);
    ORV_TRY(engine.register_header_extension(uri, kind));
  }
  rtc::congestion::GccConfig config{static_cast<double>(tuning.initial_bps), static_cast<double>(tuning.min_bps),
                                    static_cast<double>(tuning.max_bps)};
  registry.add(kCongestionPosition, rtc::congestion::CongestionInterceptor::factory(
                                        config, [stats](const rtc::congestion::Gcc& gcc) { stats->publish_from(gcc); }));
  registry.add(kTwccSenderPosition, rtc::interceptor::TwccSender::factory());
  registry.add(kTwccReceiverPosition, rtc::interceptor::TwccReceiver::factory({std::chrono::milliseconds(100), std::nullopt}));
  return registry;
}

}  // namespace

base::Result<SessionPeerMedia> session_peer_media(const PeerSetup& setup) {
  SessionPeerMedia media;
  if (auto registered = media.engine.register_codec(h264_codec_parameters(), peerlink::RTPCodecType::Video);
      !registered.ok()) {
    return registered.error().with_context("codec registration failed");
  }
  if (auto registered = media.engine.register_header_extension(kFrameIdExtensionUri, peerlink::RTPCodecType::Video);
      !registered.ok()) {
    return registered.error().with_context("header extension registration failed");
  }
  rtc::interceptor::Registry registry;
  if (setup.role == TransportRole::Host && setup.tuning && setup.gcc_stats) {
    auto congestion = configure_congestion_control(std::move(registry), *setup.tuning, setup.gcc_stats, media.engine);
    if (!congestion.ok()) return congestion.error().with_context("congestion setup failed");
    registry = std::move(congestion).value();
    rtc::interceptor::PacerConfig pacer;
    pacer.initial_bps = static_cast<double>(setup.tuning->initial_bps);
    pacer.queue_limit = kPacerQueueLimit;
    pacer.max_queue_time = kPacerMaxQueueTime;
    pacer.burst = kPacerBurst;
    // The credit is kept in time at the pacing rate, which runs `headroom` times the estimate.
    pacer.max_catch_up = std::chrono::duration_cast<base::Duration>(kFrameInterval / pacer.headroom);
    pacer.gauge = setup.pacer_gauge;
    registry.add(kPacerPosition, rtc::interceptor::Pacer::factory(pacer));
  }
  auto defaults = peerlink::register_default_interceptors(std::move(registry), media.engine);
  if (!defaults.ok()) return defaults.error().with_context("interceptor setup failed");
  media.registry = std::move(defaults).value();
  return media;
}

base::Result<peerlink::RTCPeerConnection> build_session_peer(SessionPeerMedia media,
                                                             peerlink::RTCConfiguration configuration,
                                                             base::Instant now) {
  auto provider = rtc::dtls::openssl_crypto_provider();
  if (!provider) return base::internal_error("failed to resolve a default crypto provider: no provider");
  // A resend the receiver asked for comes behind every packet sent since the loss (a key frame is
  // hundreds): the inbound replay window spans what the NACK responder keeps for resending (1024
  // packets), or SRTP refuses the resend as too old.
  peerlink::SettingEngine settings;
  settings.srtp_replay_window = 1024;
  return peerlink::RTCConfigurationBuilder()
      .with_configuration(std::move(configuration))
      .with_media_engine(std::move(media.engine))
      .with_interceptor_registry(std::move(media.registry))
      .with_crypto_provider(std::move(provider))
      .with_setting_engine(std::move(settings))
      .build(now);
}

}  // namespace transport
