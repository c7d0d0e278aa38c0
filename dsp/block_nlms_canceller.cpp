#include "dsp/block_nlms_canceller.h"

#include <cmath>

namespace anc {

void BlockNlmsCanceller::reset() {
  reference.fill(0.0);
  micSignal.fill(0.0);
  antiNoise.fill(0.0);
  weights.fill(0.0);
  gradient.fill(0.0);
  refPower = 0.0;
  historyPos = 0;
  blockCount = 0;
  blockLength = kDefaultBlockLength;
  tone.reset();
  updateCount = 0;
  guardCount = 0;
}

void BlockNlmsCanceller::processBuffer(std::span<const std::int16_t, kFramesPerBuffer> capture,
                                       std::span<std::int16_t, kPlaybackSamplesPerBuffer> playback,
                                       const ControlState& control) {
  // The tone sample of the next frame is drawn before the current frame's
  // taps, so that its sine overlaps the current frame's sums instead of
  // holding up the next one. One call per frame, in frame order, with the
  // same frequency: the samples are the same.
  double x = tone.next(control.noiseFrequency);
  for (int s = 0; s < kFramesPerBuffer; ++s) {
    const double current = x;
    if (s + 1 < kFramesPerBuffer) x = tone.next(control.noiseFrequency);
    processFrame(capture[s], current, &playback[2 * s], control);
  }
}

namespace {

// Unrolling the fused tap loop lets the processor keep the P chain fed (fewer
// loop instructions between its additions); the order of every sum is the
// same. Compilers that do not know the hint do without it.
#if defined(__GNUC__)
#define ANC_UNROLL_4 _Pragma("GCC unroll 4")
#else
#define ANC_UNROLL_4
#endif

// The tap loops visit the ring as two contiguous runs, so that tap m reads
// entry j(m) = (k - m + 128) mod 128 without a remainder per tap:
// taps 0..k read entries k..0, taps k+1..127 read entries 127..k+1.
// Each sum still receives its terms in tap order.

// P += x[m]^2 and g[m] += x[m] * e over all taps; returns the new P.
inline double accumulate(const double* ref, double* grad, int k, double e, double p) {
  for (int m = 0; m <= k; ++m) {
    const double r = ref[k - m];
    p = p + r * r;
    grad[m] = grad[m] + r * e;
  }
  for (int m = k + 1; m < kTaps; ++m) {
    const double r = ref[kTaps + k - m];
    p = p + r * r;
    grad[m] = grad[m] + r * e;
  }
  return p;
}

// y = sum_m x[m] * w[m], from 0.0.
inline double filter(const double* ref, const double* w, int k) {
  double y = 0.0;
  for (int m = 0; m <= k; ++m) {
    y = y + ref[k - m] * w[m];
  }
  for (int m = k + 1; m < kTaps; ++m) {
    y = y + ref[kTaps + k - m] * w[m];
  }
  return y;
}

// accumulate() and filter() in one pass, for the frames in which no update
// can run. The P chain and the y chain are independent, so the processor
// overlaps them; the P chain (128 dependent additions a frame) sets the pace.
inline double accumulateAndFilter(const double* ref, double* grad, const double* w, int k,
                                  double e, double& p) {
  double acc = p;
  double y = 0.0;
  ANC_UNROLL_4
  for (int m = 0; m <= k; ++m) {
    const double r = ref[k - m];
    acc = acc + r * r;
    grad[m] = grad[m] + r * e;
    y = y + r * w[m];
  }
  ANC_UNROLL_4
  for (int m = k + 1; m < kTaps; ++m) {
    const double r = ref[kTaps + k - m];
    acc = acc + r * r;
    grad[m] = grad[m] + r * e;
    y = y + r * w[m];
  }
  p = acc;
  return y;
}

}  // namespace

void BlockNlmsCanceller::processFrame(std::int16_t captured, double x, std::int16_t* out,
                                      const ControlState& control) {
  const int k = historyPos;

  const double e = static_cast<double>(captured) / kFullScale;
  micSignal[k] = e;
  reference[k] = x;

  double y = 0.0;
  const bool mayUpdate = blockCount == 0 && control.updateFixed == 0;
  if (!mayUpdate) {
    y = accumulateAndFilter(reference.data(), gradient.data(), weights.data(), k, e, refPower);
  } else {
    refPower = accumulate(reference.data(), gradient.data(), k, e, refPower);
    if (refPower != 0.0) {
      // Both sums are divided by L before they meet, so the step equals
      // mu * g / P over the frames since the last update that ran.
      const double length = static_cast<double>(blockLength);
      refPower = refPower / length;
      for (int m = 0; m < kTaps; ++m) {
        weights[m] = weights[m] - ((control.stepSize * gradient[m]) / length) / refPower;
        gradient[m] = 0.0;
      }
      refPower = 0.0;
      ++updateCount;
    }
    y = filter(reference.data(), weights.data(), k);
  }

  // Divergence guard: t = trunc(|y|) > 0.99, that is |y| >= 1. The truncation
  // stays in floating point, and a NaN y (weights that overflowed after huge
  // step sizes) fires the guard too, so only a finite value in (-1, 1) ever
  // reaches the 16-bit conversion.
  const double t = std::trunc(std::fabs(y));
  if (!(t <= kGuardLimit)) {
    y = 0.0;
    weights.fill(0.0);
    ++guardCount;
  }

  antiNoise[k] = control.ancOff == 0 ? y : 0.0;

  // Conversions truncate toward zero; both values lie inside the 16-bit range.
  out[0] = static_cast<std::int16_t>(reference[k] * kFullScale);
  out[1] = static_cast<std::int16_t>(antiNoise[k] * kFullScale);

  historyPos = (historyPos + 1) % kTaps;
  blockCount = (blockCount + 1) % blockLength;
}

}  // namespace anc
