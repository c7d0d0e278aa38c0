// Runs in lanes against the same runs alone: every figure a run gives, bit
// for bit, in rooms sparse and dense, quiet and clipping, early and late.
#include "tools/lab/sim/lane_run.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/lab/rooms/presets.h"
#include "tools/lab/sim/simulation.h"
#include "tools/lab/sim/sweep.h"

namespace anc {
namespace {

using room::KeyEvent;
using room::RoomConfig;
using sim::SimulationResult;

// Comparing the representation is stricter than ==: 0.0 and -0.0 count as different, while a NaN
// matches a NaN of the same bits, which == would reject.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// A macro rather than a function, so that a failure reports the caller's line and #a can print the
// compared expression. Each argument appears twice, so pass only expressions without side effects.
#define EXPECT_SAME_BITS(a, b) EXPECT_EQ(bits(a), bits(b)) << #a << " " << (a) << " against " << (b)

// Used for the final state and for the one kept with each second, key and phase, so a control
// state that strays for a while and comes back still shows.
void expectSameControl(const ControlState& a, const ControlState& b) {
  EXPECT_SAME_BITS(a.stepSize, b.stepSize);
  EXPECT_SAME_BITS(a.noiseFrequency, b.noiseFrequency);
  EXPECT_EQ(a.ancOff, b.ancOff);
  EXPECT_EQ(a.updateFixed, b.updateFixed);
}

// Everything runSimulation returns.
void expectSameResult(const SimulationResult& lane, const SimulationResult& alone) {
  EXPECT_EQ(lane.exitStatus, alone.exitStatus);
  const room::RoomStats &a = lane.stats, &b = alone.stats;
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ(a.capturedFrames, b.capturedFrames);
  EXPECT_EQ(a.buffersCompleted, b.buffersCompleted);
  EXPECT_EQ(a.lostCaptureFrames, b.lostCaptureFrames);
  EXPECT_EQ(a.playedFrames, b.playedFrames);
  EXPECT_EQ(a.underrunFrames, b.underrunFrames);
  EXPECT_EQ(a.playbackDropped, b.playbackDropped);
  EXPECT_EQ(a.clippedSamples, b.clippedSamples);
  EXPECT_EQ(a.keysDelivered, b.keysDelivered);
  EXPECT_EQ(a.polls, b.polls);
  EXPECT_EQ(lane.updates, alone.updates);
  EXPECT_EQ(lane.guards, alone.guards);
  expectSameControl(lane.finalControl, alone.finalControl);
  EXPECT_SAME_BITS(lane.roomChangedAt, alone.roomChangedAt);
  EXPECT_EQ(lane.interrupted, alone.interrupted);

  // The sizes are asserted before the loop because it indexes both vectors with one i. A failed
  // ASSERT leaves only this function; the caller has to ask HasFatalFailure() to stop as well.
  ASSERT_EQ(lane.rows.size(), alone.rows.size());
  for (std::size_t i = 0; i < lane.rows.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "second " << i + 1);
    const sim::SecondRow &x = lane.rows[i], &y = alone.rows[i];
    EXPECT_SAME_BITS(x.time, y.time);
    EXPECT_SAME_BITS(x.primaryEnergy, y.primaryEnergy);
    EXPECT_SAME_BITS(x.micEnergy, y.micEnergy);
    EXPECT_SAME_BITS(x.micDbfs, y.micDbfs);
    EXPECT_SAME_BITS(x.nrDb, y.nrDb);
    EXPECT_SAME_BITS(x.weightNorm, y.weightNorm);
    EXPECT_EQ(x.clipped, y.clipped);
    EXPECT_EQ(x.updates, y.updates);
    EXPECT_EQ(x.guards, y.guards);
    expectSameControl(x.control, y.control);
  }
  ASSERT_EQ(lane.ticks.size(), alone.ticks.size());
  for (std::size_t i = 0; i < lane.ticks.size(); ++i) {
    EXPECT_SAME_BITS(lane.ticks[i].primaryEnergy, alone.ticks[i].primaryEnergy);
    EXPECT_SAME_BITS(lane.ticks[i].micEnergy, alone.ticks[i].micEnergy);
    EXPECT_EQ(lane.ticks[i].clipped, alone.ticks[i].clipped);
  }
  ASSERT_EQ(lane.keys.size(), alone.keys.size());
  for (std::size_t i = 0; i < lane.keys.size(); ++i) {
    EXPECT_SAME_BITS(lane.keys[i].time, alone.keys[i].time);
    EXPECT_EQ(lane.keys[i].code, alone.keys[i].code);
    EXPECT_EQ(lane.keys[i].byAutopilot, alone.keys[i].byAutopilot);
    expectSameControl(lane.keys[i].before, alone.keys[i].before);
  }
  ASSERT_EQ(lane.phases.size(), alone.phases.size());
  for (std::size_t i = 0; i < lane.phases.size(); ++i) {
    const sim::PhaseSummary &x = lane.phases[i], &y = alone.phases[i];
    EXPECT_SAME_BITS(x.start, y.start);
    EXPECT_SAME_BITS(x.end, y.end);
    EXPECT_EQ(x.keys, y.keys);
    EXPECT_EQ(x.heard, y.heard);
    EXPECT_SAME_BITS(x.nrEnd, y.nrEnd);
    EXPECT_SAME_BITS(x.nrBest, y.nrBest);
    EXPECT_SAME_BITS(x.timeTo10Db, y.timeTo10Db);
    EXPECT_EQ(x.clipped, y.clipped);
    EXPECT_EQ(x.endClipped, y.endClipped);
    EXPECT_EQ(x.bestClipped, y.bestClipped);
    EXPECT_EQ(x.guards, y.guards);
    expectSameControl(x.control, y.control);
  }
}

// A reverberant path: a direct sound, then a decaying tail, `frames` taps.
room::AcousticPath reverberation(int frames, int direct, double gain, std::uint64_t seed) {
  room::AcousticPath p;
  // One tap a frame from direct to frames - 1, delays ascending: 3000 frames with the direct sound
  // at 40 give 2960 taps. With direct at or past frames the path stays empty.
  for (int k = direct; k < frames; ++k) {
    // Unsigned arithmetic wraps, so a seed gives the same tail on every run and platform, and both
    // runs compared hear the same room.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift leaves 53 bits, which a double holds exactly. Dividing by 2^52 gives 0 up to but
    // not including 2, so r lies in [-1, 1).
    const double r = static_cast<double>(seed >> 11) / 4503599627370496.0 - 1.0;
    // The direct tap has the full gain, the others at most a twentieth of it with a random sign.
    // The envelope falls by 60 dB over `frames` frames: with 3000 frames, direct 40 and gain 0.3,
    // the tap at 1540 is scaled by 10^-1.5, so it stays within 0.015 x 0.0316, about 0.0005.
    p.taps.push_back({k, (k == direct ? gain : 0.05 * gain * r) * std::pow(10.0, -3.0 * (k - direct) / frames)});
  }
  return p;
}

// The name is more than a label: the test picks out the lecture room by how its name begins.
struct RoomCase {
  std::string name;
  RoomConfig room;
  double seconds;
};

std::vector<RoomCase> rooms() {
  std::vector<RoomCase> all;
  all.push_back({"desk", rooms::findPreset("desk")->config(), 12.0});
  all.push_back({"lecture (1 s paths, FFT stretches)", rooms::findPreset("lecture")->config(), 8.0});
  RoomConfig late = rooms::findPreset("duct")->config();
  // The refusal test below holds the other side of this limit, 7801.
  late.headStartFrames = 7800;  // capture starts as late as lanes allow; the loop is 25 ms short
  all.push_back({"duct, late capture, no noise", late, 9.3});
  RoomConfig loud = rooms::findPreset("desk")->config();
  for (room::Tap& t : loud.primary.taps) t.gain *= 4.0;  // the tone alone clips the microphone
  loud.seed = 7;
  all.push_back({"desk, noise loud enough to clip", loud, 10.0});
  RoomConfig dense;
  dense.primary = reverberation(3000, 40, 0.3, 1);
  dense.secondary = reverberation(2500, 12, 0.4, 2);
  dense.sensorNoise = true;
  dense.noiseDbfs = -60.0;
  dense.headStartFrames = 333;
  // Like the 9.3 s above, this length ends partway through a second, so the runs must also agree
  // on how they finish.
  all.push_back({"dense tails, odd head start", dense, 10.05});
  return all;
}

// Cells as a sweep makes them: tones, steps (the large ones fire the
// guard), both directions; and keys a sweep never presses.
std::vector<std::vector<KeyEvent>> cellKeys(int count) {
  std::vector<std::vector<KeyEvent>> keys;
  keys.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Both factors share no divisor with their modulus, so seven cells in a row cover all tones
    // from 100 to 400 Hz, and the second argument repeats only after 24 cells. For i = 5: 15 % 7 =
    // 1 gives 150 Hz, 25 % 24 = 1, and odd i sets the last argument.
    keys.push_back(sim::settingKeys(100.0 + 50.0 * ((i * 3) % 7), (i * 5) % 24, i % 2 == 1));
  }
  // Keeps the indices 1 and 2 in range. The extra keys come after the setting keys and at time 0,
  // since a later key would keep the cell out of the lanes.
  if (count > 2) {
    keys[1].push_back({0, ' '});  // anc off
    keys[2].push_back({0, 'j'});  // update fixed
    keys[2].push_back({0, 'm'});
  }
  return keys;
}

