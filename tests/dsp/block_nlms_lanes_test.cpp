#include "dsp/block_nlms_lanes.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/block_nlms_canceller.h"
#include "dsp/tone_generator.h"

namespace anc {
namespace {

// What one lane runs: its controls and the loop its microphone closes.
struct LaneCase {
  ControlState control;
  double toneGain;  // the tone at the microphone
  double antiGain;  // the anti-noise at the microphone (its sign: the loop's phase)
  bool silent;      // a microphone that hears nothing
};

// Lanes that differ in everything a lane may differ in: tone, step and its
// sign, anc off, update fixed, a step so large the guard fires, a silent
// microphone, a loud one that saturates.
LaneCase laneCase(int l, bool oneTone) {
  ControlState c = kInitialControl;
  c.noiseFrequency = oneTone ? 450.0 : 50.0 * (1 + (l * 7) % 79);
  c.stepSize = 0.8 * std::pow(0.9, (l * 5) % 40) * ((l % 3 == 1) ? -1.0 : 1.0);
  c.ancOff = l % 7 == 5 ? 1 : 0;
  c.updateFixed = l % 6 == 4 ? 1 : 0;
  if (l % 5 == 3) c.stepSize = 40.0;  // diverges: the guard fires again and again
  return {c, 0.2 + 0.05 * (l % 4), (l % 2 == 0 ? 0.6 : -0.45), l % 9 == 8};
}

std::int16_t microphone(double v) {
  const double s = std::floor(v * 32768.0 + 0.5);
  return static_cast<std::int16_t>(std::fmax(-32768.0, std::fmin(32767.0, s)));
}

// Each lane's microphone hears the previous buffer it played (tone left,
// anti-noise right), so a lane that went astray feeds itself other input
// and stays astray: any difference in any sample shows.
template <int W>
void expectLanesMatchCancellersAlone(int buffers, bool oneTone = false) {
  std::vector<ToneSecond> tones(W);
  std::array<const ToneSecond*, W> tonePtr{};
  std::array<ControlState, W> controls{};
  std::array<LaneCase, W> cases{};
  std::vector<BlockNlmsCanceller> alone(W);
  for (int l = 0; l < W; ++l) {
    cases[l] = laneCase(l, oneTone);
    controls[l] = cases[l].control;
    fillToneSecond(controls[l].noiseFrequency, tones[l]);
    tonePtr[l] = oneTone ? &tones[0] : &tones[l];
    alone[l].reset();
  }
  auto lanes = std::make_unique<BlockNlmsLanes<W>>();
  lanes->reset(tonePtr);

  std::vector<std::array<std::int16_t, kPlaybackSamplesPerBuffer>> played(W);
  std::int16_t capture[kFramesPerBuffer][W] = {};
  std::int16_t right[kFramesPerBuffer][W] = {};
  for (int b = 0; b < buffers; ++b) {
    for (int l = 0; l < W; ++l) {
      const LaneCase& lc = cases[l];
      std::array<std::int16_t, kFramesPerBuffer> mic{};
      for (int s = 0; s < kFramesPerBuffer; ++s) {
        const double v = lc.toneGain * played[l][2 * s] / 32768.0 + lc.antiGain * played[l][2 * s + 1] / 32768.0 +
                         1e-4 * std::sin(0.37 * (b * kFramesPerBuffer + s) + l);
        mic[s] = lc.silent ? 0 : microphone(l == W - 1 ? 4.0 * v : v);
        capture[s][l] = mic[s];
      }
      alone[l].processBuffer(mic, played[l], controls[l]);
    }
    lanes->processBuffer(capture, right, controls);
    for (int l = 0; l < W; ++l) {
      for (int s = 0; s < kFramesPerBuffer; ++s) {
        ASSERT_EQ(right[s][l], played[l][2 * s + 1]) << "lane " << l << " buffer " << b << " frame " << s;
        ASSERT_EQ(static_cast<std::int16_t>((*tonePtr[l])[(b * kFramesPerBuffer + s) % kSampleRate] * 32768.0),
                  played[l][2 * s])
            << "lane " << l << " tone, buffer " << b;
      }
    }
  }
  for (int l = 0; l < W; ++l) {
    SCOPED_TRACE(testing::Message() << "lane " << l);
    for (int m = 0; m < kTaps; ++m) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(lanes->weight(l, m)), std::bit_cast<std::uint64_t>(alone[l].weights[m]))
          << "tap " << m;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(lanes->gradient[m][l]),
                std::bit_cast<std::uint64_t>(alone[l].gradient[m]));
    }
    EXPECT_EQ(std::bit_cast<std::uint64_t>(lanes->refPower[l]), std::bit_cast<std::uint64_t>(alone[l].refPower));
    EXPECT_EQ(lanes->updateCount[l], alone[l].updateCount);
    EXPECT_EQ(lanes->guardCount[l], alone[l].guardCount);
    EXPECT_EQ(lanes->historyPos, alone[l].historyPos);
    EXPECT_EQ(lanes->blockCount, alone[l].blockCount);
  }
  // The cases must reach what they are there for.
  std::uint64_t guards = 0, updates = 0;
  for (int l = 0; l < W; ++l) {
    guards += alone[l].guardCount;
    updates += alone[l].updateCount;
  }
  EXPECT_GT(guards, 0U);
  EXPECT_GT(updates, 0U);
}

// 250 buffers: 50 block boundaries, every ring position many times over.
TEST(BlockNlmsLanes, FourLanesMatchCancellersRunAlone) { expectLanesMatchCancellersAlone<4>(250); }
TEST(BlockNlmsLanes, EightLanesMatchCancellersRunAlone) { expectLanesMatchCancellersAlone<8>(250); }
TEST(BlockNlmsLanes, SixteenLanesMatchCancellersRunAlone) { expectLanesMatchCancellersAlone<16>(250); }
// Runs of one tone, as a sweep's batches mostly are: every lane's ring alike.
TEST(BlockNlmsLanes, SixteenLanesOfOneToneMatchCancellersRunAlone) { expectLanesMatchCancellersAlone<16>(250, true); }
TEST(BlockNlmsLanes, EightLanesOfOneToneMatchCancellersRunAlone) { expectLanesMatchCancellersAlone<8>(250, true); }

TEST(BlockNlmsLanes, ToneSecondIsTheCancellersTone) {
  for (double f : {50.0, 200.0, 1250.0, 3950.0}) {
    ToneSecond t;
    fillToneSecond(f, t);
    ToneGenerator g;
    g.reset();
    for (int n = 0; n < 2 * kSampleRate; ++n) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(g.next(f)), std::bit_cast<std::uint64_t>(t[n % kSampleRate])) << f << " Hz";
    }
  }
}

}  // namespace
}  // namespace anc
