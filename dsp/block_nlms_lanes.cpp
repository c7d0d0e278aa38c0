#include "dsp/block_nlms_lanes.h"

#include <cmath>

#include "common/vector_clones.h"
#include "dsp/tone_generator.h"

namespace anc {

void fillToneSecond(double frequency, ToneSecond& out) {
  ToneGenerator tone;
  tone.reset();
  for (double& x : out) x = tone.next(frequency);
}

template <int W>
void BlockNlmsLanes<W>::reset(const std::array<const ToneSecond*, W>& tones) {
  for (int m = 0; m < kTaps; ++m) reference[m] = weights[m] = gradient[m] = Vec{};
  refPower = Vec{};
  historyPos = 0;
  blockCount = 0;
  blockLength = 1000;
  phaseIndex = 0;
  tone = tones;
  updateCount.fill(0);
  guardCount.fill(0);
}

namespace {

using LaneMask4 = std::int64_t __attribute__((vector_size(4 * sizeof(double))));
using LaneMask8 = std::int64_t __attribute__((vector_size(8 * sizeof(double))));
using LaneMask16 = std::int64_t __attribute__((vector_size(16 * sizeof(double))));
template <int W> struct LaneMaskOf;
template <> struct LaneMaskOf<4> { using type = LaneMask4; };
template <> struct LaneMaskOf<8> { using type = LaneMask8; };
template <> struct LaneMaskOf<16> { using type = LaneMask16; };
template <int W>
using Mask = typename LaneMaskOf<W>::type;

// dst = yes in the lanes of `take`; by reference, as vectors wider than the
// baseline's registers must not cross a call.
template <int W, typename Vec>
[[gnu::always_inline]] inline void setWhere(const Mask<W>& take, const Vec& yes, Vec& dst) {
  dst = reinterpret_cast<Vec>((reinterpret_cast<const Mask<W>&>(yes) & take) |
                              (reinterpret_cast<const Mask<W>&>(dst) & ~take));
}

// The canceller's frame, lane by lane in vector operations. The tap loops
// visit the ring as two contiguous runs, as the canceller's do; each lane's
// sums receive their terms in tap order.
template <int W>
[[gnu::always_inline]] inline void processFrames(BlockNlmsLanes<W>& c, const std::int16_t (&capture)[kFramesPerBuffer][W],
                                                 std::int16_t (&right)[kFramesPerBuffer][W],
                                                 const std::array<ControlState, W>& controls) {
  using Vec = typename BlockNlmsLanes<W>::Vec;
  Vec step{};
  Mask<W> mayUpdate{};
  bool anyMayUpdate = false;
  for (int l = 0; l < W; ++l) {
    step[l] = controls[l].stepSize;
    mayUpdate[l] = controls[l].updateFixed == 0 ? -1 : 0;
    anyMayUpdate = anyMayUpdate || controls[l].updateFixed == 0;
  }
  const double length = static_cast<double>(c.blockLength);
  Vec* const ref = c.reference;
  Vec* const w = c.weights;
  Vec* const g = c.gradient;

  for (int s = 0; s < kFramesPerBuffer; ++s) {
    const int k = c.historyPos;
    Vec e{}, x{};
    for (int l = 0; l < W; ++l) {
      e[l] = static_cast<double>(capture[s][l]);
      x[l] = (*c.tone[l])[static_cast<std::size_t>(c.phaseIndex)];
    }
    e = e / kFullScale;
    c.phaseIndex = (c.phaseIndex + 1) % kSampleRate;
    ref[k] = x;

    Vec y{};
    if (c.blockCount != 0 || !anyMayUpdate) {
      Vec acc = c.refPower;
      for (int m = 0; m <= k; ++m) {
        const Vec r = ref[k - m];
        acc = acc + r * r;
        g[m] = g[m] + r * e;
        y = y + r * w[m];
      }
      for (int m = k + 1; m < kTaps; ++m) {
        const Vec r = ref[kTaps + k - m];
        acc = acc + r * r;
        g[m] = g[m] + r * e;
        y = y + r * w[m];
      }
      c.refPower = acc;
    } else {
      Vec acc = c.refPower;
      for (int m = 0; m <= k; ++m) {
        const Vec r = ref[k - m];
        acc = acc + r * r;
        g[m] = g[m] + r * e;
      }
      for (int m = k + 1; m < kTaps; ++m) {
        const Vec r = ref[kTaps + k - m];
        acc = acc + r * r;
        g[m] = g[m] + r * e;
      }
      // The lanes that update: free to, and with power to divide by.
      const Mask<W> update = mayUpdate & (acc != 0.0);
      bool any = false;
      for (int l = 0; l < W; ++l) any = any || update[l] != 0;
      if (any) {
        const Vec p = acc / length;
        const Vec zero{};
        for (int m = 0; m < kTaps; ++m) {
          const Vec next = w[m] - ((step * g[m]) / length) / p;
          setWhere<W>(update, next, w[m]);
          setWhere<W>(update, zero, g[m]);
        }
        setWhere<W>(update, zero, acc);
        for (int l = 0; l < W; ++l) c.updateCount[static_cast<std::size_t>(l)] += update[l] != 0 ? 1 : 0;
      }
      c.refPower = acc;
      for (int m = 0; m <= k; ++m) y = y + ref[k - m] * w[m];
      for (int m = k + 1; m < kTaps; ++m) y = y + ref[kTaps + k - m] * w[m];
    }

    for (int l = 0; l < W; ++l) {
      double out = y[l];
      if (!(std::trunc(std::fabs(out)) <= 0.99)) {  // the divergence guard; a NaN fires it too
        out = 0.0;
        for (int m = 0; m < kTaps; ++m) w[m][l] = 0.0;
        ++c.guardCount[static_cast<std::size_t>(l)];
      }
      const double anti = controls[static_cast<std::size_t>(l)].ancOff == 0 ? out : 0.0;
      right[s][l] = static_cast<std::int16_t>(anti * kFullScale);
    }
    c.historyPos = (c.historyPos + 1) % kTaps;
    c.blockCount = (c.blockCount + 1) % c.blockLength;
  }
}

ANC_WIDE_VECTOR_CLONES void processLanes(BlockNlmsLanes<4>& c, const std::int16_t (&capture)[kFramesPerBuffer][4],
                                         std::int16_t (&right)[kFramesPerBuffer][4],
                                         const std::array<ControlState, 4>& controls) {
  processFrames<4>(c, capture, right, controls);
}
ANC_WIDE_VECTOR_CLONES void processLanes(BlockNlmsLanes<8>& c, const std::int16_t (&capture)[kFramesPerBuffer][8],
                                         std::int16_t (&right)[kFramesPerBuffer][8],
                                         const std::array<ControlState, 8>& controls) {
  processFrames<8>(c, capture, right, controls);
}
ANC_WIDE_VECTOR_CLONES void processLanes(BlockNlmsLanes<16>& c, const std::int16_t (&capture)[kFramesPerBuffer][16],
                                         std::int16_t (&right)[kFramesPerBuffer][16],
                                         const std::array<ControlState, 16>& controls) {
  processFrames<16>(c, capture, right, controls);
}

}  // namespace

template <int W>
void BlockNlmsLanes<W>::processBuffer(const std::int16_t (&capture)[kFramesPerBuffer][W],
                                      std::int16_t (&right)[kFramesPerBuffer][W],
                                      const std::array<ControlState, W>& controls) {
  processLanes(*this, capture, right, controls);
}

template class BlockNlmsLanes<4>;
template class BlockNlmsLanes<8>;
template class BlockNlmsLanes<16>;

}  // namespace anc
