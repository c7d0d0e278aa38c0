// BlockNlmsLanes: BlockNlmsCanceller for W independent runs at once, one
// run in each lane of a vector of W doubles (W = 4, 8 or 16).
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

namespace anc {

// Vectors of 4, 8 and 16 doubles, in the compiler's vector extension; the
// compiler splits a vector wider than the machine's into registers.
using LaneVec4 = double __attribute__((vector_size(4 * sizeof(double))));
using LaneVec8 = double __attribute__((vector_size(8 * sizeof(double))));
using LaneVec16 = double __attribute__((vector_size(16 * sizeof(double))));
template <int W> struct LaneVector;
template <> struct LaneVector<4> { using type = LaneVec4; };
template <> struct LaneVector<8> { using type = LaneVec8; };
template <> struct LaneVector<16> { using type = LaneVec16; };

// One second of the tone at one frequency: entry n is what ToneGenerator
// draws at phase index n, so the tone of a run is entry (frame mod 8000).
using ToneSecond = std::array<double, kSampleRate>;
void fillToneSecond(double frequency, ToneSecond& out);

template <int W>
class BlockNlmsLanes {
 public:
  static_assert(W == 4 || W == 8 || W == 16, "lanes come in vectors of 4, 8 or 16");
  static constexpr int kLanes = W;
  using Vec = typename LaneVector<W>::type;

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
  alignas(64) Vec reference[kTaps]{};
  Vec weights[kTaps]{};
  Vec gradient[kTaps]{};
  Vec refPower{};
  int historyPos = 0;
  int blockCount = 0;
  int blockLength = 1000;
  int phaseIndex = 0;
  std::array<const ToneSecond*, W> tone{};
  std::array<std::uint64_t, W> updateCount{};
  std::array<std::uint64_t, W> guardCount{};
};

extern template class BlockNlmsLanes<4>;
extern template class BlockNlmsLanes<8>;
extern template class BlockNlmsLanes<16>;

}  // namespace anc
