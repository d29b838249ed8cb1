#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread.hpp"
#include "signaling_client/remote_signaling.hpp"
#include "signaling_actor.hpp"
#include "signaling_http.hpp"
#include "signaling_router.hpp"
#include "signaling_shared.hpp"

namespace node {

// A send whose end poll_sent() has not handed out yet.
struct OpenSend {
  base::Instant deadline;  // no answer by then: "signaling send timed out"
  bool to_service = false;
};

struct RemoteSignaling::Impl {
  RemoteSignalingConfig config;
  RemoteSignalingOptions options;
  std::shared_ptr<SignalingShared> shared = std::make_shared<SignalingShared>();
  std::shared_ptr<SignalingCommands> commands = std::make_shared<SignalingCommands>(kCommandQueueCapacity);
  SignalingRouter router;
  std::atomic<SendTicket> last_ticket{0};
  base::Guarded<std::map<SendTicket, OpenSend>> open{"signaling sends lock"};
  std::uint64_t status_seen = 0;  // the reachability version last handed out; under the reach lock

  // The poller: while the link is down, one HTTP poll per poll interval, on its own thread, so that
  // no caller ever waits for one.
  std::mutex poll_mutex;
  std::condition_variable poll_wake;
  bool poll_asked = false;   // under poll_mutex: a caller looked for envelopes
  bool poll_stop = false;    // under poll_mutex
  std::optional<base::Instant> last_poll;  // poller thread only
  // Added to the poll interval after answers the client did not take; poller thread only.
  base::Duration poll_pause{0};
  std::jthread poller;
  std::jthread actor;

  base::Instant now() const { return options.now ? options.now() : base::monotonic_now(); }
  void run_poller();
  void poll_once();
};

namespace {

// hand_over_queued() moves what the link queued to result, moves last_seq to it and acknowledges it.
void hand_over_queued(RemoteSignaling::Impl& impl, std::vector<InboundEnvelope>& result) {
  std::deque<std::pair<std::uint64_t, protocol::SignalingEnvelope>> taken;
  // The cursor is the seq of the newest envelope taken from the link (entries of 0 were acknowledged
  // by their poll). It is the last one, which is the largest except after a service restart, when
  // the service numbers from 1 again. It moves under the inbound lock, so that a poll that starts
  // next asks after it.
  std::uint64_t newest = 0;
  {
    auto inbound = impl.shared->inbound.lock();
    std::swap(taken, *inbound);
    for (const auto& entry : taken) {
      if (entry.first > 0) newest = entry.first;
    }
    if (newest > 0) impl.shared->last_seq.store(newest);
  }
  for (auto& [seq, envelope] : taken) {
    const bool for_host = impl.router.for_host(envelope);
    result.push_back(InboundEnvelope{std::move(envelope), for_host});
  }
  if (newest > 0) impl.commands->try_send(AckCommand{newest});  // an Ack that does not fit is dropped
}

}  // namespace

void RemoteSignaling::Impl::run_poller() {
  while (true) {
    {
      std::unique_lock lock(poll_mutex);
      poll_wake.wait_for(lock, options.timings.poll_interval, [this] { return poll_asked || poll_stop; });
      if (poll_stop) return;
      poll_asked = false;
    }
    if (shared->ws_up.load()) continue;
    const base::Instant t = now();
    if (last_poll && t - *last_poll < options.timings.poll_interval + poll_pause) continue;
    last_poll = t;
    poll_once();
  }
}

void RemoteSignaling::Impl::poll_once() {
  // The poll takes its turn against the hello of a new link (IntakeTurn) and is left out when that
  // link came up.
  if (!shared->begin_poll()) return;
  struct EndPoll {
    SignalingShared& shared;
    ~EndPoll() { shared.end_poll(); }
  } end_poll{*shared};
  {
    auto inbound = shared->inbound.lock();
    // A poll answer of up to 64 envelopes must fit: what does not fit would be acknowledged and lost.
    if (inbound->size() + kHttpPollMax > kInboundCapacity) return;
    // What a link that ended left queued comes before what the poll brings: the poll asks after it.
    std::uint64_t newest = 0;
    for (auto& entry : *inbound) {
      if (entry.first > 0) newest = entry.first;
      entry.first = 0;
    }
    if (newest > 0) shared->last_seq.store(newest);
  }
  auto envelopes = http_poll(config, options, *shared);
  if (!envelopes.ok()) {
    // An answer the client does not take (longer than any the service sends, or not JSON) is asked
    // for again only after the back-off, which doubles up to its cap: a service that sends endless
    // answers is read at most that often. A failure to reach the service leaves the pace alone.
    if (envelopes.error().code == base::ErrorCode::Peer) {
      poll_pause = std::clamp(poll_pause * 2, options.timings.backoff_initial, options.timings.backoff_max);
    }
    return;
  }
  poll_pause = base::Duration{0};
  auto inbound = shared->inbound.lock();
  for (auto& envelope : *envelopes) inbound->emplace_back(0, std::move(envelope));
}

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
  if (impl->options.now) impl->shared->now = impl->options.now;
  *impl->shared->reach.lock() = ServiceReach(impl->config.base_url, impl->options.timings.link_silence);
  ActorSetup setup{impl->config, impl->options, impl->shared, impl->commands};
  try {
    impl->actor = base::spawn_named("sig-" + impl->config.device_id,
                                    [setup = std::move(setup)]() mutable { run_signaling_actor(std::move(setup)); });
  } catch (const base::InvariantBroken&) {
    base::broken_invariant("spawn signaling actor");
  }
  try {
    impl->poller = base::spawn_named("sigpoll-" + impl->config.device_id, [i = impl.get()] { i->run_poller(); });
  } catch (const base::InvariantBroken&) {
    base::broken_invariant("spawn signaling poller");
  }
  return std::unique_ptr<RemoteSignaling>(new RemoteSignaling(std::move(impl)));
}

