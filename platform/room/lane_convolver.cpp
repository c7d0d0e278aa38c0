#include "platform/room/lane_convolver.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/lane_vectors.h"
#include "common/vector_clones.h"
#include "platform/room/fftw_buffer.h"

namespace anc::room {

namespace {

// PathConvolver's dot product for W lanes in vectors V: running sum i takes
// taps i, i + 8, ..., and the eight sums meet in the same order. b taps,
// rows of W lanes from `window`. The eight sums of a group of lanes grow
// side by side, so that their additions overlap rather than wait on each
// other.
template <int W, typename V>
[[gnu::always_inline]] inline void headSums(const double* taps, const double* window, std::size_t b, double* out) {
  constexpr int N = sizeof(V) / sizeof(double);
  for (int q = 0; q < W / N; ++q) {
    V s[8] = {};
    for (std::size_t j = 0; j < b; j += 8) {
      for (std::size_t i = 0; i < 8; ++i) {
        V x;
        std::memcpy(&x, window + (j + i) * W + static_cast<std::size_t>(q * N), sizeof x);
        s[i] += taps[j + i] * x;
      }
    }
    const V sum = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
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
  // Four lanes do not fill an eight-wide vector and G would come out as 0, so W = 4 stays with V4.
  if constexpr (W >= 8) {
    headSums<W, V8>(taps, window, b, out);
  } else {
    headSums<W, V4>(taps, window, b, out);
  }
}
#endif

using Buffer = FftwBuffer;
constexpr auto allocate = allocateFftw;

}  // namespace

// PathConvolver's stretch for each of W lanes: the filter and the plans are
// the path's own, the rest each lane's. A lane's transform input holds the
// block before and the block being filled, side by side, so that a frame
// is written once; its output block is read where the inverse left it.
template <int W>
struct LaneConvolver<W>::Stretch {
  PathConvolver::StretchView view;
  std::size_t block, bins, stride;
  int pos = 0;
  int newest = 0;
  // Lane l's arrays begin l x stride in: a cache line past a power of two,
  // so that one frame's W lanes do not all fall into the same cache set,
  // and aligned alike, as FFTW's plans want.
  Buffer time;                               // size: the last two blocks
  Buffer back;                               // size: the inverse's output, the second half the block's
  std::array<Buffer, W> spectrum;            // 2 x bins, interleaved
  std::array<Buffer, W> inputRe, inputIm;    // partitions x bins: a ring of past blocks' spectra

  explicit Stretch(const PathConvolver::StretchView& v)
      : view(v),
        block(static_cast<std::size_t>(v.block)),
        bins(static_cast<std::size_t>(v.bins)),
        stride(static_cast<std::size_t>(v.size) + 8),
        time(allocate(stride * W)),
        back(allocate(stride * W)) {
    for (int l = 0; l < W; ++l) {
      spectrum[l] = allocate(2 * bins);
      inputRe[l] = allocate(static_cast<std::size_t>(v.partitions) * bins);
      inputIm[l] = allocate(static_cast<std::size_t>(v.partitions) * bins);
    }
  }

  double* timeOf(int l) const { return time.get() + static_cast<std::size_t>(l) * stride; }
  double* backOf(int l) const { return back.get() + static_cast<std::size_t>(l) * stride; }

  void endBlock() {
    newest = (newest + 1) % view.partitions;
    const std::size_t slot = static_cast<std::size_t>(newest) * bins;
    for (int l = 0; l < W; ++l) {
      double* c = spectrum[l].get();
      // The forward plan keeps its input (FFTW's default for real input
      // out of place): the block just filled is the next one's first half.
      double* t = timeOf(l);
      fftw_execute_dft_r2c(static_cast<fftw_plan>(view.forward), t, reinterpret_cast<fftw_complex*>(c));
      splitSpectrum(c, inputRe[l].get() + slot, inputIm[l].get() + slot, bins);
      sumStretchSpectra(c, view.filterRe, view.filterIm, inputRe[l].get(), inputIm[l].get(), bins, view.partitions,
                        newest);
      fftw_execute_dft_c2r(static_cast<fftw_plan>(view.inverse), reinterpret_cast<fftw_complex*>(c), backOf(l));
      std::copy(t + block, t + 2 * block, t);
    }
  }
};

template <int W>
LaneConvolver<W>::LaneConvolver(const AcousticPath& path) : path_(std::make_unique<PathConvolver>(path)) {
  if (!path_->dense()) {
    taps_ = path_->sparseTaps();
    history_.assign(path_->historySize() * W, 0.0);
    // The size is a power of two, so & mask_ wraps like a modulo, and also for negative frames:
    // with 64 rows, n_ = 0 and a delay of 3 read row 61, still zero from assign().
    mask_ = static_cast<std::int64_t>(path_->historySize()) - 1;
    return;
  }
  head_ = path_->head();
  headTaps_ = path_->headTaps();
  window_.assign(2 * static_cast<std::size_t>(head_) * W, 0.0);
  for (const PathConvolver::StretchView& v : path_->stretchViews()) stretches_.push_back(std::make_unique<Stretch>(v));
}

template <int W>
LaneConvolver<W>::~LaneConvolver() = default;

template <int W>
void LaneConvolver<W>::next(const double (&x)[W], double (&y)[W]) {
  if (head_ == 0) {
    double* row = &history_[static_cast<std::size_t>(n_ & mask_) * W];
    for (int l = 0; l < W; ++l) row[l] = x[l];
    double sum[W] = {};
    for (const Tap& t : taps_) {
      const double* past = &history_[static_cast<std::size_t>((n_ - t.delay) & mask_) * W];
      for (int l = 0; l < W; ++l) sum[l] += t.gain * past[l];
    }
    for (int l = 0; l < W; ++l) y[l] = sum[l];
    ++n_;
    return;
  }
  const auto p = static_cast<std::size_t>(pos_), b = static_cast<std::size_t>(head_);
  for (int l = 0; l < W; ++l) window_[p * W + l] = window_[(p + b) * W + l] = x[l];
  pos_ = pos_ + 1 == head_ ? 0 : pos_ + 1;
  static const HeadKernel<W> head = ANC_PICK_KERNEL(&headPlain<W>, &headAvx2<W>, &headAvx512<W>);
  double sum[W], in[W];
  for (int l = 0; l < W; ++l) in[l] = x[l];
  head(headTaps_.data(), &window_[(p + 1) * W], b, sum);
  for (const auto& st : stretches_) {
    Stretch& s = *st;
    if (static_cast<std::size_t>(s.pos) == s.block) {
      s.endBlock();
      s.pos = 0;
    }
    double* t = s.time.get() + s.block + static_cast<std::size_t>(s.pos);
    const double* out = s.back.get() + s.block + static_cast<std::size_t>(s.pos);
    for (std::size_t l = 0; l < W; ++l) {
      t[l * s.stride] = in[l];
      sum[l] += out[l * s.stride];
    }
    ++s.pos;
  }
  for (int l = 0; l < W; ++l) y[l] = sum[l];
}

// next() and the constructor are defined in this file, so another width needs an instantiation
// here and its extern line in the header.
template class LaneConvolver<4>;
template class LaneConvolver<8>;
template class LaneConvolver<16>;

}  // namespace anc::room
