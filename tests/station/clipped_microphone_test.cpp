// A microphone at full scale hears less than the room sends it: whatever it
// heard then is no reduction. These runs in the virtual room check that the
// meters, the phase figures and the sweep's cells show none for it, that
// the tone which alone clips the microphone is foreseen from the paths (and
// agrees with what the room does), and that the path gains that turn a
// loudspeaker down apply to every form of path and take the clipping away.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "features/monitor/station_monitor.h"
#include "tools/lab/rooms/presets.h"
#include "tools/lab/rooms/room_options.h"
#include "tools/lab/sim/shortfall.h"
#include "tools/lab/sim/simulation.h"
#include "tools/lab/sim/sweep.h"

namespace anc::sim {
namespace {

// The room its anc-sim options describe.
room::RoomConfig roomFrom(const std::vector<std::string>& args) {
  CLI::App app;
  rooms::RoomOptions o;
  rooms::addRoomOptions(app, o);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  app.parse(reversed);
  return rooms::buildRoom(o, o.preset, app.count("--noise-dbfs") > 0);
}

SimulationResult run(const room::RoomConfig& room, double frequency, int nPresses, double seconds) {
  Scenario s;
  s.room = room;
  s.keys = settingKeys(frequency, nPresses, false);
  s.seconds = seconds;
  return runSimulation(s);
}

// The tone at 0.8 of full scale through 8:2.5 arrives at twice full scale.
const std::vector<std::string> kClippingRoom = {"--primary", "8:2.5", "--secondary", "12:0.4"};
// Through 8:10, at eight times: the clipped microphone then hears 15 dB less
// than the room sends with no anti-noise at all, the trap of a clipped reduction.
const std::vector<std::string> kLoudRoom = {"--primary", "8:10", "--secondary", "12:0.4"};

TEST(ClippedSeconds, CarryNoReductionInTheMetersThePhaseOrTheSweep) {
  Scenario s;
  s.room = roomFrom(kLoudRoom);
  s.keys = settingKeys(400.0, 0, false);
  s.keys.push_back({0, ' '});  // the anti-noise off: nothing reduces anything
  s.seconds = 12.0;
  const SimulationResult r = runSimulation(s);
  ASSERT_EQ(r.rows.size(), 12U);
  // The first second is the primed ring's silence; from the tone's arrival on, every second clips.
  EXPECT_EQ(r.rows[0].clipped, 0U);
  std::uint64_t perSecond = 0, perTick = 0;
  for (std::size_t i = 1; i < r.rows.size(); ++i) {
    EXPECT_GT(r.rows[i].clipped, 0U) << "second " << r.rows[i].time;
    EXPECT_GT(r.rows[i].nrDb, 10.0) << "the fixture no longer shows the trap at " << r.rows[i].time << " s";
    EXPECT_EQ(rowNrText(r.rows[i]), "clipped");
  }
  for (const SecondRow& row : r.rows) perSecond += row.clipped;
  for (const Tick& t : r.ticks) perTick += t.clipped;
  EXPECT_EQ(perSecond, static_cast<std::uint64_t>(r.stats.clippedSamples));
  EXPECT_EQ(perTick, perSecond);

  ASSERT_EQ(r.phases.size(), 1U);
  const PhaseSummary& p = r.phases[0];
  EXPECT_TRUE(p.endClipped);
  EXPECT_TRUE(p.bestClipped);
  EXPECT_LT(p.timeTo10Db, 0.0);
  EXPECT_GT(p.clipped, 0U);

  SweepGrid grid;
  grid.rooms = {{"clipping", roomFrom(kLoudRoom), ""}};
  grid.frequencies = {400.0};
  grid.nPresses = {0, 16};
  grid.reverse = {false, true};
  grid.seconds = 12.0;
  grid.measureSeconds = 2.0;
  grid.jobs = 2;
  for (const SweepCell& c : runSweep(grid)) {
    EXPECT_TRUE(c.endClipped) << c.nPresses << (c.reverse ? " reverse" : " normal");
    EXPECT_LT(c.timeTo10Db, 0.0);
    EXPECT_EQ(cellNrText(c), "clipped");
    EXPECT_LE(countedNr(c), -kNrCeiling);  // never the best of a column
  }
}

// The same room turned down by what the report asks: nothing clips, and
// every figure is there again, the canceller's included.
TEST(ClippedSeconds, TurningTheNoiseDownAsAskedClipsNothingAndShowsEveryFigure) {
  const ToneClip clip = toneClip(roomFrom(kClippingRoom), 400.0);
  ASSERT_TRUE(clip.clips);
  std::vector<std::string> fixed = kClippingRoom;
  fixed.insert(fixed.end(), {"--primary-gain-db", std::to_string(-clip.turnDownDb)});
  const room::RoomConfig room = roomFrom(fixed);
  EXPECT_FALSE(toneClip(room, 400.0).clips);
  EXPECT_LE(toneClip(room, 400.0).peakDbfs, -5.9);
  const SimulationResult r = run(room, 400.0, 8, 20.0);
  EXPECT_EQ(r.stats.clippedSamples, 0);
  for (const SecondRow& row : r.rows) EXPECT_NE(rowNrText(row), "clipped") << row.time;
  EXPECT_FALSE(r.phases.back().endClipped);
  EXPECT_FALSE(r.phases.back().bestClipped);
}

// A room that cancels well never clips, and keeps its figures: the marks
// are not set by anything but full scale.
TEST(ClippedSeconds, ARoomThatCancelsKeepsItsFigures) {
  const SimulationResult r = run(rooms::findPreset("desk")->config(), 200.0, 8, 30.0);
  EXPECT_EQ(r.stats.clippedSamples, 0);
  const PhaseSummary& p = r.phases.back();
  EXPECT_FALSE(p.endClipped || p.bestClipped);
  EXPECT_GT(p.nrEnd, 30.0);
  EXPECT_GE(p.timeTo10Db, 0.0);
}

struct ToneClipCase {
  const char* primary;
  double frequency;
  bool clips;
  double peakDbfs;
  double turnDownDb;  // 0 when it does not clip
};

void PrintTo(const ToneClipCase& c, std::ostream* os) { *os << c.primary << " at " << c.frequency << " Hz"; }

class ToneAlone : public ::testing::TestWithParam<ToneClipCase> {};

// Foreseen from the path, and what the room then does with the tone alone
// (no anti-noise: space before the tone arrives).
TEST_P(ToneAlone, ClipsTheMicrophoneExactlyWhereItsPeakReachesFullScale) {
  const ToneClipCase c = GetParam();
  room::RoomConfig room = rooms::findPreset("desk")->config();
  room.sensorNoise = false;
  room.primary = room::AcousticPath::parse(c.primary);
  const ToneClip clip = toneClip(room, c.frequency);
  EXPECT_EQ(clip.clips, c.clips);
  EXPECT_NEAR(clip.peakDbfs, c.peakDbfs, 0.05);
  EXPECT_EQ(clip.turnDownDb, c.turnDownDb);
  EXPECT_EQ(toneClipText(clip, c.frequency).empty(), !c.clips);

  Scenario s;
  s.room = room;
  s.keys = settingKeys(c.frequency, 0, false);
  s.keys.push_back({0, ' '});  // the anti-noise off: the microphone hears the tone alone
  s.seconds = 4.0;
  const SimulationResult r = runSimulation(s);
  EXPECT_EQ(r.stats.clippedSamples > 0, c.clips) << r.stats.clippedSamples << " samples clipped";
  // The meters count what the converter clipped, no more: a sound that rounds to 32767 is heard whole.
  std::uint64_t metered = 0;
  for (const SecondRow& row : r.rows) metered += row.clipped;
  EXPECT_EQ(metered, static_cast<std::uint64_t>(r.stats.clippedSamples));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ToneAlone,
    ::testing::Values(ToneClipCase{"8:2.5", 400, true, 6.02, 13},
                      // At full scale to the sample: the converter saturates there.
                      ToneClipCase{"0:1.25", 200, true, 0.0, 6},
                      ToneClipCase{"0:1.24", 200, false, -0.07, 0},
                      // Two taps 4 frames apart: +3.6 dBFS at 200 Hz, nearly a notch at 950 Hz
                      // (-18 dBFS), where the first tap, heard alone for 4 frames, is the peak.
                      ToneClipCase{"8:1,12:1", 200, true, 3.65, 10},
                      ToneClipCase{"8:1,12:1", 950, false, -1.97, 0},
                      ToneClipCase{"40:0.3", 200, false, -12.4, 0},
                      // 1.04 times full scale in amplitude, but no sample of 2400 Hz lies at its crest.
                      ToneClipCase{"0:1.3", 2400, false, -0.10, 0},
                      ToneClipCase{"0:1.3", 200, true, 0.34, 7},
                      // The crest's sample, 26214, rounds to 32767 at the microphone: the most it holds.
                      ToneClipCase{"0:1.24999", 200, false, -0.0002, 0},
                      // Half a period apart, the two taps cancel once both are heard, but the
                      // first 20 frames reach the microphone alone.
                      ToneClipCase{"0:1.3,20:1.3", 200, true, 0.34, 7}));

TEST(ToneAlone, ASetOfFrequenciesIsSummedUpInOneSentenceWithTheLoudest) {
  room::RoomConfig room = rooms::findPreset("desk")->config();
  room.primary = room::AcousticPath::parse("8:1,12:1");
  EXPECT_EQ(toneClipSummary(room, {950.0, 1000.0}), "");
  const std::string one = toneClipSummary(room, {200.0, 950.0});
  EXPECT_EQ(one, toneClipText(toneClip(room, 200.0), 200.0));
  const std::string some = toneClipSummary(room, {100.0, 200.0, 950.0});
  EXPECT_NE(some.find("at 2 of 3 frequencies (100, 200 Hz"), std::string::npos) << some;
  // 100 Hz is the louder (+4.0 dBFS against +3.6): its dB bring both below full scale.
  EXPECT_NE(some.find("at most +4.0 dBFS peak, at 100 Hz"), std::string::npos) << some;
  EXPECT_NE(some.find("down by 10 dB (--primary-gain-db -10"), std::string::npos) << some;
}

std::string writeResponse(const std::string& name, const std::vector<double>& h) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("anc-clip-" + std::to_string(getpid()) + "-" + name + ".wav")).string();
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  sf_write_double(f, h.data(), static_cast<sf_count_t>(h.size()));
  sf_close(f);
  return path;
}

