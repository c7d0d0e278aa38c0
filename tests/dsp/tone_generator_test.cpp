/*
 * Holds the tone generator to a sine of amplitude 0.8 computed from a sample index that next()
 * advances and that returns to 0 after kSampleRate calls. Each test resets first, then draws
 * samples in order, because a sample depends on the calls before it.
 */
#include "dsp/tone_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace anc {
namespace {

// The phase formula in its own order, for comparing bit for bit.
double expectedSample(double f, int n) {
  // Regrouping these factors can change the last bit and break the exact comparison.
  return std::sin(((f * 6.283185307179586) / 8000.0) * static_cast<double>(n)) * 0.8;
}

TEST(ToneGenerator, MatchesPhaseFormulaExactlyOverTwoWrapsAtEveryConsoleFrequency) {
  for (double f = 50.0; f <= 3950.0; f += 50.0) {
    ToneGenerator tone;
    tone.reset();
    for (int i = 0; i < 2 * kSampleRate; ++i) {
      const double got = tone.next(f);
      ASSERT_EQ(got, expectedSample(f, i % kSampleRate)) << "f=" << f << " i=" << i;
    }
  }
}

TEST(ToneGenerator, ZeroAtResetAndAtEveryWrap) {
  ToneGenerator tone;
  tone.reset();
  EXPECT_EQ(tone.next(3950.0), 0.0);
  for (int i = 1; i < kSampleRate; ++i) tone.next(3950.0);
  EXPECT_EQ(tone.phaseIndex, 0);
  EXPECT_EQ(tone.next(1234.0), 0.0);
  EXPECT_EQ(tone.phaseIndex, 1);
}

TEST(ToneGenerator, PeaksAt200HzAndQuarterRatePattern) {
  ToneGenerator tone;
  tone.reset();
  double s[40];
  for (double& v : s) v = tone.next(200.0);
  EXPECT_EQ(s[10], 0.8);   // sin(pi/2) rounds to exactly 1
  EXPECT_EQ(s[30], -0.8);
  for (double v : s) EXPECT_LE(std::fabs(v), 0.8);

  tone.reset();
  const double quarter[8] = {0.0, 0.8, 0.0, -0.8, 0.0, 0.8, 0.0, -0.8};
  // Multiples of pi are inexact in double, so the zeros need a tolerance.
  for (double want : quarter) EXPECT_NEAR(tone.next(2000.0), want, 1e-12);
}

TEST(ToneGenerator, HighestFrequencyAlternatesWithGrowingMagnitude) {
  ToneGenerator tone;
  tone.reset();
  tone.next(3950.0);
  double previous = tone.next(3950.0);
  // Each sample advances the phase by pi - pi/80, flipping the sign; the magnitude grows only up
  // to n = 40, where n*pi/80 is pi/2.
  for (int n = 2; n <= 40; ++n) {
    const double v = tone.next(3950.0);
    EXPECT_LT(v * previous, 0.0) << n;
    EXPECT_GT(std::fabs(v), std::fabs(previous)) << n;
    EXPECT_NEAR(std::fabs(v), 0.8 * std::fabs(std::sin(n * std::numbers::pi / 80.0)), 1e-12);
    previous = v;
  }
}

TEST(ToneGenerator, FrequencyChangeKeepsIndexAndJumpsPhase) {
  ToneGenerator tone;
  tone.reset();
  for (int i = 0; i <= 123; ++i) tone.next(200.0);
  // Indices 0 to 123 are used up; at 124 the phase jumps from 3.1 cycles to 3.875.
  EXPECT_EQ(tone.next(250.0), expectedSample(250.0, 124));
}

}  // namespace
}  // namespace anc
