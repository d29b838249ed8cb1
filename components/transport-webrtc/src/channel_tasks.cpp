/*
 * Moves messages between one data channel and the transport with two independent callback chains.
 * The reader asks for one event, turns it into transport events and asks again; the writer pops
 * one message, sends it and takes the next step only once the send has completed. Each pending
 * callback holds a shared pointer to its object, which keeps it alive until the chain ends. The
 * two share a closed flag, which the reader sets and the writer checks.
 */
#include "channel_tasks.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "protocol/wire_codec.hpp"

namespace transport {
namespace {

// Shared by a channel's reader and writer: set when the channel has closed, so the writer stops.
struct ChannelLife {
  // Atomic because the two chains may run on different workers at the same time; once set it stays
  // set.
  std::atomic<bool> closed{false};
};

class ChannelReader : public std::enable_shared_from_this<ChannelReader> {
 public:
  ChannelReader(std::shared_ptr<ChannelQueue> queue, std::shared_ptr<TransportShared> shared,
                std::shared_ptr<DataChannelHandle> channel, std::shared_ptr<ChannelLife> life)
      : queue_(std::move(queue)), shared_(std::move(shared)), channel_(std::move(channel)), life_(std::move(life)) {}

  void next() {
    // Closing is checked only between events; a request already waiting in the channel is not
    // withdrawn.
    if (shared_->is_closing()) return;
    channel_->next_event([self = shared_from_this()](DataChannelEvent event) { self->on_event(std::move(event)); });
  }

 private:
  std::string label() const { return protocol::to_string(queue_->spec().kind); }

  void on_event(DataChannelEvent event) {
    using Kind = DataChannelEvent::Kind;
    const node::ChannelKind kind = queue_->spec().kind;
    switch (event.kind) {
      case Kind::Open:
        shared_->push_event(node::TransportEvent::ChannelOpen{kind});
        // ChannelOpen is queued first, so the session sees this channel open before it hears that
        // the channels are ready.
        if (shared_->mark_open(kind)) shared_->push_event(node::TransportEvent::ChannelsReady{});
        break;
      case Kind::Message:
        if (event.is_text) {
          shared_->push_event(node::TransportEvent::Error{"text frame on " + label() + " channel (binary wire expected)"});
        } else if (auto decoded = protocol::decode_wire(event.data)) {
          shared_->push_event(node::TransportEvent::Message{kind, std::move(decoded).value()});
        } else {
          // A message that does not decode costs only itself: the reader reports it and goes on.
          shared_->push_event(node::TransportEvent::Error{"wire decode on " + label() + ": " + decoded.error().message()});
        }
        break;
      case Kind::Error:
        shared_->push_event(node::TransportEvent::Error{"data channel error on " + label()});
        break;
      case Kind::BufferedAmountLow:
      case Kind::BufferedAmountHigh:
        break;
      case Kind::Closing:
      case Kind::Close:
      case Kind::End:
        // The flag is set before the signal, so the writer it wakes finds it set. Returning
        // without next() ends the reader's chain.
        life_->closed = true;
        queue_->notifier().notify();  // the writer stops instead of sending into a closed channel
        return;
    }
    next();
  }

  std::shared_ptr<ChannelQueue> queue_;
  std::shared_ptr<TransportShared> shared_;
  std::shared_ptr<DataChannelHandle> channel_;
  std::shared_ptr<ChannelLife> life_;
};

class ChannelWriter : public std::enable_shared_from_this<ChannelWriter> {
 public:
  ChannelWriter(Executor& executor, std::shared_ptr<ChannelQueue> queue, std::shared_ptr<TransportShared> shared,
                std::shared_ptr<DataChannelHandle> channel, std::shared_ptr<ChannelLife> life)
      : executor_(executor),
        queue_(std::move(queue)),
        shared_(std::move(shared)),
        channel_(std::move(channel)),
        life_(std::move(life)) {}

  void step() {
    if (shared_->is_closing() || life_->closed) return;
    auto message = queue_->pop();
    if (!message) {
      // The time limit lets an idle writer notice a closing transport even if nobody signals the
      // queue.
      queue_->notifier().wait(executor_, kWriterIdleWait, [self = shared_from_this()] { self->step(); });
      return;
    }
    // send() consumes its bytes, so the original travels in the callback for on_sent() to put back
    // if the buffer was full.
    base::Bytes copy = *message;
    channel_->send(std::move(copy), [self = shared_from_this(), message = std::move(*message)](base::Status sent) mutable {
      self->on_sent(std::move(message), std::move(sent));
    });
  }

 private:
  void on_sent(base::Bytes message, base::Status sent) {
    // A full buffer is recognised by its exact error text; any other text makes the message count
    // as lost.
    if (!sent.ok() && sent.error().message == kSendBufferFull) {
      // Going back to the front keeps the sending order. The queue may briefly exceed its
      // capacity: 8 newer cursor messages plus this one make 9.
      queue_->put_back(std::move(message));
      executor_.post_after(kWriterFullBackoff, [self = shared_from_this()] { self->step(); });
      return;
    }
    // A failure after the channel has closed is expected and is not reported; the step posted
    // below then ends the chain.
    if (!sent.ok() && !life_->closed) {
      shared_->push_event(node::TransportEvent::Error{"send on " + protocol::to_string(queue_->spec().kind) +
                                                      " channel failed: " + sent.error().message});
    }
    // Continue on a worker of its own, so a long queue never deepens the driver's call stack.
    executor_.post([self = shared_from_this()] { self->step(); });
  }

  Executor& executor_;
  std::shared_ptr<ChannelQueue> queue_;
  std::shared_ptr<TransportShared> shared_;
  std::shared_ptr<DataChannelHandle> channel_;
  std::shared_ptr<ChannelLife> life_;
};

}  // namespace

bool attach_channel(Executor& executor, const std::shared_ptr<ChannelQueue>& queue,
                    const std::shared_ptr<TransportShared>& shared, std::shared_ptr<DataChannelHandle> channel) {
  // Filling the slot comes first, so a refused channel starts no tasks and each queue has a single
  // writer popping from it.
  if (!queue->attach(channel)) return false;
  auto life = std::make_shared<ChannelLife>();
  auto reader = std::make_shared<ChannelReader>(queue, shared, channel, life);
  auto writer = std::make_shared<ChannelWriter>(executor, queue, shared, std::move(channel), std::move(life));
  executor.post([reader] { reader->next(); });
  executor.post([writer] { writer->step(); });
  return true;
}

}  // namespace transport
