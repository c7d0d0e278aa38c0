// Pictures of a run and of a sweep, drawn with PLplot's PNG (cairo) device.
#pragma once

#include <string>
#include <vector>

#include "tools/sim/simulation.h"

namespace anc::sim {

// Microphone level and noise reduction over time, key events marked.
// Returns an empty string on success, else why it failed.
std::string plotTimeline(const std::string& path, const std::string& title, const SimulationResult& result);

struct HeatMap {
  std::string title;
  std::vector<double> frequencies;       // x, Hz
  std::vector<std::string> stepLabels;   // y, bottom to top
  std::vector<std::string> panelTitles;  // one panel each (directions)
  // value[panel][step][frequency]: noise reduction, dB
  std::vector<std::vector<std::vector<double>>> value;
};

std::string plotHeatMap(const std::string& path, const HeatMap& map);

}  // namespace anc::sim
