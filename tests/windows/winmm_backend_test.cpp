// The Windows wave-audio back-end in process, on Windows's own winmm: under
// Wine here, whose wave driver reaches the private sound server of
// tests/pulse/pulse-session.sh (monitor = (L+R)/2). The device contract the
// station relies on, with the system's audio thread really running.
#include "platform/windows/winmm_wave_audio.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "station/station_driver.h"
#include "station/wave_ring.h"
#include "support/wave_buffers.h"
#include "support/recording_output.h"

namespace anc {
namespace {

using namespace std::chrono_literals;
constexpr UINT kSize = sizeof(WAVEHDR);

using Buffers = test::WaveBuffers;

bool waitFor(const std::atomic<DWORD>& flags, DWORD value, std::chrono::milliseconds limit) {
  return test::waitForFlags(flags, value, limit);
}

bool inPulseSession() { return std::getenv("ANC_PULSE_SERVER_PID") != nullptr; }

// Closing with buffers in flight, again and again: every close succeeds,
// the driver's last message arrives, and no completion touches a station
// header after its device is closed (each back-end is destroyed at once,
// so a late callback would also write freed memory).
TEST(WinmmBackend, OpenAndCloseWithBuffersInFlightManyTimes) {
  if (!inPulseSession()) GTEST_SKIP() << "run inside tests/pulse/pulse-session.sh";
  constexpr int kCycles = 40;
  constexpr DWORD kUntouched = 0x5a5a;
  int cleanly = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    Buffers b;
    {
      auto audio = std::make_unique<WinmmWaveAudio>();
      HWAVEIN in = nullptr;
      HWAVEOUT out = nullptr;
      ASSERT_EQ(audio->waveInOpen(&in, WAVE_MAPPER, &kCaptureFormat, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
      ASSERT_EQ(audio->waveOutOpen(&out, WAVE_MAPPER, &kPlaybackFormat, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
      for (std::size_t i = 0; i < 8; ++i) {
        ASSERT_EQ(audio->waveInPrepareHeader(in, &b.in[i], kSize), MMSYSERR_NOERROR);
        ASSERT_EQ(audio->waveInAddBuffer(in, &b.in[i], kSize), MMSYSERR_NOERROR);
        ASSERT_EQ(audio->waveOutPrepareHeader(out, &b.out[i], kSize), MMSYSERR_NOERROR);
        ASSERT_EQ(audio->waveOutWrite(out, &b.out[i], kSize), MMSYSERR_NOERROR);
      }
      ASSERT_EQ(audio->waveInStart(in), MMSYSERR_NOERROR);
      // Closed at a different moment of the stream each time: 0 to 39 ms in.
      std::this_thread::sleep_for(std::chrono::milliseconds(cycle % 40));
      // Without stopping or unpreparing first: the harshest order.
      EXPECT_EQ(audio->waveInClose(in), MMSYSERR_NOERROR) << "cycle " << cycle;
      EXPECT_EQ(audio->waveOutClose(out), MMSYSERR_NOERROR) << "cycle " << cycle;
      cleanly += audio->closedCleanly() ? 1 : 0;
    }
    for (auto& h : b.in) h.dwFlags.store(kUntouched);
    for (auto& h : b.out) h.dwFlags.store(kUntouched);
    std::this_thread::sleep_for(20ms);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(b.in[i].dwFlags.load(), kUntouched) << "capture header " << i << " touched after close, cycle " << cycle;
      EXPECT_EQ(b.out[i].dwFlags.load(), kUntouched) << "playback header " << i << " touched after close, cycle " << cycle;
    }
  }
  EXPECT_EQ(cleanly, kCycles);
  std::printf("%d open/close cycles with buffers in flight: %d closed cleanly\n", kCycles, cleanly);
}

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
  std::vector<int> levels;
  for (int k = 0; k < kCopies; ++k) levels.push_back(500 * (k + 1));
  const int missing = test::firstMissingRun(heard, levels, 150);
  ASSERT_EQ(missing, -1) << "level " << (missing + 1) * 500 << " (copy " << missing << ") never heard as a run, in order";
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

// With no sound device at all (no server reachable), both opens fail with
// null handles, and the whole station still runs: menus, keys, Enter, 0.
TEST(WinmmBackend, WithNoDeviceTheOpensFailAndTheStationRunsOn) {
  if (inPulseSession()) GTEST_SKIP() << "run without a sound server";
  WinmmWaveAudio audio;
  HWAVEIN in = reinterpret_cast<HWAVEIN>(&audio);
  HWAVEOUT out = reinterpret_cast<HWAVEOUT>(&audio);
  EXPECT_NE(audio.waveInOpen(&in, WAVE_MAPPER, &kCaptureFormat, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  EXPECT_NE(audio.waveOutOpen(&out, WAVE_MAPPER, &kPlaybackFormat, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(WinmmWaveAudio::tryDefault(true, kCaptureFormat).empty());

  struct Keys final : Keyboard {
    int polls = 0;
    int kbhit() override { return ++polls > 1000 ? 1 : 0; }
    int getch() override { return polls++ == 1001 ? 'x' : 13; }
  } keys;
  test::RecordingOutput printed;
  WinmmWaveAudio station;
  auto driver = std::make_unique<StationDriver>(station, keys, printed);
  EXPECT_EQ(driver->run(), 0);
  EXPECT_NE(printed.joined().find("Ferquency =   250[Hz]"), std::string::npos) << printed.joined();
}

}  // namespace
}  // namespace anc
