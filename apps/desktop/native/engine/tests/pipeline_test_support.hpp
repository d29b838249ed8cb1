// Shared pieces of the pipeline tests: the fake platform, pools and a recording record sink.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_platform.hpp"
#include "session_metrics/record_sink.hpp"
#include "pipeline_pools.hpp"

namespace engine::testing {

// eventually(): true once `done` holds, false when it has not within `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of zero. `done` runs on the caller's thread and must do its own locking.
  const auto deadline = base::monotonic_now() + limit;
  while (!done()) {
    if (base::monotonic_now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// `mutex` guards `records`. `timings()` copies the matches out under it, so a test can walk the
// result while sinks go on appending.
struct RecordLog {
  std::mutex mutex;
  std::vector<node::MetricRecord> records;
  std::vector<node::FrameTiming> timings() {
    std::lock_guard lock(mutex);
    std::vector<node::FrameTiming> out;
    for (const auto& r : records) {
      if (const auto* t = std::get_if<node::FrameTiming>(&r)) out.push_back(*t);
    }
    return out;
  }
};

class LogSink final : public node::RecordSink {
 public:
  explicit LogSink(std::shared_ptr<RecordLog> log) : log_(std::move(log)) {}
  void record(node::MetricRecord r) override {
    std::lock_guard lock(log_->mutex);
    log_->records.push_back(std::move(r));
  }

 private:
  std::shared_ptr<RecordLog> log_;
};

// `platform` is built from `media`, so `media` must stay declared before it.
struct PipelineRig {
  std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>();
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>(MemoryNetwork::create(), media);
  media::FrameDevice device = media::create_device().value();
  SharedPools pools = std::make_shared<PipelinePools>();
  std::shared_ptr<RecordLog> log = std::make_shared<RecordLog>();
  node::SharedSessionSlot session = std::make_shared<node::SessionSlot>("d-pre-session");
  node::SharedMetricsClock clock = node::make_metrics_clock();

  RecordSinkFactory sinks() {
    // The lambda holds its own reference to the log, so the factory may outlive the rig. Each call
    // makes a new sink, and all of them append to the one log.
    return [log = log] { return std::make_unique<LogSink>(log); };
  }
  template <class F>
  auto locked(F&& f) {
    // `f` runs with the media mutex held, so it must not call a fake that takes it again. Plain
    // `auto` returns by value, so a guarded field is copied before the lock is released.
    std::lock_guard lock(media->mutex);
    return f(*media);
  }
};

}  // namespace engine::testing
