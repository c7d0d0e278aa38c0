/*
 * Filters W signals through one path, keeping samples as rows of W adjacent doubles so that one
 * vector operation serves several lanes. next() either sums a short tap list from a ring of rows,
 * or takes the head's dot product and adds what each stretch worked out in advance. A stretch
 * gathers rows until its block is full, and the following call runs endBlock() before it reads
 * output. The kernels differ in vector width but keep one order of additions, on which equality
 * with PathConvolver's bits rests. Filter spectra and plans are borrowed from path_, which must
 * outlive the stretches.
 */
#include "platform/room/lane_convolver.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/vector_clones.h"
#include "platform/room/fftw_buffer.h"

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
  // N lanes fit a vector and G vectors make a row: W = 16 with V4 gives N = 4 and G = 4. W must be
  // a multiple of N, or the last lanes would be left out.
  constexpr int N = sizeof(V) / sizeof(double);
  constexpr int G = W / N;
  V s[8][G];
  for (std::size_t i = 0; i < 8; ++i) {
    V acc[G] = {};
    // With b not a multiple of eight, the last step would read past the taps and the window.
    for (std::size_t j = 0; j < b; j += 8) {
      const double a = taps[j + i];
      const double* row = window + (j + i) * W;
      for (int q = 0; q < G; ++q) {
        V x;
        // memcpy loads without asking for vector alignment, which rows inside a std::vector of
        // doubles need not have.
        std::memcpy(&x, row + q * N, sizeof x);
        acc[q] += a * x;
      }
    }
    for (int q = 0; q < G; ++q) s[i][q] = acc[q];
  }
  for (int q = 0; q < G; ++q) {
    // Floating-point addition is not associative, so this pairing has to stay the one dot() uses
    // in PathConvolver.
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
  // Four lanes do not fill an eight-wide vector and G would come out as 0, so W = 4 stays with V4.
  if constexpr (W >= 8) {
    headSums<W, V8>(taps, window, b, out);
  } else {
    headSums<W, V4>(taps, window, b, out);
  }
}
#endif

// sum += H x over `bins` bins of W lanes, as PathConvolver's multiplyAdd
// takes each bin: re += hr xr - hi xi, im += hr xi + hi xr.
template <int W, typename V>
[[gnu::always_inline]] inline void spectraSums(double* sumRe, double* sumIm, const double* hr, const double* hi,
                                               const double* xr, const double* xi, std::size_t bins) {
  constexpr int N = sizeof(V) / sizeof(double);
  for (std::size_t k = 0; k < bins; ++k) {
    const double a = hr[k], b = hi[k];
    for (int q = 0; q < W / N; ++q) {
      const std::size_t at = k * W + static_cast<std::size_t>(q * N);
      V yr, yi, r, i;
      std::memcpy(&yr, sumRe + at, sizeof yr);
      std::memcpy(&yi, sumIm + at, sizeof yi);
      std::memcpy(&r, xr + at, sizeof r);
      std::memcpy(&i, xi + at, sizeof i);
      yr += a * r - b * i;
      yi += a * i + b * r;
      std::memcpy(sumRe + at, &yr, sizeof yr);
      std::memcpy(sumIm + at, &yi, sizeof yi);
    }
  }
}

using SpectraKernel = void (*)(double*, double*, const double*, const double*, const double*, const double*,
                               std::size_t);

template <int W>
void spectraPlain(double* sr, double* si, const double* hr, const double* hi, const double* xr, const double* xi,
                  std::size_t bins) {
  spectraSums<W, V2>(sr, si, hr, hi, xr, xi, bins);
}

#if ANC_X86_DISPATCH
template <int W>
[[gnu::target("avx2")]] void spectraAvx2(double* sr, double* si, const double* hr, const double* hi,
                                         const double* xr, const double* xi, std::size_t bins) {
  spectraSums<W, V4>(sr, si, hr, hi, xr, xi, bins);
}

template <int W>
[[gnu::target("avx512f")]] void spectraAvx512(double* sr, double* si, const double* hr, const double* hi,
                                              const double* xr, const double* xi, std::size_t bins) {
  if constexpr (W >= 8) {
    spectraSums<W, V8>(sr, si, hr, hi, xr, xi, bins);
  } else {
    spectraSums<W, V4>(sr, si, hr, hi, xr, xi, bins);
  }
}
#endif

using Buffer = FftwBuffer;
constexpr auto allocate = allocateFftw;

}  // namespace

// PathConvolver's stretch for W lanes: rows of W lanes for the blocks in
// time, the input spectra and their sums; the filter and the plans are the
// path's own.
template <int W>
struct LaneConvolver<W>::Stretch {
  PathConvolver::StretchView view;
  std::size_t block, bins;
  int pos = 0;
  int newest = 0;
  // out starts as zeros, which is right for the first block: this stretch's taps begin at a delay
  // of `block` frames, so nothing can have arrived yet.
  Buffer current, previous, out;  // block x W
  Buffer inputRe, inputIm;        // partitions x bins x W: a ring of past blocks' spectra
  Buffer sumRe, sumIm;            // bins x W
  // One array per lane, because the borrowed plans transform a single contiguous signal;
  // fftw_malloc gives the alignment they were planned with.
  std::array<Buffer, W> time, spectrum;  // each lane's transform: size; 2 x bins

