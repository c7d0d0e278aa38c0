/*
 * Checks the canceller in two ways. A parameterized test feeds the same microphone samples and
 * controls to it and to LiteralModel, then compares each output sample and the final weights, sums
 * and counters. The fixture tests plant chosen weights, history or input and check single rules:
 * when an update runs, which ring entry a tap reads, when the guard fires and what it clears, and
 * what reset() restores. Buffers hold 200 frames and a block 1000, so an update can fall only at
 * the start of every fifth buffer.
 */
#include "dsp/block_nlms_canceller.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace anc {
namespace {

using Capture = std::array<std::int16_t, kFramesPerBuffer>;
using Playback = std::array<std::int16_t, kPlaybackSamplesPerBuffer>;

// The frame steps written out literally: remainder indexing, one loop per
// step, no fused passes. The canceller must match it bit for bit.
struct LiteralModel {
  // ref, mic and anti are rings written at k. w[m] and g[m] belong to the reference sample m
  // frames back, so they do not turn with the ring.
  double ref[kTaps] = {}, mic[kTaps] = {}, anti[kTaps] = {}, w[kTaps] = {}, g[kTaps] = {};
  double p = 0.0;
  int k = 0, blockCount = 0, blockLength = 1000, phase = 0;
  int updates = 0, guards = 0;

  void frame(std::int16_t captured, const ControlState& c, std::int16_t& left, std::int16_t& right) {
    const double e = captured / 32768.0;
    mic[k] = e;
    const double a = ((c.noiseFrequency * 6.283185307179586) / 8000.0) * static_cast<double>(phase);
    const double x = std::sin(a) * 0.8;
    // The phase counts frames, not radians, so a frequency change takes effect at the current
    // count. Multiples of 50 Hz complete whole cycles in 8000 frames and wrap without a jump.
    phase = (phase + 1) % 8000;
    ref[k] = x;
    for (int m = 0; m < kTaps; ++m) {
      // Adding 128 keeps the remainder from going negative: k = 0, m = 1 gives 127, where -1 % 128
      // would give -1.
      const int j = (k - m + 128) % 128;
      // The sums grow one product at a time in tap order. Floating-point addition depends on
      // order, so regrouping could change the last bits.
      p = p + ref[j] * ref[j];
      g[m] = g[m] + ref[j] * e;
    }
    // Runs once per 1000 frames. In frame 0 the tone is 0, so p is 0 and the test prevents a
    // division by zero. A boundary passed while frozen keeps p and g, which go on growing until
    // the next boundary that updates.
    if (blockCount == 0 && c.updateFixed == 0 && p != 0.0) {
      p = p / static_cast<double>(blockLength);
      for (int m = 0; m < kTaps; ++m) {
        // Both g and p are divided by the block length, so it cancels apart from rounding, and
        // sums gathered over several frozen blocks still give a normalized step.
        w[m] = w[m] - ((c.stepSize * g[m]) / static_cast<double>(blockLength)) / p;
        g[m] = 0.0;
      }
      p = 0.0;
      ++updates;
    }
    // Filtering follows the update, so the boundary frame is already played with the new weights.
    double y = 0.0;
    for (int m = 0; m < kTaps; ++m) y = y + ref[(k - m + 128) % 128] * w[m];
    // Truncation makes the real limit 1: 0.9999 truncates to 0 and passes, 1.0 stays 1 and fires.
    // Only y and the weights are cleared, not p, g or the block count.
    if (!(std::trunc(std::fabs(y)) <= 0.99)) {  // a NaN y fires too
      y = 0.0;
      for (double& v : w) v = 0.0;
      ++guards;
    }
    // Muting replaces just the output; the weights go on adapting underneath.
    anti[k] = c.ancOff == 0 ? y : 0.0;
    left = static_cast<std::int16_t>(ref[k] * 32768.0);
    // The guard keeps |y| below 1, so the product stays within the 16-bit range.
    right = static_cast<std::int16_t>(anti[k] * 32768.0);
    k = (k + 1) % kTaps;
    blockCount = (blockCount + 1) % blockLength;
  }
};

// Deterministic microphone: a mix of a tone-correlated part and noise.
struct MicSource {
  std::uint32_t state = 12345;
  double toneGain = 0.3;
  int n = 0;
  Capture next() {
    Capture c{};
    for (auto& s : c) {
      // Unsigned arithmetic wraps modulo 2^32, so the fixed seed gives the same noise on every
      // run. The top 24 bits become a value in [0, 1), then noise in [-0.1, 0.1).
      state = state * 1664525U + 1013904223U;
      const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.2;
      const double v = toneGain * std::sin(0.157 * n++) + noise;
      // With gain 0.9 the sum can come close to 1. 0.99997 * 32768 is just above 32767 and
      // truncates to it, whereas 1.0 would give 32768, which does not fit.
      s = static_cast<std::int16_t>(std::clamp(v, -1.0, 0.99997) * 32768.0);
    }
    return c;
  }
};

struct Scenario {
  const char* name;
  int buffers;
  std::function<void(ControlState&, int buffer)> steer;  // before each buffer
  double toneGain;
  int expectedUpdates;  // -1: not checked
};
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }


