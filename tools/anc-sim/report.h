// anc-sim's reports: the summary and tables on standard error and standard
// output, the CSV files, the heat map's figures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "features/autopilot/autopilot.h"
#include "tools/anc-sim/options.h"
#include "tools/lab/replay/replay.h"
#include "tools/lab/output/output_file.h"
#include "tools/lab/plots/plots.h"
#include "tools/lab/sim/replay_run.h"
#include "tools/lab/sim/shortfall.h"
#include "tools/lab/sim/simulation.h"
#include "tools/lab/sim/sweep.h"

namespace anc::simtool {

// A number as a person writes it: 50, 0.5, 1e+07.
std::string fmtNumber(double v);
std::string fmtSeconds(double s);

// "anc-sim: text" on standard error; a line each.
void printMessage(const std::string& text);
void printMessages(const std::vector<std::string>& lines);

// A long run's progress bar on standard error, once per percent; nothing
// when not enabled.
class Progress {
 public:
  explicit Progress(bool enabled = false) : enabled_(enabled) {}
  void operator()(double done);

 private:
  bool enabled_;
  int last_ = -1;
};

// Before a run, on standard error: that it runs live, where the live view
// is served, the demo's plan.
void printLiveStart(const std::string& room);
void printLiveViewAt(const std::string& url);
void printDemoPlan();

// After a run, on standard error: that it was interrupted, the summary
// (unless --quiet), the delivery watch's notes; with the autopilot (pilot
// not null) its summary and how many of its lines were not said.
void printRunReport(const RunOptions& o, const sim::SimulationResult& r, const autopilot::Autopilot* pilot,
                    std::uint64_t pilotLinesDropped);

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

// A sweep's room as its table shows it: the best cell per frequency (null
// where the grid has none), and for each frequency whose best does not hold
// 10 dB, why and the fixes tried.
struct SweepRoomAdvice {
  std::vector<const sim::SweepCell*> bests;
  std::vector<sim::ToneAdvice> tones;
};
// A room's heading on standard output: what the figures are, the tones that
// clip the microphone on their own, and whether no setting holds 10 dB.
void printSweepHeading(const sim::SweepGrid& grid, const std::vector<sim::SweepCell>& cells, std::size_t roomIndex);
// On standard error, below the heading already on standard output.
void printTryingFixes(std::size_t tones, const std::string& room);
// A room's table: per frequency a row per direction, a column per step,
// then the best setting and the advice.
void printSweepTable(const sim::SweepGrid& grid, const std::vector<sim::SweepCell>& cells, std::size_t roomIndex,
                     const SweepRoomAdvice& room);
// One picture: a row of panels per room, a column per direction.
plots::HeatMap sweepHeatMap(const sim::SweepGrid& grid, const std::vector<sim::SweepCell>& cells);

// What a replay found, on standard error; its exit status (0: identical).
int printReplayReport(const std::string& dir, const replay::Recording& rec, const sim::ReplayReport& report,
                      bool quiet);

void listPresets();

}  // namespace anc::simtool
