// anc-station's command line: no arguments for the bare station; the live
// view and the recording as options.
#pragma once

#include <string>

namespace anc::stationtool {

struct Options {
  std::string monitorAt;  // [ADDRESS:]PORT of the live view; empty: none
  std::string recordDir;  // the recording's folder; empty: none
  std::string measuredDir;  // a measurement (anc-measure --out) to find this start's keys from; empty: none
  bool autopilot = false;   // an automatic operator presses keys beside the person's
};

// Returns -1 to go on, or the exit status (after --help, or a refusal said
// on standard error).
int parseOptions(int argc, char** argv, Options& options);

}  // namespace anc::stationtool
