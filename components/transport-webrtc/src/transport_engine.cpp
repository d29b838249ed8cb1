/*
 * Builds a peer connection on its own runtime and turns outside calls into tasks that run there
 * while the caller waits. Creation checks the configuration, starts the runtime, has the factory
 * build the connection, sets up the role, and only then stores the handle that later operations
 * fetch through pc(). What the peer does on its own reaches the shared record through the event
 * handler and is picked up by polling. Video can go out once compose_answer() has given the sender
 * a track. Shutdown stops video first, then raises the closing flag, wakes the channel queues and
 * closes the connection.
 */
#include "transport_engine.hpp"

#include <utility>

#include "link_stats.hpp"
#include "negotiation_tasks.hpp"
#include "rtc/interceptor/pacer.hpp"
#include "transport_event_handler.hpp"
#include "transport_rules.hpp"

namespace transport {
namespace {

// An explicit address wins over the all-interfaces switch; with neither, the socket stays on
// loopback.
std::string bind_address_of(const TransportConfig& config) {
  if (config.bind_address) return *config.bind_address;
  return config.bind_all_interfaces ? "0.0.0.0" : "127.0.0.1";
}

// Unicode white space, as UTF-8 sequences, that a candidate text may be padded with.
bool starts_with_space(std::string_view s, std::size_t& length) {
  static constexpr std::string_view kSpaces[] = {
      " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  // No entry is the beginning of another, so the table's order does not matter. length is written
  // only on a match.
  for (const auto space : kSpaces) {
    if (s.substr(0, space.size()) == space) {
      length = space.size();
      return true;
    }
  }
  return false;
}

bool ends_with_space(std::string_view s, std::size_t& length) {
  // The longest entry is three bytes, so longer tails need no try. The tail must be one whole
  // entry: for "a x", n = 2 gives " x", which starts with a space, but found is 1 and the tail is
  // rejected.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::size_t found = 0;
    if (starts_with_space(s.substr(s.size() - n), found) && found == n) {
      length = n;
      return true;
    }
  }
  return false;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty() && starts_with_space(s, n)) s.remove_prefix(n);
  while (!s.empty() && ends_with_space(s, n)) s.remove_suffix(n);
  return s;
}

// done_with() turns a task's outcome into its reply: success as `true`.
Callback<base::Status> done_with(ReplyTo<base::Result<bool>> reply) {
  return [reply = std::move(reply)](base::Status status) {
    if (status.ok()) {
      reply.send(true);
    } else {
      reply.send(std::move(status).error());
    }
  };
}

}  // namespace

TransportEngine::TransportEngine(TransportRole role, EngineDeps deps)
    : queues_(new_channel_queues()),
      shared_(std::make_shared<TransportShared>()),
      frame_id_ext_id_(std::make_shared<std::atomic<std::uint8_t>>(0)),
      role_(role),
      waiter_(std::move(deps.waiter)),
      factory_(std::move(deps.factory)),
      now_(std::move(deps.now)) {}

TransportEngine::~TransportEngine() {
  // The close step runs as a task, so this has to come while the runtime still exists.
  shutdown();
  // Members are destroyed in reverse order of declaration, which would take runtime_ last.
  // Resetting it here ends its tasks while what they refer to, such as the factory used by the
  // build step, is still there.
  runtime_.reset();
  // The delivery task's waker holds the task; with the runtime gone nothing pumps it any more.
  if (link_emulation_) link_emulation_->handoff.set_waker({});
}

