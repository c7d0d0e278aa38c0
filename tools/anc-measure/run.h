// anc-measure's work: the starts measured through the station's ring, and
// the prediction in the virtual room on the paths they give.
#pragma once

#include <vector>

#include "tools/anc-measure/options.h"
#include "tools/lab/measure/measured_loop.h"

namespace anc::measure {

// Every start the options ask for, each on freshly opened devices (a start
// the sound system disturbed is measured again, up to three times). Returns
// 0, or the exit status after saying on standard error why it cannot go on.
int measureStarts(const Options& options, std::vector<StartResult>& starts);

// The virtual room on the measured paths: a run per tone frequency, step
// and direction (predictIn, said on standard error first).
Prediction predict(const Options& options, const std::vector<StartResult>& starts, const Loop& loop,
                   const std::vector<double>& frequencies);

}  // namespace anc::measure
