// The queue between a report's sending end and its "jsonl-writer" thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "node_runtime/jsonl_report.hpp"

namespace node::jsonl_internal {

// The writer queue shared by the sending end (Sender) and the "jsonl-writer" thread.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<MetricRecord> records;  // guarded by mutex
  bool senders_gone = false;         // guarded by mutex
  bool writer_ended = false;         // guarded by mutex
};

// One sending end, shared by the report and all its sinks. Releasing the last reference (the
// destructor) tells the writer to drain and waits for it, on the releasing thread.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~Sender() {
    {
      std::lock_guard lock(channel_->mutex);
      channel_->senders_gone = true;
    }
    channel_->ready.notify_all();
    if (writer_.joinable()) writer_.join();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void send(MetricRecord record) {
    bool was_empty = false;
    {
      std::lock_guard lock(channel_->mutex);
      if (channel_->writer_ended || channel_->records.size() >= kJsonlQueueRecords) return;
      was_empty = channel_->records.empty();
      channel_->records.push_back(std::move(record));
    }
    // The writer waits only for an empty queue to fill; while records are queued it has been woken.
    if (was_empty) channel_->ready.notify_one();
  }

  void set_writer(std::jthread writer) { writer_ = std::move(writer); }

 private:
  std::shared_ptr<Channel> channel_;
  std::jthread writer_;
};

}  // namespace node::jsonl_internal
