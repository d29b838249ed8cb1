/*
 * Checks the resource sampler in two ways: by polling it directly at chosen instants with scripted
 * readings, and by running its thread against a sink that reports back. The polled tests change
 * the fixture's values between calls and compare the percentages, which depend on the previous
 * successful reading, so the order of polls within a test matters. One test takes the real process
 * probes and compares them with what the kernel reports. The thread test waits on a condition
 * variable for the first sample and for the sink's destruction, then reads the shared log after
 * joining.
 */
#include "session_metrics/resource_sampler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "recording_sink.hpp"

namespace node {
namespace {

using namespace std::chrono_literals;

struct SamplerFixture {
  std::optional<std::uint64_t> cpu = 2'000'000'000;  // what the next cpu query returns
  std::optional<std::uint64_t> memory = 4096;
  SharedSessionSlot session = std::make_shared<SessionSlot>("d-pre-session");
  SharedMetricsClock clock = std::make_shared<const MetricsClock>([] { return std::uint64_t{77}; });
  base::Instant t0 = base::Instant{} + 100s;

  // The probes capture this fixture by pointer, so a test sets the next reading by assigning cpu
  // or memory, and the fixture has to stay in place as long as the sampler is polled.
  ResourceSampler make() {
    ResourceProbes probes{[this] { return cpu; }, [this] { return memory; }};
    return ResourceSampler(session, clock, MetricsOrigin::Host, probes, t0);
  }
};

TEST(ResourceSampler, SamplesOncePerSecondWithProcessorTimeSinceThePreviousReading) {
  SamplerFixture f;
  auto sampler = f.make();  // reads 2 s of processor time at start
  // 2.5 s minus the 2 s read at start is 0.5 s of processor time. The expected 50 percent is that
  // over one second, although only 250 ms have passed since t0.
  f.cpu = 2'500'000'000;
  auto first = sampler.poll(f.t0 + 250ms);  // the first sample is due at once
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (ResourceSample{"d-pre-session", MetricsOrigin::Host, 50.0f, {}, 4096, {}, 77}));

  f.cpu = 4'500'000'000;
  // The next sample is due one second after the first poll, not after t0: 250 ms + 1000 ms = 1250
  // ms, so 1249 ms is still too early.
  EXPECT_FALSE(sampler.poll(f.t0 + 500ms).has_value());
  EXPECT_FALSE(sampler.poll(f.t0 + 1249ms).has_value());
  auto second = sampler.poll(f.t0 + 1250ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->cpu_percent, 200.0f);  // two busy processors; not normalised

  // A probe without a reading leaves its field empty, but the sample itself is still delivered on
  // time.
  f.cpu.reset();
  f.memory.reset();
  auto third = sampler.poll(f.t0 + 2250ms);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->cpu_percent, std::nullopt);
  EXPECT_EQ(third->memory_working_set_bytes, std::nullopt);
  EXPECT_EQ(third->gpu_percent, std::nullopt);
  EXPECT_EQ(third->gpu_memory_bytes, std::nullopt);

  f.cpu = 4'600'000'000;  // the failed reading left the previous one in place
  // 4.6 s minus the 4.5 s read at 1250 ms is 0.1 s, hence 10 percent. Two seconds lie between
  // those readings, yet the figure is again taken over one.
  auto fourth = sampler.poll(f.t0 + 3250ms);
  ASSERT_TRUE(fourth.has_value());
  ASSERT_TRUE(fourth->cpu_percent.has_value());
  EXPECT_NEAR(*fourth->cpu_percent, 10.0f, 1e-4);

  f.cpu = 1'000'000'000;  // a reading that went backwards gives no figure
  auto fifth = sampler.poll(f.t0 + 4250ms);
  ASSERT_TRUE(fifth.has_value());
  EXPECT_EQ(fifth->cpu_percent, std::nullopt);
}

TEST(ResourceSampler, FailedStartReadingCountsFromZero) {
  SamplerFixture f;
  // With no reading at start the baseline is zero, so the whole 0.3 s read at the first poll
  // counts and gives 30 percent.
  f.cpu.reset();
  auto sampler = f.make();
  f.cpu = 300'000'000;
  auto s = sampler.poll(f.t0 + 250ms);
  ASSERT_TRUE(s && s->cpu_percent);
  EXPECT_NEAR(*s->cpu_percent, 30.0f, 1e-4);
}

