// The live view's hand-over from the station's thread: the reader never sees
// a half-written value, never goes back in time, and the writer never waits.
// Also run under ThreadSanitizer in CI.
#include "features/monitor/triple_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

namespace anc::monitor {
namespace {

struct Wide {
  std::array<std::uint64_t, 64> words{};  // every word equal in a whole value
};

TEST(TripleBuffer, TheReaderSeesWholeValuesInOrderWhileTheWriterRunsFree) {
  TripleBuffer<Wide> buffer;
  EXPECT_EQ(buffer.read(), nullptr);
  constexpr std::uint64_t kValues = 200000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t v = 1; v <= kValues; ++v) {
      buffer.back().words.fill(v);
      buffer.publish();
    }
    done = true;
  });
  std::uint64_t last = 0, reads = 0, torn = 0, backwards = 0;
  while (!done || last != kValues) {
    const Wide* w = buffer.read();
    if (w == nullptr) continue;
    const std::uint64_t v = w->words[0];
    for (std::uint64_t x : w->words) torn += x != v;
    backwards += v < last;
    last = v;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, 0U);
  EXPECT_EQ(backwards, 0U);
  EXPECT_EQ(last, kValues);  // the last value published is the one read at the end
  EXPECT_GT(reads, 0U);
}

}  // namespace
}  // namespace anc::monitor
