/*
 * Each transport is a thin handle holding a side and a link number, while queues, flags and
 * counters live in the shared MemoryNetwork under its one mutex. Composing an offer creates a link
 * entry, and composing an answer finds it again from the number in the offer's text; the applied
 * answer and the candidates then open it. Sending puts an event or frame into the other end's
 * queue, or a message into a timed one when transit is set, and polling drains them. No thread or
 * timer runs here, so late arrivals and delayed disconnect notices take effect only when an end
 * polls.
 */
#include "memory_transport.hpp"

#include <chrono>
#include <sstream>
#include <utility>

#include "base/clock.hpp"
#include "protocol/wire_codec.hpp"

namespace engine::testing {

namespace {
// The port is the sixth field, the one add_remote_candidate() checks, and differs by link and end:
// link 1 gives 40002 for the host and 40003 for the controller.
std::string candidate_for(int link, int side) {
  return "candidate:" + std::to_string(side + 1) + " 1 udp 2122260223 127.0.0.1 " + std::to_string(40000 + link * 2 + side) +
         " typ host";
}
}  // namespace

class MemoryTransport final : public node::SessionTransport {
 public:
  MemoryTransport(std::shared_ptr<MemoryNetwork> net, node::MachineRole role)
      : net_(std::move(net)), side_(role == node::MachineRole::Host ? 0 : 1) {}
  ~MemoryTransport() override { close(); }

