#include "tools/lab/sim/sweep.h"

#include <algorithm>
#include <atomic>
#include <compare>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "console/console_control.h"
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

// One cell to run: its room, its length, where its figures go.
struct CellRun {
  const room::RoomConfig* room;
  double seconds;
  SweepCell* cell;
};


// What the lanes of all batches running at once may hold of their rooms'
// paths, in lane-frames: each lane keeps its own convolution state, a few
// dozen bytes per frame of path, so that the memory stays bounded
// however many threads run. Short paths never reach it.
constexpr std::size_t kLaneFramesInFlight = 64 * 16000;

// The width of a batch when the lanes in flight bound it: the widest that
// the batch fills. Rounded up, 10 lanes would take a width of 16, costing
// its CPU and keeping the other threads waiting for room in flight.
std::size_t boundWidth(std::size_t lanes) { return lanes >= kMostLanes ? kMostLanes : lanes >= 8 ? 8 : 4; }

// A room as a pair of hashes of everything a run depends on: two rooms that
// hash alike run alike.
struct RoomPrint {
  std::uint64_t a = 0, b = 0;
  auto operator<=>(const RoomPrint&) const = default;
};

class RoomHasher {
 public:
  void add(std::uint64_t v) {
    a_ = mix(a_ ^ v);
    b_ = mix(b_ + v * 0x9e3779b97f4a7c15ULL);
  }
  void add(double v) {
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof v);
    add(bits);
  }
  void add(const room::AcousticPath& p) {
    add(static_cast<std::uint64_t>(p.taps.size()));
    for (const room::Tap& t : p.taps) {
      add(static_cast<std::uint64_t>(static_cast<std::int64_t>(t.delay)));
      add(t.gain);
    }
  }
  RoomPrint print() const { return {a_, b_}; }

 private:
  static std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t a_ = 0x243f6a8885a308d3ULL, b_ = 0x13198a2e03707344ULL;
};

RoomPrint roomPrint(const room::RoomConfig& r) {
  RoomHasher h;
  for (const room::AcousticPath* p : {&r.primary, &r.secondary, &r.primaryAfter, &r.secondaryAfter}) h.add(*p);
  h.add(static_cast<std::uint64_t>(r.sensorNoise));
  h.add(r.noiseDbfs);
  h.add(r.seed);
  h.add(static_cast<std::uint64_t>(static_cast<std::int64_t>(r.headStartFrames)));
  h.add(r.driftPpm);
  h.add(static_cast<std::uint64_t>(r.failCaptureOpen));
  h.add(static_cast<std::uint64_t>(r.failPlaybackOpen));
  for (std::int64_t v : {r.captureDiesAt, r.stallAt, r.stallFrames, r.changeAt}) h.add(static_cast<std::uint64_t>(v));
  return h.print();
}

// A cell's run, as the cache knows it: its room, its length and the keys.
struct CellKey {
  RoomPrint room;
  double seconds = 0.0, measureSeconds = 0.0, frequency = 0.0;
  int nPresses = 0;
  bool reverse = false;
  auto operator<=>(const CellKey&) const = default;
};

// What a run gives a cell, copied onto another cell of the same run.
void copyFigures(const SweepCell& from, SweepCell& to) {
  to.stepSize = from.stepSize;
  to.nrDb = from.nrDb;
  to.bestNrDb = from.bestNrDb;
  to.guards = from.guards;
  to.timeTo10Db = from.timeTo10Db;
  to.clipped = from.clipped;
  to.endClipped = from.endClipped;
  to.bestClipped = from.bestClipped;
  to.clippedUntil = from.clippedUntil;
}

// Every cell this process has run: the sweep, the step searches and the
// fixes ask for many of the same, and each is run once.
std::mutex cacheLock;
std::atomic<std::uint64_t> cellRuns{0};
std::atomic<CellWatch> cellWatch{nullptr};
std::map<CellKey, SweepCell>& ranCells() {
  static std::map<CellKey, SweepCell> cells;
  return cells;
}