// 3, 7 and 16 cells fill vectors of 4, 8 and 16 lanes, some lanes idle;
// 19 make a full batch and a short one.
TEST(LaneRun, EveryFigureMatchesTheRunAlone) {
  std::uint64_t guards = 0, clipped = 0, updates = 0;
  for (const RoomCase& rc : rooms()) {
    for (int count : {3, 7, 16, 19}) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      if (rc.name.rfind("lecture", 0) == 0 && count != 7) continue;  // its runs are slow; one batch shows it
      const std::vector<std::vector<KeyEvent>> keys = cellKeys(count);
      // A precondition of the comparison: each cell must be one the lanes accept.
      for (const auto& k : keys) ASSERT_TRUE(sim::runsInLanes(rc.room, k));
      const std::vector<SimulationResult> lanes = sim::runInLanes(rc.room, rc.seconds, keys);
      ASSERT_EQ(lanes.size(), keys.size());
      for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(testing::Message() << rc.name << ", " << count << " cells, cell " << i);
        sim::Scenario alone;
        alone.room = rc.room;
        alone.keys = keys[i];
        alone.seconds = rc.seconds;
        expectSameResult(lanes[i], sim::runSimulation(alone));
        // A fatal failure inside the helper returns only from the helper. Without this the loop
        // would go on through the remaining slow runs.
        if (HasFatalFailure()) return;
        guards += lanes[i].guards;
        updates += lanes[i].updates;
        clipped += static_cast<std::uint64_t>(lanes[i].stats.clippedSamples);
      }
    }
  }
  // The cases reach what they are there for.
  EXPECT_GT(guards, 0U);
  // Totals over all rooms and counts. Without them the comparisons could pass on zeros alone.
  EXPECT_GT(updates, 0U);
  EXPECT_GT(clipped, 0U);
}

