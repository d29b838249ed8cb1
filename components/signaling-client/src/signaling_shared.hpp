// State shared by the signaling client object and its actor thread, and the actor's commands.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/named_mutex.hpp"
#include "base/bounded_channel.hpp"
#include "protocol/signaling_envelope.hpp"
#include "signaling_client/remote_signaling.hpp"
#include "service_reach.hpp"

namespace node {

inline constexpr std::size_t kCommandQueueCapacity = 256;
inline constexpr std::size_t kInboundCapacity = 512;
inline constexpr std::size_t kPendingCapacity = 128;
inline constexpr std::uint32_t kHttpPollMax = 64;
// Bounds on what the service may send: one envelope's JSON, the members a frame adds around it, and
// the bodies of HTTP answers. A poll answer is read up to the largest one the service sends (it stops
// an answer at a device's store, well short of kHttpPollMax envelopes of the largest size); reading
// one takes at most the HTTP timeout.
inline constexpr std::size_t kMaxEnvelopeBytes = 1 << 20;
inline constexpr std::size_t kFrameSlackBytes = 4096;
inline constexpr std::size_t kMaxWsMessageBytes = kMaxEnvelopeBytes + kFrameSlackBytes;
inline constexpr std::size_t kMaxHttpReplyBytes = 64 * 1024;
inline constexpr std::size_t kMaxPollReplyBytes = protocol::kMaxPollAnswerBytes;

// The HTTP poll (on the caller's thread) and the hello of a new link both tell the service the
// cursor, and the service reads that cursor against what it has handed out so far. When they
// overlapped after a service restart, the hello (with the cursor from before the restart) had the
// new numbering from 1 handed out on the link, and a poll still carrying that cursor was then
// answered from the middle of it: the caller got the later envelopes by poll before the earlier ones
// came off the link. So the two take turns: a hello is written only once no poll runs, with last_seq
// as the poll left it, and ws_up is true before the next poll may start, which then does not run.
struct IntakeTurn {
  bool hello = false;    // the actor is writing the hello of a new link
  unsigned polls = 0;    // HTTP polls that callers run
};

struct SignalingShared {
  // The clock of the reachability's events; set before the threads start.
  std::function<base::Instant()> now = base::monotonic_now;
  base::Guarded<SignalingCounters> counters{"signaling counters lock"};
  // Inbound envelopes with the seq the link delivered them under; 0 marks one that an HTTP poll
  // already acknowledged to the service.
  base::Guarded<std::deque<std::pair<std::uint64_t, protocol::SignalingEnvelope>>> inbound{"signaling inbound lock"};
  // The answers of the actor, by ticket, in the order they came.
  base::Guarded<std::deque<std::pair<SendTicket, SendReply>>> results{"signaling results lock"};
  // Replaced by one for the client's URL and link timings before the threads start.
  base::Guarded<ServiceReach> reach{"signaling reach lock", std::string(), base::Duration{0}};
  std::atomic<std::uint64_t> last_seq{0};  // the acknowledged cursor
  std::atomic<bool> ws_up{false};
  std::atomic<bool> stopping{false};  // the client is being released: HTTP requests under way give up
  base::Guarded<IntakeTurn> turn{"signaling turn lock"};
  std::condition_variable turn_ended;  // with turn's mutex
  // The run of the service that the last hello_ok or poll answer named ("" before any). Numbers of
  // another run say nothing about this one's: a change of run starts the cursor over.
  base::Guarded<std::string> run{"signaling run lock"};

  // note_run() records the run an answer named; true when it differs from one seen before.
  bool note_run(const std::string& named) {
    auto known = run.lock();
    const bool changed = !known->empty() && *known != named;
    *known = named;
    return changed;
  }
  std::string known_run() { return *run.lock(); }

  // answer() hands the actor's answer to a send over to the client.
  void answer(SendTicket ticket, SendReply reply) { results.lock()->emplace_back(ticket, std::move(reply)); }

  // The events that move the reachability: a link came up or went down (`silent`: dropped because
  // nothing was heard on it), a connection attempt failed, an HTTP exchange (a send or a poll) got an
  // answer or did not.
  void note_link(bool up, bool silent = false) {
    const base::Instant t = now();
    auto r = reach.lock();
    if (up) {
      r->link_up(t);
    } else {
      r->link_down(t, silent);
    }
  }
  void note_attempt_failed(std::string reason) {
    const base::Instant t = now();
    reach.lock()->attempt_failed(t, std::move(reason));
  }
  void note_http(bool answered) {
    const base::Instant t = now();
    reach.lock()->http_exchanged(t, answered);
  }

  // begin_poll() takes the turn for one HTTP poll, after a hello being written: false when the link
  // is up. begin_link() takes it for writing a hello, after the poll that runs (a poll with its ack
  // is bounded by two request time limits). end_link() gives it back once ws_up tells whether the
  // link is up.
  bool begin_poll() {
    auto t = turn.lock();
    turn_ended.wait(t.native(), [&t] { return !t->hello; });
    if (ws_up.load()) return false;
    ++t->polls;
    return true;
  }
  void end_poll() {
    --turn.lock()->polls;
    turn_ended.notify_all();
  }
  void begin_link() {
    auto t = turn.lock();
    t->hello = true;
    turn_ended.wait(t.native(), [&t] { return t->polls == 0; });
  }
  void end_link() {
    turn.lock()->hello = false;
    turn_ended.notify_all();
  }

  // add_received() raises received by n, staying at the largest value instead of overflowing.
  void add_received(std::uint64_t n) {
    auto c = counters.lock();
    c->received = c->received > UINT64_MAX - n ? UINT64_MAX : c->received + n;
  }
};

struct SendCommand {
  protocol::SignalingEnvelope envelope;
  SendTicket ticket = 0;  // the client's number for it; the answer goes to SignalingShared::answer
};
struct AckCommand {
  std::uint64_t seq = 0;
};
struct StopCommand {};
using SignalingCommand = std::variant<SendCommand, AckCommand, StopCommand>;
using SignalingCommands = base::BoundedChannel<SignalingCommand>;

// PendingSends: sends written on the link whose send_result has not come yet, by message_id. A send
// that is dropped unanswered is timed out by the client.
class PendingSends {
 public:
  explicit PendingSends(SignalingShared& shared) : shared_(shared) {}

  // add() records a send. With 128 already waiting, one of them is answered "signaling pending
  // overflow" first. A send already recorded under the same id is dropped unanswered.
  void add(const std::string& message_id, SendTicket ticket) {
    if (entries_.size() >= kPendingCapacity && entries_.find(message_id) == entries_.end()) {
      auto victim = entries_.begin();
      shared_.answer(victim->second, SendReply::fail("signaling pending overflow"));
      entries_.erase(victim);
    }
    entries_.insert_or_assign(message_id, ticket);
  }

  // take() removes and returns the send recorded under message_id, if any.
  std::optional<SendTicket> take(const std::string& message_id) {
    auto it = entries_.find(message_id);
    if (it == entries_.end()) return std::nullopt;
    const SendTicket ticket = it->second;
    entries_.erase(it);
    return ticket;
  }

  void fail_all(const std::string& text) {
    for (auto& [id, ticket] : entries_) shared_.answer(ticket, SendReply::fail(text));
    entries_.clear();
  }

  std::size_t size() const { return entries_.size(); }

 private:
  SignalingShared& shared_;
  std::map<std::string, SendTicket> entries_;
};

}  // namespace node
