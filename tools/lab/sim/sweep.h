// A grid of whole deterministic runs over tone frequencies, step sizes and
// directions (and rooms), spread over all cores. Each cell is the real
// station reaching its setting with the keys an operator would press at
// time 0: x or z to the frequency, n to the step, r for reverse.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/lab/sim/simulation.h"

namespace anc::sim {

struct SweepRoom {
  std::string name;         // as the table and the CSV show it
  room::RoomConfig config;  // the whole room: paths, noise, timing, faults
  std::string shortName;    // for a picture's panel, when the name is long; "" for the name
  bool fromFiles = false;   // a path from a WAV file: no microphone can be moved in it
  double primaryGainDb = 0.0;  // --primary-gain-db, already on config's primary path
};

struct SweepGrid {
  std::vector<SweepRoom> rooms;
  std::vector<double> frequencies;    // multiples of 50 in 50..3950
  std::vector<int> nPresses;          // step = 0.8 * 0.9^n
  std::vector<bool> reverse;          // false: normal
  double seconds = 60.0;
  double measureSeconds = 5.0;        // NR over the last this many seconds
  int jobs = 0;                       // 0: all cores
};

struct SweepCell {
  std::string room;
  double frequency = 0.0;
  int nPresses = 0;
  double stepSize = 0.0;
  bool reverse = false;
  double nrDb = 0.0;         // no reduction when endClipped
  double bestNrDb = 0.0;     // no reduction when bestClipped
  std::uint64_t guards = 0;
  double timeTo10Db = -1.0;  // unclipped seconds only
  std::uint64_t clipped = 0; // microphone samples at full scale in the run
  bool endClipped = false;   // the microphone clipped in the seconds nrDb is measured over
  bool bestClipped = false;  // it clipped in every second of the run
  double clippedUntil = 0.0; // s from the start to the end of the last 0.1 s in which it clipped; 0 never
};

// A cell's reduction for ranking cells: a clipped end counts as none at all.
double countedNr(const SweepCell& c);
// "48.3", ">=150" or "clipped", as tables show a cell.
std::string cellNrText(const SweepCell& c);

// One cell's run: the station at the cell's setting (its frequency, n and
// direction) in `room` for `seconds`; fills in the cell's figures.
void runCell(const room::RoomConfig& room, double seconds, double measureSeconds, SweepCell& cell);
// Every cell's run in one room, side by side in lanes where they can share
// them and spread over `jobs` threads (0: all cores); fills in the figures.
void runSettings(const room::RoomConfig& room, double seconds, double measureSeconds, std::vector<SweepCell>& cells,
                 int jobs);
// Every tone z and x reach, from the lowest up.
std::vector<double> stationTones();

// A cell's figures from its run.
void cellFigures(const SimulationResult& run, double seconds, double measureSeconds, SweepCell& cell);

// Whether a cell holds 10 dB: it reached 10 dB, and its microphone did not
// clip at the end (a clipped microphone reads a reduction that is not there).
bool holds10Db(const SweepCell& c);

// The better of two settings for an operator, the one ranking of settings
// every tool uses (the sweep, the step search, the fixes' searches,
// anc-measure's keys and a start's keys): one that holds 10 dB over one
// that does not; of two that do, one that ends kDeepMarginDb past kDeepNrDb,
// then the sooner (then the deeper), and of two short of it the deeper; of
// two that do not hold 10 dB, the deeper at the end (a clipped end counts
// as none).
inline constexpr double kDeepMarginDb = 3.0;
bool betterSetting(const SweepCell& a, const SweepCell& b);
// The best of the cells by betterSetting; the first of equals. Not empty.
const SweepCell& bestSetting(const std::vector<SweepCell>& cells);

// The step search beyond a grid's last n, for a tone in one direction: on
// while the best cell still fires the guard or is the grid's last (the
// reduction still grows), every kPressStride presses, until the reduction
// stops growing (two cells past the best, or one that no longer fires the
// guard) or kMostPresses. Loud rooms need n in the thirties and forties.
inline constexpr int kPressStride = 4;
inline constexpr int kMostPresses = 60;  // step 0.8 * 0.9^60 = 0.0014
struct StepSearch {
  const room::RoomConfig* room = nullptr;
  std::string roomName;
  double frequency = 0.0;
  bool reverse = false;
  double seconds = 60.0;
  std::vector<SweepCell> tried;  // the grid's cells to begin with, in n order
};
// Runs the cells each search still needs, all searches side by side, until
// none needs more; each goes on as soon as its own cells have run. A search
// that begins empty is first run over `fromPresses`.
void searchSteps(std::vector<StepSearch>& searches, const std::vector<int>& fromPresses, double measureSeconds, int jobs);

// Runs every cell; the result is in grid order (room, direction, step,
// frequency) whatever the number of threads.
std::vector<SweepCell> runSweep(const SweepGrid& grid);

// The cell of grid indices (room, direction, step, frequency) in the
// result of runSweep.
const SweepCell& cellAt(const std::vector<SweepCell>& cells, const SweepGrid& grid, std::size_t room,
                        std::size_t direction, std::size_t step, std::size_t frequency);

// The cells this process has run, each once: a cell the sweep, a step
// search and a fix all ask for (the same room, tone, keys and length) runs
// the first time and is then copied.
std::uint64_t cellsRun();

// For tests and benches: called on the thread that runs them as each
// cell's run begins (done false) and when it has run (done true), never for
// a cell the cache gives. Null (the default): nothing is called.
using CellWatch = void (*)(const SweepCell& cell, bool done);
void setCellWatch(CellWatch watch);

// The cores this process may run on (its CPU affinity), at least 1.
unsigned usableCores();

// The step nPresses presses of n give from the station's start, computed as
// the console computes it: the very step the station runs with.
double stepAfterPresses(int nPresses);

// The keys that bring the station from its start to a cell's setting.
std::vector<room::KeyEvent> settingKeys(double frequency, int nPresses, bool reverse);
// The same keys as anc-sim --keys takes them: "0:x*16,0:n*8,0:r"; "" when
// the start needs none.
std::string settingKeysText(double frequency, int nPresses, bool reverse);

}  // namespace anc::sim
