// BlockNlmsLanes: BlockNlmsCanceller for W independent runs at once, one
// run in each lane of the machine's vectors (W = 4, 8 or 16): W / 8
// AVX-512 registers, W / 4 AVX2 registers, or W / 2 SSE2 registers, chosen
// when the program starts.
//
// Each lane does exactly what BlockNlmsCanceller does, operation by
// operation: the same sums in the same tap order, the same divisions, the
// same guard, the same truncating conversions. A vector instruction applies
// one IEEE operation to every lane independently, so lane l's samples are
// bit for bit those of a canceller run alone on lane l's input. Only the
// work between lanes is shared: the frame loop, the ring position and the
// block count, which every run has in common because every run processes
// the same buffers.
//
// What the lanes may differ in: the captured samples, the step size (and
// its sign), the tone frequency, anc off and update fixed. The tone comes
// from a ToneSecond per lane, the canceller's own tone tabulated.
//
// Keeps only what the runs' figures need: no micSignal or antiNoise rings.
// Allocates nothing; real time is not its purpose (it serves predictions),
// but it keeps the canceller's habits.
#pragma once

#include <array>
#include <cstdint>

#include "common/constants.h"
#include "common/control_state.h"
#include "dsp/block_nlms_canceller.h"

namespace anc {

// One second of the tone at one frequency: entry n is what ToneGenerator
// draws at phase index n, so the tone of a run is entry (frame mod 8000).
using ToneSecond = std::array<double, kSampleRate>;
void fillToneSecond(double frequency, ToneSecond& out);

template <int W>
class BlockNlmsLanes {
 public:
  static_assert(W == 4 || W == 8 || W == 16, "lanes come in vectors of 4, 8 or 16");
  static constexpr int kLanes = W;

  // Every lane as after BlockNlmsCanceller::reset(). tones[l] is lane l's
  // tone at controls[l].noiseFrequency; it must outlive the run.
  void reset(const std::array<const ToneSecond*, W>& tones);

  // One buffer for every lane: capture[s][l] is lane l's sample of frame s,
  // right[s][l] receives lane l's anti-noise sample (the right channel; the
  // left is the lane's tone, (int16)(tone * 32768)).
  void processBuffer(const std::int16_t (&capture)[kFramesPerBuffer][W], std::int16_t (&right)[kFramesPerBuffer][W],
                     const std::array<ControlState, W>& controls);

  double weight(int lane, int tap) const { return weights[tap][lane]; }

  // Row m holds tap m (or ring entry m) of every lane.
  alignas(64) double reference[kTaps][W]{};
  alignas(64) double weights[kTaps][W]{};
  alignas(64) double gradient[kTaps][W]{};
  alignas(64) double refPower[W]{};
  int historyPos = 0;
  int blockCount = 0;
  int blockLength = BlockNlmsCanceller::kDefaultBlockLength;
  int phaseIndex = 0;
  std::array<const ToneSecond*, W> tone{};
  std::array<std::uint64_t, W> updateCount{};
  std::array<std::uint64_t, W> guardCount{};
};

extern template class BlockNlmsLanes<4>;
extern template class BlockNlmsLanes<8>;
extern template class BlockNlmsLanes<16>;

}  // namespace anc
