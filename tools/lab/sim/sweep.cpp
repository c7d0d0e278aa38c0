#include "tools/lab/sim/sweep.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <tuple>

#if defined(__linux__)
#include <sched.h>
#endif

#include "tools/lab/sim/key_script.h"
#include "tools/lab/sim/lane_run.h"
#include "tools/lab/sim/work_ended.h"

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

namespace {

// body(i) for every i < count, spread over the cores (or `jobs` threads).
template <typename Body>
void parallelFor(std::size_t count, int jobs, const Body& body) {
  std::atomic<std::size_t> next{0};
  // Asked to end, each thread stops before its next piece: the caller throws.
  auto worker = [&] {
    for (std::size_t i = next++; i < count && endPolled() == 0; i = next++) body(i);
  };
  const std::size_t threads =
      std::min<std::size_t>(count, jobs > 0 ? static_cast<std::size_t>(jobs) : usableCores());
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
}

// One cell to run: its room, its length, where its figures go.
struct CellRun {
  const room::RoomConfig* room;
  double seconds;
  SweepCell* cell;
};

// The most runs one batch holds: the widest vector of lanes.
constexpr std::size_t kMostLanes = 16;

// Runs every cell, each with its figures as runCell gives them. Cells that
// share a room and a length run together in lanes, those of one tone side
// by side, so that the tone's primary path is worked out once; the
// batches are kept small enough to give every thread work.
void runCells(const std::vector<CellRun>& runs, double measureSeconds, int jobs) {
  std::vector<std::vector<std::size_t>> batches;
  std::vector<std::size_t> inLanes;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const SweepCell& c = *runs[i].cell;
    if (runsInLanes(*runs[i].room, settingKeys(c.frequency, c.nPresses, c.reverse))) {
      inLanes.push_back(i);
    } else {
      batches.push_back({i});
    }
  }
  std::stable_sort(inLanes.begin(), inLanes.end(), [&](std::size_t a, std::size_t b) {
    const CellRun &x = runs[a], &y = runs[b];
    return std::tuple(x.room, x.seconds, x.cell->frequency) < std::tuple(y.room, y.seconds, y.cell->frequency);
  });
  const std::size_t threads = jobs > 0 ? static_cast<std::size_t>(jobs) : usableCores();
  const std::size_t perBatch = std::clamp<std::size_t>((inLanes.size() + threads - 1) / threads, 1, kMostLanes);
  for (std::size_t i = 0; i < inLanes.size(); ++i) {
    const CellRun& r = runs[inLanes[i]];
    const bool fits = i > 0 && batches.back().size() < perBatch && runs[batches.back().front()].room == r.room &&
                      runs[batches.back().front()].seconds == r.seconds;
    if (!fits) batches.emplace_back();
    batches.back().push_back(inLanes[i]);
  }
  // The longest first, so that a lone slow cell does not start last.
  std::stable_sort(batches.begin(), batches.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  parallelFor(batches.size(), jobs, [&](std::size_t b) {
    const std::vector<std::size_t>& batch = batches[b];
    const CellRun& first = runs[batch.front()];
    if (batch.size() == 1) {  // alone, it runs faster on its own
      runCell(*first.room, first.seconds, measureSeconds, *first.cell);
      return;
    }
    std::vector<std::vector<room::KeyEvent>> keys;
    for (std::size_t i : batch) {
      const SweepCell& c = *runs[i].cell;
      keys.push_back(settingKeys(c.frequency, c.nPresses, c.reverse));
    }
    const std::vector<SimulationResult> results = runInLanes(*first.room, first.seconds, keys);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      cellFigures(results[i], first.seconds, measureSeconds, *runs[batch[i]].cell);
    }
  });
  // Cells left unrun: a grid with holes in it is no result.
  throwIfEnded();
}

}  // namespace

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

  std::vector<CellRun> runs;
  runs.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) runs.push_back({&grid.rooms[roomOf[i]].config, grid.seconds, &cells[i]});
  runCells(runs, grid.measureSeconds, grid.jobs);
  return cells;
}

void runSettings(const room::RoomConfig& room, double seconds, double measureSeconds, std::vector<SweepCell>& cells,
                 int jobs) {
  std::vector<CellRun> runs;
  runs.reserve(cells.size());
  for (SweepCell& c : cells) runs.push_back({&room, seconds, &c});
  runCells(runs, measureSeconds, jobs);
}

void runCell(const room::RoomConfig& room, double seconds, double measureSeconds, SweepCell& c) {
  Scenario run;
  run.room = room;
  run.keys = settingKeys(c.frequency, c.nPresses, c.reverse);
  run.seconds = seconds;
  cellFigures(runSimulation(run), seconds, measureSeconds, c);
}

