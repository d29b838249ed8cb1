// One stage of the handler chain: it takes records on the read, write and event paths, keeps its own
// three output queues and may run timers. The chain (handler_chain.hpp) drives the stages in their
// fixed orders; each call receives the context, the parts of the peer connection the stage may see.
#pragma once

#include <deque>
#include <optional>

#include "base/result.hpp"
#include "pipeline_message.hpp"

namespace peerlink {

struct HandlerContext;

class Handler {
 public:
  Handler() = default;
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // name() is the stage's name in logs ("DtlsHandler").
  virtual const char* name() const = 0;

  // The defaults forward records unchanged. A failing handle_* consumes the record; what the stage
  // queued before stays queued.
  virtual base::Status handle_read(TaggedMessage message, HandlerContext& /*ctx*/) {
    read_out_.push_back(std::move(message));
    return {};
  }
  virtual std::optional<TaggedMessage> poll_read(HandlerContext& /*ctx*/) { return pop(read_out_); }
  virtual base::Status handle_write(TaggedMessage message, HandlerContext& /*ctx*/) {
    write_out_.push_back(std::move(message));
    return {};
  }
  virtual std::optional<TaggedMessage> poll_write(HandlerContext& /*ctx*/) { return pop(write_out_); }
  virtual base::Status handle_event(PipelineEvent event, HandlerContext& /*ctx*/) {
    event_out_.push_back(std::move(event));
    return {};
  }
  virtual std::optional<PipelineEvent> poll_event(HandlerContext& /*ctx*/) {
    if (event_out_.empty()) return std::nullopt;
    PipelineEvent e = std::move(event_out_.front());
    event_out_.pop_front();
    return e;
  }
  virtual base::Status handle_timeout(base::Instant /*now*/, HandlerContext& /*ctx*/) { return {}; }
  virtual std::optional<base::Instant> poll_timeout(const HandlerContext& /*ctx*/) const { return std::nullopt; }

 protected:
  static std::optional<TaggedMessage> pop(std::deque<TaggedMessage>& q) {
    if (q.empty()) return std::nullopt;
    TaggedMessage m = std::move(q.front());
    q.pop_front();
    return m;
  }

  std::deque<TaggedMessage> read_out_;
  std::deque<TaggedMessage> write_out_;
  std::deque<PipelineEvent> event_out_;
};

}  // namespace peerlink
