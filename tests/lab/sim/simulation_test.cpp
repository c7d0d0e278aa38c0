// The simulation's meters, checked on inputs whose answer is known.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tools/lab/sim/simulation.h"

namespace anc::sim {
namespace {

TEST(NoiseReductionMeter, KnownRatios) {
  EXPECT_DOUBLE_EQ(noiseReductionDb(1.0, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(noiseReductionDb(1000.0, 1.0), 30.0);
  EXPECT_DOUBLE_EQ(noiseReductionDb(1.0, 100.0), -20.0);
  EXPECT_EQ(noiseReductionDb(1.0, 0.0), kNrCeiling);  // a silent microphone
  EXPECT_EQ(noiseReductionDb(0.0, 5.0), 0.0);         // nothing to reduce
  // A full-scale sine has RMS 1/sqrt(2): -3.01 dBFS.
  double energy = 0.0;
  for (int n = 0; n < 8000; ++n) {
    const double v = std::sin(2.0 * std::numbers::pi * 200.0 * n / 8000.0);
    energy += v * v;
  }
  EXPECT_NEAR(levelDbfs(energy, 8000), -3.0103, 1e-3);
  EXPECT_EQ(levelDbfs(0.0, 8000), -kNrCeiling);
}

TEST(NoiseReductionMeter, WindowSumsEnergyNotDecibels) {
  std::vector<SecondRow> rows(3);
  rows[0].time = 1.0, rows[0].primaryEnergy = 1.0, rows[0].micEnergy = 1.0;
  rows[1].time = 2.0, rows[1].primaryEnergy = 1.0, rows[1].micEnergy = 0.001;
  rows[2].time = 3.0, rows[2].primaryEnergy = 1.0, rows[2].micEnergy = 0.001;
  EXPECT_NEAR(windowNr(rows, 1.0, 3.0), 30.0, 1e-9);
  EXPECT_NEAR(windowNr(rows, 0.0, 3.0), 10.0 * std::log10(3.0 / 1.002), 1e-9);
}

}  // namespace
}  // namespace anc::sim
