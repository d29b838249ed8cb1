/*
 * Drives one WebRTC transport from JSON lines on standard input and answers with JSON events on
 * standard output. A single loop waits for input or the transport's waker, handles complete
 * command lines, drains transport events and then pushes messages out. The traffic counters are
 * shared by these steps without a lock, as all of them run on the loop's thread. A sink, echo or
 * send command replaces the counters and so starts a new run, which the event and send steps then
 * carry on.
 */
#include "stack_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <usrsctp.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/eventfd_waker.hpp"
#include "../common/udp_drops.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "protocol/wire_codec.hpp"
#include "transport_webrtc/webrtc_transport.hpp"

namespace interop {
namespace {

using Json = nlohmann::json;

// Steady-clock nanoseconds order events and give intervals, but are no time of day. As text they
// keep all their digits in JSON readers that hold numbers as doubles.
std::string now_ns() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
}

void say(const Json& event) {
  const std::string text = event.dump() + "\n";
  // A pipe may take part of the text, so the loop goes on from the first unwritten byte until the
  // whole line is out.
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(1, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(0);  // the bench went away
    at += static_cast<std::size_t>(n);
  }
}

// State of one traffic run. `count` means messages received in a sink or echo run, but messages
// that came back in a send run. An empty `first` means that no timestamp has been taken yet.
struct Traffic {
  enum class Mode { Idle, Sink, Echo, Send } mode = Mode::Idle;
  std::uint64_t expected = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::string first, last;
  // Sending: `total` copies of `message`; with an echo at most `window` bytes out and not yet back.
  base::Bytes message;
  std::uint64_t total = 0;
  std::uint64_t window = 0;
  std::uint64_t events_dropped = 0;  // the transport's count when the run began
  bool echo = false;
  std::uint64_t sent = 0;
  std::deque<base::Bytes> outgoing;  // echoes the transport's queue had no room for yet
};

struct SctpCounters {
  std::uint64_t fast_retransmits = 0;
  std::uint64_t t3_timeouts = 0;
};

// usrsctp keeps these statistics for the whole process, so they are running totals and not the
// figures of one traffic run.
SctpCounters sctp_counters() {
  struct sctpstat s {};
  usrsctp_get_stat(&s);
  return SctpCounters{s.sctps_sendfastretrans, s.sctps_timodata};
}

class Peer {
 public:
  Peer(std::unique_ptr<transport::WebRtcTransport> t) : t_(std::move(t)) { t_->set_waker(waker_.signal()); }

  int run() {
    say({{"ev", "ready"}, {"t", now_ns()}});
    std::string input;
    for (;;) {
      // No descriptor reports that the transport's queue has room again, so pending sends are
      // retried on a short timeout: 50 microseconds, against 100 milliseconds when nothing waits.
      const bool busy = !traffic_.outgoing.empty() || (traffic_.mode == Traffic::Mode::Send && traffic_.sent < traffic_.total);
      pollfd fds[2] = {{0, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
      const timespec wait{0, busy ? 50'000 : 100'000'000};
      ::ppoll(fds, 2, &wait, nullptr);
      // Cleared before the events are drained: a signal that comes during the drain stays set and
      // ends the next wait at once. Clearing afterwards could lose it.
      waker_.clear();
      check_events_kept();
      // A closed pipe can report POLLHUP without POLLIN; the read then returns 0 and ends the
      // loop.
      if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
        char chunk[65536];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n == 0) return 0;
        if (n > 0) input.append(chunk, static_cast<std::size_t>(n));
      }
      // One read may bring several commands or part of one. Complete lines are handled in order,
      // and an unfinished tail stays in `input` for the next read.
      for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
        const Json op = Json::parse(input.substr(0, end), nullptr, false);
        input.erase(0, end + 1);
        if (op.is_discarded()) continue;
        if (!handle(op)) return 0;
      }
      // Draining comes first, so echoes queued by it, and window room freed by returned messages,
      // are used by the sends of the same pass.
      drain_events();
      push_sends();
    }
  }

