// ToneGenerator: the station's reference noise, a sine at the requested
// frequency with amplitude 0.8 of full scale, one sample per frame.
//
// The phase is computed afresh from an integer index that wraps every
// kSampleRate samples, so at a constant whole-number frequency the sequence
// repeats exactly once a second, the length of the playback ring.
#pragma once

#include "common/constants.h"

namespace anc {

class ToneGenerator {
 public:
  static constexpr double kToneAmplitude = 0.8;
  static constexpr double kTwoPi = 6.283185307179586;
  static constexpr float kPhaseDivisor = 8000.0F;  // kSampleRate, exact in single precision

  // Sets phaseIndex to 0: the next sample is exactly 0.0.
  void reset() { phaseIndex = 0; }

  // Returns sin(((f * 2pi) / 8000) * n) * 0.8 for the current index n, then
  // advances n modulo kSampleRate. Call once per frame.
  double next(double frequency);

  int phaseIndex = 0;  // samples since the last wrap, 0..7999
};

}  // namespace anc