// Cells to run on `jobs` threads (0: all cores), with no round to wait
// for: whoever asked for a set of cells is told the moment its last one has
// run (its `done`, called on a worker under the pool's lock, may ask for
// more), and each free thread takes the next batch at once. A batch holds
// queued cells of one room and length, those of one tone side by side so
// that its primary path is worked out once, and is kept small enough to
// give every thread work, and the lanes of all the batches running at once
// within kLaneFramesInFlight.
class CellPool {
 public:
  using Done = std::function<void()>;
  CellPool(double measureSeconds, int jobs)
      : measureSeconds_(measureSeconds), threads_(jobs > 0 ? static_cast<std::size_t>(jobs) : usableCores()) {}

  // Until every cell asked for, also those asked for meanwhile, has run.
  void run() {
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads_; ++t) pool.emplace_back([this] { work(); });
    for (std::thread& t : pool) t.join();
    // Cells left unrun: a result with holes in it is no result.
    throwIfEnded();
  }

 private:
  struct Asked {
    std::size_t left = 0;
    Done done;
  };
  struct Waiter {
    SweepCell* cell;
    Asked* asked;
  };
  struct Pending {
    CellKey key;
    const room::RoomConfig* room = nullptr;
    double seconds = 0.0;
    std::size_t pathFrames = 0;
    bool inLanes = false;
    SweepCell cell;  // the first asker's, for its keys
    std::vector<Waiter> waiters;
  };

 public:
  // Before run(), or from a `done`, which runs under the pool's lock.
  void add(const std::vector<CellRun>& runs, Done done) {
    asked_.push_back(std::make_unique<Asked>());
    Asked* asked = asked_.back().get();
    asked->done = std::move(done);
    const room::RoomConfig* lastRoom = nullptr;
    RoomPrint print;
    for (const CellRun& r : runs) {
      if (r.room != lastRoom) {
        lastRoom = r.room;
        print = roomPrint(*r.room);
      }
      const SweepCell& c = *r.cell;
      const CellKey key{print, r.seconds, measureSeconds_, c.frequency, c.nPresses, c.reverse};
      {
        const std::lock_guard hold(cacheLock);
        if (const auto at = ranCells().find(key); at != ranCells().end()) {
          copyFigures(at->second, *r.cell);
          continue;
        }
      }
      ++asked->left;
      if (const auto at = pending_.find(key); at != pending_.end()) {
        at->second->waiters.push_back({r.cell, asked});
        continue;
      }
      auto p = std::make_shared<Pending>();
      p->key = key;
      p->room = r.room;
      p->seconds = r.seconds;
      p->pathFrames =
          static_cast<std::size_t>(r.room->primary.length()) + static_cast<std::size_t>(r.room->secondary.length());
      p->inLanes = runsInLanes(*r.room, settingKeys(c.frequency, c.nPresses, c.reverse));
      p->cell = c;
      p->waiters.push_back({r.cell, asked});
      pending_[key] = p;
      queue_.push_back(std::move(p));
    }
    if (asked->left == 0) finish(asked);
    ready_.notify_all();
  }

 private:
  void finish(Asked* asked) {
    Done done = std::move(asked->done);
    std::erase_if(asked_, [asked](const std::unique_ptr<Asked>& a) { return a.get() == asked; });
    if (done) done();
  }

  // The queued cells the next batch takes, out of the queue; empty when
  // the lanes in flight leave no room for it yet.
  std::vector<std::shared_ptr<Pending>> takeBatch() {
    const std::shared_ptr<Pending> first = queue_.front();
    if (!first->inLanes) {
      queue_.pop_front();
      return {first};
    }
    const std::size_t perBatch = std::clamp<std::size_t>((queue_.size() + threads_ - 1) / threads_, 1, kMostLanes);
    const std::size_t budget = std::max<std::size_t>(4, kLaneFramesInFlight / std::max<std::size_t>(1, first->pathFrames));
    const std::size_t width = std::min(perBatch, boundWidth(budget / threads_));
    if (running_ > 0 && lanesInFlight_ + laneWidth(width) > budget) return {};
    // The front's tone first, then the nearest tones, each in queue order.
    std::vector<std::size_t> fits;
    for (std::size_t i = 0; i < queue_.size(); ++i) {
      const Pending& p = *queue_[i];
      if (p.inLanes && p.room == first->room && p.seconds == first->seconds) fits.push_back(i);
    }
    std::stable_sort(fits.begin(), fits.end(), [&](std::size_t a, std::size_t b) {
      return std::fabs(queue_[a]->cell.frequency - first->cell.frequency) <
             std::fabs(queue_[b]->cell.frequency - first->cell.frequency);
    });
    fits.resize(std::min(fits.size(), width));
    std::sort(fits.begin(), fits.end());
    std::vector<std::shared_ptr<Pending>> batch;
    for (std::size_t k = fits.size(); k-- > 0;) {
      batch.push_back(queue_[fits[k]]);
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(fits[k]));
    }
    std::reverse(batch.begin(), batch.end());
    return batch;
  }

  void runBatch(const std::vector<std::shared_ptr<Pending>>& batch, std::vector<SweepCell>& out) const {
    out.clear();
    for (const auto& p : batch) out.push_back(p->cell);
    const CellWatch watch = cellWatch.load();
    if (watch != nullptr) {
      for (const SweepCell& c : out) watch(c, false);
    }
    runLanes(batch, out);
    if (watch != nullptr) {
      for (const SweepCell& c : out) watch(c, true);
    }
  }

  void runLanes(const std::vector<std::shared_ptr<Pending>>& batch, std::vector<SweepCell>& out) const {
    const Pending& first = *batch.front();
    if (batch.size() == 1) {  // alone, it runs faster on its own
      runCell(*first.room, first.seconds, measureSeconds_, out.front());
      return;
    }
    std::vector<std::vector<room::KeyEvent>> keys;
    keys.reserve(batch.size());
    for (const SweepCell& c : out) keys.push_back(settingKeys(c.frequency, c.nPresses, c.reverse));
    const std::vector<SimulationResult> results = runInLanes(*first.room, first.seconds, keys);
    for (std::size_t i = 0; i < out.size(); ++i) cellFigures(results[i], first.seconds, measureSeconds_, out[i]);
  }

  void work() {
    std::unique_lock hold(lock_);
    std::vector<SweepCell> figures;
    while (true) {
      // Asked to end, each thread stops before its next batch: the caller throws.
      if (endPolled() != 0) ended_ = true;
      if (ended_) break;
      if (queue_.empty() && running_ == 0) break;
      std::vector<std::shared_ptr<Pending>> batch;
      if (!queue_.empty()) batch = takeBatch();
      if (batch.empty()) {
        ready_.wait(hold);
        continue;
      }
      const std::size_t lanes = batch.front()->inLanes && batch.size() > 1 ? laneWidth(batch.size()) : 0;
      ++running_;
      lanesInFlight_ += lanes;
      hold.unlock();
      runBatch(batch, figures);
      cellRuns += batch.size();
      hold.lock();
      --running_;
      lanesInFlight_ -= lanes;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        Pending& p = *batch[i];
        {
          const std::lock_guard cache(cacheLock);
          ranCells().emplace(p.key, figures[i]);
        }
        pending_.erase(p.key);
        for (const Waiter& w : p.waiters) {
          copyFigures(figures[i], *w.cell);
          if (--w.asked->left == 0) finish(w.asked);
        }
      }
      ready_.notify_all();
    }
    ready_.notify_all();
  }

  double measureSeconds_;
  std::size_t threads_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Pending>> queue_;
  std::map<CellKey, std::shared_ptr<Pending>> pending_;
  std::vector<std::unique_ptr<Asked>> asked_;
  std::size_t running_ = 0;
  std::size_t lanesInFlight_ = 0;
  bool ended_ = false;
};

