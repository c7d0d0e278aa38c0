// Pictures of a run and of a sweep, drawn with PLplot's PNG (cairo) device.
#pragma once

#include <string>
#include <vector>

#include "tools/sim/simulation.h"

namespace anc::sim {

// Microphone level and noise reduction over time, key events marked.
// Returns an empty string on success, else why it failed.
std::string plotTimeline(const std::string& path, const std::string& title, const SimulationResult& result,
                         const char* nrLabel = "noise reduction [dB]");

// Noise reduction per cell of a sweep: one panel per room and direction,
// rooms in rows, directions in columns, all on one fixed colour scale so
// that pictures of different rooms compare at a glance.
struct HeatMap {
  std::string title;
  std::vector<double> frequencies;       // x, Hz
  std::vector<std::string> stepLabels;   // y, bottom to top
  int columns = 1;                       // panels in a row
  std::vector<std::string> panelTitles;  // one per panel, row by row
  // value[panel][step][frequency]: noise reduction, dB (kNrCeiling: silent microphone)
  std::vector<std::vector<std::vector<double>>> value;
};

// The colour scale of every heat map, dB; values beyond it take its ends.
inline constexpr double kHeatMapLowDb = -20.0;
inline constexpr double kHeatMapHighDb = 80.0;

std::string plotHeatMap(const std::string& path, const HeatMap& map);

// The two measured paths of a room and what they predict: gain of both
// (a fine grid of frequencies), phase of both at the station's tone
// frequencies, and the noise reduction the virtual room reaches on them.
struct PathsFigure {
  std::string title;
  std::vector<double> fineFrequencies;  // Hz
  std::vector<double> primaryGainDb, secondaryGainDb;  // on fineFrequencies
  std::vector<double> toneFrequencies;  // Hz, the station's 50..3950
  std::vector<double> primaryPhaseDeg, secondaryPhaseDeg;  // on toneFrequencies
  std::vector<double> predictedNrDb;    // on toneFrequencies; empty: no prediction
  std::vector<int> predictedDirection;  // on toneFrequencies: 1 normal, -1 reverse, 0 varies between starts
  std::string predictedLabel;
};

std::string plotPaths(const std::string& path, const PathsFigure& figure);

}  // namespace anc::sim
