// A measured loop as anc-measure and the station both use it: the starts
// summed up into the paths the virtual room runs on, a measurement read back
// from the folder anc-measure --out wrote, and the prediction of the keys on
// those paths.
#pragma once

#include <string>
#include <vector>

#include "tools/lab/measure/measurement.h"
#include "tools/lab/sim/sweep.h"

namespace anc::measure {

// A measurement's folder: the two paths, and beside them what else a later
// start needs to know of the loop they came from (the head start, the
// microphone's noise, the drift), one "name value" a line.
inline constexpr const char* kPrimaryFile = "primary.wav";
inline constexpr const char* kSecondaryFile = "secondary.wav";
inline constexpr const char* kLoopFile = "loop.txt";

// What loop.txt says, rounded as it is written.
struct LoopFacts {
  int headStartFrames = 0;
  int primaryDelayFrames = 0;    // where each path's peak was, for a person
  int secondaryDelayFrames = 0;  // reading it; the paths say it again
  bool micNoise = false;         // false: the microphone heard none
  double micNoiseDbfs = 0.0;     // to 0.1 dB
  double driftPpm = 0.0;         // to 0.01 ppm
};
// loop.txt's text.
std::string loopText(const LoopFacts& facts);
// loop.txt read back (`path` names it in the errors). Throws
// std::invalid_argument when a value is missing, not a number, or outside
// what anc-measure writes and the virtual room takes: a damaged or edited
// file, never a loop.
LoopFacts parseLoopText(const std::string& text, const std::string& path);

// The step sizes the prediction tries first: n presses from 0.8. Past the
// last, anc-measure searches on where a tone's best still fires the guard or
// still grows (sim::searchSteps).
inline const std::vector<int> kPresses = {0, 4, 8, 12, 16, 20, 24, 28};

// The loop as measured, for the report and the prediction.
struct Loop {
  std::size_t chosen = 0;    // the start written: the median by loop delay
  RoomPaths paths;           // its paths, as anc-sim reads them
  double driftPpm = 0.0, driftSigmaPpm = 0.0;
  bool driftMatters = false; // the drift turns the phase within a run
};
Loop summarise(const std::vector<StartResult>& starts);

// The room the predictions run in beside the paths, rounded as the
// reproduction line prints it (so that the line gives the same runs): the
// chosen start's microphone noise (none when it heard none), and the drift
// when it matters.
struct MeasuredRoom {
  bool noise = false;
  double noiseDbfs = 0.0;  // to 0.1 dB
  double driftPpm = 0.0;   // to 0.01 ppm; 0 when it does not matter
};
MeasuredRoom measuredRoom(const std::vector<StartResult>& starts, const Loop& loop);

// The virtual room on the measured paths: a run of `seconds` per tone
// frequency, step (kPresses) and direction, on `jobs` threads (0: all).
struct Prediction {
  sim::SweepGrid grid;
  std::vector<sim::SweepCell> cells;
  // When searched on, per tone frequency and direction (frequency * 2 +
  // direction): every n tried, the grid's and the search's past it.
  std::vector<sim::StepSearch> searches;
};
Prediction predictIn(const std::vector<StartResult>& starts, const Loop& loop, const std::vector<double>& frequencies,
                     double seconds, int jobs);
// The same grid, its cells not yet run.
Prediction predictionGrid(const std::vector<StartResult>& starts, const Loop& loop,
                          const std::vector<double>& frequencies, double seconds, int jobs);

// An earlier measurement's start, as read back from its folder: the loops
// from primary.wav, secondary.wav and loop.txt. Throws std::invalid_argument
// saying what is missing or malformed.
struct MeasuredStart {
  StartResult start;
  Loop loop;
};
MeasuredStart loadMeasurement(const std::string& dir);

// The best setting (sim::bestSetting) in the direction given (0 normal,
// 1 reverse), over every n tried.
const sim::SweepCell* fastest(const Prediction& p, std::size_t frequencyIndex, std::size_t direction);

}  // namespace anc::measure
