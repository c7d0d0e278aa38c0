// anc-sim's reports: the summary and tables on standard error and standard
// output, the CSV files, the heat map's figures.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/lab/replay/replay.h"
#include "tools/lab/output/output_file.h"
#include "tools/lab/plots/plots.h"
#include "tools/lab/sim/replay_run.h"
#include "tools/lab/sim/simulation.h"
#include "tools/lab/sim/sweep.h"

namespace anc::simtool {

// A number as a person writes it: 50, 0.5, 1e+07.
std::string fmtNumber(double v);
std::string fmtSeconds(double s);

// A run's phases, one line each, and its counts; first, when the room's
// paths are given, every tone of the run that alone clips the microphone
// (primaryGainDb: the --primary-gain-db already on those paths).
void printSummary(std::FILE* f, const std::string& room, const sim::SimulationResult& r,
                  const room::RoomConfig* paths = nullptr, double primaryGainDb = 0.0);

// The tones of a run (the frequencies it played) that alone clip the microphone, one line each.
std::vector<std::string> toneClipLines(const room::RoomConfig& paths, double primaryGainDb,
                                       const sim::SimulationResult& r);

// Writes the rows (or cells) to the temporary file and puts it in place; an
// empty string or why not.
std::string writeCsv(output::OutputFile& file, const sim::SimulationResult& r);
std::string writeSweepCsv(output::OutputFile& file, const std::vector<sim::SweepCell>& cells);

// Per room and direction, one row per frequency, one column per step.
void printSweepTable(const sim::SweepGrid& grid, const std::vector<sim::SweepCell>& cells);
// One picture: a row of panels per room, a column per direction.
plots::HeatMap sweepHeatMap(const sim::SweepGrid& grid, const std::vector<sim::SweepCell>& cells);

// What a replay found, on standard error; its exit status (0: identical).
int printReplayReport(const std::string& dir, const replay::Recording& rec, const sim::ReplayReport& report,
                      bool quiet);

void listPresets();

}  // namespace anc::simtool
