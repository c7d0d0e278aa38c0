// Why a tone falls short, and the fixes offered: each checked against
// what the room gives with it applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/room/acoustic_path.h"
#include "tools/lab/rooms/presets.h"
#include "tools/lab/rooms/room_options.h"
#include "tools/lab/sim/shortfall.h"
#include "tools/lab/sim/simulation.h"

namespace anc::sim {
namespace {

struct ShortfallCase {
  const char* primary;
  const char* secondary;
  double frequency;
  std::uint64_t guards;
  double bestNr;
  const char* cause;  // what the first reason says
  const char* fix;
};

class Shortfalls : public ::testing::TestWithParam<ShortfallCase> {};

// The loop at 200 Hz turns 9 degrees a frame; the ring's 7984 frames are
// whole periods, so a secondary path of 26 frames puts the phase at -90.
TEST_P(Shortfalls, NameTheCauseAndTheFix) {
  const ShortfallCase c = GetParam();
  room::RoomConfig room = rooms::findPreset("desk")->config();
  room.primary = room::AcousticPath::parse(c.primary);
  room.secondary = room::AcousticPath::parse(c.secondary);
  SweepCell best;
  best.guards = c.guards;
  best.bestNrDb = c.bestNr;
  best.nrDb = c.bestNr;
  const std::vector<Shortfall> why = whyBelow10Db(toneFacts(room, c.frequency), best, 30.0);
  ASSERT_FALSE(why.empty());
  EXPECT_NE(why[0].cause.find(c.cause), std::string::npos) << why[0].cause;
  // The fix to try, before the room has checked it.
  std::string fixes;
  for (const Fix& f : why[0].fixes) fixes += f.text + "; ";
  EXPECT_NE(fixes.find(c.fix), std::string::npos) << fixes;
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, Shortfalls,
    ::testing::Values(
        ShortfallCase{"100:0.5", "12:0.2", 200, 15, 2.6, "would need 2.00 of full scale", "anti-noise loudspeaker louder by 14 dB; make the noise quieter by 14 dB"},
        ShortfallCase{"40:0.3,63:0.12,151:-0.06", "12:0.4,29:0.1", 250, 3, 4.0, "must reach 0.95 of full scale, and the loop's second of delay overshoots it into the divergence guard (3 firings)", "by 8 dB"},
        ShortfallCase{"40:0.3", "26:0.8", 200, 0, 1.0, "lies 0 degrees from +-90", "move the microphone"},
        ShortfallCase{"40:0.3", "12:0.8", 200, 4, 6.0, "the divergence guard fired 4 times", "another step"},
        ShortfallCase{"40:0.0008", "12:0.8", 200, 0, 4.0, "noise lies only 3.1 dB below the tone", "make the noise louder by 27 dB"},
        ShortfallCase{"40:0.3", "12:0.8", 200, 0, 7.7, "too slow: 7.7 dB at the end of the run's 30 s", "a longer run, 60 s"}));

// What a turn-down costs at the tones that do not clip: only tones whose
// keys lose 1 dB, or 10 dB that held, count; the worst is named with both
// figures, and the n searched again only where its figure differs.
TEST(TurnDownCost, NamesTheWorstLossAndOnlyWhatTheRunsShow) {
  auto cell = [](double f, int n, double nr, double to10) {
    SweepCell c;
    c.frequency = f;
    c.nPresses = n;
    c.nrDb = nr;
    c.timeTo10Db = to10;
    return c;
  };
  const std::string head = "turned down so, the keys of the 3 tone frequencies that do not clip keep their reduction "
                           "(to 1 dB) at ";
  struct Case {
    std::vector<SweepCell> turned, best;
    int worst;
    std::string text;
  };
  TurnDownCost cost;
  cost.turnDown.kind = FixKind::kQuieterNoise;
  cost.turnDown.amount = 10.0;
  cost.kept = {cell(1000, 8, 45.04, 2.0), cell(1800, 12, 65.6, 1.5), cell(2400, 4, 10.6, 20.0)};
  const SweepCell clipped = [&] {
    SweepCell c = cell(1800, 12, 0.0, -1.0);
    c.endClipped = true;
    c.clipped = 400;
    return c;
  }();
  const std::vector<Case> cases = {
      // Within 1 dB and still holding 10 dB: kept, nothing to name.
      {{cell(1000, 8, 44.2, 2.1), cell(1800, 12, 65.0, 1.5), cell(2400, 4, 10.2, 22.0)}, {}, -1, head + "3 of them"},
      // The worst named, the other loss only counted.
      {{cell(1000, 8, 42.7, 2.4), cell(1800, 12, 37.6, 3.0), cell(2400, 4, 10.2, 22.0)},
       {cell(1000, 8, 42.7, 2.4), cell(1800, 16, 37.6, 2.0), cell(2400, 4, 10.2, 22.0)}, 1,
       head + "1 of them; at the others it costs up to 28.0 dB (1800 Hz: 65.6 -> 37.6 dB with its keys)"},
      // The cost as the printed figures differ (45.0 -> 42.7), not 2.38; the n searched again.
      {{cell(1000, 8, 42.66, 2.4), cell(1800, 12, 64.9, 1.5), cell(2400, 4, 10.2, 22.0)},
       {cell(1000, 4, 44.9, 2.0), cell(1800, 12, 64.9, 1.5), cell(2400, 4, 10.2, 22.0)}, 0,
       head + "2 of them; at the others it costs up to 2.3 dB (1000 Hz: 45.0 -> 42.7 dB with its keys; 44.9 dB at n "
              "4, the best turned down)"},
      // Less than 1 dB, but 10 dB no longer holds.
      {{cell(1000, 8, 44.2, 2.1), cell(1800, 12, 65.0, 1.5), cell(2400, 4, 9.9, -1.0)}, {}, 2,
       head + "2 of them; at the others it costs up to 0.7 dB (2400 Hz: 10.6 -> 9.9 dB with its keys, never 10 dB)"},
      {{cell(1000, 8, 44.2, 2.1), clipped, cell(2400, 4, 10.2, 22.0)}, {}, 1,
       head + "2 of them; at the others it costs up to all of it (1800 Hz: 65.6 -> a clipped microphone with its keys, "
              "never 10 dB)"},
  };
  for (const Case& c : cases) {
    cost.turned = c.turned;
    cost.best = c.best.empty() ? c.turned : c.best;
    cost.checked = true;
    int worst = -2;
    EXPECT_EQ(turnDownCostText(cost, &worst), c.text);
    EXPECT_EQ(worst, c.worst) << c.text;
    cost.checked = false;  // a room that could not take the turn-down
    EXPECT_EQ(turnDownCostText(cost, &worst), "");
    EXPECT_EQ(worst, -1);
  }
}


// A fix is applied to the room as the path options would: every tap scaled,
// or the secondary path moved; what no path can hold is refused, not clamped.
TEST(FixInTheRoom, ScalesOrMovesThePathsAndRefusesWhatNoPathHolds) {
  room::RoomConfig room = rooms::findPreset("desk")->config();
  room.primary = room::AcousticPath::parse("40:0.5,60:-0.25");
  room.secondary = room::AcousticPath::parse("2:0.5,12:0.25");
  auto fix = [](FixKind kind, double amount) {
    Fix f;
    f.kind = kind;
    f.amount = amount;
    return f;
  };
  const room::RoomConfig louder = withFix(room, fix(FixKind::kLouderAntiNoise, 20.0));
  EXPECT_NEAR(louder.secondary.taps[0].gain, 5.0, 1e-12);
  EXPECT_NEAR(louder.secondary.taps[1].gain, 2.5, 1e-12);
  EXPECT_EQ(louder.primary.taps[1].gain, -0.25);
  const room::RoomConfig quieter = withFix(room, fix(FixKind::kQuieterNoise, 20.0));
  EXPECT_NEAR(quieter.primary.taps[1].gain, -0.025, 1e-12);
  EXPECT_EQ(quieter.secondary.taps[0].gain, 0.5);
  EXPECT_EQ(withFix(room, fix(FixKind::kQuieterMicrophone, 6.0)).noiseDbfs, room.noiseDbfs - 6.0);
  const room::RoomConfig moved = withFix(room, fix(FixKind::kMoveMicrophone, -2.0));
  EXPECT_EQ(moved.secondary.taps[0].delay, 0);
  EXPECT_EQ(moved.secondary.taps[1].delay, 10);
  EXPECT_EQ(moved.primary.taps[0].delay, 40);
  // 0.5 x 46 dB is 99.8, x 47 dB is 112: past what a tap holds.
  EXPECT_NO_THROW(withFix(room, fix(FixKind::kLouderAntiNoise, 46.0)));
  EXPECT_THROW(withFix(room, fix(FixKind::kLouderAntiNoise, 47.0)), std::invalid_argument);
  EXPECT_THROW(withFix(room, fix(FixKind::kLouderNoise, 47.0)), std::invalid_argument);
  EXPECT_THROW(withFix(room, fix(FixKind::kMoveMicrophone, -3.0)), std::invalid_argument);
}

// Rooms that fall short for one reason each. Every fix offered must be what
// the room gives with it applied, at the setting it names, and better than
// the best the room gave without it; the fixes that cannot work (a file
// room's microphone, a louder noise that clips) are not offered.
struct FixRoomCase {
  const char* name;
  const char* primary;
  const char* secondary;
  double noiseDbfs;  // NAN: the desk preset's
  double frequency;
  double seconds;
  std::vector<int> grid;  // the n the best without a fix comes from
  bool fileRoom;
  std::vector<FixKind> offered;
  std::vector<FixKind> absent;
};

void PrintTo(const FixRoomCase& c, std::ostream* os) { *os << c.name; }

class FixRooms : public ::testing::TestWithParam<FixRoomCase> {};

TEST_P(FixRooms, EachFixOfferedRaisesTheFigureItNames) {
  const FixRoomCase& c = GetParam();
  constexpr double kMeasure = 2.0;
  room::RoomConfig room = rooms::findPreset("desk")->config();
  room.primary = room::AcousticPath::parse(c.primary);
  room.secondary = room::AcousticPath::parse(c.secondary);
  if (!std::isnan(c.noiseDbfs)) room.noiseDbfs = c.noiseDbfs;
  ToneAdvice tone;
  tone.facts = toneFacts(room, c.frequency);
  std::vector<SweepCell> cells;
  for (int n : c.grid) {
    SweepCell cell;
    cell.frequency = c.frequency;
    cell.nPresses = n;
    cell.reverse = tone.facts.reverse;
    runCell(room, c.seconds, kMeasure, cell);
    cells.push_back(cell);
  }
  tone.best = bestSetting(cells);
  ASSERT_LT(tone.best.timeTo10Db, 0.0) << "the room holds 10 dB without a fix";
  tone.why = whyBelow10Db(tone.facts, tone.best, c.seconds);
  std::vector<ToneAdvice> tones = {tone};
  FixCheck check;
  check.room = &room;
  check.fileRoom = c.fileRoom;
  check.seconds = c.seconds;
  check.measureSeconds = kMeasure;
  check.presses = {0, 4, 8, 12, 16, 20, 24, 28};
  check.jobs = 4;
  checkFixes(check, tones);

  std::vector<FixKind> kinds;
  std::string printed;
  for (const auto& [label, text] : adviceLines(tones[0])) printed += label + ": " + text + "\n";
  for (const Shortfall& why : tones[0].why) {
    for (const Fix& f : why.fixes) {
      kinds.push_back(f.kind);
      // The figure printed is what the room gives at the setting printed.
      SweepCell again = f.result;
      runCell(withFix(room, f), f.seconds, kMeasure, again);
      EXPECT_NEAR(again.nrDb, f.result.nrDb, 1e-9) << f.text;
      EXPECT_EQ(again.timeTo10Db, f.result.timeTo10Db) << f.text;
      // Clipped, if at all, only until the anti-noise pulled the microphone down to a reduction that holds.
      EXPECT_TRUE(again.clipped == 0u || (again.timeTo10Db >= 0.0 && !again.endClipped)) << f.text;
      EXPECT_TRUE(f.result.timeTo10Db >= 0.0 || f.result.nrDb >= tone.best.nrDb + 1.0)
          << f.text << ": " << f.result.nrDb << " dB against " << tone.best.nrDb << " dB without it";
      EXPECT_NE(printed.find(fixLine(f)), std::string::npos) << printed;
    }
    for (std::size_t i = 1; i < why.fixes.size(); ++i) {
      EXPECT_GE(why.fixes[i - 1].result.nrDb, why.fixes[i].result.nrDb) << "the better first:\n" << printed;
    }
  }
  for (FixKind k : c.offered) EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << printed;
  for (FixKind k : c.absent) EXPECT_EQ(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << printed;
  if (kinds.empty()) {
    EXPECT_NE(printed.find("nothing this tool can change helps"), std::string::npos) << printed;
  }
  std::printf("%s at %.0f Hz, %.1f dB without a fix:\n%s", c.name, c.frequency, tone.best.nrDb, printed.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, FixRooms,
    ::testing::Values(
        FixRoomCase{"loud anti-noise", "100:0.5", "12:0.2", NAN, 200, 20, {0, 12}, false,
                    {FixKind::kLouderAntiNoise, FixKind::kQuieterNoise}, {}},
        FixRoomCase{"guard, a step too large", "40:0.5", "12:6", NAN, 200, 30, {0, 8, 16}, false, {FixKind::kStep}, {}},
        FixRoomCase{"narrow phase margin", "40:0.3", "26:0.8", NAN, 200, 30, {0, 8, 16}, false,
                    {FixKind::kMoveMicrophone}, {}},
        FixRoomCase{"narrow phase margin, paths from files", "40:0.3", "26:0.8", NAN, 200, 30, {0, 8, 16}, true, {},
                    {FixKind::kMoveMicrophone}},
        FixRoomCase{"microphone noise floor", "40:0.0008", "12:0.8", NAN, 200, 30, {8}, false,
                    {FixKind::kQuieterMicrophone, FixKind::kLouderNoise}, {}},
        FixRoomCase{"noise floor, a louder noise would clip", "40:0.9", "12:0.8", -15.0, 200, 30, {8}, false,
                    {FixKind::kQuieterMicrophone}, {FixKind::kLouderNoise}},
        FixRoomCase{"too slow", "40:0.3", "12:0.8", NAN, 200, 8, {8}, false, {FixKind::kLongerRun}, {}}));

}  // namespace
}  // namespace anc::sim
