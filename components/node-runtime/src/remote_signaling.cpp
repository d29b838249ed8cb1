#include <future>
#include <thread>

#include "base/thread.hpp"
#include "node_runtime/signaling_client.hpp"
#include "signaling_actor.hpp"
#include "signaling_http.hpp"
#include "signaling_router.hpp"
#include "signaling_shared.hpp"

namespace node {

struct RemoteSignaling::Impl {
  RemoteSignalingConfig config;
  RemoteSignalingOptions options;
  std::shared_ptr<SignalingShared> shared = std::make_shared<SignalingShared>();
  std::shared_ptr<SignalingCommands> commands = std::make_shared<SignalingCommands>(kCommandQueueCapacity);
  SignalingRouter router;
  base::Guarded<std::optional<base::Instant>> last_poll{"http poll lock"};
  std::jthread actor;

  base::Instant now() const { return options.now ? options.now() : base::monotonic_now(); }
};

RemoteSignalingConfig RemoteSignaling::new_config(std::string base_url, std::string device_id,
                                                  std::string bearer_token) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return RemoteSignalingConfig{std::move(base_url), std::string(kSignalingPath), std::move(device_id),
                               std::move(bearer_token)};
}

std::unique_ptr<RemoteSignaling> RemoteSignaling::start(RemoteSignalingConfig config, RemoteSignalingOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->options = std::move(options);
  ActorSetup setup{impl->config, impl->options, impl->shared, impl->commands};
  try {
    impl->actor = base::spawn_named("sig-" + impl->config.device_id,
                                    [setup = std::move(setup)]() mutable { run_signaling_actor(std::move(setup)); });
  } catch (const base::InvariantBroken&) {
    base::broken_invariant("spawn signaling actor");
  }
  return std::unique_ptr<RemoteSignaling>(new RemoteSignaling(std::move(impl)));
}

RemoteSignaling::RemoteSignaling(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RemoteSignaling::~RemoteSignaling() {
  // A Stop that does not fit the queue is replaced by closing the sending side: the actor ends once
  // it has worked through what is queued.
  impl_->commands->try_send(StopCommand{});
  impl_->commands->close_sender();
  if (impl_->actor.joinable()) impl_->actor.join();
}

base::Status RemoteSignaling::send(protocol::SignalingEnvelope envelope) {
  const bool to_service = envelope.to_device_id == kServiceDeviceId;
  ReplySender reply;
  std::future<SendReply> answer = reply.get_future();
  switch (impl_->commands->try_send(SendCommand{std::move(envelope), std::move(reply)})) {
    case base::SendOutcome::Sent: break;
    case base::SendOutcome::Full: return base::state_error("signaling send queue full");
    case base::SendOutcome::Closed: return base::state_error("signaling actor stopped");
  }
  if (answer.wait_for(impl_->options.timings.send_timeout) != std::future_status::ready) {
    return base::timeout_error("signaling send timed out");
  }
  SendReply result;
  try {
    result = answer.get();
  } catch (const std::future_error&) {
    // The actor dropped the request unanswered (it ended, or a newer Send took the same message_id).
    return base::timeout_error("signaling send timed out");
  }
  if (!result.accepted) return base::peer_error(std::move(result.error));
  auto counters = impl_->shared->counters.lock();
  ++counters->sent;
  if (to_service) ++counters->service_sent;
  return {};
}

namespace {

// hand_over_queued() moves what the link queued to result, moves last_seq to it and acknowledges it.
void hand_over_queued(RemoteSignaling::Impl& impl, std::vector<InboundEnvelope>& result) {
  std::deque<std::pair<std::uint64_t, protocol::SignalingEnvelope>> taken;
  std::swap(taken, *impl.shared->inbound.lock());
  // The cursor is the seq of the newest envelope taken. It is the largest one, except after a
  // service restart, when the service numbers from 1 again and the newest seq is the lower one.
  std::uint64_t newest = 0;
  for (auto& [seq, envelope] : taken) {
    const bool for_host = impl.router.for_host(envelope);
    result.push_back(InboundEnvelope{std::move(envelope), for_host});
    newest = seq;
  }
  if (newest > 0) {
    impl.shared->last_seq.store(newest);
    impl.commands->try_send(AckCommand{newest});  // an Ack that does not fit is dropped
  }
}

}  // namespace

std::vector<InboundEnvelope> RemoteSignaling::poll_inbound() {
  std::vector<InboundEnvelope> result;
  hand_over_queued(*impl_, result);
  if (impl_->shared->ws_up.load()) return result;
  {
    auto last = impl_->last_poll.lock();
    const base::Instant now = impl_->now();
    if (*last && now - **last < impl_->options.timings.poll_interval) return result;
    *last = now;
  }
  // The poll runs outside the lock: no lock is held across a network request. It takes its turn
  // against the hello of a new link (IntakeTurn) and is left out when that link came up.
  if (!impl_->shared->begin_poll()) return result;
  struct EndPoll {
    SignalingShared& shared;
    ~EndPoll() { shared.end_poll(); }
  } end_poll{*impl_->shared};
  // What a link that ended since the first take left queued is older than what the poll brings.
  hand_over_queued(*impl_, result);
  for (auto& envelope : http_poll(impl_->config, impl_->options, *impl_->shared)) {
    const bool for_host = impl_->router.for_host(envelope);
    result.push_back(InboundEnvelope{std::move(envelope), for_host});
  }
  return result;
}

std::uint64_t RemoteSignaling::service_sends() const { return impl_->shared->counters.lock()->service_sent; }

SignalingCounters RemoteSignaling::counters() const { return *impl_->shared->counters.lock(); }

bool RemoteSignaling::ws_up() const { return impl_->shared->ws_up.load(); }

std::uint64_t RemoteSignaling::last_seq() const { return impl_->shared->last_seq.load(); }

const RemoteSignalingConfig& RemoteSignaling::config() const { return impl_->config; }

std::string RemoteSignaling::describe() const {
  const SignalingCounters counters = this->counters();
  return "remote(" + impl_->config.base_url + impl_->config.path + ", ws=" + (ws_up() ? "up" : "down") +
         ", sent=" + std::to_string(counters.sent) + ", recv=" + std::to_string(counters.received) + ")";
}

}  // namespace node
