// The handler chain of a peer connection: its stages in read order, and one pass of each path.
//
// A pass uses one working queue: every record passes a stage (oldest first) before any reaches the
// next, and each stage's ready outputs are appended behind them. A stage error consumes its record
// and is logged as "<stage>.handle_read got error: <text>" (and the write and event forms); the pass
// goes on. Orders: read = the stages as given; write = the reverse; event = the read order without
// the first stage (the demultiplexer); timeout = every stage, all of them even after an error.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "handler.hpp"

namespace peerlink {

class HandlerChain {
 public:
  explicit HandlerChain(std::vector<std::unique_ptr<Handler>> read_order);

  // run_read() passes one record (or none, to move on what stages hold ready) up the chain; the
  // records that leave the last stage are returned.
  std::vector<TaggedMessage> run_read(std::optional<TaggedMessage> input, HandlerContext& ctx);
  // run_write() passes the queued records (oldest first, the queue is emptied) and whatever the
  // stages have ready down the chain; the records that leave the first stage are returned.
  std::vector<TaggedMessage> run_write(std::deque<TaggedMessage>& input, HandlerContext& ctx);
  // run_event() hands the pending events to the first event stage (behind what it holds), then runs
  // the event path; the events that leave the last stage are returned.
  std::vector<PipelineEvent> run_event(std::deque<PipelineEvent>& pending, HandlerContext& ctx);
  // handle_timeout() gives the time to every stage and returns the first error.
  base::Status handle_timeout(base::Instant now, HandlerContext& ctx);
  // poll_timeout() is the earliest deadline of any stage (ties keep the earlier stage).
  std::optional<base::Instant> poll_timeout(const HandlerContext& ctx) const;

  Handler& stage(std::size_t index) { return *stages_[index]; }
  std::size_t size() const { return stages_.size(); }

 private:
  std::vector<std::unique_ptr<Handler>> stages_;
};

}  // namespace peerlink
