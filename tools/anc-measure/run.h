// anc-measure's work: the starts measured through the station's ring, and
// the prediction in the virtual room on the paths they give.
#pragma once

#include <vector>

#include "tools/anc-measure/options.h"
#include "tools/lab/measure/measurement.h"
#include "tools/lab/sim/sweep.h"

namespace anc::measure {

// The step sizes the prediction tries first: n presses from 0.8. Past the
// last, a tone whose best still fires the guard or still grows is searched
// on (sim::searchSteps).
inline const std::vector<int> kPresses = {0, 4, 8, 12, 16, 20, 24, 28};

// Every start the options ask for, each on freshly opened devices (a start
// the sound system disturbed is measured again, up to three times). Returns
// 0, or the exit status after saying on standard error why it cannot go on.
int measureStarts(const Options& options, std::vector<StartResult>& starts);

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

// The virtual room on the measured paths: a run per tone frequency, step
// and direction.
struct Prediction {
  sim::SweepGrid grid;
  std::vector<sim::SweepCell> cells;
  // Per tone frequency and direction (frequency * 2 + direction): every n
  // tried, the grid's and the search's past it.
  std::vector<sim::StepSearch> searches;
};
Prediction predict(const Options& options, const std::vector<StartResult>& starts, const Loop& loop,
                   const std::vector<double>& frequencies);

// An earlier measurement's start, as read back from its folder: the loops
// from primary.wav, secondary.wav and loop.txt. Throws std::invalid_argument
// saying what is missing or malformed.
struct MeasuredStart {
  StartResult start;
  Loop loop;
};
MeasuredStart loadMeasurement(const std::string& dir);

// The setting that holds 10 dB soonest in the direction given (0 normal,
// 1 reverse), or the deepest at the end if none does, over every n tried.
const sim::SweepCell* fastest(const Prediction& p, std::size_t frequencyIndex, std::size_t direction);

}  // namespace anc::measure
