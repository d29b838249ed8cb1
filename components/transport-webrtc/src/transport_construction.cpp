// WebRtcTransport::create: the session's peer connection (session_peer.hpp), built on the transport's
// runtime, and the driver that runs it.
#include <utility>

#include "asio_runtime.hpp"
#include "driver_core.hpp"
#include "negotiation_tasks.hpp"
#include "session_peer.hpp"
#include "transport_engine.hpp"
#include "transport_webrtc/webrtc_transport.hpp"

namespace transport {
namespace {

// Works in two steps: prepare() fills the three members from the setup and build() moves them out,
// so each build() needs its own prepare() first.
class PeerlinkFactory final : public PeerConnectionFactory {
 public:
  base::Status prepare(const PeerSetup& setup) override {
    // Media goes first, so a codec or interceptor error returns before any member has changed.
    auto media = session_peer_media(setup);
    if (!media.ok()) return media.error();
    media_ = std::move(media).value();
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
    // DriverCore::start() needs the concrete AsioRuntime, so any other executor is turned down
    // here, while the prepared members are still intact.
    auto* runtime = dynamic_cast<AsioRuntime*>(&executor);
    if (runtime == nullptr) {
      reply.send(base::internal_error("the peer connection driver needs the transport's own runtime"));
      return;
    }
    auto pc = build_session_peer(std::move(media_), std::move(configuration_), base::monotonic_now());
    if (!pc.ok()) {
      reply.send(pc.error());
      return;
    }
    // `events` and the driver settings move only once the peer connection exists; an error from
    // either stage goes back through `reply` unchanged.
    auto core = DriverCore::start(*runtime, std::move(pc).value(), std::move(driver_), std::move(events));
    if (!core.ok()) {
      reply.send(core.error());
      return;
    }
    // The handle is made from the core's link alone; the local `core` result goes away when
    // build() returns.
    reply.send(Reply(make_peer_handle((*core)->link())));
  }

 private:
  SessionPeerMedia media_;
  peerlink::RTCConfiguration configuration_;
  DriverConfig driver_;
};

}  // namespace

// Supplies the real runtime, waiter and factory, then wraps the engine built from them; if the
// engine fails, its error is returned and no transport is made.
base::Result<std::unique_ptr<WebRtcTransport>> WebRtcTransport::create(TransportRole role, TransportConfig config) {
  EngineDeps deps;
  deps.start_runtime = []() -> base::Result<std::unique_ptr<Executor>> {
    auto runtime = AsioRuntime::start();
    if (!runtime.ok()) return runtime.error();
    // The concrete type is hidden here and recovered by the cast in PeerlinkFactory::build(), so a
    // different runtime would need both places changed.
    return std::unique_ptr<Executor>(std::move(runtime).value());
  };
  deps.waiter = std::make_shared<RealStepWaiter>();
  deps.factory = std::make_unique<PeerlinkFactory>();
  auto engine = TransportEngine::create(role, std::move(config), std::move(deps));
  if (!engine.ok()) return engine.error();
  return std::make_unique<WebRtcTransport>(std::move(engine).value());
}

}  // namespace transport
