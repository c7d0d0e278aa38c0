// One run of the real station in the virtual room: the same StationDriver,
// canceller and console the real program uses, on the room's back-ends,
// with meters on what the microphone hears.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/control_state.h"
#include "platform/keyboard.h"
#include "platform/room/virtual_room.h"
#include "platform/text_output.h"

namespace anc::output {
class WavRecorder;
}  // namespace anc::output

namespace anc::monitor {
class StationMonitor;
}  // namespace anc::monitor

namespace anc::autopilot {
class Autopilot;
}  // namespace anc::autopilot

namespace anc::record {
class LineWriter;
class StationRecorder;
class StationTap;
}  // namespace anc::record

namespace anc::sim {

// Where a run's console goes when nobody reads it.
class DiscardOutput final : public TextOutput {
 public:
  int printf(const char*, ...) override { return 0; }
};

struct Scenario {
  room::RoomConfig room;
  std::vector<room::KeyEvent> keys;
  double seconds = 60.0;               // then the operator presses Enter
  TextOutput* stationOutput = nullptr; // where the station prints; null: discarded
  output::WavRecorder* wav = nullptr;          // when set, gets every sample captured and played
  std::function<void(double done)> progress;  // once per second of station time, 0..1
  Keyboard* liveKeys = nullptr;        // set: paced to the wall clock, keys from here too
  bool endOnRequest = false;           // set: an end request (endPolled) ends the run at its next pass, interrupted
  ControlState start = kInitialControl;  // what the station begins with
  monitor::StationMonitor* monitor = nullptr;  // set: a live view watches the run
  record::StationRecorder* recorder = nullptr;  // set: the run is recorded for replay
  record::StationTap* tap = nullptr;  // set: sees the buffers as the recorder does
  autopilot::Autopilot* autopilot = nullptr;  // set: presses keys too, beside the scripted ones
  record::LineWriter* autopilotLog = nullptr;  // set: where the autopilot says what it pressed and why
};

// Noise reduction: the primary path's energy at the microphone over what the
// microphone heard, in dB. A silent microphone reads kNrCeiling.
inline constexpr double kNrCeiling = 150.0;
double noiseReductionDb(double primaryEnergy, double micEnergy);
// A reduction for a table: "48.3", or ">=150" for a silent microphone.
std::string nrText(double db);
double levelDbfs(double energy, std::int64_t frames);

struct SecondRow {
  double time = 0.0;  // end of the second
  double primaryEnergy = 0.0;
  double micEnergy = 0.0;
  double micDbfs = 0.0;
  double nrDb = 0.0;          // no reduction when clipped is not 0 (rowNrText)
  std::uint64_t clipped = 0;  // microphone samples at full scale
  double weightNorm = 0.0;
  std::uint64_t updates = 0;
  std::uint64_t guards = 0;
  ControlState control;
};

struct KeyMark {
  double time = 0.0;
  int code = 0;
  ControlState before;  // the station's state when the code arrived
  bool byAutopilot = false;  // pressed by the autopilot, not the person
};

// A key is heard at the microphone about one ring after it is pressed: it
// takes effect in the next buffer processed (within 25 ms), which plays
// behind the 39 already queued, and then crosses the room. A phase's
// figures leave out a tenth of a second at either end so that nothing of
// its neighbours' sound is counted in them.
inline constexpr double kRingSeconds = static_cast<double>(kRingDepth) * kFramesPerBuffer / kSampleRate;
inline constexpr double kHeardFromSeconds = kRingSeconds + 0.1;   // after the phase's key
inline constexpr double kHeardUntilSeconds = kRingSeconds - 0.1;  // after the next key
// A phase reaches 10 dB only where every later 1 s keeps it for at least
// this long before the phase's end: a few good seconds at the end of a run
// say nothing of whether the reduction stays.
inline constexpr double kHoldSeconds = 5.0;
// The meters' finest resolution.
inline constexpr double kTickSeconds = 0.1;

struct Tick {
  double primaryEnergy = 0.0;
  double micEnergy = 0.0;
  std::uint64_t clipped = 0;  // microphone samples at full scale
};

// A microphone at full scale hears less than the room sends it, so the
// reduction worked out from what it heard would flatter the canceller: a
// clipped second (or window) carries no reduction figure at all.
inline constexpr const char* kClippedText = "clipped";

// A phase runs from one key press (keys within 0.5 s count as one) to the
// next. Its figures are measured over what it is heard as: from about one
// ring after its key to about one ring after the next (or the run's end).
struct PhaseSummary {
  double start = 0.0;
  double end = 0.0;
  std::string keys;          // the keys that began it
  ControlState control;      // in force at its end
  bool heard = false;        // some of it reached the microphone before the run ended
  double nrEnd = 0.0;        // over the last 2 s of what was heard (all of it if shorter)
  double nrBest = 0.0;       // best 1 s of it (all of it if shorter) in which the microphone did not clip
  double timeTo10Db = -1.0;  // from the key press to where every later 1 s keeps >= 10 dB unclipped, for kHoldSeconds or more; -1 never
  std::uint64_t clipped = 0; // microphone samples at full scale in what was heard
  bool endClipped = false;   // the microphone clipped within nrEnd's window: nrEnd is no reduction
  bool bestClipped = false;  // it clipped in every 1 s: nrBest is no reduction
  std::uint64_t guards = 0;  // guard firings within it
};

struct SimulationResult {
  int exitStatus = -1;
  room::RoomStats stats;
  std::vector<SecondRow> rows;
  std::vector<Tick> ticks;  // kTickSeconds each, from time 0
  std::vector<KeyMark> keys;
  std::vector<PhaseSummary> phases;
  std::uint64_t updates = 0;
  std::uint64_t guards = 0;
  ControlState finalControl;
  double roomChangedAt = -1.0;  // s: when the room changed (RoomConfig::changeAt); -1 never
  bool interrupted = false;  // ended by RunInterrupted, not by Enter
  // Paced runs: each stop of the station and each stretch without a buffer
  // ("the station was stopped for 4.1 s after buffer 67 ..."), as the
  // station's own recording says them.
  std::vector<std::string> deliveryNotes;
};

// Thrown by a Scenario's live keyboard to end the run at once (Ctrl+C), or
// on an end request with Scenario::endOnRequest: runSimulation returns what
// was simulated up to then, interrupted set.
struct RunInterrupted {};

SimulationResult runSimulation(const Scenario& scenario);

// What a run's meters do frame by frame, for any driver of the station: the
// energies per tick and per second, the clipped samples, and at the end of
// every second a row with the canceller's state.
class MicMeter {
 public:
  explicit MicMeter(SimulationResult& result) : result_(result) {}
  // One frame of station time, every frame from frame 0 in order: what the
  // primary path alone delivered, what the microphone converted and whether
  // its converter saturated on it (a sound that rounds to 32767 exactly is
  // heard whole). True when the frame ends a second: the caller then closes it.
  bool frame(double primary, std::int16_t micSample, bool clipped) {
    const double mic = micSample / kFullScale;
    primary_ += primary * primary;
    mic_ += mic * mic;
    tick_.primaryEnergy += primary * primary;
    tick_.micEnergy += mic * mic;
    if (clipped) {
      ++tick_.clipped;
      ++clipped_;
    }
    // Counted rather than divided: frames come one by one from frame 0.
    if (++inTick_ == kTickFrames) {
      result_.ticks.push_back(tick_);
      tick_ = Tick{};
      inTick_ = 0;
    }
    if (++inSecond_ < kSampleRate) return false;
    inSecond_ = 0;
    return true;
  }
  // frame: the second's end (frames from the start).
  void closeSecond(std::int64_t frame, double weightNorm, std::uint64_t updates, std::uint64_t guards,
                   const ControlState& control);

 private:
  static constexpr std::int64_t kTickFrames = static_cast<std::int64_t>(kTickSeconds * kSampleRate);
  SimulationResult& result_;
  double primary_ = 0.0;
  double mic_ = 0.0;
  std::uint64_t clipped_ = 0;
  Tick tick_;
  std::int64_t inTick_ = 0;
  std::int64_t inSecond_ = 0;
};

// The length of the canceller's 128 weights, summed in tap order; weight m
// at weights[m * stride].
double weightNorm(const double* weights, std::size_t stride);

// The phases of a finished run, from its keys, ticks and rows.
void summarisePhases(SimulationResult& r, double endTime, const ControlState& startControl);

// Noise reduction over the whole seconds in [from, to); clipped, when
// given, gets the microphone samples at full scale in them.
double windowNr(const std::vector<SecondRow>& rows, double from, double to, std::uint64_t* clipped = nullptr);

// A second's reduction as a table shows it: "48.3", ">=150", or "clipped".
std::string rowNrText(const SecondRow& row);

}  // namespace anc::sim
