/*
 * Drives the ordered handler stages for reads, writes, events and timers. Reads pass through the
 * stages front to back and writes back to front; events also go front to back but start at the
 * second stage. On each path a stage receives all waiting records and is then polled until empty,
 * and its output becomes the next stage's input. A failing stage does not stop the others.
 */
#include "handler_chain.hpp"

#include "base/log.hpp"

namespace peerlink {

namespace {

constexpr std::string_view kLog = "peerlink::peer_connection::handler: ";

// Failures on the record paths end here: they are logged and not returned to the caller.
void log_error(const Handler& stage, const char* operation, const base::Error& error) {
  base::diag(kLog, std::string(stage.name()) + "." + operation + " got error: " + error.message);
}

}  // namespace

HandlerChain::HandlerChain(std::vector<std::unique_ptr<Handler>> read_order) : stages_(std::move(read_order)) {}

// With no input the stages are still polled in turn, so records that a stage queued earlier move
// on through the later stages and come out.
std::vector<TaggedMessage> HandlerChain::run_read(std::optional<TaggedMessage> input, HandlerContext& ctx) {
  std::deque<TaggedMessage> working;
  if (input) working.push_back(std::move(*input));
  for (auto& stage : stages_) {
    std::deque<TaggedMessage> next;
    while (!working.empty()) {
      TaggedMessage m = std::move(working.front());
      working.pop_front();
      auto status = stage->handle_read(std::move(m), ctx);
      if (!status.ok()) log_error(*stage, "handle_read", status.error());
    }
    while (auto out = stage->poll_read(ctx)) next.push_back(std::move(*out));
    working = std::move(next);
  }
  return {std::make_move_iterator(working.begin()), std::make_move_iterator(working.end())};
}

std::vector<TaggedMessage> HandlerChain::run_write(std::deque<TaggedMessage>& input, HandlerContext& ctx) {
  std::deque<TaggedMessage> working = std::move(input);
  // A moved-from deque is valid but has no guaranteed content, so it is cleared to keep old
  // records from being run again.
  input.clear();
  for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) {
    Handler& stage = **it;
    while (!working.empty()) {
      TaggedMessage m = std::move(working.front());
      working.pop_front();
      auto status = stage.handle_write(std::move(m), ctx);
      if (!status.ok()) log_error(stage, "handle_write", status.error());
    }
    while (auto out = stage.poll_write(ctx)) working.push_back(std::move(*out));
  }
  return {std::make_move_iterator(working.begin()), std::make_move_iterator(working.end())};
}

std::vector<PipelineEvent> HandlerChain::run_event(std::deque<PipelineEvent>& pending, HandlerContext& ctx) {
  std::deque<PipelineEvent> working = std::move(pending);
  pending.clear();
  // Stage 0 is skipped: it gets no events, and its own event queue is not polled here. With fewer
  // than two stages the pending events come back unchanged.
  for (std::size_t i = 1; i < stages_.size(); ++i) {
    Handler& stage = *stages_[i];
    while (!working.empty()) {
      PipelineEvent e = std::move(working.front());
      working.pop_front();
      auto status = stage.handle_event(std::move(e), ctx);
      if (!status.ok()) log_error(stage, "handle_event", status.error());
    }
    while (auto out = stage.poll_event(ctx)) working.push_back(std::move(*out));
  }
  return {std::make_move_iterator(working.begin()), std::make_move_iterator(working.end())};
}

// Every stage gets its timeout call even after one fails. Only the first error is returned; later
// ones are dropped without a log entry.
base::Status HandlerChain::handle_timeout(base::Instant now, HandlerContext& ctx) {
  std::optional<base::Error> first;
  for (auto& stage : stages_) {
    auto status = stage->handle_timeout(now, ctx);
    if (!status.ok() && !first) first = status.error();
  }
  if (first) return *first;
  return {};
}

// Returns the earliest deadline among the stages, or nothing when no stage has a timer pending.
std::optional<base::Instant> HandlerChain::poll_timeout(const HandlerContext& ctx) const {
  std::optional<base::Instant> earliest;
  for (const auto& stage : stages_) {
    auto t = stage->poll_timeout(ctx);
    if (t && (!earliest || *t < *earliest)) earliest = t;
  }
  return earliest;
}

}  // namespace peerlink