  explicit Stretch(const PathConvolver::StretchView& v)
      : view(v),
        block(static_cast<std::size_t>(v.block)),
        bins(static_cast<std::size_t>(v.bins)),
        current(allocate(block * W)),
        previous(allocate(block * W)),
        out(allocate(block * W)),
        inputRe(allocate(static_cast<std::size_t>(v.partitions) * bins * W)),
        inputIm(allocate(static_cast<std::size_t>(v.partitions) * bins * W)),
        sumRe(allocate(bins * W)),
        sumIm(allocate(bins * W)) {
    for (int l = 0; l < W; ++l) {
      time[l] = allocate(static_cast<std::size_t>(v.size));
      spectrum[l] = allocate(2 * bins);
    }
  }

  // Rows of lanes are taken apart into each lane's arrays and put back
  // together a whole block at a time, so that memory is read in order.
  void endBlock() {
    newest = (newest + 1) % view.partitions;
    const std::size_t slot = static_cast<std::size_t>(newest) * bins * W;
    for (std::size_t j = 0; j < block; ++j) {
      const double* before = previous.get() + j * W;
      const double* now = current.get() + j * W;
      for (int l = 0; l < W; ++l) {
        time[l][j] = before[l];
        time[l][block + j] = now[l];
      }
    }
    for (int l = 0; l < W; ++l) {
      fftw_execute_dft_r2c(static_cast<fftw_plan>(view.forward), time[l].get(),
                           reinterpret_cast<fftw_complex*>(spectrum[l].get()));
    }
    for (std::size_t k = 0; k < bins; ++k) {
      double* re = inputRe.get() + slot + k * W;
      double* im = inputIm.get() + slot + k * W;
      for (int l = 0; l < W; ++l) {
        re[l] = spectrum[l][2 * k];
        im[l] = spectrum[l][2 * k + 1];
      }
    }
    std::copy(current.get(), current.get() + block * W, previous.get());

    static const SpectraKernel sums = ANC_PICK_KERNEL(&spectraPlain<W>, &spectraAvx2<W>, &spectraAvx512<W>);
    std::fill(sumRe.get(), sumRe.get() + bins * W, 0.0);
    std::fill(sumIm.get(), sumIm.get() + bins * W, 0.0);
    // Partition 0 meets the newest spectrum and later partitions step back round the ring: with 3
    // partitions and newest = 1, the slots are taken as 1, 0, 2.
    int s = newest;
    for (int part = 0; part < view.partitions; ++part) {
      const std::size_t h = static_cast<std::size_t>(part) * bins, x = static_cast<std::size_t>(s) * bins * W;
      sums(sumRe.get(), sumIm.get(), view.filterRe + h, view.filterIm + h, inputRe.get() + x, inputIm.get() + x, bins);
      s = s == 0 ? view.partitions - 1 : s - 1;
    }
    for (std::size_t k = 0; k < bins; ++k) {
      const double* re = sumRe.get() + k * W;
      const double* im = sumIm.get() + k * W;
      for (int l = 0; l < W; ++l) {
        spectrum[l][2 * k] = re[l];
        spectrum[l][2 * k + 1] = im[l];
      }
    }
    for (int l = 0; l < W; ++l) {
      // FFTW's complex-to-real transform may overwrite its input, which does no harm because
      // spectrum is filled afresh from the sums for each block.
      fftw_execute_dft_c2r(static_cast<fftw_plan>(view.inverse), reinterpret_cast<fftw_complex*>(spectrum[l].get()),
                           time[l].get());
    }
    // The first half of the inverse transform is spoiled by circular wrap-around, so the second
    // half alone is kept. No division by the size is needed, as the filter spectra already carry
    // it.
    for (std::size_t j = 0; j < block; ++j) {
      double* row = out.get() + j * W;
      for (int l = 0; l < W; ++l) row[l] = time[l][block + j];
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
    for (int l = 0; l < W; ++l) y[l] = 0.0;
    for (const Tap& t : taps_) {
      const double* past = &history_[static_cast<std::size_t>((n_ - t.delay) & mask_) * W];
      for (int l = 0; l < W; ++l) y[l] += t.gain * past[l];
    }
    ++n_;
    return;
  }
  const auto p = static_cast<std::size_t>(pos_), b = static_cast<std::size_t>(head_);
  // Two copies head_ rows apart keep the latest head_ frames contiguous: with head_ = 64 and p =
  // 5, rows 6 to 69 run from oldest to newest, and row 69 meets headTaps_[63], the tap of delay 0.
  for (int l = 0; l < W; ++l) window_[p * W + l] = window_[(p + b) * W + l] = x[l];
  pos_ = pos_ + 1 == head_ ? 0 : pos_ + 1;
  static const HeadKernel<W> head = ANC_PICK_KERNEL(&headPlain<W>, &headAvx2<W>, &headAvx512<W>);
  double sum[W];
  head(headTaps_.data(), &window_[(p + 1) * W], b, sum);
  // y is written here while the stretches still have x to read, so x and y must be separate
  // arrays.
  for (int l = 0; l < W; ++l) y[l] = sum[l];
  for (const auto& st : stretches_) {
    Stretch& s = *st;
    if (static_cast<std::size_t>(s.pos) == s.block) {
      s.endBlock();
      s.pos = 0;
    }
    double* current = s.current.get() + static_cast<std::size_t>(s.pos) * W;
    const double* out = s.out.get() + static_cast<std::size_t>(s.pos) * W;
    for (int l = 0; l < W; ++l) {
      current[l] = x[l];
      y[l] += out[l];
    }
    ++s.pos;
  }
}

// next() and the constructor are defined in this file, so another width needs an instantiation
// here and its extern line in the header.
template class LaneConvolver<4>;
template class LaneConvolver<8>;
template class LaneConvolver<16>;

}  // namespace anc::room
