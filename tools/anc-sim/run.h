// anc-sim's work: one run (in virtual time, or live with the live view and
// a recording), a sweep of runs, a recording replayed.
#pragma once

#include "tools/anc-sim/options.h"

namespace anc::simtool {

// Each opens its outputs before the work (std::invalid_argument saying why
// one cannot be written), does it, reports, and returns the exit status.
int runScenario(RunOptions& options);
int runSweepCommand(const SweepOptions& options);
int runReplayCommand(const ReplayOptions& options);

}  // namespace anc::simtool
