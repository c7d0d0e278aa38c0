#include "station/station_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/recording_output.h"
#include "support/scripted_device.h"

namespace anc {
namespace {

using test::RecordingOutput;
using test::ScriptedDevice;
using Calls = std::vector<std::string>;

// A station on the scripted device, with printed texts logged among the
// device calls as "print", so the order of both can be checked.
struct Station {
  ScriptedDevice device;
  RecordingOutput out;
  StationDriver driver{device, device, out};
  int result = -1;

  Station() {
    device.nameHeadersOf(driver.ring());
    out.onText = [this](const std::string&) { device.calls.push_back("print"); };
  }
  void run() {
    result = driver.run();
    EXPECT_FALSE(device.pollLimitHit) << "the script never pressed Enter";
  }
  // The calls from the first one named `from` on.
  Calls callsFrom(const std::string& from) const {
    auto it = std::find(device.calls.begin(), device.calls.end(), from);
    return Calls(it, device.calls.end());
  }
  long count(const std::string& call) const {
    return std::count(device.calls.begin(), device.calls.end(), call);
  }
};

Calls expectedStartUp() {
  Calls c = {"waveInOpen", "waveOutOpen"};
  for (int i = 0; i < kRingDepth; ++i) {
    const std::string in = "in" + std::to_string(i), out = "out" + std::to_string(i);
    c.insert(c.end(), {"waveInPrepareHeader " + in, "waveInAddBuffer " + in, "waveOutPrepareHeader " + out,
                       "waveOutWrite " + out});
  }
  c.push_back("waveInStart");
  c.insert(c.end(), 6, "print");  // the start menu, before the first pass
  return c;
}

Calls expectedShutDown() {
  Calls c = {"waveInStop", "waveOutPause"};
  for (int i = 0; i < kRingDepth; ++i) {
    c.push_back("waveInUnprepareHeader in" + std::to_string(i));
    c.push_back("waveOutUnprepareHeader out" + std::to_string(i));
  }
  c.insert(c.end(), {"waveInClose", "waveOutClose"});
  return c;
}

TEST(StationDriver, StartsPrimesAndStopsInOrderOnEnter) {
  Station s;
  s.device.pressKeys({13, 'z'});  // z after Enter is never read
  s.run();

  Calls want = expectedStartUp();
  want.insert(want.end(), {"kbhit", "getch", "print", "print", "print", "print", "print"});
  const Calls down = expectedShutDown();
  want.insert(want.end(), down.begin(), down.end());
  EXPECT_EQ(s.device.calls, want);
  EXPECT_EQ(s.result, 0);

  // Formats and open arguments as the devices expect them.
  EXPECT_EQ(s.device.captureFormat.nChannels, 1);
  EXPECT_EQ(s.device.captureFormat.nAvgBytesPerSec, 16000U);
  EXPECT_EQ(s.device.captureFormat.nBlockAlign, 2);
  EXPECT_EQ(s.device.playbackFormat.nChannels, 2);
  EXPECT_EQ(s.device.playbackFormat.nAvgBytesPerSec, 32000U);
  EXPECT_EQ(s.device.playbackFormat.nBlockAlign, 4);
  for (const auto* f : {&s.device.captureFormat, &s.device.playbackFormat}) {
    EXPECT_EQ(f->wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(f->nSamplesPerSec, 8000U);
    EXPECT_EQ(f->wBitsPerSample, 16);
    EXPECT_EQ(f->cbSize, 0);
  }
  EXPECT_EQ(s.device.openArguments, (Calls{"WAVE_MAPPER callback=0 instance=0 flags=0",
                                           "WAVE_MAPPER callback=0 instance=0 flags=0"}));

  // One second of silence primed, header i describing buffer i.
  ASSERT_EQ(s.device.written.size(), 40U);
  const WaveRing& ring = s.driver.ring();
  for (int i = 0; i < kRingDepth; ++i) {
    EXPECT_EQ(s.device.written[i].index, i);
    EXPECT_TRUE(std::all_of(s.device.written[i].samples.begin(), s.device.written[i].samples.end(),
                            [](std::int16_t v) { return v == 0; }));
    EXPECT_EQ(ring.captureHeaders[i].lpData, reinterpret_cast<const char*>(&ring.captureSamples[i * 200]));
    EXPECT_EQ(ring.captureHeaders[i].dwBufferLength, 400U);
    EXPECT_EQ(ring.playbackHeaders[i].lpData, reinterpret_cast<const char*>(&ring.playbackSamples[i * 400]));
    EXPECT_EQ(ring.playbackHeaders[i].dwBufferLength, 800U);
    EXPECT_EQ(ring.captureHeaders[i].dwUser, 0U);
  }
}

TEST(StationDriver, TakesBuffersInRingOrderAcrossTheWrap) {
  Station s;
  s.device.onPoll = [](ScriptedDevice& d, int poll) {
    if (poll < 45) d.completeCapture(std::vector<std::int16_t>(200, static_cast<std::int16_t>(poll)));
    if (poll == 50) d.pressKeys({13});
  };
  s.run();
  ASSERT_EQ(s.device.written.size(), 40U + 45U);
  for (int n = 0; n < 45; ++n) EXPECT_EQ(s.device.written[40 + n].index, n % 40) << n;
  // Each hand-back re-queues the capture header before the playback write.
  const Calls loop = s.callsFrom("kbhit");
  const Calls recycle0 = {"kbhit", "waveInPrepareHeader in0", "waveInAddBuffer in0", "waveOutWrite out0",
                          "kbhit"};
  EXPECT_EQ(Calls(loop.begin(), loop.begin() + 5), recycle0);
  EXPECT_EQ(s.count("waveInAddBuffer in0"), 3);  // primed, after pass 1, after the wrap
  EXPECT_EQ(s.driver.ring().bufferIndex, 5);
}

TEST(StationDriver, ProcessesTheCapturedBufferIntoItsPlaybackBuffer) {
  Station s;
  s.device.onPoll = [](ScriptedDevice& d, int poll) {
    if (poll == 0) d.completeCapture(std::vector<std::int16_t>(200, 12345));
    if (poll == 1) d.pressKeys({13});
  };
  s.run();
  ASSERT_EQ(s.device.written.size(), 41U);
  const auto& out = s.device.written[40].samples;
  BlockNlmsCanceller reference;
  reference.reset();
  std::array<std::int16_t, 200> in;
  in.fill(12345);
  std::array<std::int16_t, 400> expected{};
  reference.processBuffer(in, expected, kInitialControl);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));
  EXPECT_EQ(out[20], 26214);  // frame 10: the tone's peak on the left
}

TEST(StationDriver, LooksOnlyAtTheHeaderWhoseTurnItIs) {
  Station s;
  s.device.onPoll = [&s](ScriptedDevice& d, int poll) {
    auto& ring = const_cast<WaveRing&>(s.driver.ring());
    if (poll == 0) ring.captureHeaders[1].dwFlags.store(3);  // out of turn: ignored
    if (poll == 1) ring.captureHeaders[0].dwFlags.store(3 | WHDR_INQUEUE);  // not exactly 3
    if (poll == 5) d.pressKeys({13});
  };
  s.run();
  EXPECT_EQ(s.device.written.size(), 40U);
  EXPECT_EQ(s.driver.ring().bufferIndex, 0);
}

TEST(StationDriver, AfterAStallTakesOneBufferPerPassWithAKeyPollBetween) {
  Station s;
  s.device.onPoll = [](ScriptedDevice& d, int poll) {
    if (poll == 3) {
      for (int i = 0; i < 6; ++i) d.completeCapture();
      d.pressKeys({'x'});
    }
    if (poll == 20) d.pressKeys({13});
  };
  s.run();
  ASSERT_EQ(s.device.written.size(), 46U);
  // Between two successive playback writes of the loop there is exactly one kbhit.
  const Calls loop = s.callsFrom("kbhit");
  std::vector<std::size_t> writes;
  for (std::size_t i = 0; i < loop.size(); ++i) {
    if (loop[i].rfind("waveOutWrite", 0) == 0) writes.push_back(i);
  }
  ASSERT_EQ(writes.size(), 6U);
  for (std::size_t w = 1; w < writes.size(); ++w) {
    const auto polls = std::count(loop.begin() + static_cast<long>(writes[w - 1]),
                                  loop.begin() + static_cast<long>(writes[w]), "kbhit");
    EXPECT_EQ(polls, 1) << w;
  }
  // The key pressed with the stall is handled before the backlog, in its own pass.
  EXPECT_EQ(s.out.texts[6 + 5], "Ferquency =   250[Hz]\n");
  EXPECT_EQ(s.driver.ring().bufferIndex, 6);
}

TEST(StationDriver, KeyWithoutCharacterArrivesAsTwoCodes) {
  Station s;
  s.device.pressKeys({0, 72, 0, 109, 13});  // Up, Alt+F6 (acts as m), Enter
  s.run();
  // Start menu, then key menus for 0, 72, 0, 109 (+ message), 13.
  ASSERT_EQ(s.out.texts.size(), 6U + 5 * 5 + 1);
  EXPECT_EQ(s.out.texts[6 + 5 * 4], "Step-Size = 0.88888889\n");
  EXPECT_EQ(s.driver.control().stepSize, 0.8 * 10.0 / 9.0);
  EXPECT_EQ(s.count("getch"), 5);
}

TEST(StationDriver, HighAndFailedKeyCodesAreHandedOnNotTakenAsEnter) {
  Station s;
  s.device.pressKeys({0xE9, 'x' + 256, 13});  // a Latin-1 character; only the low 8 bits count
  s.run();
  EXPECT_EQ(s.driver.control().noiseFrequency, 250.0);
  EXPECT_EQ(s.out.texts.size(), 6U + 5 * 3 + 1);

  Station failing;
  failing.device.failKeyRead = true;  // getch returns -1, which is no Enter
  failing.device.onPoll = [](ScriptedDevice& d, int poll) {
    if (poll < 3) d.pressKeys({'z'});
    if (poll == 3) {
      d.failKeyRead = false;
      d.pressKeys({13});
    }
  };
  failing.run();
  EXPECT_EQ(failing.driver.control().noiseFrequency, 200.0);
  EXPECT_EQ(failing.result, 0);
}

struct DeviceFault {
  const char* name;
  bool captureFails;
  bool playbackFails;
  bool captureDelivers;
  std::size_t expectedWrites;  // playback writes that reached an open device
};
void PrintTo(const DeviceFault& c, std::ostream* os) { *os << c.name; }


class DeviceFaults : public ::testing::TestWithParam<DeviceFault> {};

TEST_P(DeviceFaults, EveryCallIsStillMadeKeysWorkAndEnterEndsWithZero) {
  const DeviceFault& f = GetParam();
  Station s;
  s.device.failCaptureOpen = f.captureFails;
  s.device.failPlaybackOpen = f.playbackFails;
  s.device.onPoll = [&f](ScriptedDevice& d, int poll) {
    if (f.captureDelivers && poll < 10) d.completeCapture();
    if (poll == 20) d.pressKeys({'x'});
    if (poll == 30) d.pressKeys({13});
  };
  s.run();
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.driver.control().noiseFrequency, 250.0);
  EXPECT_EQ(s.device.written.size(), f.expectedWrites);
  // Start-up and shut-down are made in full whatever failed.
  const Calls start = expectedStartUp();
  EXPECT_TRUE(std::equal(start.begin(), start.end(), s.device.calls.begin()));
  const Calls down = expectedShutDown();
  EXPECT_TRUE(std::equal(down.rbegin(), down.rend(), s.device.calls.rbegin()));
}

