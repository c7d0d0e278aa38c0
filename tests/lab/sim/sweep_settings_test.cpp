// The sweep's settings: the one ranking every tool picks the better setting
// by, and the step a number of n presses gives, which must be the step the
// station then runs with.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <ostream>
#include <string>

#include "common/control_state.h"
#include "console/console_control.h"
#include "support/recording_output.h"
#include "support/sweep_cell.h"
#include "tools/lab/sim/sweep.h"

namespace anc::sim {
namespace {

SweepCell cell(double nrDb, double timeTo10Db, bool endClipped = false) {
  return test::rankedCell(200.0, 0, nrDb, timeTo10Db, endClipped);
}

struct RankCase {
  const char* name;
  SweepCell better, worse;
};

void PrintTo(const RankCase& c, std::ostream* os) { *os << c.name; }

class SettingRanking : public ::testing::TestWithParam<RankCase> {};

TEST_P(SettingRanking, PutsTheOperatorsChoiceFirstEitherWayRound) {
  const RankCase& c = GetParam();
  EXPECT_TRUE(betterSetting(c.better, c.worse));
  EXPECT_FALSE(betterSetting(c.worse, c.better));
  EXPECT_EQ(bestSetting({c.worse, c.better}).nrDb, c.better.nrDb);
  EXPECT_EQ(bestSetting({c.better, c.worse}).nrDb, c.better.nrDb);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingRanking,
    ::testing::Values(
        // A microphone at full scale reads a reduction that is not there.
        RankCase{"clipped_end_holds_nothing", cell(20.0, 5.0), cell(60.0, 2.0, true)},
        RankCase{"holding_beats_deeper_that_never_held", cell(12.0, 10.0), cell(30.0, -1.0)},
        RankCase{"two_deep_the_sooner", cell(45.0, 3.0), cell(60.0, 6.0)},
        RankCase{"deep_beats_shallower_and_sooner", cell(44.0, 8.0), cell(42.0, 2.0)},
        RankCase{"short_of_deep_the_deeper", cell(30.0, 9.0), cell(25.0, 2.0)},
        RankCase{"neither_holds_clipped_end_counts_as_none", cell(5.0, -1.0), cell(50.0, -1.0, true)}),
    [](const auto& p) { return std::string(p.param.name); });

// The sweep's step for n presses is the console's after n presses of n, to
// the last bit: 0.8 * 0.9^n computed at once differs from n multiplies.
TEST(PredictedStep, IsTheConsolesAfterAsManyPressesToTheLastBit) {
  test::RecordingOutput out;
  ConsoleControl console(out);
  ControlState control = kInitialControl;
  for (int n = 0; n <= kMostPresses; ++n) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(stepAfterPresses(n)), std::bit_cast<std::uint64_t>(control.stepSize))
        << "n " << n << ": " << stepAfterPresses(n) << " against " << control.stepSize;
    console.handleKey(ConsoleControl::kKeyStepDown, control);
  }
}

}  // namespace
}  // namespace anc::sim