struct GainCase {
  std::vector<std::string> paths;  // the room's path options
  const char* option;              // --primary-gain-db or --secondary-gain-db
  double db;
};

// Every tap of the path in force scales alike, whatever form it came in;
// the other path is left as it was.
TEST(PathGains, ScaleATapListAFileAndAPresetsPathAlike) {
  std::vector<double> h(40, 0.0);
  h[10] = 0.6;
  h[25] = -0.2;
  const std::string wav = writeResponse("h", h);
  const GainCase cases[] = {
      {{"--primary", "8:0.5,20:-0.25"}, "--primary-gain-db", -13.0},
      {{"--primary-wav", wav}, "--primary-gain-db", -6.0},
      {{"--secondary-wav", wav}, "--secondary-gain-db", 9.5},
      {{"--secondary", "12:0.4"}, "--secondary-gain-db", 20.0},
      {{}, "--primary-gain-db", -40.0},  // the desk preset's own path
      {{"--preset", "duct"}, "--secondary-gain-db", 3.0},
  };
  for (const GainCase& c : cases) {
    std::vector<std::string> scaled = c.paths;
    scaled.insert(scaled.end(), {c.option, std::to_string(c.db)});
    const room::RoomConfig before = roomFrom(c.paths), after = roomFrom(scaled);
    const bool primary = std::string(c.option) == "--primary-gain-db";
    const room::AcousticPath& was = primary ? before.primary : before.secondary;
    const room::AcousticPath& is = primary ? after.primary : after.secondary;
    const room::AcousticPath& other = primary ? after.secondary : after.primary;
    const room::AcousticPath& otherWas = primary ? before.secondary : before.primary;
    ASSERT_EQ(is.taps.size(), was.taps.size()) << c.option;
    for (std::size_t i = 0; i < is.taps.size(); ++i) {
      EXPECT_EQ(is.taps[i].delay, was.taps[i].delay);
      EXPECT_NEAR(is.taps[i].gain, was.taps[i].gain * std::pow(10.0, c.db / 20.0), 1e-12) << c.option << " " << c.db;
    }
    ASSERT_EQ(other.taps.size(), otherWas.taps.size());
    for (std::size_t i = 0; i < other.taps.size(); ++i) EXPECT_EQ(other.taps[i].gain, otherWas.taps[i].gain);
    // anc-sim takes the same line.
    EXPECT_EQ(rooms::roomOptionsRefusal(scaled), "");
  }
  std::filesystem::remove(wav);
}

