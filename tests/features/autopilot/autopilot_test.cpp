// The autopilot as the station meets it: a key source beside the person's
// keyboard. Runs in the virtual room, deterministic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "features/autopilot/autopilot.h"
#include "features/monitor/station_monitor.h"
#include "features/record/line_writer.h"
#include "features/record/station_tap.h"
#include "tools/lab/rooms/presets.h"
#include "tools/lab/rooms/response_file.h"
#include "tools/lab/sim/key_script.h"
#include "tools/lab/sim/simulation.h"

namespace anc::sim {
namespace {

struct Piloted {
  SimulationResult result;
  std::vector<KeyMark> own;  // the keys that were not in the script
  std::size_t lost = 0;      // scripted keys that did not arrive when typed
  std::uint64_t pressed = 0; // as the autopilot counts its own
};

Piloted runPiloted(room::RoomConfig room, const std::string& script, double seconds) {
  Scenario s;
  s.room = std::move(room);
  s.keys = parseKeyScript(script);
  s.seconds = seconds;
  autopilot::Autopilot pilot;
  s.autopilot = &pilot;
  Piloted p;
  p.result = runSimulation(s);
  p.pressed = pilot.keysPressed();
  std::vector<room::KeyEvent> scripted = s.keys;
  for (const KeyMark& k : p.result.keys) {
    const auto it = std::find_if(scripted.begin(), scripted.end(), [&](const room::KeyEvent& e) {
      return e.code == k.code && std::abs(static_cast<double>(e.frame) / kSampleRate - k.time) < 0.05;
    });
    if (it != scripted.end()) {
      scripted.erase(it);
    } else if (!(k.code == 13 && k.time >= seconds - 1e-9)) {
      p.own.push_back(k);
    }
  }
  // The script's closing Enter comes at the end, whatever the script says.
  p.lost = scripted.size();
  return p;
}

// The first time after which 1 s windows hold `db` for 2 s; -1 never.
double timeTo(const SimulationResult& r, double db, double from) {
  std::size_t good = 0;
  for (auto i = static_cast<std::size_t>(from / kTickSeconds); i + 10 <= r.ticks.size(); ++i) {
    double p = 0.0, m = 0.0;
    for (std::size_t j = i; j < i + 10; ++j) {
      p += r.ticks[j].primaryEnergy;
      m += r.ticks[j].micEnergy;
    }
    good = noiseReductionDb(p, m) >= db ? good + 1 : 0;
    if (good >= 20) return static_cast<double>(i - 19) * kTickSeconds;
  }
  return -1.0;
}

room::RoomConfig desk() { return rooms::findPreset("desk")->config(); }

bool ownKey(int code) { return code == 'n' || code == 'm' || code == 'r' || code == 'z' || code == 'x'; }

TEST(Autopilot, PressesOnlyItsKeysAndTheScriptedOnesGoThroughUnchanged) {
  // A person's keys in the middle of its tuning: each arrives when typed.
  const Piloted p = runPiloted(desk(), "25:n,25.3:m,40:r,40.4:r", 60.0);
  ASSERT_FALSE(p.own.empty());
  EXPECT_EQ(p.lost, 0U);
  // What a person's key dropped from its queue was not pressed, nor counted.
  EXPECT_EQ(p.own.size(), p.pressed);
  for (const KeyMark& k : p.own) {
    EXPECT_TRUE(ownKey(k.code)) << "code " << k.code << " at " << k.time;
    EXPECT_TRUE(k.byAutopilot) << "code " << k.code << " at " << k.time;
  }
  // Enter only once, the script's own end.
  EXPECT_EQ(std::count_if(p.result.keys.begin(), p.result.keys.end(), [](const KeyMark& k) { return k.code == 13; }), 1);
  EXPECT_EQ(p.result.exitStatus, 0);
}

TEST(Autopilot, ReachesFortyDecibelsFromTheStationsStartAndAgainAfterTheToneMoves) {
  // 200 Hz from the start, then x*16 to 1000 Hz at 40 s: tuned again for it.
  const Piloted p = runPiloted(desk(), "40:x*16", 90.0);
  const double first = timeTo(p.result, 40.0, 0.0);
  EXPECT_GE(first, 0.0);
  EXPECT_LE(first, 40.0);
  const double second = timeTo(p.result, 40.0, 41.0);
  EXPECT_GE(second, 41.0);
  EXPECT_LE(second, 41.0 + 45.0);
}

// A sound server's loopback: one path for both loudspeakers, the loop 7930
// frames late, where no step brings 200 Hz down (its phase lies at -90
// degrees) but 350 and 400 Hz go.
room::RoomConfig loopback() {
  room::RoomConfig c;
  c.primary = room::AcousticPath::parse("0:0.5");
  c.secondary = room::AcousticPath::parse("0:0.5");
  c.sensorNoise = false;
  c.headStartFrames = 70;
  return c;
}

TEST(Autopilot, MovesTheToneWhereNoStepGoesButNeverAfterThePersonChoseIt) {
  const Piloted free = runPiloted(loopback(), "", 60.0);
  EXPECT_TRUE(std::any_of(free.own.begin(), free.own.end(), [](const KeyMark& k) { return k.code == 'x' || k.code == 'z'; }));
  EXPECT_NE(free.result.finalControl.noiseFrequency, 200.0);
  const double reached = timeTo(free.result, 40.0, 0.0);
  EXPECT_GE(reached, 0.0);
  EXPECT_LE(reached, 40.0);
  // z then x: the person wants 200 Hz, and it stays.
  const Piloted kept = runPiloted(loopback(), "0.5:z,1:x", 40.0);
  EXPECT_EQ(kept.lost, 0U);
  for (const KeyMark& k : kept.own) EXPECT_TRUE(k.code != 'x' && k.code != 'z') << "at " << k.time;
  EXPECT_EQ(kept.result.finalControl.noiseFrequency, 200.0);
}

// The keys for this start arrive from a measurement at a buffer of the
// run, as the finder hands them over while the station runs.
class SuggestAt final : public record::StationTap {
 public:
  SuggestAt(autopilot::Autopilot& pilot, std::int64_t buffer, double step, double frequency)
      : pilot_(pilot), buffer_(buffer), step_(step), frequency_(frequency) {}
  void captureProcessed(const std::int16_t*) override {
    if (++buffers_ == buffer_) pilot_.suggest(step_, frequency_);
  }
  void playbackWritten(const std::int16_t*) override {}

