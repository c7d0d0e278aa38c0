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
#include "tools/lab/sim/work_ended.h"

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
  } catch (const anc::sim::WorkEnded& e) {
    // A sweep or a replay cut short has no result: its outputs, still under
    // their temporary names, went with the unwinding.
    std::fflush(stdout);
    std::fprintf(stderr, "\nanc-sim: ended by %s before the %s was done: nothing was written\n",
                 anc::sim::endRequestName(e.signal).c_str(), options.command == Command::kSweep ? "sweep" : "replay");
    return 128 + e.signal;
  }
}

}  // namespace

int main(int argc, char** argv) {
  anc::keepStandardStreamsOpen();
  anc::keepRunningPastFileSizeLimits();
  anc::keepRunningPastBrokenPipes();
  // From before the first file is made: Ctrl+C, SIGTERM or SIGHUP ends a
  // run at its next pass with its files complete, and a sweep or a replay
  // with none of its files left behind.
  anc::deferEndRequests();
  anc::sim::setEndPoll(&anc::endRequest);
  int status = 1;
  try {
    status = runTool(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "anc-sim: %s\n", e.what());
  }
  return anc::checkStandardOutput("anc-sim", status);
}
