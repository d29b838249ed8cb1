// The queue between a report's sending end and its "jsonl-writer" thread.
#pragma once

#include <memory>
#include <thread>
#include <utility>

#include "base/bounded_channel.hpp"
#include "session_metrics/jsonl_report.hpp"

namespace node::jsonl_internal {

// The writer queue shared by the sending end (Sender) and the "jsonl-writer" thread: at most
// kJsonlQueueRecords records, a record that does not fit is dropped. The writer closes the receiving
// end when it ends, so later records are dropped at once.
using Channel = base::BoundedChannel<MetricRecord>;

inline std::shared_ptr<Channel> new_channel() { return std::make_shared<Channel>(kJsonlQueueRecords); }

// One sending end, shared by the report and all its sinks. Releasing the last reference (the
// destructor) tells the writer to drain and waits for it, on the releasing thread.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~Sender() {
    channel_->close_sender();
    if (writer_.joinable()) writer_.join();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // send() never waits: a full queue or an ended writer drops the record. The writer drains on its
  // own cadence, so a record wakes it only when the queue is half full: the threads that record on
  // every frame (capture, encode, the transport's, decode, present) make no wake-up for it.
  void send(MetricRecord record) { channel_->try_send_lazy(std::move(record)); }

  void set_writer(std::jthread writer) { writer_ = std::move(writer); }

 private:
  std::shared_ptr<Channel> channel_;
  std::jthread writer_;
};

}  // namespace node::jsonl_internal
