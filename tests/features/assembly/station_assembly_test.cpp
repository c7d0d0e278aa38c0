// The one station assembly, in the virtual room: the features see what the
// order of their wrappers promises.
#include "features/assembly/station_assembly.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/room/virtual_room.h"
#include "support/temp_folder.h"
#include "features/monitor/station_monitor.h"
#include "features/record/station_recorder.h"
#include "tools/lab/rooms/presets.h"

namespace anc {
namespace {

class Silent final : public TextOutput {
 public:
  int printf(const char*, ...) override { return 0; }
};

// Counts the buffers a reader beside the recording is handed.
class CountingTap final : public record::StationTap {
 public:
  void attach(const StationDriver* driver) override { attached = driver != nullptr; }
  void captureProcessed(const std::int16_t*) override { ++captures; }
  void playbackWritten(const std::int16_t*) override { ++playbacks; }
  bool attached = false;
  long captures = 0, playbacks = 0;
};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Assembly : public test::TempFolderTest {
 protected:
  Assembly() : TempFolderTest("anc-assembly-") {}
  // The room as devices and keys, the console discarded, and these features.
  assembly::StationParts parts(room::VirtualRoom& room, autopilot::Autopilot& pilot, record::StationRecorder& recorder,
                               record::StationTap& tap) {
    assembly::StationParts p;
    p.audio = &room;
    p.keys = &room;
    p.out = &out_;
    p.pilot = &pilot;
    p.recorder = &recorder;
    p.tap = &tap;
    return p;
  }
  Silent out_;
};

// Every feature at once: the autopilot's keys reach the live view and the
// recording as the person's would, and the recording and the reader beside
// it are handed every buffer the station processed.
TEST_F(Assembly, TheAutopilotsKeysAreKeysToTheLiveViewAndTheRecording) {
  constexpr std::int64_t kEnd = 10 * kSampleRate;
  room::VirtualRoom room(rooms::findPreset("desk")->config(), {{kEnd - kFramesPerBuffer, 13}}, kEnd);
  autopilot::Autopilot pilot;
  monitor::StationMonitor monitor;
  CountingTap tap;
  std::int64_t processed = 0;
  {
    record::StationRecorder recorder(dir_.string(), "test", "the virtual room",
                                     record::StationRecorder::WhenFull::kWait);
    assembly::StationParts all = parts(room, pilot, recorder, tap);
    all.monitor = &monitor;
    {
      assembly::StationAssembly station(all);
      EXPECT_TRUE(tap.attached);
      EXPECT_EQ(station.run(), 0);
      processed = recorder.buffersProcessed();
    }
    EXPECT_FALSE(tap.attached);
    EXPECT_TRUE(recorder.finish().empty());
  }
  // The autopilot takes the start's step down at once: n, many times, then Enter from the room.
  const std::string keys = slurp(dir_ / record::kKeysFile);
  EXPECT_NE(keys.find(",110\n"), std::string::npos) << keys;
  EXPECT_NE(keys.find(",13\n"), std::string::npos) << keys;
  const monitor::Snapshot* seen = monitor.read();
  ASSERT_NE(seen, nullptr);
  EXPECT_GT(seen->keyCount, 1U);
  EXPECT_GT(processed, 300);
  EXPECT_EQ(tap.captures, processed);
  EXPECT_EQ(tap.playbacks, processed);
}

// A request to end is polled first in every pass: the run ends between two
// passes, each buffer pair handed whole to the recording and the reader
// beside it.
TEST_F(Assembly, ARequestToEndStopsTheRunBetweenTwoPasses) {
  constexpr std::int64_t kEnd = 10 * kSampleRate;
  room::VirtualRoom room(rooms::findPreset("desk")->config(), {}, kEnd);
  static const room::VirtualRoom* asked = nullptr;
  asked = &room;
  CountingTap tap;
  autopilot::Autopilot pilot;
  record::StationRecorder recorder(dir_.string(), "test", "the virtual room", record::StationRecorder::WhenFull::kWait);
  assembly::StationParts ended = parts(room, pilot, recorder, tap);
  ended.endPoll = [] { return asked->now() >= 2 * kSampleRate ? 15 : 0; };
  {
    assembly::StationAssembly station(ended);
    EXPECT_EQ(station.run(), std::nullopt);
  }
  EXPECT_GE(room.now(), 2 * kSampleRate);
  EXPECT_LT(room.now(), 2 * kSampleRate + kFramesPerBuffer);
  EXPECT_GT(tap.captures, 50);
  EXPECT_EQ(tap.captures, recorder.buffersProcessed());
  EXPECT_EQ(tap.playbacks, recorder.buffersProcessed());
  EXPECT_TRUE(recorder.finish().empty());
}

}  // namespace
}  // namespace anc
