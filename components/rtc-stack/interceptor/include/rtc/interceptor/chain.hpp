// The interceptor chain of one peer connection, and the registry that builds it from factories
// ordered by position.
//
// Order: the interceptor at the lowest position sits nearest the wire. Writes enter at the highest
// position and pass downward; reads enter at the lowest and pass upward. So an estimator at 1000
// sees every packet after the transport-wide sequence number (2000) and the pacer's send time
// (3000) were applied, and every feedback packet first.
//
// Drain rule: after read(), write() or handle_timeout(), call poll_write(), poll_read() and
// poll_event() until each returns none, then arm a timer for poll_timeout(). Threads: one at a time,
// the owning peer connection's.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "rtc/interceptor/interceptor.hpp"

namespace rtc::interceptor {

class Chain {
 public:
  // Takes interceptors ordered by ascending position (the first is nearest the wire).
  explicit Chain(std::vector<std::unique_ptr<Interceptor>> ascending = {});
  Chain(Chain&&) noexcept = default;
  Chain& operator=(Chain&&) noexcept = default;
  ~Chain();

  void bind_local_stream(const StreamInfo& info);
  void unbind_local_stream(const StreamInfo& info);
  void bind_remote_stream(const StreamInfo& info);
  void unbind_remote_stream(const StreamInfo& info);

  // read() hands an inbound packet to the chain. The first interceptor's error is returned and the
  // packet dropped; errors deeper in the chain are logged and drop that packet only.
  base::Status read(Message message);
  std::optional<Message> poll_read();

  // write() hands an outbound packet to the chain, with the same error rules as read().
  base::Status write(Message message);
  std::optional<Message> poll_write();

  // handle_timeout() gives every interceptor the tick (all of them, even after an error) and
  // returns the first error.
  base::Status handle_timeout(base::Instant now);
  std::optional<base::Instant> poll_timeout() const;

  // handle_departure() hands a departure report (see kDepartureAttribute) to every interceptor; it
  // queues nothing.
  void handle_departure(std::uint64_t id, base::Instant at);

  // poll_event() returns the events that interceptors raised (each was also given to the others).
  std::optional<Event> poll_event();

  void close();
  std::size_t size() const { return stages_.size(); }

 private:
  void drain(base::Instant now);
  void drain_reads();
  void drain_events(base::Instant now);
  void drain_writes();

  std::vector<std::unique_ptr<Interceptor>> stages_;  // ascending position
  std::deque<Message> read_out_;
  std::deque<Message> write_out_;
  std::deque<Event> events_out_;
};

// Factory of one interceptor; called once per chain built.
using Factory = std::function<base::Result<std::unique_ptr<Interceptor>>()>;

// factory_of() is a Factory that constructs T from copies of the given arguments.
template <class T, class... Args>
Factory factory_of(Args... args) {
  return [=]() -> base::Result<std::unique_ptr<Interceptor>> { return std::unique_ptr<Interceptor>(new T(args...)); };
}

class Registry {
 public:
  // add() places a factory at a position; an addition at an occupied position replaces the earlier.
  void add(std::uint32_t position, Factory factory);
  bool contains(std::uint32_t position) const { return factories_.count(position) != 0; }
  std::vector<std::uint32_t> positions() const;

  // build() runs every factory, lowest position first; the first factory error is returned.
  base::Result<Chain> build() const;

 private:
  std::map<std::uint32_t, Factory> factories_;
};

}  // namespace rtc::interceptor