 private:
  autopilot::Autopilot& pilot_;
  std::int64_t buffer_;
  double step_, frequency_;
  std::int64_t buffers_ = 0;
};

TEST(Autopilot, AMeasurementsKeysAfterThePersonsKeepThePersonsToneAndStep) {
  struct Case {
    const char* script;      // the person's keys
    double step, frequency;  // the measurement's, at 1.4 s
    double keptTone;         // the tone to the end
    double noStepUntil;      // no n, m or r of its own before this
  };
  for (const Case& c : {Case{"0.5:x", 0.2259, 50.0, 250.0, 0.0}, Case{"0.5:n*3", 0.2259, 200.0, 200.0, 10.5}}) {
    Scenario s;
    s.room = desk();
    s.keys = parseKeyScript(c.script);
    s.seconds = 12.0;
    autopilot::Autopilot pilot;
    s.autopilot = &pilot;
    SuggestAt measured(pilot, 56, c.step, c.frequency);
    s.tap = &measured;
    const SimulationResult r = runSimulation(s);
    for (const KeyMark& k : r.keys) {
      if (!k.byAutopilot || k.time < 0.5) continue;
      EXPECT_TRUE(k.code != 'z' && k.code != 'x') << c.script << ": " << static_cast<char>(k.code) << " at " << k.time;
      if (k.time < c.noStepUntil) {
        EXPECT_TRUE(k.code != 'n' && k.code != 'm' && k.code != 'r')
            << c.script << ": " << static_cast<char>(k.code) << " at " << k.time;
      }
    }
    for (const SecondRow& row : r.rows) EXPECT_EQ(row.control.noiseFrequency, c.keptTone) << c.script << " at " << row.time;
    if (c.noStepUntil > 0.0) {
      // The step the person left at 0.5 s (at 1 s), still in force at 10 s.
      ASSERT_GE(r.rows.size(), 10U);
      EXPECT_EQ(r.rows[9].control.stepSize, r.rows[0].control.stepSize) << c.script;
    }
  }
}

TEST(Autopilot, WaitsWhileTheAntiNoiseIsOffOrTheWeightsFixed) {
  struct Case {
    const char* script;
    double from, to;  // no key of its own in between
  };
  for (const Case& c : {Case{"1:space,30:space", 1.05, 30.0}, Case{"1:j,30:j", 1.05, 30.0}}) {
    const Piloted p = runPiloted(desk(), c.script, 60.0);
    for (const KeyMark& k : p.own) {
      EXPECT_FALSE(k.time > c.from && k.time < c.to) << c.script << ": pressed " << k.code << " at " << k.time;
    }
    // and tunes once the person gives it back
    EXPECT_GE(timeTo(p.result, 30.0, 30.0), 0.0) << c.script;
  }
}

TEST(Autopilot, RecoversAfterTheRoomChanges) {
  // The anti-noise loudspeaker 8.6 cm further away at 40 s: its path two
  // frames longer turns the 200 Hz loop by 18 degrees.
  room::RoomConfig room = desk();
  room.changeAt = 40 * kSampleRate;
  room.secondaryAfter = room.secondary;
  for (auto& t : room.secondaryAfter.taps) t.delay += 2;
  const Piloted p = runPiloted(room, "", 80.0);
  EXPECT_GE(timeTo(p.result, 40.0, 0.0), 0.0);
  const double after = timeTo(p.result, 40.0, 40.0);
  EXPECT_GE(after, 40.0);
  EXPECT_LE(after, 70.0);
}

// A forecast that the room undid: on a loop 0.75 s late it moves to 150 Hz
// and forecasts 40 dB there at about 10 s; then the anti-noise loudspeaker
// moves away (its path 17 or 43 frames longer turns the 150 Hz loop by 115
// or 290 degrees). The models fitted after the change, on a filter that
// barely moves, only take the step down, and the tone was held on the
// forecast's say: it must find 40 dB again, at this tone or another.
TEST(Autopilot, RevisitsAForecastThatDidNotComeTrue) {
  struct Case {
    double changeAt;
    int delay;  // of the anti-noise path after the change, frames
  };
  for (const Case& c : {Case{12.0, 44}, Case{13.0, 70}}) {
    room::RoomConfig room;
    room.primary = room::AcousticPath::parse("27:0.5");
    room.secondary = room::AcousticPath::parse("27:0.5");
    room.sensorNoise = true;
    room.noiseDbfs = -70.0;
    room.headStartFrames = 2000;
    room.changeAt = static_cast<std::int64_t>(c.changeAt * kSampleRate);
    room.secondaryAfter = room::AcousticPath::parse(std::to_string(c.delay) + ":0.5");
    const Piloted p = runPiloted(room, "", 60.0);
    const double after = timeTo(p.result, 40.0, c.changeAt);
    EXPECT_GE(after, c.changeAt) << "changed at " << c.changeAt << " s to " << c.delay << " frames";
    EXPECT_LE(after, c.changeAt + 40.0) << "changed at " << c.changeAt << " s to " << c.delay << " frames";
  }
}

TEST(Autopilot, SaysWhatItPressedAndWhyOnItsLogInTheLiveViewAndAtTheEnd) {
  Scenario s;
  s.room = desk();
  s.seconds = 30.0;
  autopilot::Autopilot pilot;
  s.autopilot = &pilot;
  monitor::StationMonitor watch;
  watch.setAutopilot(&pilot);
  s.monitor = &watch;
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  record::LineWriter logLines(log);
  s.autopilotLog = &logLines;
  const SimulationResult r = runSimulation(s);
  logLines.finish();
  std::rewind(log);
  std::string said;
  char buf[512];
  while (std::fgets(buf, sizeof buf, log) != nullptr) said += buf;
  std::fclose(log);
  // One line per decision: its keys, the step they give and why.
  EXPECT_NE(said.find("anc-sim: autopilot at 0.0 s: n*36 (step 0.01802 normal): the start's step taken down"),
            std::string::npos) << said;
  EXPECT_NE(said.find("its model of the loop (0.750 s late) reaches 40 dB"), std::string::npos) << said;
  // A forecast, said as one: clocks that drift move the loop it models.
  EXPECT_NE(said.find(" s later, a forecast that holds while the loop stands still\n"), std::string::npos) << said;
  std::size_t lines = 0;
  for (char c : said) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, pilot.decisions()) << said;
  // The keys it pressed are the ones the station got.
  std::size_t own = 0;
  for (const KeyMark& k : r.keys) own += k.byAutopilot ? 1 : 0;
  EXPECT_EQ(own, pilot.keysPressed());
  const monitor::Snapshot* seen = watch.read();
  ASSERT_NE(seen, nullptr);
  ASSERT_TRUE(seen->autopilot);
  const std::string line = seen->autopilotLine.data();
  EXPECT_EQ(line.rfind("autopilot at 200 Hz, tuned; it hears ", 0), 0U) << line;
  EXPECT_NE(line.find(std::to_string(pilot.keysPressed()) + " keys pressed; last: at "), std::string::npos) << line;
  const std::string summary = autopilot::summaryLine(pilot);
  EXPECT_NE(summary.find(std::to_string(pilot.keysPressed()) + " keys pressed in " +
                         std::to_string(pilot.decisions()) + " decisions"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("40 dB after "), std::string::npos) << summary;
  // Its figures are its own, at the tone: deeper than the whole microphone's
  // reduction, which the summary table gives, and said to be so.
  EXPECT_NE(summary.find(" dB at the end; these at the tone alone, against its model's tone without the anti-noise, "
                         "not the microphone's whole reduction"),
            std::string::npos)
      << summary;
}

}  // namespace
}  // namespace anc::sim

