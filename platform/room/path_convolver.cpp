#include "platform/room/path_convolver.h"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "common/lane_vectors.h"
#include "common/vector_clones.h"
#include "platform/room/fftw_buffer.h"

namespace anc::room {

std::mutex& fftwPlannerMutex() {
  static std::mutex m;
  return m;
}

namespace {

using Buffer = FftwBuffer;
constexpr auto allocate = allocateFftw;

// Each stretch's block is this many times the one before.
constexpr int kGrowth = 8;

// Eight running sums, each in a fixed order, so that the result is the same
// whatever the vector width: the compiler spreads them over vector
// registers, and their latency overlaps. n is a multiple of eight.
ANC_VECTOR_CLONES double dot(const double* __restrict a, const double* __restrict w, std::size_t n) {
  double s[8] = {};
  for (std::size_t j = 0; j < n; j += 8) {
    for (std::size_t i = 0; i < 8; ++i) s[i] += a[j + i] * w[j + i];
  }
  return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

// A bin's sums stay in registers over all partitions, C bins at a time
// (a vector's worth for C = 4), and are stored once, interleaved.

[[gnu::always_inline]] inline void load4(V4& v, const double* p) { std::memcpy(&v, p, sizeof v); }

template <std::size_t C>
[[gnu::always_inline]] inline void sumBins(double* __restrict spectrum, const double* __restrict hr,
                                           const double* __restrict hi, const double* __restrict xr,
                                           const double* __restrict xi, std::size_t bins, int partitions,
                                           int newest) {
  if constexpr (C % 4 == 0) {
    constexpr std::size_t G = C / 4;
    V4 yr[G] = {}, yi[G] = {};
    int s = newest;
    for (int part = 0; part < partitions; ++part) {
      const std::size_t h = static_cast<std::size_t>(part) * bins, x = static_cast<std::size_t>(s) * bins;
      for (std::size_t g = 0; g < G; ++g) {
        V4 a, b, r, i;
        load4(a, hr + h + 4 * g);
        load4(b, hi + h + 4 * g);
        load4(r, xr + x + 4 * g);
        load4(i, xi + x + 4 * g);
        yr[g] += a * r - b * i;
        yi[g] += a * i + b * r;
      }
      s = s == 0 ? partitions - 1 : s - 1;
    }
    for (std::size_t g = 0; g < G; ++g) {
      // Interleaved back into FFTW's (re, im) pairs; both compilers know this form.
      const V4 low = __builtin_shufflevector(yr[g], yi[g], 0, 4, 1, 5);
      const V4 high = __builtin_shufflevector(yr[g], yi[g], 2, 6, 3, 7);
      std::memcpy(spectrum + 8 * g, &low, sizeof low);
      std::memcpy(spectrum + 8 * g + 4, &high, sizeof high);
    }
  } else {
    double yr[C] = {}, yi[C] = {};
    int s = newest;
    for (int part = 0; part < partitions; ++part) {
      const std::size_t h = static_cast<std::size_t>(part) * bins, x = static_cast<std::size_t>(s) * bins;
      for (std::size_t k = 0; k < C; ++k) {
        yr[k] += hr[h + k] * xr[x + k] - hi[h + k] * xi[x + k];
        yi[k] += hr[h + k] * xi[x + k] + hi[h + k] * xr[x + k];
      }
      s = s == 0 ? partitions - 1 : s - 1;
    }
    for (std::size_t k = 0; k < C; ++k) {
      spectrum[2 * k] = yr[k];
      spectrum[2 * k + 1] = yi[k];
    }
  }
}

ANC_VECTOR_CLONES void sumSpectra(double* spectrum, const double* hr, const double* hi, const double* xr,
                                  const double* xi, std::size_t bins, int partitions, int newest) {
  constexpr std::size_t kChunk = 16;
  std::size_t k = 0;
  for (; k + kChunk <= bins; k += kChunk) {
    sumBins<kChunk>(spectrum + 2 * k, hr + k, hi + k, xr + k, xi + k, bins, partitions, newest);
  }
  for (; k < bins; ++k) sumBins<1>(spectrum + 2 * k, hr + k, hi + k, xr + k, xi + k, bins, partitions, newest);
}

ANC_VECTOR_CLONES void split(const double* __restrict spectrum, double* __restrict re, double* __restrict im,
                             std::size_t bins) {
  for (std::size_t k = 0; k < bins; ++k) {
    re[k] = spectrum[2 * k];
    im[k] = spectrum[2 * k + 1];
  }
}

}  // namespace

void splitSpectrum(const double* spectrum, double* re, double* im, std::size_t bins) { split(spectrum, re, im, bins); }

void sumStretchSpectra(double* spectrum, const double* filterRe, const double* filterIm, const double* inputRe,
                       const double* inputIm, std::size_t bins, int partitions, int newest) {
  sumSpectra(spectrum, filterRe, filterIm, inputRe, inputIm, bins, partitions, newest);
}

// One stretch of the response, taps [block, block * kGrowth) or to the end:
// partition p (p = 1, 2, ...) holds taps [p * block, (p + 1) * block), and
// its spectrum H_p (scaled by 1/N, so the inverse transform needs no
// scaling) meets the spectrum of the input p blocks before the current one.
// Spectra are in split form (real and imaginary parts apart), so that the
// multiply-accumulate over the bins vectorises.
struct PathConvolver::Stretch {
  int block = 0, size = 0, bins = 0, partitions = 0;
  int pos = 0;                 // frame within the current block
  Buffer filterRe, filterIm;   // partitions x bins
  Buffer inputRe, inputIm;     // partitions x bins: a ring of past blocks' spectra
  int newest = 0;              // slot of the newest input spectrum
  Buffer time;                 // size
  Buffer spectrum;             // 2 x bins: FFTW's interleaved form
  Buffer previous, current;    // the last two input blocks
  Buffer out;                  // this stretch's output for the current block
  fftw_plan forward = nullptr, inverse = nullptr;

