/*
 * Drives the congestion controller with hand-written samples at chosen times and checks each
 * decision, using neither a clock nor a network. A table of scenarios is replayed row by row:
 * every row becomes one input, and the bitrate, frame-rate cap, note and step-down flag that come
 * back are compared with it. The controller carries its target, holds and streaks from sample to
 * sample, so a row depends on the rows before it, while each scenario starts with a new
 * controller. A second test covers the limits on the initial target and the choice between two
 * round-trip figures.
 */
#include "media_pacing/congestion_controller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace node {
namespace {

// One statistics sample and the decision it must produce.
struct Step {
  std::uint64_t t_ms;
  std::optional<std::uint64_t> estimate;
  std::optional<double> loss;
  std::optional<double> rtt;
  // Empty means that the sample must leave the target alone; a value is the new target itself, not
  // a difference.
  std::optional<std::uint64_t> bitrate;
  // Empty means no change of cap, so a lifted cap is expected as the full rate, 60, and not as
  // empty.
  std::optional<std::uint32_t> cap;
  std::string note;
  // Last and defaulted, so that a row mentions it only where the step-down is expected.
  bool step_down = false;
};

struct Scenario {
  const char* name;
  CongestionSettings settings;
  std::vector<Step> steps;
  // Checked after the last row, which also proves that a dropped candidate did not move the
  // target: from 1,000,000 with an estimate of 1,100,000 the candidate is 990,000, yet the target
  // must still read 1,000,000.
  std::uint64_t final_target;
};

// The default start is high enough that a first estimate of 2,000,000 forces a cut to 90 % of it,
// 1,800,000, from which later rows climb.
CongestionSettings engine_settings(std::uint64_t initial = 6'000'000) {
  CongestionSettings s;
  s.initial_bps = initial;
  return s;
}

// A step of 1,700,000 takes the target from 900,000 to 2,600,000 in one raise. That lies between
// 2.5 M and the 3.0 M needed for the full rate, so the cap must stay at 15.
CongestionSettings with_step(std::uint64_t step) {
  auto s = engine_settings();
  s.increase_step_bps = step;
  return s;
}

const std::string kNone;
const std::string kApplied = kNoteCapApplied;
const std::string kLifted = kNoteCapLifted;
const std::string kStepDown = kNoteStepDown;
// No loss report at all, as opposed to a report of 0 %. The rows expect such samples to count as
// clean towards an increase.
constexpr std::optional<double> kNoLoss;
constexpr std::optional<std::uint64_t> kNoEstimate;

// In the lossy-sample scenario 1.5 % at 3000 ms clears the streak, so 4000, 5000 and 6000 ms are
// the three clean samples that allow the raise. Starvation counts from 1000 ms, when the estimate
// falls to 700,000, so 10,999 ms is one millisecond short of the ten seconds. With an estimate of
// 2,200,000 a raise from 1,800,000 would reach 2,100,000, but 90 % of the estimate is 1,980,000
// and wins.
TEST(CongestionController, WorkedScenarios) {
  const Scenario scenarios[] = {
      {"estimate ceiling cuts at once and caps the frame rate",
       engine_settings(),
       {{0, 2'000'000, kNoLoss, {}, 1'800'000, 30, kApplied}},
       1'800'000},
      {"a candidate closer than the smallest change is dropped",
       engine_settings(1'000'000),
       {{0, 1'100'000, kNoLoss, {}, {}, 15, kApplied}},
       1'000'000},
      {"heavy loss within the change hold counts as moderate loss",
       engine_settings(),
       {{0, 2'000'000, kNoLoss, {}, 1'800'000, 30, kApplied},
        {200, kNoEstimate, 12.0, {}, {}, {}, kNone},   // moderate streak 1
        {300, kNoEstimate, 12.0, {}, {}, {}, kNone},   // streak 2, but still inside the hold
        {600, kNoEstimate, 12.0, {}, 900'000, {}, kNone}},  // hard cut; cap waits for its 5 s hold
       900'000},
      {"two moderate losses in a row cut to three quarters",
       engine_settings(),
       {{1000, kNoEstimate, 3.0, {}, {}, {}, kNone}, {2000, kNoEstimate, 3.0, {}, 4'500'000, {}, kNone}},
       4'500'000},
      {"moderate loss is never cut below the minimum",
       engine_settings(600'000),
       {{1000, kNoEstimate, 3.0, {}, {}, 15, kApplied}, {2000, kNoEstimate, 3.0, {}, 500'000, {}, kNone}},
       500'000},  // three quarters would be 450,000
      {"increases wait for clean samples and both holds, then step by 300,000",
       engine_settings(),
       {{0, 2'000'000, kNoLoss, {}, 1'800'000, 30, kApplied},
        {1000, 4'000'000, kNoLoss, {}, {}, {}, kNone},   // decrease hold
        {2000, 4'000'000, 0.5, {}, {}, {}, kNone},       // decrease hold (0.5 % is clean)
        {3000, 4'000'000, kNoLoss, {}, 2'100'000, {}, kNone},
        {3500, 4'000'000, kNoLoss, {}, {}, {}, kNone},   // increase hold
        {4000, 4'000'000, kNoLoss, {}, 2'400'000, {}, kNone}},
       2'400'000},
      {"a lossy sample restarts the clean streak",
       engine_settings(),
       {{0, 2'000'000, kNoLoss, {}, 1'800'000, 30, kApplied},
        {3000, 4'000'000, 1.5, {}, {}, {}, kNone},
        {4000, 4'000'000, kNoLoss, {}, {}, {}, kNone},
        {5000, 4'000'000, kNoLoss, {}, {}, {}, kNone},
        {6000, 4'000'000, kNoLoss, {}, 2'100'000, {}, kNone}},
       2'100'000},
      {"increases stop at 90 % of the estimate",
       engine_settings(),
       {{0, 2'000'000, kNoLoss, {}, 1'800'000, 30, kApplied},
        {1000, 2'200'000, kNoLoss, {}, {}, {}, kNone},
        {2000, 2'200'000, kNoLoss, {}, {}, {}, kNone},
        {3000, 2'200'000, kNoLoss, {}, 1'980'000, {}, kNone},
        {5000, 2'200'000, kNoLoss, {}, {}, {}, kNone}},
       1'980'000},
      {"an inflated round trip blocks increases but does not cut",
       engine_settings(),
       {{0, 2'000'000, kNoLoss, 20.0, 1'800'000, 30, kApplied},
        {1000, 4'000'000, kNoLoss, 20.0, {}, {}, kNone},
        {2000, 4'000'000, kNoLoss, 20.0, {}, {}, kNone},
        {3000, 4'000'000, kNoLoss, 51.0, {}, {}, kNone},
        {4000, 4'000'000, kNoLoss, 50.0, 2'100'000, {}, kNone}},  // 50 is not above 2.5 × 20
       2'100'000},
      {"sustained starvation requests the step-down once; its note wins over the cap note",
       engine_settings(),
       {{0, 2'000'000, kNoLoss, {}, 1'800'000, 30, kApplied},
        {1000, 700'000, kNoLoss, {}, 630'000, {}, kNone},  // cap 15 wanted, fps hold
        {10'999, 700'000, kNoLoss, {}, {}, 15, kApplied},
        {11'000, 700'000, kNoLoss, {}, {}, {}, kStepDown, true},
        {12'000, 3'000'000, kNoLoss, {}, 930'000, {}, kNone},  // starvation over: one increase
        {13'000, 700'000, kNoLoss, {}, 630'000, {}, kNone},
        {30'000, 700'000, kNoLoss, {}, {}, {}, kNone}},  // never again
       630'000},
      {"the step-down sample that also changes the cap keeps the step-down note",
       engine_settings(),
       {{0, 2'000'000, kNoLoss, {}, 1'800'000, 30, kApplied},
        {1000, 700'000, kNoLoss, {}, 630'000, {}, kNone},
        {11'000, 700'000, kNoLoss, {}, {}, 15, kStepDown, true}},
       630'000},
      {"the cap returns to the full rate only at 1.2 times the threshold",
       engine_settings(),
       {{0, 2'600'000, kNoLoss, {}, 2'340'000, 30, kApplied},
        {1000, 10'000'000, kNoLoss, {}, {}, {}, kNone},
        {2000, 10'000'000, kNoLoss, {}, {}, {}, kNone},
        {3000, 10'000'000, kNoLoss, {}, 2'640'000, {}, kNone},  // 2.64 M >= 2.5 M but < 3.0 M
        {4000, 10'000'000, kNoLoss, {}, 2'940'000, {}, kNone},
        {5000, 10'000'000, kNoLoss, {}, 3'240'000, 60, kLifted}},
       3'240'000},
      {"a raise that misses its threshold keeps the cap even where a smaller raise would pass",
       with_step(1'700'000),
       {{0, 1'000'000, kNoLoss, {}, 900'000, 15, kApplied},
        {1000, 2'888'889, kNoLoss, {}, {}, {}, kNone},
        {2000, 2'888'889, kNoLoss, {}, {}, {}, kNone},
        {3000, 2'888'889, kNoLoss, {}, 2'600'000, {}, kNone},
        {6000, 2'888'889, kNoLoss, {}, {}, {}, kNone}},
       2'600'000},
      {"an estimate of 0 is no estimate",
       engine_settings(),
       {{0, 0, kNoLoss, {}, {}, {}, kNone}, {20'000, 0, kNoLoss, {}, {}, {}, kNone}},
       6'000'000},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    CongestionController controller(sc.settings);
    for (const auto& step : sc.steps) {
      SCOPED_TRACE("t=" + std::to_string(step.t_ms));
      // A new input for each row keeps fields of the previous sample from carrying over. The
      // remote round trip is not set here, so the table exercises only the transport's own figure.
      CongestionInput input;
      input.now_ms = step.t_ms;
      input.estimate_bps = step.estimate;
      input.remote_loss_percent = step.loss;
      input.rtt_ms = step.rtt;
      const auto d = congestion_update(controller, input);
      // EXPECT lets the remaining rows run after a mismatch, so one wrong decision can make later
      // rows fail too; start from the earliest failing time.
      EXPECT_EQ(d.bitrate_bps, step.bitrate);
      EXPECT_EQ(d.fps_cap, step.cap);
      EXPECT_EQ(d.note, step.note);
      EXPECT_EQ(d.step_down, step.step_down);
    }
    EXPECT_EQ(controller.target_bps(), sc.final_target);
  }
}

TEST(CongestionController, InitialTargetIsClampedAndRemoteRoundTripWins) {
  CongestionSettings s;
  s.initial_bps = 50'000'000;
  CongestionController high(s);
  EXPECT_EQ(high.target_bps(), 12'000'000u);
  s.initial_bps = 1;
  CongestionController low(s);
  EXPECT_EQ(low.target_bps(), 500'000u);

  // The remote round trip (when above 0) is the one compared; the transport's own is then ignored.
  CongestionController c(engine_settings(3'000'000));
  // The estimate puts the ceiling at 9,000,000, far above the 3,000,000 start, and no loss is
  // given, so once the streak is complete only the round trip can hold back an increase.
  auto sample = [&](std::uint64_t t, std::optional<double> remote, std::optional<double> own) {
    CongestionInput in;
    in.now_ms = t;
    in.estimate_bps = 10'000'000;
    in.remote_rtt_ms = remote;
    in.rtt_ms = own;
    return c.update(in);
  };
  // The first two samples only build the clean streak. Nothing was cut before, so no decrease hold
  // applies and the third sample can raise.
  EXPECT_EQ(sample(0, 10.0, 500.0).bitrate_bps, std::nullopt);
  EXPECT_EQ(sample(1000, 10.0, 500.0).bitrate_bps, std::nullopt);
  EXPECT_EQ(sample(2000, 0.0, 11.0).bitrate_bps, 3'300'000u);  // 0 is unusable: own 11 ms, not inflated
  // A second has passed since the last raise and the own 10 ms would permit another, so the
  // missing decision shows that the remote figure was compared.
  EXPECT_EQ(sample(3000, 40.0, 10.0).bitrate_bps, std::nullopt);  // 40 > 2.5 × 10
}

}  // namespace
}  // namespace node
