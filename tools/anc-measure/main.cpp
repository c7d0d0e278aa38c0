// anc-measure: the room as the station sees it. Plays a maximum-length
// sequence through the station's own ring on the left loudspeaker, then the
// right, and deconvolves what the microphone captured into the primary and
// secondary paths, loop delay included; repeats with the devices reopened,
// measures the clock drift, and predicts per tone frequency the direction
// and step size that cancel, from the virtual room run on the measured paths.
// The options (options.cpp), the measuring and predicting (run.cpp) and the
// report (report.cpp) are pieces of their own.
#include <cstdio>
#include <exception>
#include <vector>

#include "platform/host_console.h"
#include "tools/anc-measure/options.h"
#include "tools/anc-measure/report.h"
#include "tools/anc-measure/run.h"

namespace {

int runTool(int argc, char** argv) {
  using namespace anc::measure;
  Options options;
  if (const int status = parseOptions(argc, argv, options); status >= 0) return status;
  printPlan(options);

  std::vector<StartResult> starts;
  if (const int status = measureStarts(options, starts); status != 0) return status;
  const Loop loop = summarise(starts);
  printStarts(options, starts, loop);
  if (const int status = writeResponses(options, starts, loop); status != 0) return status;

  std::vector<double> frequencies;
  for (int hz = 50; hz <= 3950; hz += 50) frequencies.push_back(hz);
  Prediction prediction;
  if (!options.noSweep) prediction = predict(options, starts, loop, frequencies);
  return printPerFrequency(options, starts, loop, frequencies, options.noSweep ? nullptr : &prediction);
}

}  // namespace

int main(int argc, char** argv) {
  anc::keepRunningPastFileSizeLimits();
  try {
    return runTool(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "anc-measure: %s\n", e.what());
    return 1;
  }
}