base::Result<std::unique_ptr<TransportEngine>> TransportEngine::create(TransportRole role, TransportConfig config,
                                                                       EngineDeps deps) {
  // Configuration errors return before a runtime is started. Tuning is checked for both roles,
  // although only the host uses it below.
  for (const auto& url : config.ice_server_urls) ORV_TRY(check_ice_server_url(url));
  if (config.tuning) ORV_TRY(check_tuning(*config.tuning));

  // Taken out first, because the constructor consumes the rest of deps.
  auto start_runtime = std::move(deps.start_runtime);
  std::unique_ptr<TransportEngine> engine(new TransportEngine(role, std::move(deps)));
  auto runtime = start_runtime();
  if (!runtime.ok()) return base::internal_error("runtime start failed: " + runtime.error().message);
  engine->runtime_ = std::move(runtime).value();

  PeerSetup setup;
  setup.role = role;
  setup.ice_server_urls = config.ice_server_urls;
  // The engine and the factory share these two objects: the factory gets them in the setup, and
  // the engine keeps them for stats() and the sender. On a controller both stay null, which is
  // also how has_congestion_stack() tells the difference.
  if (role == TransportRole::Host && config.tuning) {
    setup.tuning = config.tuning;
    engine->gcc_stats_ = std::make_shared<GccStats>();
    setup.gcc_stats = engine->gcc_stats_;
    engine->pacer_gauge_ = std::make_shared<rtc::interceptor::PacerGauge>();
    setup.pacer_gauge = engine->pacer_gauge_;
  }
  setup.bind_address = bind_address_of(config);
  setup.candidate_filter = config.candidate_filter;
  setup.emulated_link = config.emulated_link;
  ORV_TRY(engine->factory_->prepare(setup));

  const std::uint64_t seed = next_emulation_seed();
  if (config.link_emulation) engine->link_emulation_ = std::make_shared<LinkEmulation>(*config.link_emulation, seed);
  // The sender exists before there is a track, so video_outlet() can be handed out at once;
  // send_video() refuses frames until has_video() is true.
  engine->sender_ = std::make_shared<VideoSender>(engine->shared_, engine->link_emulation_, engine->now_, engine->pacer_gauge_);

  auto events = std::make_shared<TransportEventHandler>(*engine->runtime_, engine->now_, engine->shared_, engine->queues_,
                                                        engine->frame_id_ext_id_);
  PeerConnectionFactory& factory = *engine->factory_;
  Executor& executor = *engine->runtime_;
  // The task borrows the factory and the executor by reference; both belong to the engine, whose
  // destructor ends the runtime before the factory goes.
  auto built = run_step<std::shared_ptr<PeerConnectionHandle>>(
      "peer connection build", nullptr, executor, *engine->waiter_, kStepLimit,
      [&factory, &executor, events](ReplyTo<base::Result<std::shared_ptr<PeerConnectionHandle>>> reply) {
        factory.build(executor, events, std::move(reply));
      });
  if (!built.ok()) return base::Error{built.error().code, "peer connection build failed: " + built.error().message};
  std::shared_ptr<PeerConnectionHandle> handle = std::move(built).value();

  // Unlike the build, this step watches the closing flag. pc_ is still empty here, so if the setup
  // fails, the engine's shutdown finds no handle and does not wait for a close.
  auto setup_done = run_step<bool>(
      "role setup", &engine->shared_->closing, executor, *engine->waiter_, kStepLimit,
      [handle, role, queues = engine->queues_, shared = engine->shared_, &executor](ReplyTo<base::Result<bool>> reply) {
        setup_role_task(executor, handle, role, queues, shared, std::move(reply));
      });
  if (!setup_done.ok()) {
    // The runtime goes first; a driver left running holds nothing of the caller's.
    return base::Error{setup_done.error().code, "role setup failed: " + setup_done.error().message};
  }
  *engine->pc_.lock() = std::move(handle);
  return engine;
}

base::Result<std::shared_ptr<PeerConnectionHandle>> TransportEngine::pc() {
  // Copies the handle out and drops the lock at the end of the statement, so no caller holds it
  // during a waiting operation.
  auto handle = *pc_.lock();
  if (!handle) return base::state_error("peer connection not built");
  return handle;
}

// Runs one operation as a task and waits for its reply, up to kStepLimit and with the closing flag
// in view; a failure is reworded with the operation's name. The tasks passed in own shared handles
// instead of capturing the engine, so one that finishes after the caller gave up has nothing
// dangling.
template <class T>
base::Result<T> TransportEngine::frame(std::string_view name, std::function<void(ReplyTo<base::Result<T>>)> task) {
  auto result = run_step<T>(name, &shared_->closing, *runtime_, *waiter_, kStepLimit, std::move(task));
  if (!result.ok()) return operation_failed(name, result.error());
  return result;
}