RemoteSignaling::RemoteSignaling(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RemoteSignaling::~RemoteSignaling() {
  impl_->shared->stopping.store(true);  // HTTP requests under way give up
  {
    std::lock_guard lock(impl_->poll_mutex);
    impl_->poll_stop = true;
  }
  impl_->poll_wake.notify_all();
  if (impl_->poller.joinable()) impl_->poller.join();
  // A Stop that does not fit the queue is replaced by closing the sending side: the actor ends once
  // it has worked through what is queued.
  impl_->commands->try_send(StopCommand{});
  impl_->commands->close_sender();
  if (impl_->actor.joinable()) impl_->actor.join();
}

base::Result<SendTicket> RemoteSignaling::send(protocol::SignalingEnvelope envelope) {
  const SendTicket ticket = impl_->last_ticket.fetch_add(1) + 1;
  {
    // Recorded before it is queued, so that an answer never comes for a send the client does not know.
    auto open = impl_->open.lock();
    if (open->size() >= kMaxOpenSends) return base::state_error("signaling send queue full");
    open->emplace(ticket, OpenSend{impl_->now() + impl_->options.timings.send_timeout,
                                   envelope.to_device_id == kServiceDeviceId});
  }
  const base::SendOutcome queued = impl_->commands->try_send(SendCommand{std::move(envelope), ticket});
  if (queued == base::SendOutcome::Sent) return ticket;
  impl_->open.lock()->erase(ticket);
  if (queued == base::SendOutcome::Full) return base::state_error("signaling send queue full");
  return base::state_error("signaling actor stopped");
}

std::vector<SendResult> RemoteSignaling::poll_sent() {
  std::deque<std::pair<SendTicket, SendReply>> answered;
  std::swap(answered, *impl_->shared->results.lock());
  std::vector<SendResult> out;
  std::uint64_t accepted = 0;
  std::uint64_t accepted_for_service = 0;
  {
    auto open = impl_->open.lock();
    for (auto& [ticket, reply] : answered) {
      auto it = open->find(ticket);
      if (it == open->end()) continue;  // timed out before its answer came
      if (reply.accepted) {
        ++accepted;
        if (it->second.to_service) ++accepted_for_service;
        out.push_back(SendResult{ticket, {}});
      } else {
        out.push_back(SendResult{ticket, base::peer_error(std::move(reply.error))});
      }
      open->erase(it);
    }
    // A send the actor never answers (it ended, or a newer send took the same message_id) or that
    // waits behind a link or service that does not answer ends here.
    const base::Instant now = impl_->now();
    for (auto it = open->begin(); it != open->end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      out.push_back(SendResult{it->first, base::timeout_error("signaling send timed out")});
      it = open->erase(it);
    }
  }
  if (accepted > 0) {
    auto counters = impl_->shared->counters.lock();
    counters->sent += accepted;
    counters->service_sent += accepted_for_service;
  }
  return out;
}

std::vector<InboundEnvelope> RemoteSignaling::poll_inbound() {
  std::vector<InboundEnvelope> result;
  hand_over_queued(*impl_, result);
  if (!impl_->shared->ws_up.load()) {
    // The poller polls when one is due; the caller never waits for it.
    {
      std::lock_guard lock(impl_->poll_mutex);
      impl_->poll_asked = true;
    }
    impl_->poll_wake.notify_one();
  }
  return result;
}

std::optional<ServiceStatus> RemoteSignaling::poll_service_status() {
  auto reach = impl_->shared->reach.lock();
  if (reach->version() == impl_->status_seen) return std::nullopt;
  impl_->status_seen = reach->version();
  return reach->status();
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
