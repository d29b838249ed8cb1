// A RecordSink for tests that keeps every record it receives.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "session_metrics/record_sink.hpp"

namespace node::testing {

// The sink and the test share the log through a shared_ptr, so the records can still be read after
// the sink is destroyed.
struct RecordLog {
  std::mutex mutex;
  std::vector<MetricRecord> records;

  // Copies under the lock, so the caller can read the result while another thread goes on
  // recording.
  std::vector<MetricRecord> snapshot() {
    std::lock_guard lock(mutex);
    return records;
  }
};

class RecordingSink final : public RecordSink {
 public:
  explicit RecordingSink(std::shared_ptr<RecordLog> log) : log_(std::move(log)) {}
  void record(MetricRecord record) override {
    std::lock_guard lock(log_->mutex);
    log_->records.push_back(std::move(record));
  }

 private:
  std::shared_ptr<RecordLog> log_;
};

}  // namespace node::testing