base::Result<std::string> TransportEngine::compose_offer() {
  ORV_ASSIGN_OR_RETURN(auto handle, pc());
  return frame<std::string>("compose_offer", [handle](ReplyTo<base::Result<std::string>> reply) {
    compose_offer_task(handle, std::move(reply));
  });
}

base::Result<std::string> TransportEngine::compose_answer(std::string_view offer_sdp) {
  ORV_ASSIGN_OR_RETURN(auto handle, pc());
  // Parsed on the caller's thread, so a malformed offer is rejected as invalid input without
  // starting a task.
  auto offer = parse_description(SdpType::Offer, offer_sdp);
  if (!offer.ok()) return base::invalid_input("invalid offer: " + offer.error().message);
  auto answered = frame<AnswerReply>(
      "compose_answer", [handle, offer = std::move(offer).value()](ReplyTo<base::Result<AnswerReply>> reply) mutable {
        compose_answer_task(handle, std::move(offer), std::move(reply));
      });
  if (!answered.ok()) return std::move(answered).error();
  AnswerReply answer = std::move(answered).value();
  // The exchange lets only one call start the delivery task, however many offers are answered. It
  // starts before the sender gets its track, so delivery is already set up when frames begin to be
  // accepted.
  if (link_emulation_ && !link_emulation_->task_started.exchange(true)) {
    start_emulation_delivery(*runtime_, now_, link_emulation_, answer.video, shared_);
  }
  sender_->set_video(answer.video);
  // The event takes a copy of the text, so it must be pushed before the return below moves the
  // text away.
  shared_->push_event(node::TransportEvent::VideoTrackReady{answer.sdp});
  return std::move(answer.sdp);
}

base::Status TransportEngine::apply_answer(std::string_view answer_sdp) {
  ORV_ASSIGN_OR_RETURN(auto handle, pc());
  auto answer = parse_description(SdpType::Answer, answer_sdp);
  if (!answer.ok()) return base::invalid_input("invalid answer: " + answer.error().message);
  auto id = frame<std::uint8_t>(
      "apply_answer", [handle, answer = std::move(answer).value()](ReplyTo<base::Result<std::uint8_t>> reply) mutable {
        apply_answer_task(handle, std::move(answer), std::move(reply));
      });
  if (!id.ok()) return std::move(id).error();
  // This atomic is shared with the event handler, which passes it to the video receive task. It
  // holds 0 until an answer has been applied.
  frame_id_ext_id_->store(*id);
  return {};
}

base::Status TransportEngine::add_remote_candidate(std::string_view candidate, std::optional<std::string> sdp_mid,
                                                   std::optional<std::uint16_t> sdp_mline_index) {
  // Trimming serves only to detect a blank text; the candidate is passed on exactly as given.
  if (trim_unicode_space(candidate).empty()) return base::invalid_input("empty ICE candidate");
  const std::string text(candidate);
  // A repeat counts as success and does not reach the peer connection. The comparison uses the
  // candidate text alone, without sdp_mid or the line index.
  if (shared_->candidates.contains(text)) return {};
  ORV_ASSIGN_OR_RETURN(auto handle, pc());
  CandidateInit init{text, std::move(sdp_mid), sdp_mline_index};
  auto added = frame<bool>("add_remote_candidate", [handle, init = std::move(init)](ReplyTo<base::Result<bool>> reply) mutable {
    handle->add_ice_candidate(std::move(init), done_with(reply));
  });
  if (!added.ok()) return std::move(added).error();
  // Remembered only after the peer connection accepted it, so a candidate that failed can be
  // offered again.
  shared_->candidates.remember(text);
  return {};
}

base::Status TransportEngine::send_on_channel(node::ChannelKind channel, base::ByteView bytes) {
  const auto index = static_cast<std::size_t>(channel);
  // Keeps an out-of-range enum value from indexing past the queues.
  if (index >= queues_.size()) return base::invalid_input("unknown channel kind " + std::to_string(index));
  return queues_[index]->push(bytes);
}

std::optional<node::TransportEvent> TransportEngine::poll_event() { return shared_->pop_event(); }

