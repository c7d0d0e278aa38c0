#include "dsp/tone_generator.h"

#include <cmath>

namespace anc {

double ToneGenerator::next(double frequency) {
  // a = ((f * 2pi) / 8000) * n, in this order; no accumulated phase.
  const double a = ((frequency * kTwoPi) / static_cast<double>(kPhaseDivisor)) *
                   static_cast<double>(phaseIndex);
  const double sample = std::sin(a) * kToneAmplitude;
  phaseIndex = (phaseIndex + 1) % kSampleRate;
  return sample;
}

}  // namespace anc