TEST(LaneRun, RoomsAndKeysOutsideTheLanesAreRefused) {
  const RoomConfig desk = rooms::findPreset("desk")->config();
  const std::vector<KeyEvent> start = sim::settingKeys(300, 4, false);
  // The unchanged desk and keys are accepted first, so each refusal below comes from its one
  // change.
  EXPECT_TRUE(sim::runsInLanes(desk, start));
  EXPECT_TRUE(sim::runsInLanes(desk, {}));
  struct Case {
    const char* what;
    RoomConfig room;
    std::vector<KeyEvent> keys;
  };
  std::vector<Case> cases;
  // Each case changes a fresh copy of the desk, so changes never add up.
  auto with = [&](const char* what, auto change) {
    RoomConfig r = desk;
    change(r);
    cases.push_back({what, r, start});
  };
  with("drift", [](RoomConfig& r) { r.driftPpm = 20.0; });
  with("capture too late for the first buffer to play", [](RoomConfig& r) { r.headStartFrames = 7801; });
  with("a stall", [](RoomConfig& r) { r.stallAt = 100; });
  with("capture dies", [](RoomConfig& r) { r.captureDiesAt = 8000; });
  with("capture fails", [](RoomConfig& r) { r.failCaptureOpen = true; });
  with("playback fails", [](RoomConfig& r) { r.failPlaybackOpen = true; });
  with("the room changes", [](RoomConfig& r) { r.changeAt = 8000; });
  cases.push_back({"a key later than 0", desk, {{1, 'n'}}});
  // The Enter key, code 13, is at time 0, so its time cannot be the reason for the refusal.
  cases.push_back({"Enter", desk, {{0, 'n'}, {0, 13}}});
  for (const Case& c : cases) EXPECT_FALSE(sim::runsInLanes(c.room, c.keys)) << c.what;
}

}  // namespace
}  // namespace anc
