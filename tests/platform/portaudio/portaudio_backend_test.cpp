// The PortAudio back-end in-process, through the private sound server
// (run inside tests/pulse/pulse-session.sh): the device contract that the
// station relies on, with the callback thread really running. Also built
// with ThreadSanitizer in CI.
#include "platform/portaudio/portaudio_wave_audio.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "station/wave_ring.h"
#include "support/wave_buffers.h"

namespace anc {
namespace {

using namespace std::chrono_literals;
constexpr UINT kSize = sizeof(WAVEHDR);

bool inPulseSession() { return std::getenv("ANC_PULSE_SERVER_PID") != nullptr; }

using Buffers = test::WaveBuffers;

bool waitFor(const std::atomic<DWORD>& flags, DWORD value, std::chrono::milliseconds limit) {
  return test::waitForFlags(flags, value, limit);
}

// Both default devices in the station's formats, as the station opens them.
void openBoth(PortAudioWaveAudio& audio, HWAVEIN& in, HWAVEOUT& out) {
  ASSERT_EQ(audio.waveInOpen(&in, WAVE_MAPPER, &kCaptureFormat, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  ASSERT_EQ(audio.waveOutOpen(&out, WAVE_MAPPER, &kPlaybackFormat, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
}

TEST(PortAudioBackend, CapturesInOrderPlaysBackToBackAndStopsCleanly) {
  ASSERT_TRUE(inPulseSession()) << "run inside tests/pulse/pulse-session.sh";
  PortAudioWaveAudio audio;
  Buffers b;
  HWAVEIN in = nullptr;
  HWAVEOUT out = nullptr;
  ASSERT_NO_FATAL_FAILURE(openBoth(audio, in, out));

  // A 400 Hz tone at 0.5 on the left, silence on the right, 8 buffers.
  for (std::size_t i = 0; i < 8; ++i) {
    for (int s = 0; s < 200; ++s) {
      const double t = static_cast<double>(i * 200 + static_cast<std::size_t>(s)) / 8000.0;
      b.outData[i][static_cast<std::size_t>(2 * s)] = static_cast<std::int16_t>(16384.0 * std::sin(2 * M_PI * 400 * t));
    }
    ASSERT_EQ(audio.waveInPrepareHeader(in, &b.in[i], kSize), MMSYSERR_NOERROR);
    ASSERT_EQ(audio.waveInAddBuffer(in, &b.in[i], kSize), MMSYSERR_NOERROR);
    EXPECT_EQ(b.in[i].dwFlags.load(), WHDR_PREPARED | WHDR_INQUEUE);
    ASSERT_EQ(audio.waveOutPrepareHeader(out, &b.out[i], kSize), MMSYSERR_NOERROR);
    ASSERT_EQ(audio.waveOutWrite(out, &b.out[i], kSize), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(audio.waveInStart(in), MMSYSERR_NOERROR);
  EXPECT_EQ(audio.waveInUnprepareHeader(in, &b.in[7], kSize), WAVERR_STILLPLAYING);

  // Capture completes buffers in the order added, each whole, flags exactly 3;
  // they are handed back and keep cycling for about a second.
  std::int16_t loudest = 0;
  for (int round = 0; round < 40; ++round) {
    WAVEHDR& h = b.in[static_cast<std::size_t>(round % 8)];
    ASSERT_TRUE(waitFor(h.dwFlags, WHDR_PREPARED | WHDR_DONE, 3000ms)) << "buffer " << round % 8;
    // In the first pass the buffers done so far are a prefix of the order added.
    for (int later = round + 1; round < 7 && later < 8; ++later) {
      const bool done = (b.in[static_cast<std::size_t>(later)].dwFlags.load() & WHDR_DONE) != 0;
      const bool before = (b.in[static_cast<std::size_t>(later - 1)].dwFlags.load() & WHDR_DONE) != 0;
      EXPECT_TRUE(!done || before) << later;
    }
    EXPECT_EQ(h.dwBytesRecorded, 400U);
    for (std::int16_t v : b.inData[static_cast<std::size_t>(round % 8)]) {
      loudest = std::max<std::int16_t>(loudest, static_cast<std::int16_t>(std::abs(v)));
    }
    h.dwFlags.store(0, std::memory_order_release);
    ASSERT_EQ(audio.waveInPrepareHeader(in, &h, kSize), MMSYSERR_NOERROR);
    ASSERT_EQ(audio.waveInAddBuffer(in, &h, kSize), MMSYSERR_NOERROR);
  }
  // What was played came back through the monitor: (L+R)/2 = 0.25.
  EXPECT_GT(loudest, 7000);
  EXPECT_LT(loudest, 8400);
  // Played buffers are marked done and leave the queue.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(b.out[i].dwFlags.load(), WHDR_PREPARED | WHDR_DONE) << i;
  EXPECT_GT(audio.underrunFrames(), 0);  // nothing queued after the 8 buffers: silence

  ASSERT_EQ(audio.waveInStop(in), MMSYSERR_NOERROR);
  ASSERT_EQ(audio.waveOutPause(out), MMSYSERR_NOERROR);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(audio.waveInUnprepareHeader(in, &b.in[i], kSize), MMSYSERR_NOERROR);
    EXPECT_EQ(audio.waveOutUnprepareHeader(out, &b.out[i], kSize), MMSYSERR_NOERROR);
    EXPECT_EQ(b.in[i].dwFlags.load() & (WHDR_PREPARED | WHDR_INQUEUE), 0U);
  }
  EXPECT_EQ(audio.waveInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(audio.waveOutClose(out), MMSYSERR_NOERROR);
  // After close the handles are dead.
  EXPECT_EQ(audio.waveInStart(in), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveOutWrite(out, &b.out[0], kSize), MMSYSERR_INVALHANDLE);
}

// Capture runs well ahead of playback, and playback headers are written
// again while their earlier copies are still queued (a slow playback clock
// does that to the station's ring). Each write must be taken, each copy
// must play as it was when written, in order, and the device must never read
// the station's memory after the write (ThreadSanitizer watches that).
TEST(PortAudioBackend, AHeaderWrittenAgainWhileQueuedPlaysEachCopyAsWritten) {
  ASSERT_TRUE(inPulseSession()) << "run inside tests/pulse/pulse-session.sh";
  PortAudioWaveAudio audio;
  Buffers b;
  HWAVEIN in = nullptr;
  HWAVEOUT out = nullptr;
  ASSERT_NO_FATAL_FAILURE(openBoth(audio, in, out));
  for (std::size_t i = 0; i < 8; ++i) {
    ASSERT_EQ(audio.waveInPrepareHeader(in, &b.in[i], kSize), MMSYSERR_NOERROR);
    ASSERT_EQ(audio.waveInAddBuffer(in, &b.in[i], kSize), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(audio.waveOutPrepareHeader(out, &b.out[0], kSize), MMSYSERR_NOERROR);
  ASSERT_EQ(audio.waveOutPrepareHeader(out, &b.out[1], kSize), MMSYSERR_NOERROR);
  ASSERT_EQ(audio.waveInStart(in), MMSYSERR_NOERROR);
  std::this_thread::sleep_for(300ms);

  // Sixteen copies through two headers: copy k holds the level 1000 (k + 1)
  // on the left, rewritten into the header's memory just before the write.
  constexpr int kCopies = 16;
  auto write = [&](int k) {
    WAVEHDR& h = b.out[static_cast<std::size_t>(k % 2)];
    auto& data = b.outData[static_cast<std::size_t>(k % 2)];
    for (std::size_t s = 0; s < 200; ++s) {
      data[2 * s] = static_cast<std::int16_t>(1000 * (k % kCopies + 1));
      data[2 * s + 1] = 0;
    }
    return audio.waveOutWrite(out, &h, kSize);
  };
  for (int k = 0; k < kCopies; ++k) ASSERT_EQ(write(k), MMSYSERR_NOERROR) << "copy " << k;

  // The monitor brings back (L + R) / 2: the levels 500, 1000, ... 8000 in
  // that order. The station's pace keeps the queue fed meanwhile.
  std::vector<std::int16_t> heard;
  int next = kCopies;
  for (int round = 0; round < 80; ++round) {
    WAVEHDR& h = b.in[static_cast<std::size_t>(round % 8)];
    ASSERT_TRUE(waitFor(h.dwFlags, WHDR_PREPARED | WHDR_DONE, 3000ms)) << "buffer " << round % 8;
    const auto& data = b.inData[static_cast<std::size_t>(round % 8)];
    heard.insert(heard.end(), data.begin(), data.end());
    h.dwFlags.store(0, std::memory_order_release);
    ASSERT_EQ(audio.waveInPrepareHeader(in, &h, kSize), MMSYSERR_NOERROR);
    ASSERT_EQ(audio.waveInAddBuffer(in, &h, kSize), MMSYSERR_NOERROR);
    EXPECT_EQ(write(next++), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(audio.droppedPlaybackBuffers(), 0);

  // Each level of the first sixteen copies stands as a run of most of a
  // buffer, in order.
  std::vector<int> levels;
  for (int k = 0; k < kCopies; ++k) levels.push_back(500 * (k + 1));
  const int missing = test::firstMissingRun(heard, levels, 150);
  ASSERT_EQ(missing, -1) << "level " << (missing + 1) * 500 << " (copy " << missing << ") never heard as a run, in order";
  ASSERT_EQ(audio.waveInStop(in), MMSYSERR_NOERROR);
  ASSERT_EQ(audio.waveOutPause(out), MMSYSERR_NOERROR);
  EXPECT_EQ(audio.waveInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(audio.waveOutClose(out), MMSYSERR_NOERROR);
}

TEST(PortAudioBackend, CloseIsSafeWithBuffersQueuedAndTheStreamsRunning) {
  ASSERT_TRUE(inPulseSession()) << "run inside tests/pulse/pulse-session.sh";
  Buffers b;
  {
    PortAudioWaveAudio audio;
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    ASSERT_EQ(audio.waveInOpen(&in, WAVE_MAPPER, &kCaptureFormat, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(audio.waveOutOpen(&out, WAVE_MAPPER, &kPlaybackFormat, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    for (std::size_t i = 0; i < 8; ++i) {
      audio.waveInPrepareHeader(in, &b.in[i], kSize);
      audio.waveInAddBuffer(in, &b.in[i], kSize);
      audio.waveOutPrepareHeader(out, &b.out[i], kSize);
      audio.waveOutWrite(out, &b.out[i], kSize);
    }
    audio.waveInStart(in);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(audio.waveInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(audio.waveOutClose(out), MMSYSERR_NOERROR);
  }
  // Nothing touches the buffers after close: they stay as they were left.
  const auto snapshot = b.inData;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(snapshot, b.inData);
}

TEST(PortAudioBackend, AFailedOpenLeavesANullHandleOnWhichEveryCallFails) {
  PortAudioWaveAudio audio;
  Buffers b;
  HWAVEIN in = reinterpret_cast<HWAVEIN>(&b);
  WAVEFORMATEX wrong = kCaptureFormat;
  wrong.nSamplesPerSec = 44100;
  EXPECT_EQ(audio.waveInOpen(&in, WAVE_MAPPER, &wrong, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(audio.waveInPrepareHeader(in, &b.in[0], kSize), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveInAddBuffer(in, &b.in[0], kSize), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveInStart(in), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveInStop(in), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveInUnprepareHeader(in, &b.in[0], kSize), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveInClose(in), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(b.in[0].dwFlags.load(), 0U);

  HWAVEOUT out = nullptr;
  WAVEFORMATEX mono = kPlaybackFormat;
  mono.nChannels = 1;
  EXPECT_EQ(audio.waveOutOpen(&out, WAVE_MAPPER, &mono, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
  EXPECT_EQ(audio.waveOutWrite(out, &b.out[0], kSize), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveOutPause(out), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(audio.waveOutClose(out), MMSYSERR_INVALHANDLE);
}

}  // namespace
}  // namespace anc
