// anc-measure's report on standard output, and the files it writes.
#pragma once

#include <vector>

#include "tools/anc-measure/options.h"
#include "tools/anc-measure/run.h"

namespace anc::measure {

// What is measured and how, before the first start.
void printPlan(const Options& options);

// The starts' delays, levels and drift, and the loop delay's spread.
void printStarts(const Options& options, const std::vector<StartResult>& starts, const Loop& loop);

// primary.wav and secondary.wav, and how anc-sim reproduces the loop.
// Returns 0, or 1 after saying why a file could not be written.
int writeResponses(Options& options, const std::vector<StartResult>& starts, const Loop& loop);

// Per tone frequency: the secondary path, the direction, its margin and,
// with a prediction, the keys and reduction; then the picture. Returns the
// exit status.
int printPerFrequency(const Options& options, const std::vector<StartResult>& starts, const Loop& loop,
                      const std::vector<double>& frequencies, const Prediction* prediction);

}  // namespace anc::measure
