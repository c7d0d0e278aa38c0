// The playback devices' own queue: copies taken at write time, played in
// order, flags moved once the last copy of a header has played, and a full
// queue refusing (and counting) rather than overwriting.
#include "platform/playback_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace anc {
namespace {

struct Header {
  std::array<std::int16_t, 8> data{};  // 4 stereo frames
  WAVEHDR h;
  Header() {
    h.lpData = reinterpret_cast<char*>(data.data());
    h.dwBufferLength = sizeof data;
    h.dwFlags = WHDR_PREPARED;
  }
  void fill(std::int16_t v) { data.fill(v); }
};

std::vector<std::int16_t> drain(PlaybackQueue& q, std::size_t frames) {
  std::vector<std::int16_t> out(2 * frames, -1);
  out.resize(2 * q.read(out.data(), frames));
  return out;
}

TEST(PlaybackQueue, PlaysEachCopyAsItWasWrittenAndMarksTheHeaderDoneAfterItsLastCopy) {
  PlaybackQueue q;
  Header a;
  ASSERT_TRUE(q.registerHeader(&a.h));
  a.fill(1);
  ASSERT_EQ(q.write(&a.h), MMSYSERR_NOERROR);
  EXPECT_EQ(a.h.dwFlags.load(), WHDR_PREPARED | WHDR_INQUEUE);
  a.fill(2);  // the station rewrites the buffer while its first copy is queued
  ASSERT_EQ(q.write(&a.h), MMSYSERR_NOERROR);
  a.fill(3);  // and again, without writing: the device must not see this
  EXPECT_EQ(q.rewrites(), 1);
  EXPECT_EQ(q.queued(), 2U);

  // Read across the boundary between the copies, in odd-sized pieces.
  const auto first = drain(q, 3);
  EXPECT_EQ(first, std::vector<std::int16_t>(6, 1));
  const auto second = drain(q, 3);
  EXPECT_EQ(second, (std::vector<std::int16_t>{1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(a.h.dwFlags.load(), WHDR_PREPARED | WHDR_INQUEUE) << "the second copy is still playing";
  EXPECT_EQ(drain(q, 10), std::vector<std::int16_t>(4, 2));
  EXPECT_EQ(a.h.dwFlags.load(), WHDR_PREPARED | WHDR_DONE);
  EXPECT_TRUE(drain(q, 4).empty());
}

TEST(PlaybackQueue, AFullQueueRefusesAndCountsWithoutTouchingWhatIsQueued) {
  PlaybackQueue q;
  std::vector<Header> headers(2);
  for (auto& h : headers) ASSERT_TRUE(q.registerHeader(&h.h));
  for (std::size_t k = 0; k < PlaybackQueue::kDepth; ++k) {
    Header& h = headers[k % 2];
    h.fill(static_cast<std::int16_t>(k));
    ASSERT_EQ(q.write(&h.h), MMSYSERR_NOERROR) << k;
  }
  headers[0].fill(999);
  EXPECT_EQ(q.write(&headers[0].h), MMSYSERR_NOMEM);
  EXPECT_EQ(q.dropped(), 1);
  for (std::size_t k = 0; k < PlaybackQueue::kDepth; ++k) {
    ASSERT_EQ(drain(q, 4), std::vector<std::int16_t>(8, static_cast<std::int16_t>(k))) << k;
  }
}

TEST(PlaybackQueue, RefusesWhatItCannotHoldAndForgetsAnUnpreparedHeader) {
  PlaybackQueue q;
  Header a, stranger;
  ASSERT_TRUE(q.registerHeader(&a.h));
  EXPECT_EQ(q.write(&stranger.h), WAVERR_UNPREPARED);
  a.h.dwBufferLength = 0;
  EXPECT_EQ(q.write(&a.h), MMSYSERR_INVALPARAM);
  a.h.dwBufferLength = 4 * (PlaybackQueue::kMaxFrames + 1);
  EXPECT_EQ(q.write(&a.h), MMSYSERR_INVALPARAM);
  a.h.dwBufferLength = sizeof a.data;
  ASSERT_EQ(q.write(&a.h), MMSYSERR_NOERROR);
  q.forget(&a.h);
  a.h.dwFlags = 0;  // unprepared: the completion must leave it alone
  EXPECT_EQ(drain(q, 4).size(), 8U);
  EXPECT_EQ(a.h.dwFlags.load(), 0U);
  EXPECT_EQ(q.write(&a.h), WAVERR_UNPREPARED);
}

}  // namespace
}  // namespace anc
