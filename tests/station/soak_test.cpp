// A day of station time in the virtual room under a seeded storm of keys
// and +-100 ppm of clock drift: the counters wrap cleanly, nothing the ring
// can absorb is lost, and nothing is allocated once the loop runs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/room/virtual_room.h"
#include "station/station_driver.h"
#include "tools/lab/rooms/presets.h"

// Every allocation of this process is counted. (GCC cannot tell that these
// replacements pair malloc with free themselves.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long long> gAllocations{0};
}

void* operator new(std::size_t size) {
  ++gAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace anc {
namespace {

constexpr std::int64_t kSecond = kSampleRate;
constexpr std::int64_t kDay = 24 * 3600 * kSecond;

long residentKiB() {
  // Read without allocating.
  char buf[128] = {};
  const int fd = ::open("/proc/self/statm", O_RDONLY);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  long size = 0, resident = 0;
  std::sscanf(buf, "%ld %ld", &size, &resident);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class Silent final : public TextOutput {
 public:
  int printf(const char*, ...) override { return ++texts; }
  long long texts = 0;
};

// Stands between the station and the room's keyboard to mark when the loop
// runs: allocations are counted from the first poll to the Enter.
class Watch final : public Keyboard {
 public:
  explicit Watch(room::VirtualRoom& room) : room_(room) {}
  int kbhit() override {
    if (polls_++ == 0) {
      allocationsAtStart = gAllocations.load();
    }
    if (room_.now() >= 3600 * kSecond && rssAfterAnHour < 0) rssAfterAnHour = residentKiB();
    return room_.kbhit();
  }
  int getch() override {
    const int code = room_.getch();
    if (code == 13) {
      allocationsAtEnter = gAllocations.load();
      rssAtEnd = residentKiB();
    }
    return code;
  }
  long long allocationsAtStart = -1, allocationsAtEnter = -1;
  long rssAfterAnHour = -1, rssAtEnd = -1;

 private:
  room::VirtualRoom& room_;
  long long polls_ = 0;
};

std::vector<room::KeyEvent> keyStorm(std::uint64_t seed, std::int64_t until) {
  // Every key an operator has, and some that are none; never Enter.
  const std::vector<std::vector<int>> keys = {{'z'}, {'x'}, {'m'}, {'n'}, {'j'}, {'r'}, {' '}, {'a'},
                                              {'Z'}, {-23}, {0, 72}, {0, 109}, {0, 59}, {27}, {255}};
  std::vector<room::KeyEvent> events;
  std::uint64_t s = seed;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (std::int64_t t = 0; t < until;) {
    t += static_cast<std::int64_t>(next() % (20 * kSecond));  // 10 s apart on average
    for (int code : keys[next() % keys.size()]) events.push_back({t, code});
  }
  return events;
}

struct SoakCase {
  const char* name;
  double driftPpm;
};

void PrintTo(const SoakCase& c, std::ostream* os) { *os << c.name; }

class Soak : public ::testing::TestWithParam<SoakCase> {};

TEST_P(Soak, ADayOfKeysAndDriftWithoutLossOrAllocation) {
  room::RoomConfig config = rooms::findPreset("desk")->config();
  config.driftPpm = GetParam().driftPpm;
  auto keys = keyStorm(0x5eed, kDay);
  const auto keyCount = static_cast<long long>(keys.size());
  room::VirtualRoom room(config, std::move(keys), kDay);
  Watch watch(room);
  Silent out;
  auto driver = std::make_unique<StationDriver>(room, watch, out);

  ASSERT_EQ(driver->run(), 0);
  const room::RoomStats& st = room.stats();
  const BlockNlmsCanceller& c = driver->canceller();
  const long long allocations = watch.allocationsAtEnter - watch.allocationsAtStart;
  const std::int64_t processed = st.buffersCompleted - room.completedWaiting();
  std::printf("[soak %s] %.1f h of station time, %lld key codes, %lld texts printed, %lld buffers processed,\n"
              "  lost capture frames %lld, playback underrun frames %lld, playback buffers dropped %lld,\n"
              "  %llu updates, %llu guard firings, allocations in the loop %lld, RSS %ld KiB after 1 h, %ld KiB at the end\n",
              GetParam().name, static_cast<double>(st.frames) / kSecond / 3600.0, keyCount, out.texts,
              static_cast<long long>(processed), static_cast<long long>(st.lostCaptureFrames),
              static_cast<long long>(st.underrunFrames), static_cast<long long>(st.playbackDropped),
              static_cast<unsigned long long>(c.updateCount), static_cast<unsigned long long>(c.guardCount),
              allocations, watch.rssAfterAnHour, watch.rssAtEnd);

  EXPECT_EQ(st.frames, kDay);
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(st.lostCaptureFrames, 0);
  EXPECT_GT(out.texts, keyCount * 5);
  // Counters wrapped cleanly: each follows the number of frames processed.
  const std::int64_t frames = processed * kFramesPerBuffer;
  EXPECT_EQ(driver->ring().bufferIndex, processed % kRingDepth);
  EXPECT_EQ(c.historyPos, frames % kTaps);
  EXPECT_EQ(c.blockCount, frames % c.blockLength);
  EXPECT_EQ(c.tone.phaseIndex, frames % kSampleRate);
  // Drift is the one loss the ring cannot absorb: a fast playback clock runs
  // dry (underruns), a slow one falls a ring behind (buffers rewritten while
  // queued). Either is bounded by the drift itself.
  const double drift = std::abs(GetParam().driftPpm) * 1e-6 * static_cast<double>(kDay);
  EXPECT_LE(static_cast<double>(st.underrunFrames), drift + kSecond);
  EXPECT_LE(static_cast<double>(st.playbackDropped), drift / kFramesPerBuffer + 2 * kRingDepth);
  EXPECT_LE(watch.rssAtEnd - watch.rssAfterAnHour, 256);  // KiB: flat
}

INSTANTIATE_TEST_SUITE_P(Room, Soak,
                         ::testing::Values(SoakCase{"plus_100ppm", 100.0}, SoakCase{"minus_100ppm", -100.0}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace anc