// Runs every cell, each with its figures as runCell gives them.
void runCells(const std::vector<CellRun>& runs, double measureSeconds, int jobs) {
  CellPool pool(measureSeconds, jobs);
  pool.add(runs, {});
  pool.run();
}

}  // namespace

std::uint64_t cellsRun() { return cellRuns.load(); }

void setCellWatch(CellWatch watch) { cellWatch = watch; }

double stepAfterPresses(int nPresses) { return ConsoleControl::steppedDown(kInitialControl.stepSize, nPresses); }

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
          c.stepSize = stepAfterPresses(n);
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

std::vector<double> stationTones() {
  using Console = ConsoleControl;
  const auto count = static_cast<int>((Console::kFreqMax - Console::kFreqMin) / Console::kFreqStep) + 1;
  std::vector<double> tones;
  tones.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) tones.push_back(Console::kFreqMin + Console::kFreqStep * i);
  return tones;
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

bool holds10Db(const SweepCell& c) { return c.timeTo10Db >= 0.0 && !c.endClipped; }

bool betterSetting(const SweepCell& a, const SweepCell& b) {
  const bool holds = holds10Db(a), bHolds = holds10Db(b);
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
  const int gridEnd = fromPresses.empty() ? 0 : *std::max_element(fromPresses.begin(), fromPresses.end());
  auto cellFor = [](const StepSearch& s, int n) {
    SweepCell c;
    c.room = s.roomName;
    c.frequency = s.frequency;
    c.nPresses = n;
    c.stepSize = stepAfterPresses(n);
    c.reverse = s.reverse;
    return c;
  };
  // Each search goes on the moment its own cells have run, whatever the
  // others still run: its next cell depends on its own alone.
  struct Step {
    std::vector<SweepCell> cells;  // running; in place until they have run
    bool refined = false;
  };
  std::vector<Step> steps(searches.size());
  CellPool pool(measureSeconds, jobs);
  std::function<void(std::size_t)> ran;
  auto ask = [&](std::size_t i) {
    std::vector<CellRun> runs;
    runs.reserve(steps[i].cells.size());
    for (SweepCell& c : steps[i].cells) runs.push_back({searches[i].room, searches[i].seconds, &c});
    pool.add(runs, [&ran, i] { ran(i); });
  };
  ran = [&](std::size_t i) {
    StepSearch& s = searches[i];
    Step& step = steps[i];
    for (const SweepCell& c : step.cells) s.tried.push_back(c);
    step.cells.clear();
    if (step.refined) {
      // Back in n order, as a search's cells begin.
      std::stable_sort(s.tried.begin(), s.tried.end(),
                       [](const SweepCell& a, const SweepCell& b) { return a.nPresses < b.nPresses; });
      return;
    }
    if (needsMore(s, gridEnd)) {
      step.cells.push_back(cellFor(s, s.tried.back().nPresses + kPressStride));
    } else {
      // Last, the n either side of the best between the stride's: the
      // reduction at the end can peak within a few presses.
      step.refined = true;
      if (!s.tried.empty()) {
        const int best = bestSetting(s.tried).nPresses;
        for (int n : {best - kPressStride / 2, best + kPressStride / 2}) {
          const bool tried =
              std::any_of(s.tried.begin(), s.tried.end(), [n](const SweepCell& c) { return c.nPresses == n; });
          if (n >= 0 && n <= kMostPresses && !tried) step.cells.push_back(cellFor(s, n));
        }
      }
    }
    ask(i);
  };
  for (std::size_t i = 0; i < searches.size(); ++i) {
    // A search that begins empty is first run over the grid.
    if (searches[i].tried.empty()) {
      for (int n : fromPresses) steps[i].cells.push_back(cellFor(searches[i], n));
    }
    ask(i);
  }
  pool.run();
}

}  // namespace anc::sim