 private:
  // Returns false for "quit" alone, which ends the loop; an unknown command is ignored.
  bool handle(const Json& op) {
    const std::string kind = op.value("op", "");
    if (kind == "offer") {
      report(t_->compose_offer(), "offer");
    } else if (kind == "answer") {
      auto answer = t_->compose_answer(op.value("sdp", ""));
      if (answer.ok()) {
        say({{"ev", "answer"}, {"sdp", *answer}, {"t", now_ns()}});
      } else {
        say({{"ev", "error"}, {"text", "compose_answer: " + answer.error().message}});
      }
    } else if (kind == "apply") {
      auto applied = t_->apply_answer(op.value("sdp", ""));
      if (applied.ok()) {
        say({{"ev", "applied"}, {"t", now_ns()}});
      } else {
        say({{"ev", "error"}, {"text", "apply_answer: " + applied.error().message}});
      }
    } else if (kind == "candidate") {
      std::optional<std::string> mid;
      if (op.contains("mid") && op["mid"].is_string()) mid = op["mid"].get<std::string>();
      std::optional<std::uint16_t> index;
      if (op.contains("index") && op["index"].is_number_unsigned()) index = op["index"].get<std::uint16_t>();
      t_->add_remote_candidate(op.value("candidate", ""), mid, index).ignore_error();  // shows as a set-up that never opens
    } else if (kind == "sink" || kind == "echo") {
      traffic_ = Traffic{};
      traffic_.mode = kind == "sink" ? Traffic::Mode::Sink : Traffic::Mode::Echo;
      traffic_.expected = op.value("count", 0ull);
      // The baseline for this run: drops from before it don't count against it.
      traffic_.events_dropped = events_dropped();
      say({{"ev", "armed"}});
    } else if (kind == "send") {
      traffic_ = Traffic{};
      traffic_.mode = Traffic::Mode::Send;
      // These bytes go to the channel as they are, without encode_wire. Text that isn't valid hex
      // gives an empty message.
      traffic_.message = base::from_hex(op.value("message", "")).value_or(base::Bytes{});
      traffic_.total = op.value("count", 0ull);
      traffic_.window = op.value("window", 0ull);
      traffic_.echo = op.value("echo", false);
      traffic_.events_dropped = events_dropped();
    } else if (kind == "stats") {
      const SctpCounters sctp = sctp_counters();
      say({{"ev", "stats"},
           {"udp_drops", bench::udp_drops()},
           {"sctp_fast_retransmits", sctp.fast_retransmits},
           {"sctp_t3_timeouts", sctp.t3_timeouts}});
    } else if (kind == "progress") {
      say({{"ev", "progress"},
           {"text", "traffic " + std::to_string(static_cast<int>(traffic_.mode)) + " " + std::to_string(traffic_.count) + "/" +
                        std::to_string(traffic_.expected) + "; sent " + std::to_string(traffic_.sent) + "/" +
                        std::to_string(traffic_.total) + ", echoes waiting " + std::to_string(traffic_.outgoing.size()) +
                        ", events dropped " + std::to_string(events_dropped())}});
    } else if (kind == "quit") {
      return false;
    }
    return true;
  }

  void report(base::Result<std::string> sdp, const char* ev) {
    if (sdp.ok()) {
      say({{"ev", ev}, {"sdp", *sdp}, {"t", now_ns()}});
    } else {
      say({{"ev", "error"}, {"text", std::string(ev) + ": " + sdp.error().message}});
    }
  }

  void drain_events() {
    while (auto e = t_->poll_event()) {
      if (auto* c = e->get_if<node::TransportEvent::LocalCandidate>()) {
        Json event{{"ev", "candidate"}, {"candidate", c->candidate}};
        event["mid"] = c->sdp_mid ? Json(*c->sdp_mid) : Json(nullptr);
        event["index"] = c->sdp_mline_index ? Json(*c->sdp_mline_index) : Json(nullptr);
        say(event);
      } else if (auto* s = e->get_if<node::TransportEvent::StateChanged>()) {
        // `connected_` latches, so a later return to Connected doesn't report "dtls" again.
        if (s->state == node::TransportState::Connected && !connected_) {
          connected_ = true;
          say({{"ev", "dtls"}, {"t", now_ns()}});
        }
        if (s->state == node::TransportState::Failed) say({{"ev", "error"}, {"text", "connection failed"}});
      } else if (e->get_if<node::TransportEvent::ChannelsReady>()) {
        say({{"ev", "open"}, {"t", now_ns()}});
      } else if (auto* m = e->get_if<node::TransportEvent::Message>()) {
        if (m->channel == node::ChannelKind::Control) on_message(m->message);
      }
    }
  }

