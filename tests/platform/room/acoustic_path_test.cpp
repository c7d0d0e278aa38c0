// Acoustic paths as tap lists: parsed, and nonsense refused.
#include <gtest/gtest.h>

#include <stdexcept>
#include "platform/room/acoustic_path.h"

namespace anc::room {
namespace {

TEST(AcousticPath, ParsesTapsAndRejectsNonsense) {
  const auto path = AcousticPath::parse("0:1,24:-0.5,100:0.25");
  ASSERT_EQ(path.taps.size(), 3U);
  EXPECT_EQ(path.taps[1].delay, 24);
  EXPECT_EQ(path.taps[1].gain, -0.5);
  // The longest delay is 100, and delay 0 takes a frame too, hence 101.
  EXPECT_EQ(path.length(), 101);
  // The last two are well formed and refused for size alone; "1:0.5x" fails on its trailing
  // character.
  for (const char* bad : {"", "1", "a:1", "1:b", "-1:0.5", "1:inf", "1:0.5x", "99999999:1", "1:1000"}) {
    EXPECT_THROW(AcousticPath::parse(bad), std::invalid_argument) << bad;
  }
  // Zero samples yield no tap, so index 3 becomes the second tap's delay.
  const auto dense = AcousticPath::fromSamples({0.0, 0.5, 0.0, -0.25});
  ASSERT_EQ(dense.taps.size(), 2U);
  EXPECT_EQ(dense.taps[1].delay, 3);
}

}  // namespace
}  // namespace anc::room
