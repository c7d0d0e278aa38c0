// The real station in the virtual room: what comes out of the loudspeakers,
// whether it cancels, and what each fault does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/room/virtual_room.h"
#include "station/station_driver.h"
#include "support/recording_output.h"
#include "features/monitor/station_monitor.h"
#include "tools/lab/sim/key_script.h"
#include "tools/lab/rooms/presets.h"
#include "tools/lab/sim/simulation.h"
#include "tools/lab/sim/sweep.h"

namespace anc {
namespace {

using room::KeyEvent;
using room::RoomConfig;
using sim::SimulationResult;
using sim::Scenario;

constexpr std::int64_t kSecond = kSampleRate;

RoomConfig preset(const char* name) { return rooms::findPreset(name)->config(); }

std::vector<KeyEvent> presses(double at, char key, int count) {
  return std::vector<KeyEvent>(static_cast<std::size_t>(count),
                               KeyEvent{static_cast<std::int64_t>(at * kSecond), key});
}

std::vector<KeyEvent> join(std::vector<KeyEvent> a, const std::vector<KeyEvent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

SimulationResult simulate(const RoomConfig& room, std::vector<KeyEvent> keys, double seconds) {
  Scenario scenario;
  scenario.room = room;
  scenario.keys = std::move(keys);
  scenario.seconds = seconds;
  return sim::runSimulation(scenario);
}

// Records what the loudspeakers played.
struct Speakers final : room::RoomObserver {
  std::vector<std::int16_t> left, right;
  void onFrame(const room::RoomFrame&) override {}
  void onPlayed(std::int16_t l, std::int16_t r) override {
    left.push_back(l);
    right.push_back(r);
  }
  void onCaptured(std::int16_t) override {}
  void onKey(std::int64_t, int) override {}
};

TEST(VirtualRoom, FirstSecondIsSilenceThenTheToneAndRightStaysZeroUntilTheFirstUpdate) {
  room::VirtualRoom room(preset("duct"), {}, 3 * kSecond);
  test::RecordingOutput out;
  StationDriver driver(room, room, out);
  Speakers speakers;
  room.setObserver(&speakers);
  EXPECT_EQ(driver.run(), 0);

  ASSERT_GE(speakers.left.size(), 2U * kSecond);
  for (int n = 0; n < kSecond; ++n) {
    ASSERT_EQ(speakers.left[n], 0) << n;
    ASSERT_EQ(speakers.right[n], 0) << n;
  }
  // Then the 200 Hz tone at 0.8 of full scale, without a gap.
  int peak = 0;
  for (int n = kSecond; n < 2 * kSecond; ++n) peak = std::max(peak, std::abs(int{speakers.left[n]}));
  EXPECT_EQ(peak, 26214);
  EXPECT_EQ(speakers.left[kSecond + 10], 26214);
  // The right channel stays 0 until an update moves the weights: the
  // microphone hears only primed silence at first, so the first update that
  // changes anything comes later, and it falls on a block boundary.
  std::size_t firstRight = 0;
  while (firstRight < speakers.right.size() && speakers.right[firstRight] == 0) ++firstRight;
  ASSERT_LT(firstRight, speakers.right.size());
  EXPECT_GE(firstRight, static_cast<std::size_t>(kSecond + 1000));
  EXPECT_EQ((firstRight - kSecond) % 1000, 0U) << firstRight;
  EXPECT_EQ(room.stats().underrunFrames, 0);
  EXPECT_EQ(room.stats().lostCaptureFrames, 0);
}

// What reached the loudspeakers and what each path delivered, frame by frame.
struct PathOutputs final : room::RoomObserver {
  std::vector<double> left, right, primary, secondary;
  double heldLeft = 0.0, heldRight = 0.0;
  void onFrame(const room::RoomFrame& f) override {
    left.push_back(heldLeft);
    right.push_back(heldRight);
    primary.push_back(f.primary);
    secondary.push_back(f.secondary);
  }
  void onPlayed(std::int16_t l, std::int16_t r) override {
    heldLeft = l / kFullScale;
    heldRight = r / kFullScale;
  }
  void onCaptured(std::int16_t) override {}
  void onKey(std::int64_t, int) override {}
};

double largestDifferenceFromDirectSums(const room::AcousticPath& path, const std::vector<double>& x,
                                       const std::vector<double>& y) {
  double largest = 0.0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    long double sum = 0.0L;
    for (const room::Tap& t : path.taps) {
      if (static_cast<std::size_t>(t.delay) <= n) sum += static_cast<long double>(t.gain) * x[n - static_cast<std::size_t>(t.delay)];
    }
    largest = std::max(largest, std::fabs(static_cast<double>(sum) - y[n]));
  }
  return largest;
}

TEST(VirtualRoom, LongPathsAgreeWithDirectSumsWithinRoundingAndRepeatExactly) {
  // Two dense responses of 0.6 s, the station adapting on them for 4 s.
  RoomConfig c = preset("desk");
  c.primary.taps.clear();
  c.secondary.taps.clear();
  for (int k = 40; k < 4800; ++k) c.primary.taps.push_back({k, 0.3 * std::exp(-k / 800.0) * std::cos(0.37 * k)});
  for (int k = 12; k < 4800; ++k) c.secondary.taps.push_back({k, 0.4 * std::exp(-k / 500.0) * std::sin(0.71 * k + 1)});
  auto run = [&c](PathOutputs& outputs) {
    room::VirtualRoom room(c, presses(1.5, 'n', 8), 4 * kSecond);
    test::RecordingOutput out;
    StationDriver driver(room, room, out);
    room.setObserver(&outputs);
    EXPECT_EQ(driver.run(), 0);
  };
  PathOutputs a, b;
  run(a);
  run(b);
  const double primary = largestDifferenceFromDirectSums(c.primary, a.left, a.primary);
  const double secondary = largestDifferenceFromDirectSums(c.secondary, a.right, a.secondary);
  std::printf("largest difference from direct sums: primary %.3g, secondary %.3g (full scale 1; one LSB %.3g)\n",
              primary, secondary, 1.0 / kFullScale);
  EXPECT_LT(primary, 1e-13);
  EXPECT_LT(secondary, 1e-13);
  EXPECT_GT(*std::max_element(a.right.begin(), a.right.end()), 0.01);  // the secondary path had work
  EXPECT_EQ(a.primary, b.primary);
  EXPECT_EQ(a.secondary, b.secondary);
}

struct MonitorCase {
  const char* preset;
  const char* keys;  // the room's own good setting
};

class LiveViewReference : public ::testing::TestWithParam<MonitorCase> {};

// Rooms with microphone noise: the first updates learn from the noise
// alone, so the anti-noise is never exactly silent; the reference must come
// all the same, and the reduction against it must be the station's.
TEST_P(LiveViewReference, ComesWithinFifteenSecondsOfTheFirstKeyInRoomsWithNoise) {
  monitor::StationMonitor watch;
  Scenario scenario;
  scenario.room = preset(GetParam().preset);
  scenario.keys = sim::parseKeyScript(GetParam().keys);
  scenario.seconds = 16.0;
  scenario.monitor = &watch;
  const SimulationResult r = sim::runSimulation(scenario);
  const monitor::Snapshot* s = watch.read();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->referenceKind, monitor::ReferenceKind::BeforeUpdates);
  EXPECT_LT(s->referenceAt, 15.0);
  // The reference is the tone alone: what the primary path delivers.
  const double toneAlone = 10.0 * std::log10(r.rows.at(1).primaryEnergy / kSampleRate);
  EXPECT_NEAR(s->referenceDbfs, toneAlone, 0.5);
  const double nr = s->referenceDbfs - s->micDbfs;
  EXPECT_GT(nr, 20.0) << GetParam().preset;
  std::printf("%s: reference %.1f dBFS from %.1f s, the tone alone %.1f dBFS; reduction at 16 s %.1f dB\n",
              GetParam().preset, s->referenceDbfs, s->referenceAt, toneAlone, nr);
}

INSTANTIATE_TEST_SUITE_P(Rooms, LiveViewReference,
                         ::testing::Values(MonitorCase{"desk", "0:n*8"}, MonitorCase{"headset", "0:n*20,0:r"}));

TEST(VirtualRoom, NoiselessDuctCancelsPast60DbWithin60sAndHolds) {
  // The duct's direction is normal; 12 presses of n bring the step to 0.226.
  const SimulationResult r = simulate(preset("duct"), presses(0, 'n', 12), 90.0);
  double reached = -1.0;
  for (const auto& row : r.rows) {
    if (reached < 0.0 && row.nrDb > 60.0) reached = row.time;
  }
  ASSERT_GT(reached, 0.0);
  EXPECT_LE(reached, 60.0);
  EXPECT_GT(sim::windowNr(r.rows, 60.0, 90.0), 60.0);  // and holds
  EXPECT_EQ(r.guards, 0U);
}

TEST(VirtualRoom, SensorNoiseSetsTheFloorAndTheCancellerSettlesNearIt) {
  const RoomConfig room = preset("desk");
  const SimulationResult r = simulate(room, presses(0, 'n', 8), 90.0);
  // The floor: everything but the noise cancelled. Noise power is the
  // square of its RMS level; the primary energy per second is measured.
  double primary = 0.0;
  int seconds = 0;
  for (const auto& row : r.rows) {
    if (row.time > 60.0) {
      primary += row.primaryEnergy;
      ++seconds;
    }
  }
  const double noisePower = std::pow(10.0, room.noiseDbfs / 10.0);
  const double floorDb = 10.0 * std::log10(primary / (seconds * kSecond * noisePower));
  const double settled = sim::windowNr(r.rows, 60.0, 90.0);
  EXPECT_LE(settled, floorDb + 0.5);
  EXPECT_GE(settled, floorDb - 3.0) << "floor " << floorDb;
}

TEST(VirtualRoom, ReversingTheDirectionMakesTheReductionFall) {
  const SimulationResult r =
      simulate(preset("duct"), join(presses(0, 'n', 12), presses(30, 'r', 1)), 90.0);
  // Growing from the 16-bit floor, the error takes a while to come back.
  const double before = sim::windowNr(r.rows, 25.0, 30.0);
  const double after = sim::windowNr(r.rows, 80.0, 90.0);
  EXPECT_GT(before, 60.0);
  EXPECT_LT(after, 0.0);
}

TEST(VirtualRoom, DefaultStepOscillatesWithOneSecondOfLoopDelayInEveryPreset) {
  // The sweep shows 0.8 far from the best step at 200 Hz in each room.
  sim::SweepGrid grid;
  for (const char* name : {"duct", "desk", "headset"}) grid.rooms.push_back({name, preset(name), ""});
  grid.frequencies = {200.0};
  grid.nPresses = {0, 8, 16, 20};
  grid.reverse = {false, true};
  grid.seconds = 40.0;
  const auto cells = sim::runSweep(grid);
  for (const sim::SweepRoom& sweepRoom : grid.rooms) {
    const std::string& roomName = sweepRoom.name;
    double atDefault = -1e9, best = -1e9;
    for (const auto& c : cells) {
      if (c.room != roomName) continue;
      best = std::max(best, c.nrDb);
      if (c.nPresses == 0) atDefault = std::max(atDefault, c.nrDb);
    }
    EXPECT_LT(atDefault, 10.0) << roomName;
    EXPECT_GT(best, 40.0) << roomName;
    EXPECT_GT(best - atDefault, 30.0) << roomName;
  }
}

// The summary's figures mean what their names say: for phases shorter than
// a second, for a phase that starts from a good state and dips, and for one
// that diverges from a good state.
TEST(PhaseSummary, FiguresDescribeWhatEachPhaseIsHeardAs) {
  {
    // Short phases: each is heard for a moment, and its figures say so.
    const auto r = simulate(preset("desk"), join(presses(5, 'n', 1), join(presses(5.5, 'n', 1),
                                                 join(presses(6.5, 'n', 1), presses(7.5, 'n', 1)))), 20.0);
    ASSERT_EQ(r.phases.size(), 5U);
    for (std::size_t i = 1; i < 4; ++i) {
      const auto& p = r.phases[i];
      EXPECT_TRUE(p.heard) << i;
      EXPECT_GT(p.nrEnd, 1.0) << "phase " << i << " from " << p.start << " s";
      EXPECT_GE(p.nrBest, p.nrEnd - 1e-9) << i;
      // Over what it is heard as: NR computed from the meters by hand.
      const double from = p.start + sim::kHeardFromSeconds, to = p.end + sim::kHeardUntilSeconds;
      double primary = 0.0, mic = 0.0;
      for (std::size_t t = 0; t < r.ticks.size(); ++t) {
        const double begin = static_cast<double>(t) * sim::kTickSeconds;
        if (begin + 1e-9 >= from && begin + sim::kTickSeconds <= to + 1e-9) {
          primary += r.ticks[t].primaryEnergy;
          mic += r.ticks[t].micEnergy;
        }
      }
      EXPECT_NEAR(p.nrEnd, sim::noiseReductionDb(primary, mic), 1e-9) << i;
    }
  }
  {
    // The demo's z: the reduction before the key is heard must not count.
    const auto r = simulate(preset("desk"), join(presses(10, 'n', 8), presses(30, 'z', 1)), 45.0);
    ASSERT_EQ(r.phases.size(), 3U);
    const auto& z = r.phases[2];
    EXPECT_GT(r.phases[1].nrEnd, 40.0);
    EXPECT_GE(z.timeTo10Db, 3.0) << "counted the seconds before the new tone was heard";
    EXPECT_LT(z.timeTo10Db, 8.0);
    EXPECT_GT(z.nrEnd, 40.0);
  }
  {
    // Reversed in the duct after it has cancelled: it never holds 10 dB.
    const auto r = simulate(preset("duct"), join(presses(0, 'n', 12), presses(30, 'r', 1)), 90.0);
    ASSERT_EQ(r.phases.size(), 2U);
    EXPECT_GT(r.phases[0].nrEnd, 60.0);
    EXPECT_EQ(r.phases[1].timeTo10Db, -1.0);
    EXPECT_LT(r.phases[1].nrEnd, 0.0);
  }
  {
    // A key so late that nothing of it is heard before the run ends.
    const auto r = simulate(preset("desk"), presses(9.5, 'n', 1), 10.0);
    ASSERT_EQ(r.phases.size(), 2U);
    EXPECT_FALSE(r.phases[1].heard);
  }
}

// 10 dB counts as reached only where it then holds for kHoldSeconds: the
// desk at n = 8 keeps 10 dB from 5.0 s after its key on, so a phase heard
// for less than that past it has not shown that it stays, whether the run
// or the next key ends it.
TEST(PhaseSummary, TenDecibelsCountOnlyWhereTheyHold) {
  struct Case {
    const char* what;
    double nextKeyAt;  // < 0: none; the run ends the phase
    double seconds;
    bool reached;
  };
  const double heardUntil = sim::kHeardUntilSeconds;
  for (const Case& c : {Case{"the run ends 4.5 s after", -1.0, 9.5, false},
                        Case{"the run ends 5.5 s after", -1.0, 10.5, true},
                        Case{"the next key is heard 4.5 s after", 9.5 - heardUntil, 20.0, false},
                        Case{"the next key is heard 5.5 s after", 10.5 - heardUntil, 20.0, true}}) {
    std::vector<KeyEvent> keys = presses(0, 'n', 8);
    if (c.nextKeyAt >= 0.0) keys = join(keys, presses(c.nextKeyAt, 'x', 1));
    const auto r = simulate(preset("desk"), keys, c.seconds);
    ASSERT_GE(r.phases.size(), 1U) << c.what;
    const auto& p = r.phases[0];
    if (c.reached) {
      EXPECT_NEAR(p.timeTo10Db, 5.0, 0.11) << c.what;
    } else {
      EXPECT_EQ(p.timeTo10Db, -1.0) << c.what;
      EXPECT_GT(p.nrBest, 10.0) << c.what << ": the 10 dB it did reach";
    }
  }
}

TEST(VirtualRoom, SameOptionsGiveTheSameBytes) {
  auto once = [] {
    test::RecordingOutput out;
    Scenario scenario;
    scenario.room = preset("desk");
    scenario.keys = join(presses(1, 'n', 5), join(presses(3, 'x', 1), presses(4, 'r', 1)));
    scenario.seconds = 8.0;
    scenario.stationOutput = &out;
    const SimulationResult r = sim::runSimulation(scenario);
    std::ostringstream all;
    all << out.joined();
    for (const auto& row : r.rows) all << row.time << ' ' << row.micEnergy << ' ' << row.weightNorm << '\n';
    return all.str();
  };
  const std::string first = once();
  EXPECT_EQ(first, once());
  EXPECT_NE(first.find("Ferquency =   250[Hz]"), std::string::npos);
}

struct FaultRow {
  const char* name;
  void (*apply)(RoomConfig&);
  double seconds;
  // What the station must show.
  bool processes;               // buffers reach the loudspeakers after the priming
  std::int64_t maxLostFrames;   // capture frames lost, at most
  std::int64_t minLostFrames;
  std::int64_t maxUnderruns;
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class RoomFaults : public ::testing::TestWithParam<FaultRow> {};

TEST_P(RoomFaults, StationKeepsItsFailureBehaviour) {
  const FaultRow& f = GetParam();
  RoomConfig room = preset("duct");
  f.apply(room);
  // A key late in the run must still reach the console; Enter ends with 0.
  const double keyAt = f.seconds - 1.0;
  test::RecordingOutput out;
  Scenario scenario;
  scenario.room = room;
  scenario.keys = presses(keyAt, 'x', 1);
  scenario.seconds = f.seconds;
  scenario.stationOutput = &out;
  const SimulationResult r = sim::runSimulation(scenario);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(out.joined().find("Ferquency =   250[Hz]"), std::string::npos);
  EXPECT_EQ(r.rows.back().control.noiseFrequency, 250.0);
  EXPECT_LE(r.stats.lostCaptureFrames, f.maxLostFrames);
  EXPECT_GE(r.stats.lostCaptureFrames, f.minLostFrames);
  EXPECT_LE(r.stats.underrunFrames, f.maxUnderruns);
  EXPECT_EQ(r.stats.playbackDropped, 0);
  if (f.processes) {
    EXPECT_GT(r.stats.capturedFrames, 0);
  }
  EXPECT_EQ(r.updates > 0, f.processes) << r.updates;
  std::printf("[fault %-24s] captured %6lld frames, lost capture %6lld, underrun %6lld, dropped %lld, exit %d\n",
              f.name, static_cast<long long>(r.stats.capturedFrames), static_cast<long long>(r.stats.lostCaptureFrames),
              static_cast<long long>(r.stats.underrunFrames), static_cast<long long>(r.stats.playbackDropped),
              r.exitStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RoomFaults,
    ::testing::Values(
        FaultRow{"none", [](RoomConfig&) {}, 5.0, true, 0, 0, 0},
        // No capture: nothing is processed; playback plays its primed second, then silence.
        FaultRow{"capture_fails_to_open", [](RoomConfig& c) { c.failCaptureOpen = true; }, 5.0, false, 0, 0,
                 5 * kSecond},
        // No playback: buffers are processed at the capture rate all the same.
        FaultRow{"playback_fails_to_open", [](RoomConfig& c) { c.failPlaybackOpen = true; }, 5.0, true, 0, 0, 0},
        // Capture dies: processing stops, playback runs dry a second later, keys work.
        FaultRow{"capture_dies_after_10s", [](RoomConfig& c) { c.captureDiesAt = 10 * kSecond; }, 15.0, true, 0, 0,
                 5 * kSecond},
        FaultRow{"stall_0_5s", [](RoomConfig& c) { c.stallAt = 3 * kSecond, c.stallFrames = kSecond / 2; }, 6.0,
                 true, 0, 0, 0},
        FaultRow{"stall_0_95s", [](RoomConfig& c) { c.stallAt = 3 * kSecond, c.stallFrames = 95 * kSecond / 100; },
                 6.0, true, 0, 0, 0},
        // Beyond what the ring holds: about one second of capture is lost
        // and playback runs dry for about as long.
        FaultRow{"stall_2s", [](RoomConfig& c) { c.stallAt = 3 * kSecond, c.stallFrames = 2 * kSecond; }, 7.0, true,
                 kSecond + 400, kSecond - 400, kSecond + 400},
        // Two minutes of drift move the loop by 96 frames, no more: a slow
        // playback clock queues late buffers behind the earlier ones (no
        // silence, nothing dropped), a fast one eats into the primed second.
        FaultRow{"drift_plus_100ppm", [](RoomConfig& c) { c.driftPpm = 100.0; }, 120.0, true, 0, 0, 0},
        FaultRow{"drift_minus_100ppm", [](RoomConfig& c) { c.driftPpm = -100.0; }, 120.0, true, 0, 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(VirtualRoom, StallBeyondTheRingIsReportedAndTheStationRunsOn) {
  RoomConfig room = preset("duct");
  room.stallAt = 30 * kSecond;
  room.stallFrames = 2 * kSecond;
  const SimulationResult r = simulate(room, presses(0, 'n', 12), 60.0);
  EXPECT_GT(r.stats.lostCaptureFrames, 0);
  EXPECT_GT(r.stats.underrunFrames, 0);
  // The loop takes buffers again at the capture rate once the stall is over
  // (the capture restarts off its old grid, so the loop's timing differs).
  const auto& rows = r.rows;
  ASSERT_EQ(rows.size(), 60U);
  EXPECT_EQ(rows[59].updates - rows[39].updates, 160U);
  EXPECT_EQ(r.stats.capturedFrames + r.stats.lostCaptureFrames, 60 * kSecond - room.headStartFrames);
}

}  // namespace
}  // namespace anc
