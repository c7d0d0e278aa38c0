// The sweep's step search and its cells: each run once, none waiting on
// another search's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/lab/rooms/presets.h"
#include "tools/lab/rooms/room_options.h"
#include "tools/lab/sim/shortfall.h"
#include "tools/lab/sim/simulation.h"

namespace anc::sim {
namespace {

// The search goes past the grid only where the step still needs it, and
// stops where the reduction stops growing.
TEST(StepSearch, GoesOnWhileTheGuardFiresAndStopsWhenTheReductionStopsGrowing) {
  struct Case {
    const char* what;
    const char* secondary;
    bool wrongDirection;
    int bestAtLeast, bestAtMost;  // the best n
    bool holds;
  };
  const std::vector<int> grid = {0, 4, 8, 12, 16, 20, 24, 28};
  for (const Case& c : {Case{"a loud anti-noise path needs a small step", "12:6", false, 32, 44, true},
                        Case{"the grid holds the best", "12:0.8", false, 0, 28, true},
                        Case{"the wrong direction never converges", "12:0.8", true, 0, kMostPresses, false}}) {
    room::RoomConfig room = rooms::findPreset("desk")->config();
    room.primary = room::AcousticPath::parse("40:0.5");
    room.secondary = room::AcousticPath::parse(c.secondary);
    std::vector<StepSearch> searches(1);
    StepSearch& s = searches[0];
    s.room = &room;
    s.frequency = 200;
    s.reverse = toneFacts(room, 200).reverse != c.wrongDirection;
    s.seconds = 30;
    searchSteps(searches, grid, 2.0, 4);
    const SweepCell& best = bestSetting(s.tried);
    EXPECT_GE(best.nPresses, c.bestAtLeast) << c.what;
    EXPECT_LE(best.nPresses, c.bestAtMost) << c.what;
    EXPECT_EQ(best.timeTo10Db >= 0.0, c.holds) << c.what;
    ASSERT_GE(s.tried.size(), grid.size()) << c.what;
    // Every kPressStride presses in n order, and then at most the two n
    // between them either side of the best on the stride.
    std::vector<int> stride, between;
    for (std::size_t i = 0; i < s.tried.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(s.tried[i - 1].nPresses, s.tried[i].nPresses) << c.what;
      }
      (s.tried[i].nPresses % kPressStride == 0 ? stride : between).push_back(s.tried[i].nPresses);
    }
    int beyond = 0;
    for (std::size_t i = 0; i < stride.size(); ++i) {
      EXPECT_EQ(stride[i], kPressStride * static_cast<int>(i)) << c.what;
    }
    std::vector<SweepCell> onStride;
    for (const SweepCell& cell : s.tried) {
      if (cell.nPresses % kPressStride == 0) onStride.push_back(cell);
    }
    const SweepCell& bestOnStride = bestSetting(onStride);
    const int strideBest = bestOnStride.nPresses;
    for (int n : stride) beyond += n > std::max(strideBest, grid.back()) ? 1 : 0;
    EXPECT_LE(between.size(), 2u) << c.what;
    for (int n : between) EXPECT_EQ(std::abs(n - strideBest), kPressStride / 2) << c.what;
    EXPECT_LE(s.tried.back().nPresses, kMostPresses) << c.what;
    // No more than two past the best: the reduction stopped growing there.
    EXPECT_LE(beyond, 2) << c.what;
    if (bestOnStride.guards == 0 && strideBest < grid.back()) {
      EXPECT_EQ(stride.size(), grid.size()) << c.what << ": searched past a grid that held the best";
    }
  }
}

// A cell the sweep, a step search and a fix all ask for runs once in a
// process: asked again (in a copy of the room, or by a search over the
// same grid), its figures are the first run's; another room runs anew.
TEST(CellsRunOnce, TheSameRoomToneKeysAndLengthRunOnceAndGiveTheSameFigures) {
  SweepGrid grid;
  grid.rooms = {{"desk", rooms::findPreset("desk")->config(), ""}};
  grid.rooms[0].config.seed = 4242;  // a room no other test here runs
  grid.frequencies = {200, 400};
  grid.nPresses = {0, 8};
  grid.reverse = {false, true};
  grid.seconds = 6;
  grid.measureSeconds = 2;
  grid.jobs = 2;
  const auto same = [](const SweepCell& a, const SweepCell& b) {
    return a.nrDb == b.nrDb && a.bestNrDb == b.bestNrDb && a.guards == b.guards && a.timeTo10Db == b.timeTo10Db &&
           a.clipped == b.clipped && a.stepSize == b.stepSize && a.clippedUntil == b.clippedUntil;
  };
  std::uint64_t before = cellsRun();
  const std::vector<SweepCell> first = runSweep(grid);
  EXPECT_EQ(cellsRun() - before, first.size());

  // Again, in another copy of the same room: nothing runs.
  SweepGrid again = grid;
  before = cellsRun();
  const std::vector<SweepCell> second = runSweep(again);
  EXPECT_EQ(cellsRun() - before, 0U);
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_TRUE(same(first[i], second[i])) << i;
  // And what the cache gives is the cell run alone.
  SweepCell alone = first[3];
  runCell(grid.rooms[0].config, grid.seconds, grid.measureSeconds, alone);
  EXPECT_TRUE(same(alone, first[3]));

  // A search from the same grid runs only the cells past it.
  std::vector<StepSearch> searches(1);
  searches[0].room = &again.rooms[0].config;
  searches[0].roomName = "desk";
  searches[0].frequency = 400;
  searches[0].reverse = first[1].reverse;
  searches[0].seconds = grid.seconds;
  before = cellsRun();
  searchSteps(searches, grid.nPresses, grid.measureSeconds, 2);
  ASSERT_GE(searches[0].tried.size(), 2U);
  EXPECT_EQ(cellsRun() - before, searches[0].tried.size() - 2);
  EXPECT_TRUE(same(searches[0].tried[0], cellAt(first, grid, 0, 0, 0, 1)));

  // Another room (another seed of its noise, a tap moved) runs anew.
  for (auto change : {+[](room::RoomConfig& r) { r.seed += 1; },
                      +[](room::RoomConfig& r) { r.secondary.taps[0].delay += 1; }}) {
    SweepGrid other = grid;
    change(other.rooms[0].config);
    before = cellsRun();
    runSweep(other);
    EXPECT_EQ(cellsRun() - before, first.size());
  }
}

// A search goes on as soon as its own cells have run: a quick one (short
// runs, a step past the grid) is not held back by a slow one's cells.
struct Watched {
  double frequency;
  int nPresses;
  bool done;
};
std::mutex watchedLock;
std::vector<Watched> watched;

TEST(StepSearch, GoesOnWithoutWaitingForTheOthersCells) {
  room::RoomConfig room = rooms::findPreset("desk")->config();
  room.primary = room::AcousticPath::parse("40:0.5");
  room.secondary = room::AcousticPath::parse("12:6");  // loud: the step goes past the grid
  room.seed = 4343;
  std::vector<StepSearch> searches(2);
  for (std::size_t i = 0; i < 2; ++i) {
    searches[i].room = &room;
    searches[i].frequency = i == 0 ? 250 : 200;
    searches[i].reverse = toneFacts(room, searches[i].frequency).reverse;
    searches[i].seconds = i == 0 ? 120 : 4;  // the first slow, the second quick
  }
  watched.clear();
  setCellWatch([](const SweepCell& c, bool done) {
    const std::lock_guard hold(watchedLock);
    watched.push_back({c.frequency, c.nPresses, done});
  });
  searchSteps(searches, {0, 28}, 2.0, 2);
  setCellWatch(nullptr);
  ASSERT_GT(searches[1].tried.size(), 3U) << "the quick search goes past the grid";
  // Its first cell past the grid began before the slow search's grid cells had run.
  auto at = [](auto match) {
    return std::find_if(watched.begin(), watched.end(), match) - watched.begin();
  };
  const auto quickPast = at([](const Watched& w) { return w.frequency == 200 && w.nPresses > 28 && !w.done; });
  const auto slowGrid = at([](const Watched& w) { return w.frequency == 250 && w.done; });
  ASSERT_LT(quickPast, static_cast<std::ptrdiff_t>(watched.size()));
  EXPECT_LT(quickPast, slowGrid);
}

// Long dense paths bound the lanes in flight: at 2 threads 25 lanes fit,
// 12 a thread. A batch of 12 took lanes 16 wide, and the second thread
// waited for room until the first batch had run.
std::mutex cellEventsLock;
std::condition_variable cellEventAdded;
std::vector<std::pair<std::thread::id, bool>> cellEvents;

TEST(CellPool, LongPathsRunOnEveryThreadFromTheStart) {
  room::RoomConfig room = rooms::findPreset("desk")->config();
  auto dense = [](double gain, int frames) {
    room::AcousticPath p;
    for (int n = 0; n < frames; ++n) p.taps.push_back({n, gain * std::exp(-n / 2000.0) * (n % 2 == 0 ? 1 : -1)});
    return p;
  };
  room.primary = dense(0.3, 20000);
  room.secondary = dense(0.2, 20000);
  room.seed = 9191;  // no cell of another test's
  std::vector<SweepCell> cells;
  for (int n = 0; n <= 60; n += 2) {
    SweepCell c;
    c.frequency = 300;
    c.nPresses = n;
    cells.push_back(c);
  }
  cellEvents.clear();
  setCellWatch([](const SweepCell&, bool done) {
    std::unique_lock hold(cellEventsLock);
    const auto me = std::this_thread::get_id();
    cellEvents.emplace_back(me, done);
    cellEventAdded.notify_all();
    // The first batch waits, however busy the machine, for the other
    // thread to begin one, or for 10 s when it cannot.
    if (!done && cellEvents.size() == 1) {
      cellEventAdded.wait_for(hold, std::chrono::seconds(10), [me] {
        return std::any_of(cellEvents.begin(), cellEvents.end(), [me](const auto& e) { return e.first != me; });
      });
    }
  });
  runSettings(room, 2.0, 1.0, cells, 2);
  setCellWatch(nullptr);
  ASSERT_FALSE(cellEvents.empty());
  const auto firstDone = std::find_if(cellEvents.begin(), cellEvents.end(), [](const auto& e) { return e.second; });
  const auto otherThread = std::find_if(cellEvents.begin(), cellEvents.end(),
                                        [&](const auto& e) { return e.first != cellEvents.front().first; });
  EXPECT_LT(otherThread - cellEvents.begin(), firstDone - cellEvents.begin()) << "the second thread began after the first batch had run";
  for (const SweepCell& c : cells) EXPECT_GT(c.stepSize, 0.0) << c.nPresses;
}

}  // namespace
}  // namespace anc::sim
