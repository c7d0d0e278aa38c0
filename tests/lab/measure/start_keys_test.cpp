// The keys for a start, found while the station runs: the finder sees the
// station's buffers through the same wrapper the recorder uses, finds the
// start's loop delay from the tone's onset and predicts on the shifted
// loop. Each case starts the station in a virtual room whose devices'
// offset (the head start) differs from the measured one, and checks the
// delay to the frame and, where keys come, that they give in the started
// room what was predicted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/room/virtual_room.h"
#include "support/sweep_cell.h"
#include "tools/lab/measure/measured_loop.h"
#include "tools/lab/measure/start_keys.h"
#include "tools/lab/sim/key_script.h"
#include "tools/lab/rooms/presets.h"
#include "tools/lab/sim/simulation.h"
#include "tools/lab/sim/sweep.h"

namespace anc::measure {
namespace {

MeasuredStart measure(const room::RoomConfig& config) {
  const Plan plan;
  room::VirtualRoom room(config, {}, std::int64_t{kSampleRate} * 600);
  const Capture c = runStart(room, plan, [&room](std::int64_t) { return room.kbhit() == 0; });
  EXPECT_TRUE(c.complete);
  MeasuredStart m;
  m.start = analyse(c, plan);
  m.loop = summarise({m.start});
  return m;
}

room::RoomConfig preset(const char* name, int headStartFrames) {
  room::RoomConfig c = rooms::findPreset(name)->config();
  c.headStartFrames = headStartFrames;
  return c;
}

// The station's run in `room`, watched by a finder; what it found.
StartKeys runWatched(const MeasuredStart& measured, const room::RoomConfig& room, double seconds,
                     const std::string& keys, int* foundCalls = nullptr) {
  int calls = 0;
  StartKeysFinder finder(measured, KeySearch{}, [&calls](const StartKeys&) { ++calls; });
  sim::Scenario s;
  s.room = room;
  s.seconds = seconds;
  s.keys = sim::parseKeyScript(keys);
  s.tap = &finder;
  sim::runSimulation(s);
  StartKeys k = finder.finish();
  if (foundCalls != nullptr) *foundCalls = calls;
  return k;
}

// The setting the keys give, run in the started room as the prediction ran.
sim::SweepCell inTheStartedRoom(const room::RoomConfig& room, const sim::SweepCell& c, double seconds) {
  sim::SweepGrid g;
  g.rooms = {{"started", room, ""}};
  g.frequencies = {c.frequency};
  g.nPresses = {c.nPresses};
  g.reverse = {c.reverse};
  g.seconds = seconds;
  g.measureSeconds = 2.0;
  g.jobs = 1;
  return sim::runSweep(g).front();
}

struct StartCase {
  const char* name;
  const char* room;
  int measuredHeadStart;  // frames
  int startHeadStart;
  const char* keysBefore;  // pressed at the start, before the keys are known
  double expectedHz;       // the tone the keys are for
  bool otherTone;          // the tone played cannot reach 10 dB
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class KeysFoundWhileRunning : public ::testing::TestWithParam<StartCase> {};

TEST_P(KeysFoundWhileRunning, GiveThisStartsDelayAndKeysThatDoWhatWasPredicted) {
  const StartCase& c = GetParam();
  const MeasuredStart measured = measure(preset(c.room, c.measuredHeadStart));
  const room::RoomConfig started = preset(c.room, c.startHeadStart);
  int calls = 0;
  const StartKeys k = runWatched(measured, started, 4.0, c.keysBefore, &calls);
  ASSERT_TRUE(k.found) << k.why;
  EXPECT_EQ(calls, 1);
  // A longer head start brings the microphone's frames earlier: a shorter loop.
  EXPECT_EQ(k.shift.frames, c.measuredHeadStart - c.startHeadStart);
  EXPECT_EQ(k.delay, measured.start.secondary.delay + k.shift.frames);
  EXPECT_EQ(k.otherFrequency, c.otherTone);
  EXPECT_EQ(k.cell.frequency, c.expectedHz);
  ASSERT_GE(k.cell.timeTo10Db, 0.0);
  EXPECT_EQ(k.keys, sim::settingKeysText(k.cell.frequency, k.cell.nPresses, k.cell.reverse));
  const sim::SweepCell got = inTheStartedRoom(started, k.cell, KeySearch{}.seconds);
  for (const std::string& line : describeStartKeys(k, KeySearch{}.seconds)) std::printf("%s\n", line.c_str());
  std::printf("in the started room: %.1f dB at the end, 10 dB after %.1f s\n", got.nrDb, got.timeTo10Db);
  EXPECT_NEAR(got.nrDb, k.cell.nrDb, 1.5);
  EXPECT_GE(got.timeTo10Db, 0.0);
}

// Each start's loop delay turns the secondary path's phase at its own
// rate per tone: at some starts the tone played goes 40 dB down in 20 s, at
// others it goes less deep (the duct 84 frames short: 33 dB at 200 Hz) or
// not even 10 dB (the desk 24 frames short), and another tone is named.
INSTANTIATE_TEST_SUITE_P(
    Starts, KeysFoundWhileRunning,
    ::testing::Values(StartCase{"duct_longer_loop", "duct", 240, 16, "", 200.0, false},
                      StartCase{"duct_shorter_loop_tone_too_shallow", "duct", 16, 100, "", 1000.0, true},
                      StartCase{"duct_tone_moved_first", "duct", 16, 56, "0:x*26", 1500.0, false},
                      StartCase{"desk_tone_cannot_work", "desk", 16, 40, "", 1150.0, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(KeysFoundWhileRunning, NotForARunThatEndsBeforeTheOnsetIsHeard) {
  const MeasuredStart measured = measure(preset("duct", 16));
  const StartKeys k = runWatched(measured, preset("duct", 16), 0.5, "");
  EXPECT_FALSE(k.found);
  EXPECT_EQ(k.why.rfind("the run ended after 0.", 0), 0U) << k.why;
  // No delay was found: none is said.
  const std::vector<std::string> lines = describeStartKeys(k, KeySearch{}.seconds);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "no keys for this start: " + k.why);
}

TEST(KeysFoundWhileRunning, NotForAnotherRoom) {
  const MeasuredStart measured = measure(preset("duct", 16));
  const StartKeys k = runWatched(measured, preset("desk", 16), 4.0, "");
  EXPECT_FALSE(k.found);
  EXPECT_NE(k.why.find("does not explain at any delay"), std::string::npos) << k.why;
  // The best shift tried explains nothing: it is no loop delay, and none is said.
  EXPECT_FALSE(k.shiftFound);
  const std::vector<std::string> lines = describeStartKeys(k, KeySearch{}.seconds);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "no keys for this start: " + k.why);
}

// A device that did not open is the cause, said at once: no delay found at
// the edge of the search and blamed on another room.
TEST(KeysFoundWhileRunning, NotWhenADeviceDidNotOpenWhichIsNamed) {
  // The desk's microphone hears its own noise, which the shifts are laid over.
  const MeasuredStart measured = measure(preset("desk", 16));
  struct Case {
    bool capture;
    const char* why;
  };
  for (const Case& c : {Case{false, "the playback device did not open: "}, Case{true, "the capture device did not open: "}}) {
    room::RoomConfig room = preset("desk", 16);
    (c.capture ? room.failCaptureOpen : room.failPlaybackOpen) = true;
    int calls = 0;
    const StartKeys k = runWatched(measured, room, 4.0, "", &calls);
    EXPECT_FALSE(k.found);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(k.why.rfind(c.why, 0), 0U) << k.why;
    const std::vector<std::string> lines = describeStartKeys(k, KeySearch{}.seconds);
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "no keys for this start: " + k.why);
  }
}

// The keys chosen from what the virtual room predicts: a setting whose
// microphone still clips at the end reached nothing, however deep its
// figure reads, and no keys are given for it.
TEST(KeysChosen, NeverForASettingWhoseMicrophoneClipsAtTheEnd) {
  struct Case {
    const char* what;
    bool onlyClippedHere;  // every setting at the tone played clips at the end
    bool elsewhereHolds;   // the other tones hold 10 dB
    bool found;
    bool otherTone;
    int presses;           // of the keys, when found
  };
  for (const Case& c : {Case{"a setting that holds at the tone played", false, true, true, false, 8},
                        Case{"another tone that holds", true, true, true, true, 4},
                        Case{"none anywhere", true, false, false, false, 0}}) {
    const TonePrediction predict = [&](double f) {
      if (f != 200.0) {
        return std::vector{test::rankedCell(f, 4, c.elsewhereHolds ? 50.0 : 60.0, 4.0, !c.elsewhereHolds)};
      }
      std::vector cells = {test::rankedCell(f, 0, 70.0, 1.5, true)};  // the deepest figure, and the soonest
      if (!c.onlyClippedHere) cells.push_back(test::rankedCell(f, 8, 45.0, 3.0, false));
      return cells;
    };
    StartKeys k;
    k.currentFrequency = 200.0;
    chooseKeys(k, {0.0, 0.5}, predict, KeySearch{});
    ASSERT_EQ(k.found, c.found) << c.what << ": " << k.why;
    EXPECT_FALSE(k.cell.endClipped && k.found) << c.what;
    if (c.found) {
      EXPECT_EQ(k.otherFrequency, c.otherTone) << c.what;
      EXPECT_EQ(k.cell.frequency != 200.0, c.otherTone) << c.what;
      EXPECT_EQ(k.cell.nPresses, c.presses) << c.what;
    } else {
      // Nor is a clipped microphone's figure said as a reduction.
      EXPECT_NE(k.why.find("(at best a clipped microphone)"), std::string::npos) << k.why;
    }
  }
}

// loop.txt, as anc-measure writes it and the station reads it back: every
// fact comes back as written, the microphone's silence and both drifts too.
TEST(LoopFile, ReadsBackWhatWasWritten) {
  const LoopFacts cases[] = {
      {16, 8002, 7931, true, -71.4, -20.03},
      {0, 0, 0, false, 0.0, 0.0},
      {8000, 1, 12, true, -200.0, 10000.0},
  };
  for (const LoopFacts& written : cases) {
    const std::string text = loopText(written);
    const LoopFacts read = parseLoopText(text, "loop.txt");
    EXPECT_EQ(read.headStartFrames, written.headStartFrames) << text;
    EXPECT_EQ(read.primaryDelayFrames, written.primaryDelayFrames) << text;
    EXPECT_EQ(read.secondaryDelayFrames, written.secondaryDelayFrames) << text;
    EXPECT_EQ(read.micNoise, written.micNoise) << text;
    EXPECT_EQ(read.micNoiseDbfs, written.micNoiseDbfs) << text;
    EXPECT_EQ(read.driftPpm, written.driftPpm) << text;
    EXPECT_EQ(loopText(read), text);
  }
  // A file without the delays (they are for a person) still reads.
  EXPECT_EQ(parseLoopText("head_start_frames 16\nmic_noise_dbfs none\ndrift_ppm 0.00\n", "loop.txt").headStartFrames,
            16);
  EXPECT_THROW(parseLoopText("mic_noise_dbfs none\ndrift_ppm 0.00\n", "loop.txt"), std::invalid_argument);
}

}  // namespace
}  // namespace anc::measure
