#include "dsp/block_nlms_lanes.h"

#include <cmath>
#include <cstring>

#include "common/lane_vectors.h"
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
  for (int m = 0; m < kTaps; ++m) {
    for (int l = 0; l < W; ++l) reference[m][l] = weights[m][l] = gradient[m][l] = 0.0;
  }
  for (double& p : refPower) p = 0.0;
  historyPos = 0;
  blockCount = 0;
  blockLength = BlockNlmsCanceller::kDefaultBlockLength;
  phaseIndex = 0;
  tone = tones;
  updateCount.fill(0);
  guardCount.fill(0);
}

namespace {

// dst = yes in the lanes of `take`.
template <typename V>
[[gnu::always_inline]] inline void setWhere(const MaskOf<V>& take, const V& yes, V& dst) {
  using M = MaskOf<V>;
  dst = reinterpret_cast<V>((reinterpret_cast<const M&>(yes) & take) | (reinterpret_cast<const M&>(dst) & ~take));
}

// The canceller's frame, lane by lane in vector operations: each row of W
// lanes is G vectors V of N lanes. The tap loops visit the ring as two
// contiguous runs, as the canceller's do; each lane's sums receive their
// terms in tap order.
template <int W, typename V>
[[gnu::always_inline]] inline void processFrames(BlockNlmsLanes<W>& c, const std::int16_t (&capture)[kFramesPerBuffer][W],
                                                 std::int16_t (&right)[kFramesPerBuffer][W],
                                                 const std::array<ControlState, W>& controls) {
  constexpr int N = sizeof(V) / sizeof(double);
  constexpr int G = W / N;
  using M = MaskOf<V>;
  using Row = V[G];
  alignas(64) double steps[W] = {};
  alignas(64) std::int64_t free[W] = {};
  bool anyMayUpdate = false;
  for (int l = 0; l < W; ++l) {
    steps[l] = controls[l].stepSize;
    free[l] = controls[l].updateFixed == 0 ? -1 : 0;
    anyMayUpdate = anyMayUpdate || controls[l].updateFixed == 0;
  }
  V step[G];
  M mayUpdate[G];
  std::memcpy(step, steps, sizeof step);
  std::memcpy(mayUpdate, free, sizeof mayUpdate);
  const double length = static_cast<double>(c.blockLength);
  Row* const ref = reinterpret_cast<Row*>(c.reference);
  Row* const w = reinterpret_cast<Row*>(c.weights);
  Row* const g = reinterpret_cast<Row*>(c.gradient);
  Row& power = *reinterpret_cast<Row*>(c.refPower);

  for (int s = 0; s < kFramesPerBuffer; ++s) {
    const int k = c.historyPos;
    alignas(64) double in[W] = {};
    for (int l = 0; l < W; ++l) {
      in[l] = static_cast<double>(capture[s][l]);
      c.reference[k][l] = (*c.tone[l])[static_cast<std::size_t>(c.phaseIndex)];
    }
    V e[G], acc[G], y[G];
    std::memcpy(e, in, sizeof e);
    for (int q = 0; q < G; ++q) {
      e[q] = e[q] / kFullScale;
      acc[q] = power[q];
      y[q] = V{};
    }
    c.phaseIndex = (c.phaseIndex + 1) % kSampleRate;

    // P, g and (where no update can run) y take each tap's term in tap order.
    const bool fused = c.blockCount != 0 || !anyMayUpdate;
    if (fused) {
      for (int m = 0; m <= k; ++m) {
        for (int q = 0; q < G; ++q) {
          const V r = ref[k - m][q];
          acc[q] = acc[q] + r * r;
          g[m][q] = g[m][q] + r * e[q];
          y[q] = y[q] + r * w[m][q];
        }
      }
      for (int m = k + 1; m < kTaps; ++m) {
        for (int q = 0; q < G; ++q) {
          const V r = ref[kTaps + k - m][q];
          acc[q] = acc[q] + r * r;
          g[m][q] = g[m][q] + r * e[q];
          y[q] = y[q] + r * w[m][q];
        }
      }
    } else {
      for (int m = 0; m <= k; ++m) {
        for (int q = 0; q < G; ++q) {
          const V r = ref[k - m][q];
          acc[q] = acc[q] + r * r;
          g[m][q] = g[m][q] + r * e[q];
        }
      }
      for (int m = k + 1; m < kTaps; ++m) {
        for (int q = 0; q < G; ++q) {
          const V r = ref[kTaps + k - m][q];
          acc[q] = acc[q] + r * r;
          g[m][q] = g[m][q] + r * e[q];
        }
      }
    }
    if (!fused) {
      // The lanes that update: free to, and with power to divide by.
      for (int q = 0; q < G; ++q) {
        const M update = mayUpdate[q] & (acc[q] != 0.0);
        bool any = false;
        for (int i = 0; i < N; ++i) any = any || update[i] != 0;
        if (!any) continue;
        const V p = acc[q] / length;
        const V zero{};
        for (int m = 0; m < kTaps; ++m) {
          const V next = w[m][q] - ((step[q] * g[m][q]) / length) / p;
          setWhere<V>(update, next, w[m][q]);
          setWhere<V>(update, zero, g[m][q]);
        }
        setWhere<V>(update, zero, acc[q]);
        for (int i = 0; i < N; ++i) c.updateCount[static_cast<std::size_t>(q) * N + static_cast<std::size_t>(i)] += update[i] != 0 ? 1 : 0;
      }
      for (int m = 0; m <= k; ++m) {
        for (int q = 0; q < G; ++q) y[q] = y[q] + ref[k - m][q] * w[m][q];
      }
      for (int m = k + 1; m < kTaps; ++m) {
        for (int q = 0; q < G; ++q) y[q] = y[q] + ref[kTaps + k - m][q] * w[m][q];
      }
    }
    for (int q = 0; q < G; ++q) power[q] = acc[q];

    for (int l = 0; l < W; ++l) {
      double out = y[l / N][l % N];
      if (!(std::trunc(std::fabs(out)) <= 0.99)) {  // the divergence guard; a NaN fires it too
        out = 0.0;
        for (int m = 0; m < kTaps; ++m) c.weights[m][l] = 0.0;
        ++c.guardCount[static_cast<std::size_t>(l)];
      }
      const double anti = controls[static_cast<std::size_t>(l)].ancOff == 0 ? out : 0.0;
      right[s][l] = static_cast<std::int16_t>(anti * kFullScale);
    }
    c.historyPos = (c.historyPos + 1) % kTaps;
    c.blockCount = (c.blockCount + 1) % c.blockLength;
  }
}

template <int W>
using Kernel = void (*)(BlockNlmsLanes<W>&, const std::int16_t (&)[kFramesPerBuffer][W],
                        std::int16_t (&)[kFramesPerBuffer][W], const std::array<ControlState, W>&);

// One kernel per instruction set; every one gives the same bits.
template <int W>
void kernelPlain(BlockNlmsLanes<W>& c, const std::int16_t (&capture)[kFramesPerBuffer][W],
                 std::int16_t (&right)[kFramesPerBuffer][W], const std::array<ControlState, W>& controls) {
  processFrames<W, V2>(c, capture, right, controls);
}

#if ANC_X86_DISPATCH
template <int W>
[[gnu::target("avx2")]] void kernelAvx2(BlockNlmsLanes<W>& c, const std::int16_t (&capture)[kFramesPerBuffer][W],
                                       std::int16_t (&right)[kFramesPerBuffer][W],
                                       const std::array<ControlState, W>& controls) {
  processFrames<W, V4>(c, capture, right, controls);
}

template <int W>
[[gnu::target("avx512f")]] void kernelAvx512(BlockNlmsLanes<W>& c, const std::int16_t (&capture)[kFramesPerBuffer][W],
                                            std::int16_t (&right)[kFramesPerBuffer][W],
                                            const std::array<ControlState, W>& controls) {
  if constexpr (W >= 8) {
    processFrames<W, V8>(c, capture, right, controls);
  } else {
    processFrames<W, V4>(c, capture, right, controls);
  }
}
#endif

}  // namespace

template <int W>
void BlockNlmsLanes<W>::processBuffer(const std::int16_t (&capture)[kFramesPerBuffer][W],
                                      std::int16_t (&right)[kFramesPerBuffer][W],
                                      const std::array<ControlState, W>& controls) {
  static const Kernel<W> kernel = ANC_PICK_KERNEL(&kernelPlain<W>, &kernelAvx2<W>, &kernelAvx512<W>);
  kernel(*this, capture, right, controls);
}

template class BlockNlmsLanes<4>;
template class BlockNlmsLanes<8>;
template class BlockNlmsLanes<16>;

}  // namespace anc
