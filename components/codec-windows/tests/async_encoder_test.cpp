// The asynchronous transform path: the "mft-encoder-worker" thread, its channels and its acknowledged
// property commands, over a scripted transform.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "codec/mft_encoder.hpp"
#include "test_pictures.hpp"

namespace media {
namespace {

using namespace std::chrono_literals;

// What the scripted transform saw and what it is told to do; shared with the test thread.
struct Script {
  // The transform's methods that touch the script hold this mutex, because the worker calls them
  // while the test thread changes flags and posts events.
  std::mutex mutex;
  std::condition_variable changed;
  // Two requests for input are waiting before the first frame, and process_input() posts another
  // for each frame it takes, so the script never runs short of them.
  std::deque<std::uint32_t> events{kEventNeedInput, kEventNeedInput};
  std::deque<EncoderOutput> outputs;
  // Every set_value() call in order of arrival, including those that are then refused.
  std::vector<std::pair<CodecProperty, std::uint64_t>> values;
  int inputs = 0;
  bool hold_outputs = false;          // inputs produce outputs only once released
  bool refuse_gop = false;            // set_value(GopSize) fails
  // Clear it under the mutex and then notify `changed`; a set_value() already waiting does not
  // look at it again otherwise.
  bool block_set_values = false;      // set_value waits until cleared
  bool shut_down = false;
};

class ScriptedAsyncTransform : public EncoderTransform {
 public:
  explicit ScriptedAsyncTransform(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  bool has_codec_api() const override { return true; }
  std::int32_t is_supported(CodecProperty) override { return 0; }
  std::int32_t is_modifiable(CodecProperty) override { return 0; }
  // With no range reported there is nothing to clamp to, so the tests can expect the requested
  // numbers to arrive unchanged.
  std::optional<PropertyRange> parameter_range(CodecProperty) override { return std::nullopt; }
  // Waiting on the condition variable releases the mutex, so the test thread can still take it to
  // clear block_set_values. The value is recorded before the verdict is returned, which lets a
  // test see that a refused change was attempted.
  std::int32_t set_value(CodecProperty p, std::uint64_t v) override {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait(lock, [&] { return !s_->block_set_values; });
    s_->values.emplace_back(p, v);
    return p == CodecProperty::GopSize && s_->refuse_gop ? kEInvalidArg : 0;
  }
  std::int32_t set_output_type(std::uint32_t, std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t set_input_type(std::uint32_t, std::uint32_t, std::uint32_t) override { return 0; }
  // Builds a tiny Annex B unit whose last byte is the running input count, so a test can tell
  // which input an output came from. The NAL header is 0x65 (type 5, an IDR slice) or 0x41 (type
  // 1). While hold_outputs is set the output is queued all the same; only the event announcing it
  // is left out.
  std::int32_t process_input(const EncoderInput&) override {
    std::lock_guard lock(s_->mutex);
    const std::uint8_t n = static_cast<std::uint8_t>(++s_->inputs);
    // Looks at the latest property alone: a key frame request counts until some other property is
    // set after it.
    const bool key = !s_->values.empty() && s_->values.back().first == CodecProperty::ForceKeyFrame;
    s_->outputs.push_back({{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41), n}, std::nullopt});
    if (!s_->hold_outputs) s_->events.push_back(kEventHaveOutput);
    s_->events.push_back(kEventNeedInput);
    return 0;
  }
  std::int32_t process_output(EncoderOutput& out) override {
    std::lock_guard lock(s_->mutex);
    if (s_->outputs.empty()) return kNeedMoreInput;
    out = std::move(s_->outputs.front());
    s_->outputs.pop_front();
    return 0;
  }
  std::int32_t send_message(TransformMessage) override { return 0; }
  // Never blocks: an empty queue gives nullopt at once.
  std::optional<std::uint32_t> get_event() override {
    std::lock_guard lock(s_->mutex);
    if (s_->events.empty()) return std::nullopt;
    auto e = s_->events.front();
    s_->events.pop_front();
    return e;
  }
  std::int32_t shutdown() override {
    std::lock_guard lock(s_->mutex);
    s_->shut_down = true;
    return 0;
  }

 private:
  std::shared_ptr<Script> s_;
};

class AsyncEncoderTest : public ::testing::Test {
 protected:
  MftEncoder make() {
    EncoderCandidate c;
    c.name = "Scripted Hardware Encoder";
    c.hardware = true;
    c.async = true;
    // The lambda holds its own reference to the script and hands it to the transform, so the
    // script stays alive as long as either of them does.
    c.activate = [s = script]() -> CodecResult<std::unique_ptr<EncoderTransform>> {
      return std::unique_ptr<EncoderTransform>(std::make_unique<ScriptedAsyncTransform>(s));
    };
    auto e = create_mft_encoder_from(device, {.width = 64, .height = 32, .fps = 30, .preference = EncoderPreference::Hardware},
                                     {c});
    EXPECT_TRUE(e.ok());
    return std::move(e).value();
  }
  CodecResult<EncodedFrame> encode(MftEncoder& e, std::uint64_t tag, bool force = false) {
    return encoder_encode_frame(e, {{tag, 0}, testing::pattern(device, 64, 32, 0)}, force);
  }
  GpuDevice device = *create_d3d11_device();
  std::shared_ptr<Script> script = std::make_shared<Script>();
};

TEST_F(AsyncEncoderTest, WorkerEncodesAndForcesKeyFrames) {
  {
    auto encoder = make();
    EXPECT_FALSE(encoder.software());
    // make() asks for neither a bitrate nor a GOP length, so the 6000000 and 120 in this text are
    // the values used when none is given.
    EXPECT_EQ(encoder_describe(encoder), "Scripted Hardware Encoder (hardware, 64x32@30fps, 6000000 bps CBR, GOP 120)");
    auto first = encode(encoder, 1);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(first->tag.a, 1u);
    EXPECT_FALSE(first->key_frame);
    auto forced = encode(encoder, 2, true);
    ASSERT_TRUE(forced.ok()) << forced.error().to_string();
    EXPECT_TRUE(forced->key_frame);
  }
  // Releasing the encoder joined the worker, which shut its transform down.
  EXPECT_TRUE(script->shut_down);
}

// Input 1 (tag 10) queues its output without an event, so the call runs into its timeout. The next
// call then receives that old output under its own tag 11, and its bytes end in 1 where frame 11's
// own output would end in 2.
TEST_F(AsyncEncoderTest, LateOutputPairsWithTheNextFrame) {
  auto encoder = make();
  script->hold_outputs = true;
  auto late = encode(encoder, 10, /*force=*/true);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(), "codec bounded wait expired: async encoder did not produce output");
  // The key frame asked for stays pending while nothing came out.
  EXPECT_TRUE(encoder.key_frame_pending());
  {
    std::lock_guard lock(script->mutex);
    script->hold_outputs = false;
    // Clearing hold_outputs affects later inputs only, so the event for the output already queued
    // has to be posted by hand.
    script->events.push_back(kEventHaveOutput);
  }
  auto next = encode(encoder, 11);
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  EXPECT_EQ(next->tag.a, 11u);
  EXPECT_EQ(next->bytes.back(), 1);  // frame 10's output
}

TEST_F(AsyncEncoderTest, ReconfigureIsAcknowledgedOrRefused) {
  auto encoder = make();
  auto live = encoder_reconfigure(encoder, {.bitrate_bps = 3'000'000});
  ASSERT_TRUE(live.ok()) << live.error().to_string();
  EXPECT_TRUE(std::holds_alternative<ReconfigureLive>(*live));
  EXPECT_EQ(encoder.config().bitrate_bps, 3'000'000u);

  // Only GopSize fails; the bitrate set before it is accepted by the transform. The refused
  // command must still leave config() at the 3'000'000 acknowledged earlier, not at 2'000'000.
  script->refuse_gop = true;
  auto refused = encoder_reconfigure(encoder, {.bitrate_bps = 2'000'000, .gop_size = 30});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "codec processing failed: live property set refused (hr -1)");
  EXPECT_EQ(encoder.config().bitrate_bps, 3'000'000u);
  {
    std::lock_guard lock(script->mutex);
    ASSERT_GE(script->values.size(), 3u);
    // Every change of the refused command was still attempted, in order.
    const auto n = script->values.size();
    // The command ends in three sets: the bitrate first and the GOP length last. The entry between
    // them, at n - 2, is not checked here.
    EXPECT_EQ(script->values[n - 3], std::make_pair(CodecProperty::MeanBitRate, std::uint64_t{2'000'000}));
    EXPECT_EQ(script->values[n - 1], std::make_pair(CodecProperty::GopSize, std::uint64_t{30}));
  }
}

TEST_F(AsyncEncoderTest, SilentWorkerTimesOutTheReconfigure) {
  auto encoder = make();
  {
    std::lock_guard lock(script->mutex);
    // The worker now parks inside set_value(), so no acknowledgement can arrive and the
    // reconfigure has to end by its own time limit.
    script->block_set_values = true;
  }
  auto r = encoder_reconfigure(encoder, {.bitrate_bps = 1'000'000});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "codec bounded wait expired: encoder worker did not ack reconfigure");
  {
    std::lock_guard lock(script->mutex);
    // Needed before the encoder goes out of scope: releasing it joins the worker, which would
    // otherwise still be waiting in set_value().
    script->block_set_values = false;
  }
  script->changed.notify_all();
}

}  // namespace
}  // namespace media
