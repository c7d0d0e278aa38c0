// anc-measure's report on standard output, and the files it writes.
#pragma once

#include <string>
#include <vector>

#include "tools/anc-measure/options.h"
#include "tools/anc-measure/run.h"

namespace anc::measure {

// What is measured and how, before the first start.
void printPlan(const Options& options);

// The starts' delays, levels and drift, and the loop delay's spread.
void printStarts(const Options& options, const std::vector<StartResult>& starts, const Loop& loop);

// The anc-sim options that reproduce the measured loop; empty where anc-sim
// cannot reproduce it.
using Reproduction = std::vector<std::string>;

// primary.wav, secondary.wav and loop.txt, and how anc-sim reproduces the
// loop (`reproduction`). Returns 0, or 1 after saying why a file could not
// be written.
int writeResponses(const Options& options, const std::vector<StartResult>& starts, const Loop& loop,
                   Reproduction& reproduction);

// Per tone frequency: the secondary path, the direction, its margin and,
// with a prediction, the keys and reduction; then the picture. Returns the
// exit status.
int printPerFrequency(const Options& options, const Reproduction& reproduction, const std::vector<StartResult>& starts,
                      const Loop& loop, const std::vector<double>& frequencies, const Prediction* prediction);

}  // namespace anc::measure
