// A grid of whole deterministic runs over tone frequencies, step sizes and
// directions (and rooms), spread over all cores. Each cell is the real
// station reaching its setting with the keys an operator would press at
// time 0: x or z to the frequency, n to the step, r for reverse.
#pragma once

#include <string>
#include <vector>

#include "tools/lab/sim/simulation.h"

namespace anc::sim {

struct SweepRoom {
  std::string name;         // as the table and the CSV show it
  room::RoomConfig config;  // the whole room: paths, noise, timing, faults
  std::string shortName;    // for a picture's panel, when the name is long; "" for the name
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
};

// A cell's reduction for ranking cells: a clipped end counts as none at all.
double countedNr(const SweepCell& c);
// "48.3", ">=150" or "clipped", as tables show a cell.
std::string cellNrText(const SweepCell& c);

// Runs every cell; the result is in grid order (room, direction, step,
// frequency) whatever the number of threads.
std::vector<SweepCell> runSweep(const SweepGrid& grid);

// The cell of grid indices (room, direction, step, frequency) in the
// result of runSweep.
const SweepCell& cellAt(const std::vector<SweepCell>& cells, const SweepGrid& grid, std::size_t room,
                        std::size_t direction, std::size_t step, std::size_t frequency);

// The cores this process may run on (its CPU affinity), at least 1.
unsigned usableCores();

// The keys that bring the station from its start to a cell's setting.
std::vector<room::KeyEvent> settingKeys(double frequency, int nPresses, bool reverse);
// The same keys as anc-sim --keys takes them: "0:x*16,0:n*8,0:r"; "" when
// the start needs none.
std::string settingKeysText(double frequency, int nPresses, bool reverse);

}  // namespace anc::sim