base::Status TransportEngine::send_video(node::OutgoingVideoFrame frame_in) {
  if (!sender_->has_video()) return base::state_error("video track not established (host role only)");
  // Packetizing happens on the caller's thread, so its errors return before a task is started.
  ORV_ASSIGN_OR_RETURN(PacketizedFrame packets, VideoSender::packetize(frame_in));
  if (link_emulation_) return sender_->send_packets(std::move(packets), {});  // never waits
  auto sent = frame<bool>("send_video", [sender = sender_, packets = std::move(packets)](
                                            ReplyTo<base::Result<bool>> reply) mutable {
    // A failed hand-over is replied here, so the caller gets that error directly; otherwise
    // done_with() replies when the send completes.
    if (auto handed = sender->send_packets(std::move(packets), done_with(reply)); !handed.ok()) {
      reply.send(std::move(handed).error());
    }
  });
  if (!sent.ok()) return std::move(sent).error();
  return {};
}

std::optional<node::ReceivedVideoFrame> TransportEngine::poll_video() { return shared_->pop_video(); }

base::Result<node::TransportStats> TransportEngine::stats() {
  ORV_ASSIGN_OR_RETURN(auto handle, pc());
  auto report = frame<LinkReport>("stats", [handle](ReplyTo<base::Result<LinkReport>> reply) {
    handle->get_stats([reply](LinkReport r) { reply.send(std::move(r)); });
  });
  if (!report.ok()) return std::move(report).error();
  node::TransportStats stats;
  {
    // The sample is carried from one call to the next, and its lock covers only this reduction.
    auto sample = shared_->bitrate_sample.lock();
    reduce_link_report(*report, now_(), *sample, stats);
  }
  // Milliseconds become microseconds: 12.5 ms is stored as 12500. A missing or zero round trip
  // leaves the previous value in place.
  if (stats.rtt_ms && *stats.rtt_ms > 0) shared_->path_rtt_us = static_cast<std::int64_t>(*stats.rtt_ms * 1000.0);
  stats.queues = queue_stats_of(queues_);
  if (gcc_stats_) {
    stats.congestion = gcc_stats_->figures();
    stats.available_bandwidth_bps = gcc_stats_->available_bandwidth();
  }
  if (link_emulation_) stats.link_emulation = link_emulation_->counters.figures();
  stats.counters = shared_->counters();
  return stats;
}

node::ChannelQueueStats TransportEngine::queue_stats() { return queue_stats_of(queues_); }

std::optional<node::SendBacklog> TransportEngine::send_backlog() const { return sender_->send_backlog(); }

std::vector<node::DepthSample> TransportEngine::take_depth_trail() { return take_depth_trails(queues_); }

std::uint64_t TransportEngine::now_ns() { return base::monotonic_ns(); }

base::Status TransportEngine::restart_ice() {
  ORV_ASSIGN_OR_RETURN(auto handle, pc());
  auto restarted = frame<bool>("restart_ice", [handle](ReplyTo<base::Result<bool>> reply) {
    handle->restart_ice(done_with(reply));
  });
  if (!restarted.ok()) return std::move(restarted).error();
  return {};
}

void TransportEngine::shutdown() {
  // Only the first caller does the work. A later one returns at once, even if the first is still
  // waiting for the close.
  if (shut_down_.exchange(true)) return;
  // No frame reaches the track from here on, from whatever thread.
  if (sender_) sender_->close();
  // Set before the notifications, so a writer woken by them already sees the flag.
  shared_->closing = true;
  for (const auto& queue : queues_) queue->notifier().notify();
  if (!runtime_) return;  // construction failed before the runtime started
  auto pc = pc_.lock_unless_poisoned();
  // Empty when creation failed before the handle was stored.
  if (!pc || !**pc) return;
  // The task holds its own reference, so the peer connection stays alive even if the close
  // outlasts kCloseLimit.
  std::shared_ptr<PeerConnectionHandle> handle = **pc;
  // The outcome of the close is not reported: the transport is going away either way.
  run_step<bool>("close", nullptr, *runtime_, *waiter_, kCloseLimit, [handle](ReplyTo<base::Result<bool>> reply) {
    // Replies true whatever the status, which merely ends the wait.
    handle->close([reply](base::Status) { reply.send(true); });
  }).ignore_error();
}

}  // namespace transport