INSTANTIATE_TEST_SUITE_P(
    Station, DeviceFaults,
    ::testing::Values(DeviceFault{"capture_fails_to_open", true, false, true, 40},
                      DeviceFault{"capture_never_completes", false, false, false, 40},
                      DeviceFault{"playback_fails_to_open", false, true, true, 0},
                      DeviceFault{"both_fail", true, true, true, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StationDriver, PlaybackFailureStillProcessesAtTheCaptureRate) {
  Station s;
  s.device.failPlaybackOpen = true;
  s.device.onPoll = [](ScriptedDevice& d, int poll) {
    if (poll < 10) d.completeCapture();
    if (poll == 12) d.pressKeys({13});
  };
  s.run();
  EXPECT_EQ(s.count("waveOutWrite out9"), 2);  // primed and once processed
  EXPECT_EQ(s.driver.ring().bufferIndex, 10);
}

// A run left by an exception (a request to end thrown out of the keyboard,
// as the recording station does on Ctrl+C): the devices write into the
// ring's headers and samples until they are closed, so they are closed
// before the ring is freed.
TEST(StationDriver, ARunLeftByAnExceptionClosesTheDevicesBeforeTheRingIsFreed) {
  struct EndRequested {};
  ScriptedDevice device;
  RecordingOutput out;
  {
    StationDriver driver(device, device, out);
    device.nameHeadersOf(driver.ring());
    device.onPoll = [](ScriptedDevice& d, int poll) {
      d.completeCapture();
      if (poll == 5) throw EndRequested{};
    };
    EXPECT_THROW(driver.run(), EndRequested);
    device.calls.emplace_back("the run has ended");
  }
  const Calls down = expectedShutDown();
  ASSERT_GE(device.calls.size(), down.size() + 1);
  EXPECT_EQ(Calls(device.calls.end() - static_cast<std::ptrdiff_t>(down.size()) - 1, device.calls.end() - static_cast<std::ptrdiff_t>(down.size())),
            Calls{"the run has ended"});
  EXPECT_EQ(Calls(device.calls.end() - static_cast<std::ptrdiff_t>(down.size()), device.calls.end()), down);
}

}  // namespace
}  // namespace anc
