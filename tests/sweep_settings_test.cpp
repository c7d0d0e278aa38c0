// The sweep's settings: the step a number of n presses gives, which must be
// the step the station then runs with.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "common/control_state.h"
#include "console/console_control.h"
#include "support/recording_output.h"
#include "tools/lab/sim/sweep.h"

namespace anc::sim {
namespace {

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
