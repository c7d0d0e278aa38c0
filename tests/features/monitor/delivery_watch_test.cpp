// What the end of a run says of the devices: a stall is time the station ran
// and no buffer came; a stretch in which the station itself was stopped
// (Ctrl+Z, SIGSTOP) is said to be that, and is no stall.
#include "features/monitor/delivery_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/recording_output.h"
#include "support/scripted_device.h"

namespace anc::monitor {
namespace {

using namespace std::chrono_literals;
using test::ScriptedDevice;

// A stretch of the run: the devices delivering a buffer every 25 ms or
// silent, the loop passing every millisecond; or the station held, its
// next pass that much later.
struct Stretch {
  enum Kind { kDelivering, kSilent, kHeld } kind;
  std::chrono::milliseconds length;
};

struct WatchCase {
  const char* name;
  std::vector<Stretch> run;
  std::vector<std::string> report;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

// Runs the station through the stretches, the watch seeing every pass at
// the script's time, and returns its report at the end.
// nothing, when given, gets whether the watch says no buffer came at all.
std::vector<std::string> watched(const std::vector<Stretch>& run, bool* nothing = nullptr) {
  ScriptedDevice device;
  test::RecordingOutput out;
  StationDriver driver(device, device, out);
  DeliveryWatch watch(device);
  watch.attach(driver);
  const DeliveryWatch::Clock::time_point origin{};
  std::chrono::milliseconds t{0};
  std::size_t stretch = 0;
  std::chrono::milliseconds stretchEnds = run.empty() ? 0ms : run[0].length;
  device.onPoll = [&](ScriptedDevice& d, int) {
    if (stretch == run.size()) return;
    if (run[stretch].kind == Stretch::kHeld) {
      t += run[stretch].length;
    } else {
      t += 1ms;
      // Seen by the watch at the next pass, after the station has taken it:
      // at each 25 ms.
      if (run[stretch].kind == Stretch::kDelivering && t.count() % 25 == 24) d.completeCapture();
    }
    watch.poll(origin + t);
    if (t >= stretchEnds && ++stretch < run.size()) stretchEnds = t + run[stretch].length;
    if (stretch == run.size()) d.pressKeys({13});
  };
  driver.run();
  if (nothing != nullptr) *nothing = watch.deliveredNothing(origin + t);
  return watch.report(origin + t);
}

class DeliveryWatchReport : public ::testing::TestWithParam<WatchCase> {};

TEST_P(DeliveryWatchReport, SaysWhatStoppedAndForHowLong) { EXPECT_EQ(watched(GetParam().run), GetParam().report); }

using S = Stretch;
constexpr auto kOn = Stretch::kDelivering;
constexpr auto kOff = Stretch::kSilent;
constexpr auto kHeld = Stretch::kHeld;

INSTANTIATE_TEST_SUITE_P(
    Runs, DeliveryWatchReport,
    ::testing::Values(
        WatchCase{"steady", {{kOn, 3000ms}}, {}},
        WatchCase{"ctrl_z_between_buffers",
                  {{kOn, 2000ms}, {kHeld, 4000ms}, {kOn, 1000ms}},
                  {"the station was stopped for 4.0 s after buffer 80 (2.00 s of station time)"}},
        WatchCase{"devices_silent",
                  {{kOn, 2000ms}, {kOff, 3000ms}, {kOn, 1000ms}},
                  {"the devices delivered nothing for 3.0 s after buffer 80 (2.00 s of station time)"}},
        // Only the time the station ran counts against the devices.
        WatchCase{"stopped_within_a_silence",
                  {{kOn, 2000ms}, {kOff, 600ms}, {kHeld, 3000ms}, {kOff, 600ms}, {kOn, 1000ms}},
                  {"the station was stopped for 3.0 s after buffer 80 (2.00 s of station time)",
                   "the devices delivered nothing for 1.2 s after buffer 80 (2.00 s of station time)"}},
        WatchCase{"stopped_in_a_short_silence", {{kOn, 2000ms}, {kOff, 500ms}, {kHeld, 3000ms}, {kOn, 1000ms}},
                  {"the station was stopped for 3.0 s after buffer 80 (2.00 s of station time)"}},
        // A thread preempted for a moment is no stop: that time was the devices'.
        WatchCase{"a_late_pass_is_no_stop",
                  {{kOn, 2000ms}, {kOff, 500ms}, {kHeld, 200ms}, {kOff, 500ms}, {kOn, 1000ms}},
                  {"the devices delivered nothing for 1.2 s after buffer 80 (2.00 s of station time)"}},
        WatchCase{"silent_until_the_end_after_a_stop",
                  {{kOn, 2000ms}, {kHeld, 3000ms}, {kOff, 2000ms}},
                  {"the station was stopped for 3.0 s after buffer 80 (2.00 s of station time)",
                   "the devices delivered nothing for 2.0 s after buffer 80 (2.00 s of station time), until the end"}},
        WatchCase{"stopped_before_the_first_buffer", {{kOff, 500ms}, {kHeld, 3000ms}, {kOn, 1000ms}},
                  {"the station was stopped for 3.0 s before its first buffer"}},
        WatchCase{"no_buffer_at_all_and_a_stop",
                  {{kOff, 1000ms}, {kHeld, 3000ms}, {kOff, 1000ms}},
                  {"the station was stopped for 3.0 s before its first buffer",
                   "the devices delivered no buffer at all (2.0 s)"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Whether no buffer came at all, as the bare station says it at the end:
// only the station's own running time counts, and the wait a device may
// take for its first buffer is no silence yet.
TEST(DeliveryWatchReport, SaysWhenNoBufferCameAtAll) {
  const struct {
    const char* name;
    std::vector<Stretch> run;
    bool nothing;
  } cases[] = {
      {"steady", {{kOn, 3000ms}}, false},
      {"silent for longer than a first buffer takes", {{kOff, 2000ms}}, true},
      {"ended while waiting for the first buffer", {{kOff, 800ms}}, false},
      {"held, then a short silence", {{kOff, 500ms}, {kHeld, 3000ms}, {kOff, 400ms}}, false},
      {"held, then a long silence", {{kOff, 500ms}, {kHeld, 3000ms}, {kOff, 1000ms}}, true},
      {"buffers came, then silence", {{kOn, 100ms}, {kOff, 3000ms}}, false},
  };
  for (const auto& c : cases) {
    bool nothing = !c.nothing;
    const std::vector<std::string> lines = watched(c.run, &nothing);
    EXPECT_EQ(nothing, c.nothing) << c.name;
    // The report's own line for it comes exactly when the watch says so.
    const bool said = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("the devices delivered no buffer at all", 0) == 0;
    });
    EXPECT_EQ(said, c.nothing) << c.name;
  }
}

// A run stopped and silent over and over keeps its first 32 in order and
// counts the rest of each.
TEST(DeliveryWatchReport, CountsWhatItCannotKeep) {
  std::vector<Stretch> run;
  for (int i = 0; i < 20; ++i) {
    run.insert(run.end(), {{kOn, 100ms}, {kOff, 1500ms}, {kOn, 100ms}, {kHeld, 2000ms}});
  }
  const std::vector<std::string> lines = watched(run);
  ASSERT_EQ(lines.size(), 34U);
  EXPECT_EQ(lines[0].rfind("the devices delivered nothing for 1.5 s after buffer 4 ", 0), 0U) << lines[0];
  EXPECT_EQ(lines[1].rfind("the station was stopped for 2.0 s after buffer 8 ", 0), 0U) << lines[1];
  EXPECT_EQ(lines[32], "and 4 more stalls");
  EXPECT_EQ(lines[33], "and 4 more stops");
}

}  // namespace
}  // namespace anc::monitor