class CancellerAgainstLiteralModel : public ::testing::TestWithParam<Scenario> {};

TEST_P(CancellerAgainstLiteralModel, SamplesAndStateMatchBitForBit) {
  const Scenario& sc = GetParam();
  BlockNlmsCanceller canceller;
  canceller.reset();
  LiteralModel model;
  MicSource mic;
  mic.toneGain = sc.toneGain;
  ControlState control = kInitialControl;

  for (int b = 0; b < sc.buffers; ++b) {
    // Changes made by steer persist into later buffers, because control is set up once per
    // scenario.
    if (sc.steer) sc.steer(control, b);
    const Capture capture = mic.next();
    Playback out{};
    canceller.processBuffer(capture, out, control);
    for (int s = 0; s < kFramesPerBuffer; ++s) {
      std::int16_t left = 0, right = 0;
      model.frame(capture[s], control, left, right);
      // Stops at the first differing frame, before the error spreads through later updates.
      ASSERT_EQ(out[2 * s], left) << sc.name << " buffer " << b << " frame " << s;
      ASSERT_EQ(out[2 * s + 1], right) << sc.name << " buffer " << b << " frame " << s;
    }
  }
  for (int m = 0; m < kTaps; ++m) {
    ASSERT_EQ(canceller.weights[m], model.w[m]) << m;
    ASSERT_EQ(canceller.gradient[m], model.g[m]) << m;
  }
  EXPECT_EQ(canceller.refPower, model.p);
  EXPECT_EQ(canceller.historyPos, model.k);
  EXPECT_EQ(canceller.blockCount, model.blockCount);
  EXPECT_EQ(static_cast<int>(canceller.updateCount), model.updates);
  EXPECT_EQ(static_cast<int>(canceller.guardCount), model.guards);
  // Guards against a scenario that agrees with the model but misses the updates it is meant to
  // reach.
  if (sc.expectedUpdates >= 0) {
    EXPECT_EQ(model.updates, sc.expectedUpdates);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CancellerAgainstLiteralModel,
    ::testing::Values(
        // 60 buffers = 12000 frames: boundaries 0..11000, frame 0 has P == 0.
        Scenario{"adapting", 60, nullptr, 0.3, 11},
        // Frozen over boundaries 1000, 2000, 3000; released before 4000.
        Scenario{"frozen_three_boundaries", 30,
                 [](ControlState& c, int b) { c.updateFixed = (b >= 1 && b < 19) ? 1 : 0; }, 0.3, 2},
        Scenario{"muted", 30, [](ControlState& c, int) { c.ancOff = 1; }, 0.3, 5},
        Scenario{"step_zero", 30, [](ControlState& c, int) { c.stepSize = 0.0; }, 0.3, 5},
        Scenario{"reversed", 30, [](ControlState& c, int) { c.stepSize = -0.8; }, 0.3, 5},
        Scenario{"frequency_every_buffer", 40,
                 [](ControlState& c, int b) { c.noiseFrequency = 50.0 + 50.0 * ((b * 7) % 79); }, 0.3, -1},
        Scenario{"guard_fires", 40, [](ControlState& c, int) { c.stepSize = 500.0; }, 0.9, -1},
        Scenario{"overflowing_step", 40,
                 [](ControlState& c, int) { c.stepSize = std::numeric_limits<double>::max(); }, 0.9, -1},
        Scenario{"toggles_everything", 80,
                 [](ControlState& c, int b) {
                   // The periods 3, 5 and 7 drift against each other. The boundaries at buffers 5,
                   // 10 and 15 find updates fixed, those at 20, 25 and 30 do not. The step goes
                   // -0.8, -0.72 and so on, and changes sign at every seventh buffer.
                   c.updateFixed = (b / 3) % 2;
                   c.ancOff = (b / 5) % 2;
                   c.stepSize = (b % 7 == 0) ? -c.stepSize : c.stepSize * 0.9;
                 },
                 0.5, -1}),
    [](const auto& p) { return std::string(p.param.name); });

class CancellerFixture : public ::testing::Test {
 protected:
  // Each test gets a new fixture, but within a test run() continues from the state the previous
  // call left.
  void SetUp() override { canceller.reset(); }
  Playback run(const Capture& capture) {
    Playback out{};
    canceller.processBuffer(capture, out, control);
    return out;
  }
  static Capture constant(std::int16_t v) {
    Capture c;
    c.fill(v);
    return c;
  }
  BlockNlmsCanceller canceller;
  ControlState control = kInitialControl;
};

TEST_F(CancellerFixture, FirstFrameIsSilentAndRightStaysZeroUntilFrame1000) {
  for (int b = 0; b < 5; ++b) {
    const Playback out = run(constant(20000));
    if (b == 0) {
      EXPECT_EQ(out[0], 0);
      EXPECT_EQ(out[1], 0);
      EXPECT_EQ(out[20], 26214);   // frame 10: trunc(0.8 * 32768), the left peak
      EXPECT_EQ(out[60], -26214);  // frame 30: the negative peak
    }
    for (int s = 0; s < kFramesPerBuffer; ++s) ASSERT_EQ(out[2 * s + 1], 0) << b << ":" << s;
  }
  EXPECT_EQ(canceller.updateCount, 0U);
  EXPECT_GT(canceller.refPower, 0.0);

  // Frame 1000 runs the first update and already uses its weights.
  const double powerBefore = canceller.refPower;
  // Buffer six starts at frame 1000. Its power sum holds just the 199 frames after the update,
  // against 1000 frames before.
  const Playback out = run(constant(20000));
  EXPECT_EQ(canceller.updateCount, 1U);
  EXPECT_NE(out[1], 0);
  EXPECT_LT(canceller.refPower, powerBefore);  // restarted from 0 at frame 1000
}

TEST_F(CancellerFixture, InputScalingAtTheExtremes) {
  Capture c{};
  // The ring has 128 entries, so frames 128 to 199 overwrite entries 0 to 71 and leave these two
  // in place for the checks.
  c[100] = -32768;  // frames 100 and 101 write ring entries 100 and 101
  c[101] = 32767;
  run(c);
  EXPECT_EQ(canceller.micSignal[100], -1.0);
  EXPECT_EQ(canceller.micSignal[101], 32767.0 / 32768.0);
}

TEST_F(CancellerFixture, TapsReadTheRingBackwardsAcrossTheWrap) {
  struct Row { int tap; int entry; double value; };
  // In frame 0 tap m reads entry (0 - m + 128) % 128: tap 1 reads 127, tap 127 reads 1 and tap 64
  // reads 64.
  for (const Row row : {Row{1, 127, 0.5}, Row{127, 1, 0.25}, Row{64, 64, -0.125}}) {
    canceller.reset();
    control.updateFixed = 1;  // frame 0 would otherwise update on the planted power
    canceller.reference[row.entry] = row.value;
    canceller.weights[row.tap] = 1.0;
    const Playback out = run(Capture{});
    // Frame 0: historyPos 0, the tone's sample is 0.0, so y = value.
    EXPECT_EQ(out[1], static_cast<std::int16_t>(row.value * 32768.0)) << "tap " << row.tap;
  }
}

TEST_F(CancellerFixture, GuardThresholdIsOneNotPointNineNine) {
  // Frame 10 at 200 Hz has x = 0.8 and frame 30 x = -0.8; only tap 0 weighs.
  struct Row { double w0; bool fires; std::int16_t right10; };
  // With a silent microphone and fewer than 1000 frames, nothing but the guard changes the planted
  // weight. At the peak y is 0.8 * w0: 0.99 gives 32440, 0.9999 gives 32764, and 1.25 makes y
  // exactly 1.
  const Row rows[] = {
      {0.99 / 0.8, false, static_cast<std::int16_t>(0.8 * (0.99 / 0.8) * 32768.0)},
      {0.9999 / 0.8, false, static_cast<std::int16_t>(0.8 * (0.9999 / 0.8) * 32768.0)},
      {1.25, true, 0},  // y = 1.0 exactly
      {1e300, true, 0},
  };
  for (const Row& row : rows) {
    canceller.reset();
    canceller.weights[0] = row.w0;
    const Playback out = run(Capture{});
    if (row.fires) {
      EXPECT_GE(canceller.guardCount, 1U) << row.w0;
      EXPECT_EQ(canceller.weights[0], 0.0);
    } else {
      EXPECT_EQ(canceller.guardCount, 0U) << row.w0;
      EXPECT_EQ(out[21], row.right10) << row.w0;
      EXPECT_GE(out[21], 32440);
    }
    if (row.fires) {
      EXPECT_EQ(out[21], 0);
    }
  }
  // y = -1.0 fires it as well.
  canceller.reset();
  canceller.weights[0] = -1.25;
  const Playback out = run(Capture{});
  EXPECT_EQ(out[21], 0);
  EXPECT_EQ(canceller.guardCount, 1U);
}

TEST_F(CancellerFixture, NonFiniteOutputFiresTheGuardInsteadOfReachingTheConversion) {
  const double bad[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()};
  for (double value : bad) {
    canceller.reset();
    canceller.weights[3] = value;  // 0 * inf is NaN: y is not finite in frame 0
    // The guard clears the weights in frame 0, so the rest of the buffer yields 0 and the count
    // stays at 1. Converting a NaN to an integer would be undefined behaviour.
    const Playback out = run(constant(1000));
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(canceller.guardCount, 1U);
    for (double w : canceller.weights) EXPECT_EQ(w, 0.0);
  }
}

TEST_F(CancellerFixture, GuardLeavesSumsAndBlockCountAlone) {
  BlockNlmsCanceller untouched;
  untouched.reset();
  Playback ignored{};
  // The sums depend on the tone and the microphone but not on the weights, so a run without a
  // planted weight shows what they must be.
  untouched.processBuffer(constant(3000), ignored, control);

  canceller.weights[0] = 1.25;  // fires at frame 10
  run(constant(3000));
  EXPECT_EQ(canceller.guardCount, 1U);
  EXPECT_EQ(canceller.refPower, untouched.refPower);
  EXPECT_EQ(canceller.gradient, untouched.gradient);
  EXPECT_EQ(canceller.blockCount, untouched.blockCount);
}

TEST_F(CancellerFixture, NegativeStepMirrorsPositiveStep) {
  BlockNlmsCanceller mirrored;
  mirrored.reset();
  ControlState reversed = control;
  reversed.stepSize = -control.stepSize;
  MicSource mic;
  // Both get the same recorded input, so their sums are identical and just the sign of each weight
  // change differs. Negation is exact and rounding is symmetric, hence the exact comparison.
  for (int b = 0; b < 26; ++b) {  // boundaries 1000..5000
    const Capture c = mic.next();
    Playback a{}, r{};
    canceller.processBuffer(c, a, control);
    mirrored.processBuffer(c, r, reversed);
  }
  ASSERT_EQ(canceller.updateCount, 5U);
  // A guard clearing would set weights to 0 and weaken the comparison.
  ASSERT_EQ(canceller.guardCount, 0U);
  for (int m = 0; m < kTaps; ++m) EXPECT_EQ(mirrored.weights[m], -canceller.weights[m]) << m;
}

TEST_F(CancellerFixture, StepZeroNeverMovesWeightsButRestartsSums) {
  // The sums restart at every boundary whatever the step, so a zero step
  // leaves them exactly where the default step leaves them.
  BlockNlmsCanceller adapting;
  adapting.reset();
  control.stepSize = 0.0;
  for (int b = 0; b < 12; ++b) {  // boundaries 1000 and 2000 update
    Playback ignored{};
    run(constant(15000));
    adapting.processBuffer(constant(15000), ignored, kInitialControl);
  }
  for (double w : canceller.weights) EXPECT_EQ(w, 0.0);
  EXPECT_EQ(canceller.updateCount, 2U);
  EXPECT_EQ(canceller.refPower, adapting.refPower);
  EXPECT_EQ(canceller.gradient, adapting.gradient);
}

TEST_F(CancellerFixture, ResetGivesTheSameOutputAsAFreshObject) {
  MicSource mic;
  std::vector<Capture> input;
  // The input is stored because MicSource moves on with each call. Twelve buffers cross boundaries
  // 1000 and 2000, so weights, phase or history left over by reset() would show in the replay.
  for (int b = 0; b < 12; ++b) input.push_back(mic.next());
  std::vector<Playback> first;
  for (const auto& c : input) first.push_back(run(c));
  canceller.reset();
  for (std::size_t b = 0; b < input.size(); ++b) ASSERT_EQ(run(input[b]), first[b]) << b;
}

}  // namespace
}  // namespace anc
