// BlockNlmsCanceller: turns one captured buffer of error-microphone samples
// into one playback buffer (tone left, anti-noise right).
//
// Per frame, with k the ring position and x[m] the reference m frames old:
//   P    += sum_m x[m]^2           (the whole 128-sample vector, every frame)
//   g[m] += x[m] * e               (e: the microphone sample, the error)
// on a block boundary (every blockLength frames), unless frozen or P == 0:
//   P     = P / L
//   w[m] -= ((mu * g[m]) / L) / P,  g[m] = 0;   then P = 0
//   y     = sum_m x[m] * w[m]
// and the divergence guard clears w whenever |y| >= 1.
//
// Every running sum is a double added term by term in tap order 0..127, so
// two correct builds produce the same samples; build with -ffp-contract=off.
// Fields are public for inspection; only reset() and processBuffer() write them.
// Nothing is allocated: the whole state is held by value.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/constants.h"
#include "common/control_state.h"
#include "dsp/tone_generator.h"

namespace anc {

class BlockNlmsCanceller {
 public:
  static constexpr double kGuardLimit = 0.99;
  static constexpr int kDefaultBlockLength = 1000;

  using Ring = std::array<double, kTaps>;

  // Zeroes the rings, weights, gradient and refPower, puts historyPos and
  // blockCount at 0, blockLength at 1000 and the tone at phase 0. Does not
  // touch ControlState. Also zeroes the diagnostic counters.
  void reset();

  // Processes the 200 frames of one completed capture buffer (oldest first)
  // into the 200 stereo frames of the playback buffer of the same index.
  // Call once per completed buffer from the station's one thread.
  void processBuffer(std::span<const std::int16_t, kFramesPerBuffer> capture,
                     std::span<std::int16_t, kPlaybackSamplesPerBuffer> playback,
                     const ControlState& control);

  Ring reference{};    // x; entry historyPos is the current frame's sample
  Ring micSignal{};    // e, written at historyPos
  Ring antiNoise{};    // value sent on the right channel, written at historyPos
  Ring weights{};      // w[m] multiplies the reference m frames old
  Ring gradient{};     // g[m], summed since the last update that ran
  double refPower = 0.0;  // P, summed since the last update that ran
  int historyPos = 0;     // k, 0..127, common to the three rings
  int blockCount = 0;     // 0..blockLength-1; 0 marks a block boundary
  int blockLength = kDefaultBlockLength;
  ToneGenerator tone;

  // Diagnostics for observers (the virtual room's report); not part of the
  // algorithm and never read by it.
  std::uint64_t updateCount = 0;
  std::uint64_t guardCount = 0;

 private:
  // One frame with its tone sample x already drawn.
  void processFrame(std::int16_t captured, double x, std::int16_t* out, const ControlState& control);
};

}  // namespace anc
