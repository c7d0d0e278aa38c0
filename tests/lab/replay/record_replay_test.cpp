// Recordings of a run and their replay: a run recorded in the virtual room
// replays identically through the station, a changed sample is found where
// it was changed, folders that would lose data are refused, and a recording
// cut short replays what it holds.
#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_output.h"
#include "support/temp_folder.h"
#include "tools/lab/cli/sound_file.h"
#include "tools/lab/replay/replay.h"
#include "features/autopilot/autopilot.h"
#include "features/record/station_recorder.h"
#include "tools/lab/sim/key_script.h"
#include "tools/lab/rooms/presets.h"
#include "tools/lab/sim/replay_run.h"
#include "tools/lab/sim/simulation.h"

namespace anc {
namespace {

namespace fs = std::filesystem;

using CollectOutput = test::RecordingOutput;

using test::slurp;

class Recordings : public test::TempFolderTest {
 protected:
  Recordings() : TempFolderTest("anc-record-") {}

  // Runs the station in a room with the keys and records it; returns the
  // station's console.
  std::string recordRun(const char* preset, const std::string& keys, double seconds, room::RoomConfig* changes = nullptr,
                        bool autopilot = false) {
    sim::Scenario s;
    s.room = rooms::findPreset(preset)->config();
    if (changes != nullptr) {
      changes->primary = s.room.primary;
      changes->secondary = s.room.secondary;
      s.room = *changes;
    }
    s.keys = sim::parseKeyScript(keys);
    s.seconds = seconds;
    CollectOutput out;
    s.stationOutput = &out;
    record::StationRecorder recorder(dir_.string(), "test", preset, record::StationRecorder::WhenFull::kWait);
    s.recorder = &recorder;
    autopilot::Autopilot pilot;
    if (autopilot) s.autopilot = &pilot;
    const sim::SimulationResult r = sim::runSimulation(s);
    if (autopilot) {
      EXPECT_GT(pilot.keysPressed(), 0u);
    }
    EXPECT_TRUE(recorder.finish().empty());
    processed_ = r.stats.buffersCompleted;
    return out.joined();
  }