void cellFigures(const SimulationResult& r, double seconds, double measureSeconds, SweepCell& c) {
  c.stepSize = r.rows.empty() ? c.stepSize : std::fabs(r.rows.back().control.stepSize);
  std::uint64_t clippedAtEnd = 0;
  c.nrDb = windowNr(r.rows, seconds - measureSeconds, seconds, &clippedAtEnd);
  c.endClipped = clippedAtEnd > 0;
  c.clipped = static_cast<std::uint64_t>(r.stats.clippedSamples);
  c.guards = r.guards;
  c.clippedUntil = 0.0;
  for (std::size_t i = r.ticks.size(); i-- > 0;) {
    if (r.ticks[i].clipped > 0) {
      c.clippedUntil = static_cast<double>(i + 1) * kTickSeconds;
      break;
    }
  }
  if (!r.phases.empty()) {
    c.bestNrDb = r.phases.back().nrBest;
    c.bestClipped = r.phases.back().bestClipped;
    c.timeTo10Db = r.phases.back().timeTo10Db;
  }
}

bool betterSetting(const SweepCell& a, const SweepCell& b) {
  // A run whose microphone clipped at its end reached nothing.
  const bool holds = a.timeTo10Db >= 0.0 && !a.endClipped, bHolds = b.timeTo10Db >= 0.0 && !b.endClipped;
  if (holds != bHolds) return holds;
  if (!holds) return countedNr(a) > countedNr(b);
  // Of two that hold, one that cancels the tone deeply by the end beats one
  // that only got there sooner; short of that, the deeper, since a
  // prediction's figure is good to a dB or so and the deeper is likelier to
  // get there in the room.
  const bool deep = a.nrDb >= kDeepNrDb + kDeepMarginDb, bDeep = b.nrDb >= kDeepNrDb + kDeepMarginDb;
  if (deep != bDeep) return deep;
  if (!deep && std::fabs(a.nrDb - b.nrDb) > 1e-9) return a.nrDb > b.nrDb;
  return a.timeTo10Db < b.timeTo10Db - 1e-9 || (std::fabs(a.timeTo10Db - b.timeTo10Db) < 1e-9 && a.nrDb > b.nrDb);
}

const SweepCell& bestSetting(const std::vector<SweepCell>& cells) {
  const SweepCell* best = &cells.at(0);
  for (const SweepCell& c : cells) {
    if (betterSetting(c, *best)) best = &c;
  }
  return *best;
}

namespace {

bool needsMore(const StepSearch& s, int gridEnd) {
  if (s.tried.empty()) return false;
  const SweepCell& last = s.tried.back();
  if (last.nPresses + kPressStride > kMostPresses) return false;
  const SweepCell& best = bestSetting(s.tried);
  if (best.nPresses == last.nPresses) return last.nPresses >= gridEnd;  // still growing at the end
  if (best.guards == 0) return false;
  // Past the grid the guard still fires at the best: on, until the
  // reduction stops growing.
  int beyond = 0;
  for (const SweepCell& c : s.tried) beyond += c.nPresses > std::max(best.nPresses, gridEnd) ? 1 : 0;
  if (last.nPresses > gridEnd && last.guards == 0) return false;
  return beyond < 2;
}

}  // namespace

void searchSteps(std::vector<StepSearch>& searches, const std::vector<int>& fromPresses, double measureSeconds,
                 int jobs) {
  struct Job {
    std::size_t search;
    SweepCell cell;
  };
  const int gridEnd = fromPresses.empty() ? 0 : *std::max_element(fromPresses.begin(), fromPresses.end());
  std::vector<Job> round;
  bool refined = false;
  auto cellFor = [](const StepSearch& s, int n) {
    SweepCell c;
    c.room = s.roomName;
    c.frequency = s.frequency;
    c.nPresses = n;
    c.stepSize = kInitialControl.stepSize * std::pow(0.9, n);
    c.reverse = s.reverse;
    return c;
  };
  for (std::size_t i = 0; i < searches.size(); ++i) {
    if (!searches[i].tried.empty()) continue;
    for (int n : fromPresses) round.push_back({i, cellFor(searches[i], n)});
  }
  while (true) {
    std::vector<CellRun> runs;
    runs.reserve(round.size());
    for (Job& j : round) runs.push_back({searches[j.search].room, searches[j.search].seconds, &j.cell});
    runCells(runs, measureSeconds, jobs);
    for (Job& j : round) searches[j.search].tried.push_back(j.cell);
    round.clear();
    if (refined) {
      // Back in n order, as a search's cells begin.
      for (StepSearch& s : searches) {
        std::stable_sort(s.tried.begin(), s.tried.end(),
                         [](const SweepCell& a, const SweepCell& b) { return a.nPresses < b.nPresses; });
      }
      return;
    }
    for (std::size_t i = 0; i < searches.size(); ++i) {
      if (needsMore(searches[i], gridEnd)) {
        round.push_back({i, cellFor(searches[i], searches[i].tried.back().nPresses + kPressStride)});
      }
    }
    if (!round.empty()) continue;
    // Last, the n either side of each best between the stride's: the
    // reduction at the end can peak within a few presses.
    refined = true;
    for (std::size_t i = 0; i < searches.size(); ++i) {
      const StepSearch& s = searches[i];
      if (s.tried.empty()) continue;
      const int best = bestSetting(s.tried).nPresses;
      for (int n : {best - kPressStride / 2, best + kPressStride / 2}) {
        const bool tried = std::any_of(s.tried.begin(), s.tried.end(), [n](const SweepCell& c) { return c.nPresses == n; });
        if (n >= 0 && n <= kMostPresses && !tried) round.push_back({i, cellFor(s, n)});
      }
    }
  }
}

}  // namespace anc::sim
