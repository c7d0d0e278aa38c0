#include "platform/room/path_convolver.h"

#include <fftw3.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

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

// y += h x over the bins, element by element: exact at any vector width.
ANC_VECTOR_CLONES void multiplyAdd(double* __restrict yr, double* __restrict yi, const double* __restrict hr,
                                   const double* __restrict hi, const double* __restrict xr,
                                   const double* __restrict xi, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    yr[k] += hr[k] * xr[k] - hi[k] * xi[k];
    yi[k] += hr[k] * xi[k] + hi[k] * xr[k];
  }
}

}  // namespace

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
  Buffer time, sumRe, sumIm;   // size; bins; bins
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
      sumRe(allocate(static_cast<std::size_t>(bins))),
      sumIm(allocate(static_cast<std::size_t>(bins))),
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

  std::fill(sumRe.get(), sumRe.get() + nb, 0.0);
  std::fill(sumIm.get(), sumIm.get() + nb, 0.0);
  int s = newest;
  for (int part = 0; part < partitions; ++part) {
    const std::size_t hOff = static_cast<std::size_t>(part) * nb, xOff = static_cast<std::size_t>(s) * nb;
    multiplyAdd(sumRe.get(), sumIm.get(), filterRe.get() + hOff, filterIm.get() + hOff, inputRe.get() + xOff,
                inputIm.get() + xOff, nb);
    s = s == 0 ? partitions - 1 : s - 1;
  }
  for (std::size_t k = 0; k < nb; ++k) {
    spectrum[2 * k] = sumRe[k];
    spectrum[2 * k + 1] = sumIm[k];
  }
  fftw_execute(inverse);
  std::copy(time.get() + b, time.get() + 2 * b, out.get());
}

// The spectrum of `time`, apart into real and imaginary parts.
void PathConvolver::Stretch::transform(double* re, double* im) {
  fftw_execute(forward);
  for (std::size_t k = 0; k < static_cast<std::size_t>(bins); ++k) {
    re[k] = spectrum[2 * k];
    im[k] = spectrum[2 * k + 1];
  }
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
