/*
 * Runs messages through an ordered list of interceptors. Reads enter at the front stage and climb
 * to the back one, writes enter at the back and descend to the front, and what leaves the last
 * stage waits in an output queue until the caller polls it. Read, write and handle_timeout hand
 * work to the stages and then drain, which moves along whatever the stages have queued, so the
 * caller polls after each of these calls. The registry makes the stages from factories keyed by
 * position.
 */
#include "rtc/interceptor/chain.hpp"

#include "base/log.hpp"

namespace rtc::interceptor {
namespace {
constexpr std::string_view kLog = "interceptor: ";
}

Chain::Chain(std::vector<std::unique_ptr<Interceptor>> ascending) : stages_(std::move(ascending)) {}
Chain::~Chain() = default;

void Chain::bind_local_stream(const StreamInfo& info) {
  for (auto& s : stages_) s->bind_local_stream(info);
}
void Chain::unbind_local_stream(const StreamInfo& info) {
  for (auto& s : stages_) s->unbind_local_stream(info);
}
void Chain::bind_remote_stream(const StreamInfo& info) {
  for (auto& s : stages_) s->bind_remote_stream(info);
}
void Chain::unbind_remote_stream(const StreamInfo& info) {
  for (auto& s : stages_) s->unbind_remote_stream(info);
}

base::Status Chain::read(Message message) {
  // Taken before the move below, since drain still needs the time once the message is gone.
  const base::Instant now = message.now;
  base::Status status;
  if (stages_.empty()) {
    read_out_.push_back(std::move(message));
  } else {
    // The returned status is the front stage's alone; a failure further up is only logged while
    // draining.
    status = stages_.front()->handle_read(std::move(message));
  }
  drain(now);
  return status;
}

base::Status Chain::write(Message message) {
  const base::Instant now = message.now;
  base::Status status;
  if (stages_.empty()) {
    write_out_.push_back(std::move(message));
  } else {
    status = stages_.back()->handle_write(std::move(message));
  }
  drain(now);
  return status;
}

base::Status Chain::handle_timeout(base::Instant now) {
  base::Status first;
  // An error does not stop the loop, so later stages still get their timers; the first error is
  // returned.
  for (auto& s : stages_) {
    auto status = s->handle_timeout(now);
    if (!status.ok() && first.ok()) first = std::move(status);
  }
  drain(now);
  return first;
}

std::optional<base::Instant> Chain::poll_timeout() const {
  std::optional<base::Instant> soonest;
  for (const auto& s : stages_) {
    auto t = s->poll_timeout();
    if (t && (!soonest || *t < *soonest)) soonest = t;
  }
  return soonest;
}

// Nothing drains here, so what a stage queues in response comes out with the next read, write or
// handle_timeout.
void Chain::handle_departure(std::uint64_t id, base::Instant at) {
  for (auto& s : stages_) s->handle_departure(id, at);
}

std::optional<Message> Chain::poll_read() { return Interceptor::pop_from(read_out_); }
std::optional<Message> Chain::poll_write() { return Interceptor::pop_from(write_out_); }

std::optional<Event> Chain::poll_event() {
  if (events_out_.empty()) return std::nullopt;
  Event e = events_out_.front();
  events_out_.pop_front();
  return e;
}

void Chain::close() {
  for (auto& s : stages_) s->close();
}

// Reads can make writes (a NACK makes resends), and events can change how writes are shaped, so
// writes drain last.
void Chain::drain(base::Instant now) {
  drain_reads();
  drain_events(now);
  drain_writes();
  // Catches events raised while writes moved; writes that these events cause wait for the next
  // drain.
  drain_events(now);
}

void Chain::drain_reads() {
  // Going upward, one pass is enough: what stage 0 hands to stage 1 is polled when i reaches 1.
  for (std::size_t i = 0; i < stages_.size(); ++i) {
    while (auto m = stages_[i]->poll_read()) {
      if (i + 1 == stages_.size()) {
        read_out_.push_back(std::move(*m));
        continue;
      }
      auto status = stages_[i + 1]->handle_read(std::move(*m));
      if (!status.ok()) base::diag(kLog, "read dropped: " + status.error().message);
    }
  }
}

void Chain::drain_writes() {
  // The test decrements i, so three stages run as 2, 1, 0 and an empty chain runs none.
  for (std::size_t i = stages_.size(); i-- > 0;) {
    while (auto m = stages_[i]->poll_write()) {
      if (i == 0) {
        write_out_.push_back(std::move(*m));
        continue;
      }
      auto status = stages_[i - 1]->handle_write(std::move(*m));
      if (!status.ok()) base::diag(kLog, "write dropped: " + status.error().message);
    }
  }
}

void Chain::drain_events(base::Instant now) {
  for (std::size_t i = 0; i < stages_.size(); ++i) {
    while (auto e = stages_[i]->poll_event()) {
      for (std::size_t k = 0; k < stages_.size(); ++k) {
        if (k != i) stages_[k]->handle_event(now, *e);
      }
      events_out_.push_back(*e);
    }
  }
}

// A second factory at the same position replaces the first.
void Registry::add(std::uint32_t position, Factory factory) { factories_[position] = std::move(factory); }

std::vector<std::uint32_t> Registry::positions() const {
  std::vector<std::uint32_t> out;
  for (const auto& [position, factory] : factories_) out.push_back(position);
  return out;
}

base::Result<Chain> Registry::build() const {
  std::vector<std::unique_ptr<Interceptor>> stages;
  for (const auto& [position, factory] : factories_) {
    auto made = factory();
    if (!made.ok()) return made.error().with_context("interceptor at position " + std::to_string(position));
    // A factory may succeed with null, which leaves its stage out.
    if (*made) stages.push_back(std::move(*made));
  }
  return Chain(std::move(stages));
}

}  // namespace rtc::interceptor