  std::int64_t processed_ = 0;
};

struct RunCase {
  const char* name;
  const char* preset;
  const char* keys;
  double seconds;
  double driftPpm;
  double stallAt;  // s, -1 none
  bool autopilot = false;  // its keys are recorded as keys, and replay as typed ones
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RecordedRuns : public Recordings, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RecordedRuns, ReplayGivesTheSameConsoleAndTheSamePlaybackBuffers) {
  const RunCase& c = GetParam();
  room::RoomConfig changes = rooms::findPreset(c.preset)->config();
  changes.driftPpm = c.driftPpm;
  if (c.stallAt >= 0.0) {
    changes.stallAt = static_cast<std::int64_t>(c.stallAt * kSampleRate);
    changes.stallFrames = kSampleRate / 2;  // half a second: buffers pile up, then come in a rush
  }
  const std::string console = recordRun(c.preset, c.keys, c.seconds, &changes, c.autopilot);

  const replay::Recording rec = replay::loadRecording(dir_.string());
  EXPECT_TRUE(rec.limit.empty()) << rec.limit;
  CollectOutput replayed;
  const sim::ReplayReport report = sim::replayRecording(rec, replayed);
  EXPECT_TRUE(report.identical) << "first difference at buffer " << report.difference.buffer;
  EXPECT_EQ(report.compared, rec.buffers);
  EXPECT_GE(rec.buffers, static_cast<std::int64_t>(c.seconds * 40) - 2);
  EXPECT_EQ(replayed.joined(), console);
  EXPECT_FALSE(report.suppliedEnter);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, RecordedRuns,
    ::testing::Values(RunCase{"DeskWithStepAndFrequencyKeys", "desk", "2:n*8,6:x,6:x,9:r,11:z,13:space,14:j", 16.0, 0, -1},
                      // Keys without a character are two codes; several codes between two buffers.
                      RunCase{"DuctWithExtendedAndOddKeys", "duct", "1:up,1:f6,2:alt+m,3:#200,3:#-5,4:n*30", 8.0, 0, -1},
                      RunCase{"DriftAndAStall", "duct", "1:n*8,5:m", 12.0, 80, 4.0},
                      RunCase{"TheAutopilotsKeys", "desk", "20:x", 30.0, 0, -1, true}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// Flips the lowest bit of one sample, or sets it to `value`.
void changeSample(const fs::path& file, int channels, sf_count_t frame, int channel, int value = -1) {
  SF_INFO info{};
  SNDFILE* f = sf_open(file.string().c_str(), SFM_RDWR, &info);
  ASSERT_NE(f, nullptr);
  std::vector<short> one(static_cast<std::size_t>(channels));
  sf_seek(f, frame, SEEK_SET);
  sf_readf_short(f, one.data(), 1);
  short& v = one[static_cast<std::size_t>(channel)];
  v = static_cast<short>(value >= 0 ? value : v ^ 1);
  sf_seek(f, frame, SEEK_SET);
  sf_writef_short(f, one.data(), 1);
  sf_close(f);
}

// The files are read a block at a time: a recording many blocks long gives,
// read in small blocks, the very report it gives read whole, and the replay
// never holds more than three blocks of it (capture, and playback's two
// channels) whatever its length.
TEST_F(Recordings, AReplayReadInSmallBlocksIsTheReplayReadWholeAndHoldsOnlyItsBlocks) {
  // Later tones too: their estimates read capture and playback a loop apart.
  const std::string console = recordRun("desk", "2:n*8,8:z,14:x,17:r", 20.0);
  const replay::Recording rec = replay::loadRecording(dir_.string());
  ASSERT_GE(rec.captureFrames, 19 * kSampleRate);  // 320 blocks of 500 frames
  constexpr std::int64_t kSmall = 500;  // the meters' longest window is 480 frames
  CollectOutput smallOut, wholeOut;
  const sim::ReplayReport small = sim::replayRecording(rec, smallOut, kSmall);
  const sim::ReplayReport whole = sim::replayRecording(rec, wholeOut, rec.playbackFrames);

  EXPECT_TRUE(small.identical) << "first difference at buffer " << small.difference.buffer;
  EXPECT_EQ(small.compared, rec.buffers);
  EXPECT_EQ(smallOut.joined(), console);
  EXPECT_EQ(wholeOut.joined(), console);
  EXPECT_EQ(small.toneAloneDbfs, whole.toneAloneDbfs);
  EXPECT_EQ(small.toneHeardAt, whole.toneHeardAt);
  ASSERT_EQ(small.laterTones.size(), 2U);
  ASSERT_EQ(whole.laterTones.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(small.laterTones[i].estimated);
    EXPECT_EQ(small.laterTones[i].toneAloneDbfs, whole.laterTones[i].toneAloneDbfs) << i;
    EXPECT_EQ(small.laterTones[i].windows, whole.laterTones[i].windows) << i;
  }
  const std::vector<sim::SecondRow>& a = small.timeline.rows;
  const std::vector<sim::SecondRow>& b = whole.timeline.rows;
  ASSERT_GE(a.size(), 19U);
  ASSERT_EQ(b.size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].micEnergy, b[i].micEnergy) << "second " << i;
    EXPECT_EQ(a[i].clipped, b[i].clipped) << "second " << i;
    EXPECT_EQ(a[i].nrDb, b[i].nrDb) << "second " << i;
    EXPECT_EQ(a[i].weightNorm, b[i].weightNorm) << "second " << i;
  }
  ASSERT_EQ(small.timeline.keys.size(), whole.timeline.keys.size());

  // The readers' own counters: three small blocks at most, read many times over.
  EXPECT_LE(small.peakHeldSamples, static_cast<std::size_t>(3 * kSmall));
  EXPECT_GE(small.blocksRead, 3 * rec.captureFrames / kSmall);
  EXPECT_GE(whole.peakHeldSamples, static_cast<std::size_t>(3 * rec.captureFrames));
}

TEST_F(Recordings, AChangedSampleIsTheFirstDifferenceWhereItWasChanged) {
  recordRun("desk", "1:n*8", 6.0);
  // Playback: buffer 100, frame 37, the right channel.
  changeSample(dir_ / record::kPlaybackFile, 2, 100 * kFramesPerBuffer + 37, 1);
  replay::Recording rec = replay::loadRecording(dir_.string());
  CollectOutput out;
  sim::ReplayReport report = sim::replayRecording(rec, out);
  EXPECT_FALSE(report.identical);
  EXPECT_EQ(report.compared, 100);
  EXPECT_EQ(report.difference.buffer, 100);
  EXPECT_EQ(report.difference.frame, 37);
  EXPECT_EQ(report.difference.recordedLeft, report.difference.replayedLeft);
  EXPECT_EQ(report.difference.recordedRight ^ 1, report.difference.replayedRight);

  // A click the station never heard: what it writes differs from the next
  // weight update on (the anti-noise adapts to the microphone), not before.
  fs::remove_all(dir_);
  recordRun("desk", "1:n*8", 6.0);
  changeSample(dir_ / record::kCaptureFile, 1, 150 * kFramesPerBuffer + 5, 0, 30000);
  rec = replay::loadRecording(dir_.string());
  report = sim::replayRecording(rec, out);
  EXPECT_FALSE(report.identical);
  EXPECT_GE(report.difference.buffer, 150);
  EXPECT_LE(report.difference.buffer, 160);
}

TEST_F(Recordings, FoldersThatWouldLoseOrMixDataAreRefused) {
  recordRun("desk", "", 2.0);
  const std::string before = slurp(dir_ / record::kPlaybackFile);
  try {
    record::StationRecorder again(dir_.string(), "test", "desk");
    ADD_FAILURE() << "a folder holding a recording was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("already holds a recording"), std::string::npos) << e.what();
  }
  EXPECT_EQ(slurp(dir_ / record::kPlaybackFile), before);
  // A folder below a plain file cannot be made; nor can one in /proc.
  for (const std::string& bad : {(dir_ / record::kKeysFile / "sub").string(), std::string("/proc/anc-recording")}) {
    EXPECT_THROW(record::StationRecorder(bad, "test", "desk"), std::invalid_argument) << bad;
  }
}

TEST_F(Recordings, ACutShortRecordingReplaysWhatItHolds) {
  recordRun("duct", "1:n*8,3:x", 6.0);
  // As a file-size limit leaves it: playback stops after 130 whole buffers
  // and a part of the next; the summary tells where the writing failed.
  {
    SF_INFO info{};
    SNDFILE* f = sf_open((dir_ / record::kPlaybackFile).string().c_str(), SFM_RDWR, &info);
    ASSERT_NE(f, nullptr);
    sf_command(f, SFC_FILE_TRUNCATE, nullptr, 0);
    sf_count_t frames = 130 * kFramesPerBuffer + 77;
    sf_command(f, SFC_FILE_TRUNCATE, &frames, sizeof frames);
    sf_close(f);
  }
  std::string summary = slurp(dir_ / record::kSummaryFile);
  summary.replace(summary.find("gaps: 0"), 7, "gaps: 1\ngap: from buffer 130 on (playback.wav: write failed: File too large)");
  std::ofstream(dir_ / record::kSummaryFile) << summary;
  const replay::Recording rec = replay::loadRecording(dir_.string());
  EXPECT_EQ(rec.buffers, 130);
  EXPECT_NE(rec.limit.find("from buffer 130 on"), std::string::npos) << rec.limit;
  CollectOutput out;
  const sim::ReplayReport report = sim::replayRecording(rec, out);
  EXPECT_TRUE(report.identical);
  EXPECT_EQ(report.compared, 130);
  EXPECT_TRUE(report.suppliedEnter);
}

// A recording read while the station still writes it (anc-measure
// --this-start reads the running station's capture): each open sees a
// header and a length that belong together, never a file refused as
// damaged because a buffer was written between the two.
TEST_F(Recordings, AFileReadWhileItIsWrittenIsReadAsFarAsItHolds) {
  fs::create_directories(dir_);
  const std::string path = (dir_ / "growing.wav").string();
  SNDFILE* w = record::openRecordingWav(path, 1, true);
  ASSERT_NE(w, nullptr);
  std::vector<short> buffer(kFramesPerBuffer, 100);
  sf_writef_short(w, buffer.data(), kFramesPerBuffer);
  std::atomic<bool> stop{false};
  std::thread writer([&] {  // as fast as it goes, a few megabytes at most
    for (int i = 0; i < 20000 && !stop.load(); ++i) sf_writef_short(w, buffer.data(), kFramesPerBuffer);
  });
  int refused = 0;
  sf_count_t last = 0;
  std::string why;
  for (int i = 0; i < 2000; ++i) {
    try {
      SF_INFO info{};
      SNDFILE* r = cli::openSoundFile(path, info);
      EXPECT_GE(info.frames, last);
      last = info.frames;
      sf_close(r);
    } catch (const std::invalid_argument& e) {
      ++refused;
      why = e.what();
    }
  }
  stop = true;
  writer.join();
  sf_close(w);
  EXPECT_EQ(refused, 0) << why;
  EXPECT_GT(last, kFramesPerBuffer);
}

// Text files as Windows writes them (a text-mode stream, an editor): their
// CR LF line ends read as the line ends they are.
TEST_F(Recordings, TextFilesWithWindowsLineEndsReplayAsWritten) {
  recordRun("duct", "1:n*8,3:x", 4.0);
  for (const char* file : {record::kSummaryFile, record::kKeysFile}) {
    std::string crlf;
    for (const char c : slurp(dir_ / file)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::ofstream(dir_ / file, std::ios::binary) << crlf;
  }
  const replay::Recording rec = replay::loadRecording(dir_.string());
  CollectOutput out;
  const sim::ReplayReport report = sim::replayRecording(rec, out);
  EXPECT_TRUE(report.identical);
  EXPECT_GT(report.compared, 100);
}

TEST_F(Recordings, EachToneIsMeasuredAgainstItsOwnLevelAlone) {
  // The demo's keys: after z and x the anti-noise arrives with the new tone,
  // so each tone's level alone is estimated; the room knows the truth.
  sim::Scenario s;
  s.room = rooms::findPreset("desk")->config();
  s.keys = sim::parseKeyScript("10:n*8,30:z,45:x");
  s.seconds = 55.0;
  CollectOutput console;
  s.stationOutput = &console;
  record::StationRecorder recorder(dir_.string(), "test", "desk", record::StationRecorder::WhenFull::kWait);
  s.recorder = &recorder;
  const sim::SimulationResult truth = sim::runSimulation(s);
  ASSERT_TRUE(recorder.finish().empty());

  CollectOutput out;
  const sim::ReplayReport report = sim::replayRecording(replay::loadRecording(dir_.string()), out);
  ASSERT_TRUE(report.identical);
  ASSERT_EQ(report.laterTones.size(), 2U);
  EXPECT_EQ(report.laterTones[0].frequency, 150.0);
  EXPECT_EQ(report.laterTones[1].frequency, 200.0);
  EXPECT_NEAR(report.laterTones[0].heardFrom, 31.0, 0.1);
  for (const auto& t : report.laterTones) EXPECT_TRUE(t.estimated) << t.frequency;
  const std::vector<sim::SecondRow>& replayed = report.timeline.rows;
  ASSERT_GE(replayed.size(), 54U);
  double worst = 0.0;
  for (std::size_t i = 32; i < 54; ++i) {
    if (i == 45) continue;  // the second the tone changes in: both tones in it
    worst = std::max(worst, std::fabs(replayed[i].nrDb - truth.rows[i].nrDb));
  }
  EXPECT_LT(worst, 0.5) << "the replay's NR after z and x against the room's";
}

TEST_F(Recordings, AToneChangedWithTheAntiNoiseOffIsAgainstTheToneBefore) {
  // With the anti-noise off the right channel is silent: nothing on it to
  // tell the tone apart from, so the tone before's level is the reference
  // (not a fit of nothing over nothing, read as silence).
  recordRun("desk", "0:n*8,2:space,4:x,9:x", 14.0);
  CollectOutput out;
  const sim::ReplayReport report = sim::replayRecording(replay::loadRecording(dir_.string()), out);
  ASSERT_TRUE(report.identical);
  ASSERT_TRUE(report.haveReference);
  ASSERT_EQ(report.laterTones.size(), 2U);
  for (const auto& t : report.laterTones) EXPECT_FALSE(t.estimated) << t.frequency;
  const std::vector<sim::SecondRow>& rows = report.timeline.rows;
  ASSERT_GE(rows.size(), 13U);
  for (std::size_t i = 6; i < 13; ++i) {
    EXPECT_GT(rows[i].nrDb, -20.0) << "second " << rows[i].time << ": the anti-noise off reduces nothing";
  }
}

}  // namespace
}  // namespace anc