  // Counts a message for the current run. A sink adds up chat body sizes, while an echo adds up
  // the encoded sizes, so their `bytes` totals aren't comparable.
  void on_message(const protocol::ControlMessage& message) {
    Traffic& tr = traffic_;
    const auto* chat = message.get_if<protocol::ControlMessage::Chat>();
    const std::size_t size = chat ? chat->message.body.size() : 0;
    if (tr.mode == Traffic::Mode::Sink || tr.mode == Traffic::Mode::Echo) {
      if (tr.first.empty()) tr.first = now_ns();
      ++tr.count;
      tr.last = now_ns();
      if (tr.mode == Traffic::Mode::Echo) {
        auto bytes = protocol::encode_wire(message);
        if (bytes.ok()) {
          tr.bytes += bytes->size();
          // Queued rather than sent here, as the transport may be full; push_sends() empties the
          // queue.
          tr.outgoing.push_back(std::move(bytes).value());
        }
      } else {
        tr.bytes += size;
      }
      // Equality reports the run once, even if more messages follow. In an echo run, some echoes
      // may still be queued at this point.
      if (tr.count == tr.expected) {
        say({{"ev", "received"}, {"count", tr.count}, {"bytes", tr.bytes}, {"first", tr.first}, {"last", tr.last}});
      }
    } else if (tr.mode == Traffic::Mode::Send) {
      ++tr.count;
      tr.last = now_ns();
      if (tr.echo && tr.count == tr.total) {
        say({{"ev", "sent"}, {"count", tr.total}, {"first", tr.first}, {"last", tr.last}, {"back", tr.count}});
        tr.mode = Traffic::Mode::Idle;
      }
    }
  }

  std::uint64_t events_dropped() {
    auto stats = t_->stats();
    return stats.ok() ? stats->counters.events_dropped : 0;
  }

  // The transport keeps its newest 256 events and drops older ones, messages among them, when this
  // reader falls behind (a process starved on a busy machine): a run that lost some can never count
  // them all, so it ends at once, as a run to repeat.
  void check_events_kept() {
    if (traffic_.mode == Traffic::Mode::Idle) return;
    const auto now = std::chrono::steady_clock::now();
    // The loop may turn every 50 microseconds, so the statistics are fetched at most once in 100
    // milliseconds.
    if (now < next_events_check_) return;
    next_events_check_ = now + std::chrono::milliseconds(100);
    const std::uint64_t dropped = events_dropped() - traffic_.events_dropped;
    if (dropped == 0) return;
    say({{"ev", "error"},
         {"text", kEventsLost + std::string(": ") + std::to_string(dropped) + " (this reader fell behind)"}});
    // Back to Idle, which reports the loss once and discards the queued echoes.
    traffic_ = Traffic{};
  }

  void push_sends() {
    Traffic& tr = traffic_;
    // An echo leaves the queue after the transport has accepted it, so a refused one stays in
    // front and the order holds.
    while (!tr.outgoing.empty() && t_->send_on_channel(node::ChannelKind::Control, tr.outgoing.front()).ok()) {
      tr.outgoing.pop_front();
    }
    if (tr.mode != Traffic::Mode::Send) return;
    // The bytes still out are compared before each send. With 1000-byte messages and a window of
    // 4000, four go out; the fifth waits until one has come back, when 3000 is below 4000 again.
    while (tr.sent < tr.total && (!tr.echo || (tr.sent - tr.count) * tr.message.size() < tr.window)) {
      if (!t_->send_on_channel(node::ChannelKind::Control, tr.message).ok()) break;  // full: again after the wait
      if (tr.first.empty()) tr.first = now_ns();
      ++tr.sent;
    }
    // Without echo the run ends when the transport has accepted the last message, which doesn't
    // mean that it has arrived.
    if (!tr.echo && tr.sent == tr.total) {
      say({{"ev", "sent"}, {"count", tr.total}, {"first", tr.first}, {"last", now_ns()}});
      tr.mode = Traffic::Mode::Idle;
    }
  }

  std::unique_ptr<transport::WebRtcTransport> t_;
  bench::Waker waker_;
  Traffic traffic_;
  std::chrono::steady_clock::time_point next_events_check_{};
  bool connected_ = false;
};

}  // namespace


int run_stack_peer(bool host) {
  base::DiagCapture quiet;  // the peer connection's state-change lines; failures come as events
  auto t = transport::WebRtcTransport::create(host ? transport::TransportRole::Host : transport::TransportRole::Controller,
                                              transport::TransportConfig::loopback());
  if (!t.ok()) {
    // Goes to standard error, as standard output carries the JSON events.
    std::fprintf(stderr, "stack peer: %s\n", t.error().message.c_str());
    return 1;
  }
  Peer peer(std::move(t).value());
  return peer.run();
}

}  // namespace interop
