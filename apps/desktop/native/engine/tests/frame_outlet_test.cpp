// Where the host's encoded frames leave: from the encode thread through the transport's outlet, or
// from the engine thread's queue; one order for both, nothing from a pipeline that no longer runs.
#include "frame_outlet.hpp"

#include <gtest/gtest.h>

#include "pipeline_test_support.hpp"

namespace engine::testing {
namespace {

using namespace std::chrono_literals;

class RecordingOutlet final : public node::VideoOutlet {
 public:
  base::Status send(node::OutgoingVideoFrame frame) override {
    std::lock_guard lock(mutex_);
    if (refuse) return base::state_error("send_video: transport is closing");
    ids_.push_back(frame.frame_id);
    return {};
  }
  std::vector<std::uint64_t> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  bool refuse = false;  // set before the sends it concerns

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> ids_;
};

struct FrameOutletTest : ::testing::Test, PipelineRig {
  FrameOutlet outlet{sinks()(), session, clock};
  std::shared_ptr<RecordingOutlet> transport = std::make_shared<RecordingOutlet>();
  std::vector<std::uint64_t> sent_by_engine;
  SendVideo send_video = [this](node::OutgoingVideoFrame f) -> base::Status {
    if (f.frame_id == 99) return base::state_error("no transport");
    sent_by_engine.push_back(f.frame_id);
    return {};
  };

  std::unique_ptr<EncodeToSend> queue() {
    return std::make_unique<EncodeToSend>(node::QueueName::EncodeToSend, kEncodeToSendCapacity,
                                          node::FullPolicy::ReplaceOldest, clock, sinks()(), session);
  }
  static EncodedVideo frame(std::uint64_t id) { return EncodedVideo{{0, 0, 0, 1, 0x41}, id, 0, id == 0, 1, 2, 3}; }
  std::vector<std::uint64_t> recorded() {
    std::vector<std::uint64_t> ids;
    for (const auto& t : log->timings()) {
      EXPECT_TRUE(t.send_ns.has_value());
      EXPECT_EQ(t.encode_done_ns, 3u);
      ids.push_back(t.frame_id);
    }
    return ids;
  }
};

TEST_F(FrameOutletTest, FramesLeaveFromTheEncodeThreadOnceTheirPipelineRunsWithAnOutlet) {
  auto q = queue();
  outlet.run(q.get(), send_video);
  outlet.deliver(*q, frame(0));  // no outlet yet: it waits for the engine thread
  EXPECT_EQ(q->counters().depth, 1u);
  outlet.attach(transport);
  outlet.deliver(*q, frame(1));  // the one that waited leaves first
  EXPECT_EQ(transport->ids(), (std::vector<std::uint64_t>{0, 1}));
  outlet.drain(*q, send_video);
  outlet.deliver(*q, frame(2));
  EXPECT_EQ(transport->ids(), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(sent_by_engine.empty());
  EXPECT_EQ(q->counters().depth, 0u);
  EXPECT_EQ(recorded(), (std::vector<std::uint64_t>{0, 1, 2}));

  transport->refuse = true;  // a refused frame is said in the log and not recorded
  outlet.deliver(*q, frame(3));
  EXPECT_EQ(recorded().size(), 3u);
}

TEST_F(FrameOutletTest, WithoutAnOutletTheEngineThreadSendsWhatWaitsInOrder) {
  auto q = queue();
  outlet.run(q.get(), send_video);
  for (std::uint64_t id : {0, 99, 2}) outlet.deliver(*q, frame(id));
  outlet.drain(*q, send_video);
  EXPECT_EQ(sent_by_engine, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(recorded(), (std::vector<std::uint64_t>{0, 2}));
}

// A standby's first frames leave as it takes over, before anything later; the pipeline it replaced
// sends nothing more, and after the last one stops nothing leaves.
TEST_F(FrameOutletTest, OnlyTheRunningPipelineSends) {
  auto old_queue = queue(), new_queue = queue();
  outlet.attach(transport);
  outlet.run(old_queue.get(), send_video);
  outlet.deliver(*old_queue, frame(5));
  outlet.deliver(*new_queue, frame(0));  // the standby's key frame waits
  EXPECT_EQ(transport->ids(), (std::vector<std::uint64_t>{5}));
  outlet.run(new_queue.get(), send_video);
  outlet.deliver(*old_queue, frame(6));
  outlet.deliver(*new_queue, frame(1));
  EXPECT_EQ(transport->ids(), (std::vector<std::uint64_t>{5, 0, 1}));
  EXPECT_EQ(old_queue->counters().depth, 1u);
  outlet.run(nullptr, {});
  outlet.deliver(*new_queue, frame(2));
  EXPECT_EQ(transport->ids(), (std::vector<std::uint64_t>{5, 0, 1}));
}

// The encode thread of a running pipeline sends through the outlet itself: nothing waits for the
// engine thread, and the stream is whole (a key frame first, contiguous ids).
TEST_F(FrameOutletTest, ARunningPipelinesEncodeThreadSendsItself) {
  auto shared_outlet = std::make_shared<FrameOutlet>(sinks()(), session, clock);
  auto pipeline = spawn_capture_threads(HostPipelineInputs{.platform = platform,
                                                           .device = device,
                                                           .pools = pools,
                                                           .params = {},
                                                           .monitor_id = "primary",
                                                           .make_sink = sinks(),
                                                           .session = session,
                                                           .clock = clock,
                                                           .outlet = shared_outlet});
  shared_outlet->attach(transport);
  shared_outlet->run(pipeline->encode_to_send.get(), send_video);
  ASSERT_TRUE(eventually([&] { return transport->ids().size() >= 5; }));
  pipeline->stop_and_join();
  const auto ids = transport->ids();
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i);
  EXPECT_EQ(pipeline->encode_to_send->counters().depth, 0u);
  EXPECT_TRUE(sent_by_engine.empty());
}

}  // namespace
}  // namespace engine::testing
