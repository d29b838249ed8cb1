// WebRtcTransport::create: the media engine and interceptors of a session (H.264 at payload type 102,
// the frame-id extension, the host's congestion stack, the default interceptors), the peer-connection
// build on the transport's runtime, and the driver that runs it.
#include <utility>

#include "asio_runtime.hpp"
#include "driver_core.hpp"
#include "negotiation_tasks.hpp"
#include "rtc/congestion/congestion_interceptor.hpp"
#include "rtc/interceptor/pacer.hpp"
#include "rtc/interceptor/stream_info.hpp"
#include "rtc/interceptor/twcc.hpp"
#include "transport_engine.hpp"
#include "transport_webrtc/webrtc_transport.hpp"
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
// Above a target the bottleneck's queue set, the pacer runs ahead (at its headroom, for the
// queue-time bound, in a burst) for no more than this at the target's rate: on a capped link, a source
// that makes more than the target (a preset's bitrate, resends) would otherwise go on at the
// headroom's rate above the estimate and overflow the cap's queue.
constexpr base::Duration kPacerCredit = std::chrono::milliseconds(250);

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

class PeerlinkFactory final : public PeerConnectionFactory {
 public:
  base::Status prepare(const PeerSetup& setup) override {
    if (auto registered = engine_.register_codec(h264_codec_parameters(), peerlink::RTPCodecType::Video); !registered.ok()) {
      return registered.error().with_context("codec registration failed");
    }
    if (auto registered = engine_.register_header_extension(kFrameIdExtensionUri, peerlink::RTPCodecType::Video);
        !registered.ok()) {
      return registered.error().with_context("header extension registration failed");
    }
    rtc::interceptor::Registry registry;
    if (setup.role == TransportRole::Host && setup.tuning && setup.gcc_stats) {
      auto congestion = configure_congestion_control(std::move(registry), *setup.tuning, setup.gcc_stats, engine_);
      if (!congestion.ok()) return congestion.error().with_context("congestion setup failed");
      registry = std::move(congestion).value();
      rtc::interceptor::PacerConfig pacer;
      pacer.initial_bps = static_cast<double>(setup.tuning->initial_bps);
      pacer.queue_limit = kPacerQueueLimit;
      pacer.max_queue_time = kPacerMaxQueueTime;
      pacer.burst = kPacerBurst;
      pacer.credit = kPacerCredit;
      // The credit is kept in time at the pacing rate, which runs `headroom` times the estimate.
      pacer.max_catch_up = std::chrono::duration_cast<base::Duration>(kFrameInterval / pacer.headroom);
      pacer.gauge = setup.pacer_gauge;
      registry.add(kPacerPosition, rtc::interceptor::Pacer::factory(pacer));
    }
    auto defaults = peerlink::register_default_interceptors(std::move(registry), engine_);
    if (!defaults.ok()) return defaults.error().with_context("interceptor setup failed");
    registry_ = std::move(defaults).value();
    for (const auto& url : setup.ice_server_urls) {
      configuration_.ice_servers.push_back(peerlink::RTCIceServer{{url}, "", ""});
    }
    driver_.bind_ip = setup.bind_address;
    driver_.candidate_filter = setup.candidate_filter;
    driver_.stun_urls = setup.ice_server_urls;
    driver_.emulated_link = setup.emulated_link;
    return {};
  }

  void build(Executor& executor, std::shared_ptr<PeerEventHandler> events,
             ReplyTo<base::Result<std::shared_ptr<PeerConnectionHandle>>> reply) override {
    using Reply = base::Result<std::shared_ptr<PeerConnectionHandle>>;
    auto* runtime = dynamic_cast<AsioRuntime*>(&executor);
    if (runtime == nullptr) {
      reply.send(base::internal_error("the peer connection driver needs the transport's own runtime"));
      return;
    }
    auto provider = rtc::dtls::openssl_crypto_provider();
    if (!provider) {
      reply.send(base::internal_error("failed to resolve a default crypto provider: no provider"));
      return;
    }
    // A resend the receiver asked for comes behind every packet sent since the loss (a key frame is
    // hundreds): the inbound replay window spans what the NACK responder keeps for resending (1024
    // packets), or SRTP refuses the resend as too old.
    peerlink::SettingEngine settings;
    settings.srtp_replay_window = 1024;
    auto pc = peerlink::RTCConfigurationBuilder()
                  .with_configuration(std::move(configuration_))
                  .with_media_engine(std::move(engine_))
                  .with_interceptor_registry(std::move(registry_))
                  .with_crypto_provider(std::move(provider))
                  .with_setting_engine(std::move(settings))
                  .build(base::monotonic_now());
    if (!pc.ok()) {
      reply.send(pc.error());
      return;
    }
    auto core = DriverCore::start(*runtime, std::move(pc).value(), std::move(driver_), std::move(events));
    if (!core.ok()) {
      reply.send(core.error());
      return;
    }
    reply.send(Reply(make_peer_handle((*core)->link())));
  }

 private:
  peerlink::MediaEngine engine_;
  rtc::interceptor::Registry registry_;
  peerlink::RTCConfiguration configuration_;
  DriverConfig driver_;
};

}  // namespace

base::Result<std::unique_ptr<WebRtcTransport>> WebRtcTransport::create(TransportRole role, TransportConfig config) {
  EngineDeps deps;
  deps.start_runtime = []() -> base::Result<std::unique_ptr<Executor>> {
    auto runtime = AsioRuntime::start();
    if (!runtime.ok()) return runtime.error();
    return std::unique_ptr<Executor>(std::move(runtime).value());
  };
  deps.waiter = std::make_shared<RealStepWaiter>();
  deps.factory = std::make_unique<PeerlinkFactory>();
  auto engine = TransportEngine::create(role, std::move(config), std::move(deps));
  if (!engine.ok()) return engine.error();
  return std::make_unique<WebRtcTransport>(std::move(engine).value());
}

}  // namespace transport
