// anc-sim: the station on a simulated room. Standard output carries exactly
// what the station prints; the summary and progress go to standard error.
//
//   anc-sim                 the demo (see README)
//   anc-sim [options]       one scenario, exactly as the options say
//   anc-sim sweep [options] a grid of runs: which step and direction where
//   anc-sim replay DIR      a recorded run fed again through the station
//
// The options (options.cpp), the work (run.cpp) and the reports (report.cpp)
// are pieces of their own.
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "platform/host_console.h"
#include "tools/anc-sim/options.h"
#include "tools/anc-sim/report.h"
#include "tools/anc-sim/run.h"

namespace {

int runTool(int argc, char** argv) {
  using namespace anc::simtool;
  Options options;
  if (const int status = parseOptions(argc, argv, options); status >= 0) return status;
  try {
    switch (options.command) {
      case Command::kListPresets:
        listPresets();
        return 0;
      case Command::kReplay:
        return runReplayCommand(options.replay);
      case Command::kSweep:
        return runSweepCommand(options.sweep);
      case Command::kRun:
        break;
    }
    return runScenario(options.run);
  } catch (const std::invalid_argument& e) {
    // An output that cannot be written, a port that cannot be had: said
    // before any work is done.
    std::fprintf(stderr, "anc-sim: %s\n", e.what());
    return kUsageError;
  }
}

}  // namespace

int main(int argc, char** argv) {
  anc::keepStandardStreamsOpen();
  anc::keepRunningPastFileSizeLimits();
  anc::keepRunningPastBrokenPipes();
  int status = 1;
  try {
    status = runTool(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "anc-sim: %s\n", e.what());
  }
  return anc::checkStandardOutput("anc-sim", status);
}