TEST(ResourceSampler, ProcessProbesReadThisProcess) {
  const auto cpu1 = process_cpu_ns();
  ASSERT_TRUE(cpu1.has_value());
  // volatile keeps the compiler from removing the loop, which has to burn enough processor time
  // for the second reading to be strictly greater.
  volatile std::uint64_t spin = 0;
  for (int i = 0; i < 1'000'000; ++i) spin = spin + i;
  const auto cpu2 = process_cpu_ns();
  ASSERT_TRUE(cpu2.has_value());
  EXPECT_GT(*cpu2, *cpu1);

  const auto rss = process_working_set_bytes();
  ASSERT_TRUE(rss.has_value());
  std::FILE* f = std::fopen("/proc/self/status", "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  // Stays 0 if no line matches, and the assertion after the loop then fails instead of comparing
  // against a missing figure.
  std::uint64_t vmrss_kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "VmRSS: %llu kB", &kb) == 1) vmrss_kb = kb;
  }
  std::fclose(f);
  ASSERT_GT(vmrss_kb, 0u);
  // Both come from the same counters; allow for pages touched between the two reads.
  EXPECT_NEAR(static_cast<double>(*rss), static_cast<double>(vmrss_kb * 1024), 8.0 * 1024 * 1024);
}

// The thread hands its samples to the sink and ends on either signal: the stop flag alone, or a stop
// request alone. The body (and with it the sink) is destroyed when the thread ends.
TEST(ResourceSampler, ThreadStopsWhenAskedAndJoins) {
  struct Signals {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t samples = 0;
    bool ended = false;
  };
  class SignallingSink final : public RecordSink {
   public:
    SignallingSink(std::shared_ptr<testing::RecordLog> log, std::shared_ptr<Signals> signals)
        : inner_(std::move(log)), signals_(std::move(signals)) {}
    // Runs before the members are destroyed, so signals_ is still valid here. The test holds its
    // own reference to Signals and can therefore see ended after the sink has gone.
    ~SignallingSink() override {
      std::lock_guard lock(signals_->mutex);
      signals_->ended = true;
      signals_->changed.notify_all();
    }
    void record(MetricRecord record) override {
      // The record goes into the log before the count rises, so a test that has seen samples >= 1
      // will find a record there. The log's mutex is released before this one is taken, so the two
      // are never held together.
      inner_.record(std::move(record));
      std::lock_guard lock(signals_->mutex);
      ++signals_->samples;
      signals_->changed.notify_all();
    }

   private:
    testing::RecordingSink inner_;
    std::shared_ptr<Signals> signals_;
  };
  for (const bool by_flag : {true, false}) {
    SCOPED_TRACE(by_flag ? "stop flag" : "stop request");
    auto log = std::make_shared<testing::RecordLog>();
    auto signals = std::make_shared<Signals>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    ResourceProbes probes;
    probes.working_set_bytes = [] { return std::optional<std::uint64_t>(4096); };
    auto thread = spawn_resource_sampler(std::make_unique<SignallingSink>(log, signals),
                                         std::make_shared<SessionSlot>("x"), MetricsOrigin::Host, stop,
                                         make_metrics_clock(), probes);
    {
      // The block drops the lock before the thread is told to stop, since the sink needs this
      // mutex to record and to be destroyed.
      std::unique_lock lock(signals->mutex);
      ASSERT_TRUE(signals->changed.wait_for(lock, 10s, [&] { return signals->samples >= 1; }));
    }
    if (by_flag) {
      stop->store(true);
    } else {
      thread.request_stop();
    }
    {
      std::unique_lock lock(signals->mutex);
      EXPECT_TRUE(signals->changed.wait_for(lock, 10s, [&] { return signals->ended; }));
    }
    // Raises both signals whichever was under test: the expectation above does not end the test
    // when it fails, and join() would then wait on a thread that had ignored its one signal.
    stop->store(true);
    thread.request_stop();
    thread.join();
    const auto records = log->snapshot();
    ASSERT_FALSE(records.empty());
    const auto& s = std::get<ResourceSample>(records.front());
    EXPECT_EQ(s.session_id, "x");
    EXPECT_EQ(s.origin, MetricsOrigin::Host);
    EXPECT_EQ(s.memory_working_set_bytes, 4096u);
    EXPECT_EQ(s.gpu_percent, std::nullopt);
  }
}

}  // namespace
}  // namespace node
