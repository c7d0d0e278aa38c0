// anc-sim's command line: what the user asked for, checked, as the run,
// the sweep or the replay takes it.
#pragma once

#include <string>

#include "tools/lab/sim/simulation.h"
#include "tools/lab/sim/sweep.h"

namespace anc::simtool {

inline constexpr int kUsageError = 2;

// The demo: the desk preset, the start-up step (too large for a second of
// loop delay), then the operator's n presses, a frequency change and back.
inline constexpr const char* kDemoPreset = "desk";
inline constexpr double kDemoSeconds = 60.0;

enum class Command { kListPresets, kRun, kSweep, kReplay };

struct RunOptions {
  sim::Scenario scenario;  // the room, the time, the start, the keys; the run sets the rest
  bool demo = false;
  std::string roomText;    // the room in words
  double primaryGainDb = 0.0;  // --primary-gain-db, already on the scenario's primary path
  bool live = false;
  bool quiet = false;
  std::string monitorAt, recordDir, wavDir, csv, plot;
  std::string measuredDir;  // with live: a measurement to find this start's keys from
  bool autopilot = false;   // an automatic operator presses keys beside the script's (and the terminal's)
};

struct SweepOptions {
  sim::SweepGrid grid;
  std::string csv, plot;
};

struct ReplayOptions {
  std::string dir, csv, plot;
  bool quiet = false;
};

struct Options {
  Command command = Command::kRun;
  RunOptions run;
  SweepOptions sweep;
  ReplayOptions replay;
};

// Parses and checks the command line, the room's response files read (what
// each gave said on standard error). Returns -1 to go on, or the exit
// status (after --help, or a refusal said on standard error).
int parseOptions(int argc, char** argv, Options& options);

}  // namespace anc::simtool