TEST(PathGains, ATapPushedBeyondTheGainRuleIsRefusedByName) {
  // 0.5 raised by 47 dB is 112: beyond the 100 every path's taps keep.
  const std::string why = rooms::roomOptionsRefusal({"--primary", "8:0.5", "--primary-gain-db", "47"});
  EXPECT_NE(why.find("--primary-gain-db 47"), std::string::npos) << why;
  EXPECT_EQ(rooms::roomOptionsRefusal({"--primary", "8:0.5", "--primary-gain-db", "46"}), "");
  EXPECT_NE(rooms::roomOptionsRefusal({"--secondary-gain-db", "61"}), "");
  EXPECT_NE(rooms::roomOptionsRefusal({"--secondary-gain-db", "x"}), "");
  EXPECT_NE(rooms::roomOptionsRefusal({"--primary-gain-db", "-121"}), "");
}

// The live view's monitor counts what the canceller was handed at full
// scale, and says which tone alone clips when it is told the paths.
TEST(LiveView, SeesTheClippedMicrophoneAndTheToneThatClipsIt) {
  for (const bool clipping : {true, false}) {
    std::vector<std::string> args = kClippingRoom;
    if (!clipping) args.insert(args.end(), {"--primary-gain-db", "-13"});
    monitor::StationMonitor watch;
    std::array<monitor::StationMonitor::TonePeak, monitor::StationMonitor::kToneFrequencies> peaks{};
    const room::RoomConfig room = roomFrom(args);
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      const ToneClip c = toneClip(room, 50.0 * static_cast<double>(i + 1));
      peaks[i] = {c.peakDbfs, c.turnDownDb};
    }
    watch.setTonePeaks(peaks);
    Scenario s;
    s.room = room;
    s.keys = settingKeys(400.0, 0, false);
    s.seconds = 5.0;
    s.monitor = &watch;
    runSimulation(s);
    const monitor::Snapshot* seen = watch.read();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->clippedNow > 0, clipping);
    EXPECT_EQ(seen->clippedBuffers > 0, clipping);
    EXPECT_EQ(seen->clippedAt > 4.0, clipping) << seen->clippedAt;
    ASSERT_TRUE(seen->toneKnown);
    EXPECT_NEAR(seen->tonePeakDbfs, clipping ? 6.02 : -6.98, 0.05);
    EXPECT_EQ(seen->toneTurnDownDb, clipping ? 13.0 : 0.0);
  }
}

}  // namespace
}  // namespace anc::sim