  base::Result<std::string> compose_offer() override {
    std::lock_guard lock(net_->mutex_);
    link_ = net_->next_link_++;
    auto& s = net_->links_[link_].side[side_];
    s.attached = true;
    s.events.push_back(node::TransportEvent::LocalCandidate{candidate_for(link_, side_), "0", 0});
    // Each end's certificate fingerprint names the link and the end.
    return "a=fingerprint:sha-256 0C:" + std::to_string(link_) + "\r\nv=0 memory-link " + std::to_string(link_);
  }
  base::Result<std::string> compose_answer(std::string_view offer) override {
    // The link number follows the last space: an offer ending in "memory-link 7" gives 7. Without
    // a space, npos + 1 wraps to 0 and the whole text is parsed; stoi throws when that is no
    // number or does not fit an int.
    const auto at = offer.rfind(' ');
    int id = 0;
    try {
      id = std::stoi(std::string(offer.substr(at + 1)));
    } catch (...) {
      return base::invalid_input("invalid offer: not a memory link");
    }
    std::lock_guard lock(net_->mutex_);
    // Checked before links_[id] below, which would otherwise create an empty link for an unknown
    // number.
    if (!net_->links_.contains(id)) return base::invalid_input("invalid offer: unknown memory link");
    link_ = id;
    auto& s = net_->links_[id].side[side_];
    s.attached = true;
    s.events.push_back(node::TransportEvent::LocalCandidate{candidate_for(link_, side_), "0", 0});
    return "a=fingerprint:sha-256 0A:" + std::to_string(id) + "\r\nv=0 memory-answer " + std::to_string(id);
  }
  base::Status apply_answer(std::string_view) override {
    std::lock_guard lock(net_->mutex_);
    auto* l = link();
    if (!l) return base::state_error("invalid answer: no offer");
    l->answered = true;
    net_->maybe_open(*l);
    return {};
  }
  base::Status add_remote_candidate(std::string_view candidate, std::optional<std::string>,
                                    std::optional<std::uint16_t>) override {
    if (candidate.empty()) return base::invalid_input("empty ICE candidate");
    std::istringstream in{std::string(candidate)};
    std::string token;
    std::vector<std::string> tokens;
    while (in >> token) tokens.push_back(token);
    std::lock_guard lock(net_->mutex_);
    auto* l = link();
    // A candidate that comes before this end has a link is accepted but not kept, so the offer or
    // answer has to be composed first.
    if (!l) return {};
    if (tokens.size() >= 6 && tokens[5] != "9") l->side[side_].usable_remote = true;
    net_->maybe_open(*l);
    return {};
  }
  base::Status send_on_channel(node::ChannelKind channel, base::ByteView bytes) override {
    auto decoded = protocol::decode_wire(bytes);
    if (!decoded.ok()) return base::invalid_input("memory transport: " + decoded.error().message());
    std::lock_guard lock(net_->mutex_);
    // Recorded before the link is checked, so sent_by() also lists messages that were refused or
    // lost in a cut.
    net_->sent_[side_].emplace_back(channel, decoded.value());
    auto* l = link();
    if (!l || !l->open || l->failed) return base::state_error(protocol::to_string(channel) + " channel not open");
    if (l->cut) return {};  // queued, and lost on the way
    node::TransportEvent message = node::TransportEvent::Message{channel, decoded.value()};
    if (net_->transit_.count() > 0) {
      l->in_flight[side_].push_back(MemoryNetwork::InFlight{net_->transit_clock_() + net_->transit_, std::move(message)});
    } else {
      l->side[1 - side_].events.push_back(std::move(message));
    }
    return {};
  }
  std::optional<node::TransportEvent> poll_event() override {
    std::lock_guard lock(net_->mutex_);
    auto* l = link();
    if (!l) return std::nullopt;
    auto& self = l->side[side_];
    // The notice carries the silence up to this poll, not the configured delay: cut at 10 s, due
    // at 13 s and polled at 13.5 s, it reports 3.5 s. Clearing the due time makes it fire once,
    // and told_disconnected lets a later mend report the link connected.
    if (self.disconnect_due && net_->transit_now() >= *self.disconnect_due) {
      self.disconnect_due.reset();
      self.told_disconnected = true;
      self.events.push_back(node::TransportEvent::StateChanged{node::TransportState::Disconnected,
                                                               net_->transit_now() - l->cut_at});
    }
    auto& arriving = l->in_flight[1 - side_];
    // Only the front is tested, so messages in this queue keep their sending order even if a later
    // one has a shorter transit and is due sooner.
    while (!arriving.empty() && net_->transit_clock_() >= arriving.front().due) {
      l->side[side_].events.push_back(std::move(arriving.front().event));
      arriving.pop_front();
    }
    if (l->side[side_].events.empty()) return std::nullopt;
    node::TransportEvent e = std::move(l->side[side_].events.front());
    l->side[side_].events.pop_front();
    return e;
  }
  base::Status send_video(node::OutgoingVideoFrame frame) override {
    std::lock_guard lock(net_->mutex_);
    auto* l = link();
    if (side_ != 0 || !l || !l->open) return base::state_error("video track not established (host role only)");
    if (l->cut) return {};
    node::ReceivedVideoFrame r;
    r.frame_id = frame.frame_id;
    r.data = std::move(frame.data);
    // On the clock the test gave, where it gave one: the engines take arrival times on their own.
    r.received_at = net_->transit_clock_ ? net_->transit_clock_() : base::monotonic_now();
    // Nanoseconds to the 90 kHz RTP video clock: 1,000,000,000 ns gives 90,000 ticks. Multiplying
    // first keeps the fraction, and the cast wraps at 32 bits as RTP timestamps do.
    r.rtp_timestamp = static_cast<std::uint32_t>(frame.timestamp_ns * 9 / 100'000);
    r.keyframe = frame.keyframe;
    auto& q = l->side[1].video;
    std::vector<node::ReceivedVideoFrame> out;
    if (net_->video_filter_) {
      // The filter runs with the mutex held, so it must not call back into the network or a
      // transport, which would lock it again. It may return no frame or several; they are queued
      // in the order given, without transit delay.
      out = net_->video_filter_(std::move(r));
    } else {
      out.push_back(std::move(r));
    }
    for (auto& f : out) q.push(std::move(f));
    return {};
  }
  std::optional<node::ReceivedVideoFrame> poll_video() override {
    std::lock_guard lock(net_->mutex_);
    auto* l = link();
    if (!l) return std::nullopt;
    return l->side[side_].video.pop();
  }
  base::Result<node::TransportStats> stats() override {
    std::lock_guard lock(net_->mutex_);
    if (net_->stats_) return *net_->stats_;
    node::TransportStats s;
    s.rtt_ms = 1.0;
    return s;
  }
  // Succeeds without touching the link: a cut lasts until mend_links().
  base::Status restart_ice() override { return {}; }
  void close() override {
    std::lock_guard lock(net_->mutex_);
    // The destructor calls close() too, so this flag keeps an explicitly closed transport from
    // being counted twice.
    if (closed_) return;
    closed_ = true;
    ++net_->closed_;
    if (auto* l = link()) {
      l->side[side_].closed = true;
      l->in_flight[side_].clear();  // aborted
    }
  }

 private:
  // The caller must hold the mutex. Link numbers start at 1, so a transport that has neither
  // offered nor answered, with link_ still 0, gets null.
  MemoryNetwork::Link* link() {
    auto it = net_->links_.find(link_);
    return it == net_->links_.end() ? nullptr : &it->second;
  }
  std::shared_ptr<MemoryNetwork> net_;
  int side_;
  int link_ = 0;
  bool closed_ = false;
};

std::unique_ptr<node::SessionTransport> MemoryNetwork::make(node::MachineRole role) {
  {
    std::lock_guard lock(mutex_);
    ++made_;
  }
  // shared_from_this() needs a network already owned by a shared_ptr, which create() ensures; each
  // transport then keeps the network alive.
  return std::make_unique<MemoryTransport>(shared_from_this(), role);
}

// Called with the mutex held after an applied answer and after each candidate, since either may
// come last. The open flag keeps ChannelsReady from being queued twice.
void MemoryNetwork::maybe_open(Link& l) {
  if (l.open || !l.answered || !l.side[0].usable_remote || !l.side[1].usable_remote) return;
  l.open = true;
  ++opened_;
  for (auto& s : l.side) s.events.push_back(node::TransportEvent::ChannelsReady{});
}

void MemoryNetwork::fail_links(std::optional<node::MachineRole> only) {
  std::lock_guard lock(mutex_);
  for (auto& [id, l] : links_) {
    if (!l.open || l.failed) continue;
    // The failure belongs to the whole link: with `only` set, the other end gets no event, yet its
    // messages are refused as well.
    l.failed = true;
    for (int i = 0; i < 2; ++i) {
      if (only && (*only == node::MachineRole::Host ? 0 : 1) != i) continue;
      auto& s = l.side[i];
      s.events.push_back(node::TransportEvent::StateChanged{node::TransportState::Failed});
      s.events.push_back(node::TransportEvent::Error{"peer connection failed"});
    }
  }
}

void MemoryNetwork::cut_links(std::optional<node::MachineRole> only, base::Duration noticed_after) {
  set_cut(true, only, noticed_after);
}

void MemoryNetwork::mend_links(std::optional<node::MachineRole> only) { set_cut(false, only, base::Duration{0}); }

void MemoryNetwork::set_cut(bool cut, std::optional<node::MachineRole> only, base::Duration noticed_after) {
  std::lock_guard lock(mutex_);
  for (auto& [id, l] : links_) {
    // Links already in the wanted state are skipped, so a repeated cut neither moves cut_at nor
    // reports again.
    if (!l.open || l.failed || l.cut == cut) continue;
    l.cut = cut;
    l.cut_at = transit_now();
    for (int i = 0; i < 2; ++i) {
      if (only && (*only == node::MachineRole::Host ? 0 : 1) != i) continue;
      Side& s = l.side[i];
      if (!cut) {
        // Drops a notice still pending: with a 3 s delay, a cut mended after 2 s leaves nothing to
        // report.
        s.disconnect_due.reset();
        if (std::exchange(s.told_disconnected, false)) {
          s.events.push_back(node::TransportEvent::StateChanged{node::TransportState::Connected});
        }
      } else if (noticed_after.count() > 0) {
        s.disconnect_due = l.cut_at + noticed_after;
      } else {
        s.told_disconnected = true;
        s.events.push_back(node::TransportEvent::StateChanged{node::TransportState::Disconnected});
      }
    }
  }
}

// A nonzero transit needs a non-empty `now`, because sending and polling then call it directly. It
// is called under the mutex, so it must not use the network. Messages already on their way keep
// their due time, which is compared with the new clock.
void MemoryNetwork::set_transit(std::function<base::Instant()> now, base::Duration transit) {
  std::lock_guard lock(mutex_);
  transit_clock_ = std::move(now);
  transit_ = transit;
}

void MemoryNetwork::set_video_filter(VideoFilter filter) {
  std::lock_guard lock(mutex_);
  video_filter_ = std::move(filter);
}

void MemoryNetwork::set_stats(node::TransportStats stats) {
  std::lock_guard lock(mutex_);
  stats_ = std::move(stats);
}

int MemoryNetwork::transports_made() const {
  std::lock_guard lock(mutex_);
  return made_;
}
int MemoryNetwork::transports_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
int MemoryNetwork::links_opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
// Returns a copy made under the lock, so a test can read it while engines go on sending.
std::vector<std::pair<node::ChannelKind, protocol::ControlMessage>> MemoryNetwork::sent_by(node::MachineRole role) const {
  std::lock_guard lock(mutex_);
  return sent_[role == node::MachineRole::Host ? 0 : 1];
}

}  // namespace engine::testing