  Stretch(const std::vector<double>& h, int blockFrames, int lastTap);
  ~Stretch() {
    const std::lock_guard lock(fftwPlannerMutex());
    if (forward != nullptr) fftw_destroy_plan(forward);
    if (inverse != nullptr) fftw_destroy_plan(inverse);
  }
  Stretch(const Stretch&) = delete;
  Stretch& operator=(const Stretch&) = delete;

  double next(double x) {
    if (pos == block) {
      endBlock();
      pos = 0;
    }
    current[static_cast<std::size_t>(pos)] = x;
    return out[static_cast<std::size_t>(pos++)];
  }
  void endBlock();
  void transform(double* re, double* im);
};

PathConvolver::Stretch::Stretch(const std::vector<double>& h, int blockFrames, int lastTap)
    : block(blockFrames),
      size(2 * blockFrames),
      bins(blockFrames + 1),
      partitions((lastTap - blockFrames) / blockFrames + 1),
      filterRe(allocate(static_cast<std::size_t>(bins) * static_cast<std::size_t>(partitions))),
      filterIm(allocate(static_cast<std::size_t>(bins) * static_cast<std::size_t>(partitions))),
      inputRe(allocate(static_cast<std::size_t>(bins) * static_cast<std::size_t>(partitions))),
      inputIm(allocate(static_cast<std::size_t>(bins) * static_cast<std::size_t>(partitions))),
      time(allocate(static_cast<std::size_t>(size))),
      spectrum(allocate(2 * static_cast<std::size_t>(bins))),
      previous(allocate(static_cast<std::size_t>(block))),
      current(allocate(static_cast<std::size_t>(block))),
      out(allocate(static_cast<std::size_t>(block))) {
  const auto b = static_cast<std::size_t>(block);
  {
    const std::lock_guard lock(fftwPlannerMutex());
    auto* c = reinterpret_cast<fftw_complex*>(spectrum.get());
    forward = fftw_plan_dft_r2c_1d(size, time.get(), c, FFTW_ESTIMATE);
    inverse = fftw_plan_dft_c2r_1d(size, c, time.get(), FFTW_ESTIMATE);
  }
  if (forward == nullptr || inverse == nullptr) throw std::runtime_error("FFTW could not plan a transform");
  const double scale = 1.0 / size;
  for (int p = 0; p < partitions; ++p) {
    std::fill(time.get(), time.get() + size, 0.0);
    for (std::size_t j = 0; j < b; ++j) {
      const std::size_t k = (static_cast<std::size_t>(p) + 1) * b + j;
      if (k <= static_cast<std::size_t>(lastTap)) time[j] = h[k] * scale;
    }
    transform(filterRe.get() + static_cast<std::size_t>(p) * static_cast<std::size_t>(bins),
              filterIm.get() + static_cast<std::size_t>(p) * static_cast<std::size_t>(bins));
  }
  std::fill(time.get(), time.get() + size, 0.0);
}

// The block's spectrum joins the ring, and the output for the next block is
// the sum over partitions p of H_p times the spectrum of p blocks before.
void PathConvolver::Stretch::endBlock() {
  const auto b = static_cast<std::size_t>(block), nb = static_cast<std::size_t>(bins);
  std::copy(previous.get(), previous.get() + b, time.get());
  std::copy(current.get(), current.get() + b, time.get() + b);
  std::copy(current.get(), current.get() + b, previous.get());
  newest = (newest + 1) % partitions;
  const std::size_t slot = static_cast<std::size_t>(newest) * nb;
  transform(inputRe.get() + slot, inputIm.get() + slot);

  sumSpectra(spectrum.get(), filterRe.get(), filterIm.get(), inputRe.get(), inputIm.get(), nb, partitions, newest);
  fftw_execute(inverse);
  std::copy(time.get() + b, time.get() + 2 * b, out.get());
}

// The spectrum of `time`, apart into real and imaginary parts.
void PathConvolver::Stretch::transform(double* re, double* im) {
  fftw_execute(forward);
  split(spectrum.get(), re, im, static_cast<std::size_t>(bins));
}

PathConvolver::PathConvolver(const AcousticPath& path, int head) {
  const int length = path.length();
  if (path.taps.size() <= kMostDirectTaps) {
    taps_ = path.taps;
    std::int64_t size = 1;
    while (size < length + 1) size *= 2;
    history_.assign(static_cast<std::size_t>(size), 0.0);
    mask_ = size - 1;
    return;
  }
  std::vector<double> h(static_cast<std::size_t>(length), 0.0);
  for (const Tap& t : path.taps) h[static_cast<std::size_t>(t.delay)] += t.gain;

  head_ = head > 0 ? head : 64;
  const auto b = static_cast<std::size_t>(head_);
  headTaps_.assign(b, 0.0);
  for (std::size_t j = 0; j < b && j < h.size(); ++j) headTaps_[b - 1 - j] = h[j];
  window_.assign(2 * b, 0.0);
  for (int block = head_; block < length; block *= kGrowth) {
    const int last = std::min(length - 1, (kGrowth * block) - 1);
    const bool isLast = last == length - 1;
    stretches_.push_back(std::make_unique<Stretch>(h, block, isLast ? length - 1 : last));
    if (isLast) break;
  }
}

PathConvolver::~PathConvolver() = default;

std::vector<int> PathConvolver::blocks() const {
  std::vector<int> b;
  for (const auto& s : stretches_) b.push_back(s->block);
  return b;
}

double PathConvolver::nextSparse(double x) {
  history_[static_cast<std::size_t>(n_ & mask_)] = x;
  double y = 0.0;
  for (const Tap& t : taps_) y += t.gain * history_[static_cast<std::size_t>((n_ - t.delay) & mask_)];
  ++n_;
  return y;
}

double PathConvolver::nextDense(double x) {
  const auto p = static_cast<std::size_t>(pos_);
  const auto b = static_cast<std::size_t>(head_);
  window_[p] = x;
  window_[p + b] = x;
  pos_ = pos_ + 1 == head_ ? 0 : pos_ + 1;
  return addStretches(dot(headTaps_.data(), window_.data() + p + 1, b), x);
}

std::vector<PathConvolver::StretchView> PathConvolver::stretchViews() const {
  std::vector<StretchView> views;
  for (const auto& s : stretches_) {
    views.push_back({s->block, s->size, s->bins, s->partitions, s->filterRe.get(), s->filterIm.get(), s->forward,
                     s->inverse});
  }
  return views;
}

double PathConvolver::addStretches(double y, double x) {
  for (const auto& s : stretches_) y += s->next(x);
  return y;
}

}  // namespace anc::room
