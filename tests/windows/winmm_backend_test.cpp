// The Windows wave-audio back-end in process, on Windows's own winmm: under
// Wine here, whose wave driver reaches the private sound server of
// tests/pulse/pulse-session.sh (monitor = (L+R)/2). The device contract the
// station relies on, with the system's audio thread really running.
#include "platform/windows/winmm_wave_audio.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "station/wave_ring.h"

namespace anc {
namespace {

using namespace std::chrono_literals;
constexpr UINT kSize = sizeof(WAVEHDR);

struct Buffers {
  std::array<WAVEHDR, 8> in{}, out{};
  std::array<std::array<std::int16_t, 200>, 8> inData{};
  std::array<std::array<std::int16_t, 400>, 8> outData{};
  Buffers() {
    for (std::size_t i = 0; i < 8; ++i) {
      in[i].lpData = reinterpret_cast<char*>(inData[i].data());
      in[i].dwBufferLength = 400;
      out[i].lpData = reinterpret_cast<char*>(outData[i].data());
      out[i].dwBufferLength = 800;
    }
  }
};

bool waitFor(const std::atomic<DWORD>& flags, DWORD value, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (flags.load(std::memory_order_acquire) != value) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool inPulseSession() { return std::getenv("ANC_PULSE_SERVER_PID") != nullptr; }

// Capture completes in order with flags exactly 3; sixteen copies written
// through two headers (each rewritten while its earlier copy still plays)
// come back through the loopback one after another, as written.
TEST(WinmmBackend, CapturesInOrderAndPlaysEveryCopyAsWritten) {
  if (!inPulseSession()) GTEST_SKIP() << "run inside tests/pulse/pulse-session.sh";
  WinmmWaveAudio audio;
  Buffers b;
  HWAVEIN in = nullptr;
  HWAVEOUT out = nullptr;
  ASSERT_EQ(audio.waveInOpen(&in, WAVE_MAPPER, &kCaptureFormat, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  ASSERT_EQ(audio.waveOutOpen(&out, WAVE_MAPPER, &kPlaybackFormat, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  for (std::size_t i = 0; i < 8; ++i) {
    ASSERT_EQ(audio.waveInPrepareHeader(in, &b.in[i], kSize), MMSYSERR_NOERROR);
    ASSERT_EQ(audio.waveInAddBuffer(in, &b.in[i], kSize), MMSYSERR_NOERROR);
    EXPECT_EQ(b.in[i].dwFlags.load(), WHDR_PREPARED | WHDR_INQUEUE);
  }
  ASSERT_EQ(audio.waveOutPrepareHeader(out, &b.out[0], kSize), MMSYSERR_NOERROR);
  ASSERT_EQ(audio.waveOutPrepareHeader(out, &b.out[1], kSize), MMSYSERR_NOERROR);
  ASSERT_EQ(audio.waveInStart(in), MMSYSERR_NOERROR);
  EXPECT_EQ(audio.waveInUnprepareHeader(in, &b.in[7], kSize), WAVERR_STILLPLAYING);

  constexpr int kCopies = 16;
  auto write = [&](int k) {
    auto& data = b.outData[static_cast<std::size_t>(k % 2)];
    for (std::size_t s = 0; s < 200; ++s) {
      data[2 * s] = static_cast<std::int16_t>(1000 * (k % kCopies + 1));
      data[2 * s + 1] = 0;
    }
    return audio.waveOutWrite(out, &b.out[static_cast<std::size_t>(k % 2)], kSize);
  };
  for (int k = 0; k < kCopies; ++k) ASSERT_EQ(write(k), MMSYSERR_NOERROR) << "copy " << k;

  std::vector<std::int16_t> heard;
  int next = kCopies;
  for (int round = 0; round < 120; ++round) {
    WAVEHDR& h = b.in[static_cast<std::size_t>(round % 8)];
    ASSERT_TRUE(waitFor(h.dwFlags, WHDR_PREPARED | WHDR_DONE, 3000ms)) << "buffer " << round % 8;
    for (int later = round + 1; round < 7 && later < 8; ++later) {
      const bool done = (b.in[static_cast<std::size_t>(later)].dwFlags.load() & WHDR_DONE) != 0;
      const bool before = (b.in[static_cast<std::size_t>(later - 1)].dwFlags.load() & WHDR_DONE) != 0;
      EXPECT_TRUE(!done || before) << "completed out of order: " << later;
    }
    EXPECT_EQ(h.dwBytesRecorded, 400U);
    const auto& data = b.inData[static_cast<std::size_t>(round % 8)];
    heard.insert(heard.end(), data.begin(), data.end());
    h.dwFlags.store(0, std::memory_order_release);
    ASSERT_EQ(audio.waveInPrepareHeader(in, &h, kSize), MMSYSERR_NOERROR);
    ASSERT_EQ(audio.waveInAddBuffer(in, &h, kSize), MMSYSERR_NOERROR);
    EXPECT_EQ(write(next++), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(audio.droppedPlaybackBuffers(), 0);
  std::size_t at = 0;
  for (int k = 0; k < kCopies; ++k) {
    const int level = 500 * (k + 1);
    std::size_t run = 0;
    while (at < heard.size() && run < 150) {
      run = std::abs(heard[at] - level) <= 2 ? run + 1 : 0;
      ++at;
    }
    ASSERT_EQ(run, 150U) << "level " << level << " (copy " << k << ") never heard as a run";
  }
  ASSERT_EQ(audio.waveInStop(in), MMSYSERR_NOERROR);
  ASSERT_EQ(audio.waveOutPause(out), MMSYSERR_NOERROR);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(audio.waveInUnprepareHeader(in, &b.in[i], kSize), MMSYSERR_NOERROR) << i;
    EXPECT_EQ(b.in[i].dwFlags.load() & (WHDR_PREPARED | WHDR_INQUEUE), 0U);
  }
  EXPECT_EQ(audio.waveOutUnprepareHeader(out, &b.out[0], kSize), MMSYSERR_NOERROR);
  EXPECT_EQ(audio.waveInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(audio.waveOutClose(out), MMSYSERR_NOERROR);
  EXPECT_EQ(audio.waveInStart(in), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveOutWrite(out, &b.out[0], kSize), MMSYSERR_INVALHANDLE);
}

TEST(WinmmBackend, AFailedOpenLeavesANullHandleOnWhichEveryCallFails) {
  WinmmWaveAudio audio;
  Buffers b;
  HWAVEIN in = reinterpret_cast<HWAVEIN>(&b);
  WAVEFORMATEX stereo = kCaptureFormat;
  stereo.nChannels = 2;  // the station's capture is mono: any other format is refused
  EXPECT_NE(audio.waveInOpen(&in, WAVE_MAPPER, &stereo, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(audio.waveInPrepareHeader(in, &b.in[0], kSize), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveInAddBuffer(in, &b.in[0], kSize), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveInStart(in), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveInStop(in), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveInUnprepareHeader(in, &b.in[0], kSize), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveInClose(in), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(b.in[0].dwFlags.load(), 0U);
  HWAVEOUT out = reinterpret_cast<HWAVEOUT>(&b);
  WAVEFORMATEX mono = kPlaybackFormat;
  mono.nChannels = 1;
  EXPECT_NE(audio.waveOutOpen(&out, WAVE_MAPPER, &mono, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(audio.waveOutWrite(out, &b.out[0], kSize), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveOutPause(out), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveOutClose(out), MMSYSERR_INVALHANDLE);
}

}  // namespace
}  // namespace anc
