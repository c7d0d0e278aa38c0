#include "platform/room/lane_convolver.h"

#include <cstring>

#include "common/vector_clones.h"

namespace anc::room {

namespace {

using V2 = double __attribute__((vector_size(2 * sizeof(double))));
using V4 = double __attribute__((vector_size(4 * sizeof(double))));
using V8 = double __attribute__((vector_size(8 * sizeof(double))));

// PathConvolver's dot product for W lanes in vectors V: running sum i takes
// taps i, i + 8, ..., and the eight sums meet in the same order. b taps,
// rows of W lanes from `window`.
template <int W, typename V>
[[gnu::always_inline]] inline void headSums(const double* taps, const double* window, std::size_t b, double* out) {
  constexpr int N = sizeof(V) / sizeof(double);
  constexpr int G = W / N;
  V s[8][G];
  for (std::size_t i = 0; i < 8; ++i) {
    V acc[G] = {};
    for (std::size_t j = 0; j < b; j += 8) {
      const double a = taps[j + i];
      const double* row = window + (j + i) * W;
      for (int q = 0; q < G; ++q) {
        V x;
        std::memcpy(&x, row + q * N, sizeof x);
        acc[q] += a * x;
      }
    }
    for (int q = 0; q < G; ++q) s[i][q] = acc[q];
  }
  for (int q = 0; q < G; ++q) {
    const V sum = ((s[0][q] + s[4][q]) + (s[1][q] + s[5][q])) + ((s[2][q] + s[6][q]) + (s[3][q] + s[7][q]));
    std::memcpy(out + q * N, &sum, sizeof sum);
  }
}

template <int W>
using HeadKernel = void (*)(const double*, const double*, std::size_t, double*);

template <int W>
void headPlain(const double* taps, const double* window, std::size_t b, double* out) {
  headSums<W, V2>(taps, window, b, out);
}

#if ANC_X86_DISPATCH
template <int W>
[[gnu::target("avx2")]] void headAvx2(const double* taps, const double* window, std::size_t b, double* out) {
  headSums<W, V4>(taps, window, b, out);
}

template <int W>
[[gnu::target("avx512f")]] void headAvx512(const double* taps, const double* window, std::size_t b, double* out) {
  if constexpr (W >= 8) {
    headSums<W, V8>(taps, window, b, out);
  } else {
    headSums<W, V4>(taps, window, b, out);
  }
}
#endif

template <int W>
HeadKernel<W> chooseHead() {
#if ANC_X86_DISPATCH
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &headAvx512<W>;
  if (__builtin_cpu_supports("avx2")) return &headAvx2<W>;
#endif
  return &headPlain<W>;
}

}  // namespace

template <int W>
LaneConvolver<W>::LaneConvolver(const AcousticPath& path) {
  auto first = std::make_unique<PathConvolver>(path);
  if (!first->dense()) {
    taps_ = first->sparseTaps();
    history_.assign(first->historySize() * W, 0.0);
    mask_ = static_cast<std::int64_t>(first->historySize()) - 1;
    return;
  }
  head_ = first->head();
  headTaps_ = first->headTaps();
  window_.assign(2 * static_cast<std::size_t>(head_) * W, 0.0);
  lanes_.push_back(std::move(first));
  for (int l = 1; l < W; ++l) lanes_.push_back(std::make_unique<PathConvolver>(path));
}

template <int W>
void LaneConvolver<W>::next(const double (&x)[W], double (&y)[W]) {
  if (head_ == 0) {
    double* row = &history_[static_cast<std::size_t>(n_ & mask_) * W];
    for (int l = 0; l < W; ++l) row[l] = x[l];
    for (int l = 0; l < W; ++l) y[l] = 0.0;
    for (const Tap& t : taps_) {
      const double* past = &history_[static_cast<std::size_t>((n_ - t.delay) & mask_) * W];
      for (int l = 0; l < W; ++l) y[l] += t.gain * past[l];
    }
    ++n_;
    return;
  }
  const auto p = static_cast<std::size_t>(pos_), b = static_cast<std::size_t>(head_);
  for (int l = 0; l < W; ++l) window_[p * W + l] = window_[(p + b) * W + l] = x[l];
  pos_ = pos_ + 1 == head_ ? 0 : pos_ + 1;
  static const HeadKernel<W> head = chooseHead<W>();
  double sum[W];
  head(headTaps_.data(), &window_[(p + 1) * W], b, sum);
  for (int l = 0; l < W; ++l) y[l] = lanes_[static_cast<std::size_t>(l)]->addStretches(sum[l], x[l]);
}

template class LaneConvolver<4>;
template class LaneConvolver<8>;
template class LaneConvolver<16>;

}  // namespace anc::room