namespace anc::sim {
namespace {

// A measured room at its published level (tests/rooms/fetch-measured-rooms.sh):
// at 1400 Hz the tone alone clips the microphone. The sweep's best fixed
// setting (n*22, reverse) brings it below full scale and 40 dB down; the
// autopilot, hearing only clipped blocks at first, must find its way out too.
TEST(Autopilot, LeavesAClippedStartAsAFixedSettingDoes) {
  const std::string dir = "/opt/anc-rooms";
  if (std::FILE* f = std::fopen((dir + "/reverb-7.wav").c_str(), "rb")) {
    std::fclose(f);
  } else {
    GTEST_SKIP() << "no measured rooms in " << dir;
  }
  room::RoomConfig room = desk();
  room.primary = rooms::loadResponse(dir + "/reverb-7.wav").path;
  room.secondary = rooms::loadResponse(dir + "/reverb-3.wav").path;
  const std::string tone = "0:x*24";  // 1400 Hz

  const Piloted fixed = runPiloted(room, tone + ",0:n*22,0:r", 40.0);
  ASSERT_GT(fixed.result.stats.clippedSamples, 0) << "the tone alone no longer clips: the case shows nothing";
  ASSERT_GE(timeTo(fixed.result, 40.0, 0.0), 0.0);

  const Piloted p = runPiloted(room, tone, 60.0);
  EXPECT_GT(p.pressed, 0U);
  const double t = timeTo(p.result, 40.0, 0.0);
  EXPECT_GE(t, 0.0) << "the autopilot never left the clipping";
  // The last 10 s are unclipped.
  std::uint64_t late = 0;
  for (const SecondRow& row : p.result.rows) {
    if (row.time > 50.0) late += row.clipped;
  }
  EXPECT_EQ(late, 0U);
}

}  // namespace
}  // namespace anc::sim
