// Words said on the station's thread, written by a thread of their own: the
// station never waits on a standard error that takes nothing.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "features/autopilot/autopilot.h"
#include "features/record/line_writer.h"
#include "tools/lab/rooms/presets.h"
#include "tools/lab/sim/simulation.h"

namespace anc {
namespace {

using namespace std::chrono_literals;

// A pipe whose write end takes nothing more until someone reads it: filled
// first, as a standard error that nobody reads fills up.
struct FullPipe {
  int fds[2] = {-1, -1};
  std::FILE* writeEnd = nullptr;
  std::size_t filled = 0;

  FullPipe() {
    if (pipe(fds) != 0) return;
    const int flags = fcntl(fds[1], F_GETFL);
    fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '.');
    for (;;) {
      const ssize_t n = write(fds[1], block.data(), block.size());
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    fcntl(fds[1], F_SETFL, flags);  // from now on a write waits, as on a real standard error
    writeEnd = fdopen(fds[1], "w");
  }
  ~FullPipe() {
    if (writeEnd != nullptr) std::fclose(writeEnd);
    if (fds[0] >= 0) close(fds[0]);
  }
  // Everything after the bytes that filled it, until the write end closes.
  std::string drain() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all.substr(std::min(filled, all.size()));
  }
};

TEST(LineWriter, NeverWaitsOnAStreamThatTakesNothingAndCountsWhatItDrops) {
  FullPipe full;
  ASSERT_NE(full.writeEnd, nullptr);
  ASSERT_GT(full.filled, 0U);
  record::LineWriter lines(full.writeEnd);
  constexpr std::size_t kMore = 10;
  const auto before = std::chrono::steady_clock::now();
  std::size_t taken = 0;
  for (std::size_t i = 0; i < record::LineWriter::kLines + kMore; ++i) taken += lines.say("line %zu", i) ? 1 : 0;
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 100ms);
  // The writer holds the first line in its write; no slot comes back.
  EXPECT_EQ(taken, record::LineWriter::kLines);
  EXPECT_EQ(lines.dropped(), kMore);
  // Once the stream takes them, every line kept is written, in order.
  std::string written;
  std::thread reader([&] { written = full.drain(); });
  lines.finish();
  std::fclose(full.writeEnd);
  full.writeEnd = nullptr;
  reader.join();
  std::string expected;
  for (std::size_t i = 0; i < record::LineWriter::kLines; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(written, expected);
}

// A start that says its lines before what it prints next: they are in the
// stream when the wait returns; a stream that takes nothing holds it for
// the limit only.
TEST(LineWriter, WaitWrittenReturnsOnceTheLinesAreInTheStreamOrAtItsLimit) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    record::LineWriter lines(f);
    EXPECT_TRUE(lines.waitWritten(0ms));  // nothing said
    ASSERT_TRUE(lines.say("first"));
    ASSERT_TRUE(lines.say("second"));
    EXPECT_TRUE(lines.waitWritten(5s));
    EXPECT_EQ(std::ftell(f), static_cast<long>(std::string("first\nsecond\n").size()));
  }
  std::fclose(f);

  FullPipe full;
  ASSERT_NE(full.writeEnd, nullptr);
  record::LineWriter lines(full.writeEnd);
  ASSERT_TRUE(lines.say("never taken"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(lines.waitWritten(50ms));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 50ms);
  std::thread reader([&] { full.drain(); });
  lines.finish();
  std::fclose(full.writeEnd);
  full.writeEnd = nullptr;
  reader.join();
}

TEST(LineWriter, CutsALongLineAndKeepsItsLineFeed) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    record::LineWriter lines(f);
    const std::string longer(2 * record::LineWriter::kLineBytes, 'a');
    EXPECT_TRUE(lines.say("%s", longer.c_str()));
    EXPECT_TRUE(lines.say("next"));
  }
  std::rewind(f);
  char buf[2048];
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  EXPECT_EQ(std::string(buf), std::string(record::LineWriter::kLineBytes - 2, 'a') + "\n");
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  EXPECT_EQ(std::string(buf), "next\n");
  std::fclose(f);
}

// The virtual room in real time, tuned by the autopilot, whose decisions go
// to a log. With the log a pipe nobody reads for the first 2 s, the station
// processes as many buffers as with a log that takes everything, and loses
// no more capture.
class NoKeys final : public Keyboard {
 public:
  int kbhit() override { return 0; }
  int getch() override { return -1; }
};

struct LiveRun {
  std::int64_t buffers = 0;
  std::int64_t lostCapture = 0;
  std::int64_t underrun = 0;
  std::uint64_t decisions = 0;
};

LiveRun runLive(record::LineWriter& log) {
  sim::Scenario s;
  s.room = rooms::findPreset("desk")->config();
  s.seconds = 2.5;
  NoKeys none;
  s.liveKeys = &none;
  autopilot::Autopilot pilot;
  s.autopilot = &pilot;
  s.autopilotLog = &log;
  const sim::SimulationResult r = sim::runSimulation(s);
  return {r.stats.capturedFrames / kFramesPerBuffer, r.stats.lostCaptureFrames, r.stats.underrunFrames,
          pilot.decisions()};
}

TEST(LineWriter, TheLiveRoomRunsOnWhileTheAutopilotsLogTakesNothing) {
  std::FILE* free = std::tmpfile();
  ASSERT_NE(free, nullptr);
  LiveRun taken;
  {
    record::LineWriter log(free);
    taken = runLive(log);
  }
  std::fclose(free);
  ASSERT_GT(taken.decisions, 0U);

  FullPipe full;
  ASSERT_NE(full.writeEnd, nullptr);
  std::string said;
  std::thread reader([&] {
    std::this_thread::sleep_for(2s);
    said = full.drain();
  });
  LiveRun blocked;
  std::uint64_t dropped = 0;
  {
    record::LineWriter log(full.writeEnd);
    blocked = runLive(log);
    log.finish();
    dropped = log.dropped();
  }
  std::fclose(full.writeEnd);
  full.writeEnd = nullptr;
  reader.join();

  std::printf("log taken: %lld buffers, %lld capture frames lost, %lld underrun; log blocked for 2 s: %lld, %lld, %lld\n",
              static_cast<long long>(taken.buffers), static_cast<long long>(taken.lostCapture),
              static_cast<long long>(taken.underrun), static_cast<long long>(blocked.buffers),
              static_cast<long long>(blocked.lostCapture), static_cast<long long>(blocked.underrun));
  // A tenth of a second's slack for a busy machine; a loop held up by its
  // log loses a second and more.
  EXPECT_GE(blocked.buffers, taken.buffers - 4);
  EXPECT_LE(blocked.lostCapture, taken.lostCapture + kSampleRate / 10);
  EXPECT_LE(blocked.underrun, taken.underrun + kSampleRate / 10);
  // What it decided was said once the pipe took it.
  EXPECT_EQ(dropped, 0U);
  EXPECT_NE(said.find("anc-sim: autopilot at 0.0 s: n*36"), std::string::npos) << said;
}

}  // namespace
}  // namespace anc
