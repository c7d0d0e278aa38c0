// One run of the real station in the virtual room: the same StationDriver,
// canceller and console the real program uses, on the room's back-ends,
// with meters on what the microphone hears.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/control_state.h"
#include "platform/keyboard.h"
#include "platform/room/virtual_room.h"
#include "platform/text_output.h"

namespace anc::sim {

struct Scenario {
  room::RoomConfig room;
  std::vector<room::KeyEvent> keys;
  double seconds = 60.0;               // then the operator presses Enter
  TextOutput* stationOutput = nullptr; // where the station prints; null: discarded
  std::string wavDir;                  // mic.wav and out.wav when not empty
  std::function<void(double done)> progress;  // once per second of station time, 0..1
  Keyboard* liveKeys = nullptr;        // set: paced to the wall clock, keys from here too
};

// Noise reduction: the primary path's energy at the microphone over what the
// microphone heard, in dB. A silent microphone reads kNrCeiling.
inline constexpr double kNrCeiling = 150.0;
double noiseReductionDb(double primaryEnergy, double micEnergy);
double levelDbfs(double energy, std::int64_t frames);

struct SecondRow {
  double time = 0.0;  // end of the second
  double primaryEnergy = 0.0;
  double micEnergy = 0.0;
  double micDbfs = 0.0;
  double nrDb = 0.0;
  double weightNorm = 0.0;
  std::uint64_t updates = 0;
  std::uint64_t guards = 0;
  ControlState control;
};

struct KeyMark {
  double time = 0.0;
  int code = 0;
  ControlState before;  // the station's state when the code arrived
};

struct PhaseSummary {
  double start = 0.0;
  double end = 0.0;
  std::string keys;          // the keys that began it
  ControlState control;      // in force at its end
  double nrEnd = 0.0;        // over its last two whole seconds (or one)
  double nrBest = 0.0;       // best one-second value
  double timeTo10Db = -1.0;  // from its start; -1 if never
  std::uint64_t guards = 0;  // guard firings within it
};

struct SimulationResult {
  int exitStatus = -1;
  room::RoomStats stats;
  std::vector<SecondRow> rows;
  std::vector<KeyMark> keys;
  std::vector<PhaseSummary> phases;
  std::uint64_t updates = 0;
  std::uint64_t guards = 0;
  ControlState finalControl;
  std::string wavError;  // why the WAV files could not be written, if so
};

SimulationResult runSimulation(const Scenario& scenario);

// Noise reduction over the whole seconds in [from, to).
double windowNr(const std::vector<SecondRow>& rows, double from, double to);

}  // namespace anc::sim
