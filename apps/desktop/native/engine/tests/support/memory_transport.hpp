// MemoryNetwork: session transports that meet in process memory, for engine tests. Thread-safe, so
// two engines on their own threads can hold the two ends of a link.
//
// The controller's offer names a new link; the host's answer joins it. The link opens (ChannelsReady
// on both ends) once the answer is applied and each end has a usable remote candidate; a candidate
// whose port is 9 (what the candidate blackhole writes) is never usable. Data-channel messages pass
// once the link is open; the host's video reaches the controller with its frame id and key-frame flag.
// A message reaches the other end at once, or, with a transit time set, that long after it was sent;
// a transport that is closed before then aborts it, as a real transport's close aborts what it still
// holds.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bounded_ring.hpp"
#include "base/clock.hpp"
#include "session_runtime/session_roles.hpp"
#include "session_runtime/session_transport.hpp"

namespace engine::testing {

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  static std::shared_ptr<MemoryNetwork> create() { return std::shared_ptr<MemoryNetwork>(new MemoryNetwork()); }

  std::unique_ptr<node::SessionTransport> make(node::MachineRole role);

  // fail_links(): every open link fails on both ends, or on the given role's end only (StateChanged
  // failed, then "peer connection failed"); nothing passes a failed link.
  void fail_links(std::optional<node::MachineRole> only = std::nullopt);
  // cut_links(): nothing passes any open link any more, as when the other machine dies or the path
  // between them goes; the given role's end (both ends without one) reports its link disconnected,
  // at once, or, with `noticed_after`, that long later on the transit clock, saying how long it has
  // heard nothing (as a real transport does, which takes a few seconds of silence for an interrupted
  // link). mend_links() lets traffic pass again and reports the link connected on the ends that
  // reported it disconnected (a silence mended before it was noticed is reported neither way).
  void cut_links(std::optional<node::MachineRole> only = std::nullopt, base::Duration noticed_after = base::Duration{0});
  void mend_links(std::optional<node::MachineRole> only = std::nullopt);
  // set_transit(): data-channel messages sent from now on take `transit` on the clock `now` to reach
  // the other end (zero: at once); video frames arrive stamped on that clock.
  void set_transit(std::function<base::Instant()> now, base::Duration transit);
  // Scripted statistics for every transport from now on.
  void set_stats(node::TransportStats stats);
  // What the controller's transport hands on for each frame the host sends, from now on (none: the
  // frame itself): a test scripts the losses that the transport could not repair (frames left out,
  // lost_packets set, loss notices without data, frames without an id).
  using VideoFilter = std::function<std::vector<node::ReceivedVideoFrame>(node::ReceivedVideoFrame)>;
  void set_video_filter(VideoFilter filter);
  // Counters for tests.
  int transports_made() const;
  int transports_closed() const;
  int links_opened() const;
  std::vector<std::pair<node::ChannelKind, protocol::ControlMessage>> sent_by(node::MachineRole role) const;

  struct Side {
    std::deque<node::TransportEvent> events;
    // The controller's video not yet polled; the oldest frame goes when a slow reader lets it fill.
    base::BoundedRing<node::ReceivedVideoFrame> video{256, base::FullPolicy::ReplaceOldest};
    bool attached = false;
    bool usable_remote = false;
    bool closed = false;
    std::optional<base::Instant> disconnect_due;  // a cut this end notices then
    bool told_disconnected = false;
  };
  struct InFlight {
    base::Instant due{};
    node::TransportEvent event;
  };
  struct Link {
    Side side[2];                      // 0 host, 1 controller
    std::deque<InFlight> in_flight[2];  // sent by that end, not yet at the other
    bool answered = false;
    bool open = false;
    bool failed = false;
    bool cut = false;
    base::Instant cut_at{};
  };

 private:
  friend class MemoryTransport;
  MemoryNetwork() = default;
  void maybe_open(Link& link);
  void set_cut(bool cut, std::optional<node::MachineRole> only, base::Duration noticed_after);
  base::Instant transit_now() const { return transit_clock_ ? transit_clock_() : base::monotonic_now(); }

  mutable std::mutex mutex_;
  std::map<int, Link> links_;  // guarded by mutex_
  int next_link_ = 1;
  int made_ = 0;
  int closed_ = 0;
  int opened_ = 0;
  std::optional<node::TransportStats> stats_;
  VideoFilter video_filter_;
  std::function<base::Instant()> transit_clock_;
  base::Duration transit_{0};
  std::vector<std::pair<node::ChannelKind, protocol::ControlMessage>> sent_[2];
};

}  // namespace engine::testing
