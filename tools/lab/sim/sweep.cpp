#include "tools/lab/sim/sweep.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "tools/lab/sim/key_script.h"

namespace anc::sim {

const SweepCell& cellAt(const std::vector<SweepCell>& cells, const SweepGrid& grid, std::size_t room,
                        std::size_t direction, std::size_t step, std::size_t frequency) {
  const std::size_t index =
      ((room * grid.reverse.size() + direction) * grid.nPresses.size() + step) * grid.frequencies.size() + frequency;
  return cells.at(index);
}

double countedNr(const SweepCell& c) { return c.endClipped ? -kNrCeiling : c.nrDb; }

std::string cellNrText(const SweepCell& c) { return c.endClipped ? kClippedText : nrText(c.nrDb); }

unsigned usableCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1U, std::thread::hardware_concurrency());
}

std::vector<room::KeyEvent> settingKeys(double frequency, int nPresses, bool reverse) {
  std::vector<room::KeyEvent> keys;
  keys.reserve(static_cast<std::size_t>(std::abs(std::lround((frequency - 200.0) / 50.0)) + nPresses + 1));
  const int moves = static_cast<int>(std::lround((frequency - kInitialControl.noiseFrequency) / 50.0));
  for (int i = 0; i < std::abs(moves); ++i) keys.push_back({0, moves > 0 ? 'x' : 'z'});
  for (int i = 0; i < nPresses; ++i) keys.push_back({0, 'n'});
  if (reverse) keys.push_back({0, 'r'});
  return keys;
}

std::string settingKeysText(double frequency, int nPresses, bool reverse) {
  std::vector<int> codes;
  for (const room::KeyEvent& k : settingKeys(frequency, nPresses, reverse)) codes.push_back(k.code);
  std::string text;
  for (const std::string& run : keyRuns(codes)) text.append(text.empty() ? "0:" : ",0:").append(run);
  return text;
}

std::vector<SweepCell> runSweep(const SweepGrid& grid) {
  std::vector<SweepCell> cells;
  cells.reserve(grid.rooms.size() * grid.reverse.size() * grid.nPresses.size() * grid.frequencies.size());
  std::vector<std::size_t> roomOf;
  roomOf.reserve(cells.capacity());
  for (std::size_t roomIndex = 0; roomIndex < grid.rooms.size(); ++roomIndex) {
    const std::string& roomName = grid.rooms[roomIndex].name;
    for (bool rev : grid.reverse) {
      for (int n : grid.nPresses) {
        for (double f : grid.frequencies) {
          SweepCell c;
          c.room = roomName;
          c.frequency = f;
          c.nPresses = n;
          c.stepSize = kInitialControl.stepSize * std::pow(0.9, n);
          c.reverse = rev;
          cells.push_back(c);
          roomOf.push_back(roomIndex);
        }
      }
    }
  }

  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < cells.size(); i = next++) {
      SweepCell& c = cells[i];
      Scenario run;
      run.room = grid.rooms[roomOf[i]].config;
      run.keys = settingKeys(c.frequency, c.nPresses, c.reverse);
      run.seconds = grid.seconds;
      const SimulationResult r = runSimulation(run);
      c.stepSize = r.rows.empty() ? c.stepSize : std::fabs(r.rows.back().control.stepSize);
      std::uint64_t clippedAtEnd = 0;
      c.nrDb = windowNr(r.rows, grid.seconds - grid.measureSeconds, grid.seconds, &clippedAtEnd);
      c.endClipped = clippedAtEnd > 0;
      c.clipped = static_cast<std::uint64_t>(r.stats.clippedSamples);
      c.guards = r.guards;
      if (!r.phases.empty()) {
        c.bestNrDb = r.phases.back().nrBest;
        c.bestClipped = r.phases.back().bestClipped;
        c.timeTo10Db = r.phases.back().timeTo10Db;
      }
    }
  };
  const unsigned cores = usableCores();
  const std::size_t threads =
      std::min<std::size_t>(cells.size(), grid.jobs > 0 ? static_cast<std::size_t>(grid.jobs) : cores);
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
  return cells;
}

}  // namespace anc::sim
