#include "tools/lab/measure/measurement.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "common/constants.h"
#include "platform/room/fftw_buffer.h"
#include "platform/room/path_convolver.h"
#include "station/wave_ring.h"

namespace anc::measure {

namespace {

// Feedback taps of a primitive polynomial for each order (Fibonacci form).
std::vector<int> feedbackTaps(int order) {
  switch (order) {
    case 10: return {10, 7};
    case 11: return {11, 9};
    case 12: return {12, 11, 10, 4};
    case 13: return {13, 12, 11, 8};
    case 14: return {14, 13, 12, 2};
    case 15: return {15, 14};
    case 16: return {16, 15, 13, 4};
    case 17: return {17, 14};
    default: throw std::invalid_argument("no sequence of order " + std::to_string(order));
  }
}

template <typename Make>
fftw_plan plan(Make make) {
  const std::lock_guard lock(room::fftwPlannerMutex());
  return make();
}

// Circular cross-correlation with the sequence, one period at a time.
class Correlator {
 public:
  explicit Correlator(const std::vector<int>& sequence)
      : n_(static_cast<int>(sequence.size())),
        time_(static_cast<double*>(fftw_malloc(sizeof(double) * static_cast<std::size_t>(n_)))),
        freq_(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * static_cast<std::size_t>(n_ / 2 + 1)))),
        forward_(plan([this] { return fftw_plan_dft_r2c_1d(n_, time_.get(), freq_.get(), FFTW_ESTIMATE); })),
        backward_(plan([this] { return fftw_plan_dft_c2r_1d(n_, freq_.get(), time_.get(), FFTW_ESTIMATE); })) {
    for (int i = 0; i < n_; ++i) time_[i] = sequence[static_cast<std::size_t>(i)];
    fftw_execute(forward_);
    spectrum_.resize(static_cast<std::size_t>(n_) / 2 + 1);
    for (std::size_t i = 0; i < spectrum_.size(); ++i) spectrum_[i] = {freq_[i][0], freq_[i][1]};
    for (int v : sequence) sum_ += v;
  }
  ~Correlator() {
    const std::lock_guard lock(room::fftwPlannerMutex());
    fftw_destroy_plan(forward_);
    fftw_destroy_plan(backward_);
  }
  Correlator(const Correlator&) = delete;
  Correlator& operator=(const Correlator&) = delete;

  // The response whose periodic output is y (one period, full-scale units)
  // for the sequence times `amplitude`.
  std::vector<double> response(const double* y, double amplitude) {
    double total = 0.0;
    for (int i = 0; i < n_; ++i) {
      time_[i] = y[i];
      total += y[i];
    }
    fftw_execute(forward_);
    for (std::size_t i = 0; i < spectrum_.size(); ++i) {
      const std::complex<double> v = std::complex<double>(freq_[i][0], freq_[i][1]) * std::conj(spectrum_[i]);
      freq_[i][0] = v.real();
      freq_[i][1] = v.imag();
    }
    fftw_execute(backward_);
    // The sequence's circular autocorrelation is N at lag 0 and -1 elsewhere,
    // so corr[k] = (N + 1) h[k] - sum(h), and sum(y) = sum(h) sum(s).
    const double sumH = total / sum_;
    std::vector<double> h(static_cast<std::size_t>(n_));
    for (int k = 0; k < n_; ++k) {
      const double corr = time_[k] / n_;  // FFTW's transforms are unnormalised
      h[static_cast<std::size_t>(k)] = (corr + sumH) / (n_ + 1) / amplitude;
    }
    return h;
  }

  // A period's spectrum (bins 0..n/2), and back.
  std::vector<std::complex<double>> spectrum(const std::vector<double>& h) {
    for (int i = 0; i < n_; ++i) time_[i] = h[static_cast<std::size_t>(i)];
    fftw_execute(forward_);
    std::vector<std::complex<double>> out(spectrum_.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {freq_[i][0], freq_[i][1]};
    return out;
  }
  std::vector<double> inverse(const std::vector<std::complex<double>>& x) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      freq_[i][0] = x[i].real();
      freq_[i][1] = x[i].imag();
    }
    fftw_execute(backward_);
    std::vector<double> out(static_cast<std::size_t>(n_));
    for (int i = 0; i < n_; ++i) out[static_cast<std::size_t>(i)] = time_[i] / n_;
    return out;
  }

 private:
  int n_;
  room::FftwArray<double> time_;
  room::FftwArray<fftw_complex> freq_;
  fftw_plan forward_;
  fftw_plan backward_;
  std::vector<std::complex<double>> spectrum_;
  double sum_ = 0.0;
};

int largestTap(const std::vector<double>& h) {
  int best = 0;
  for (int k = 1; k < static_cast<int>(h.size()); ++k) {
    if (std::fabs(h[static_cast<std::size_t>(k)]) > std::fabs(h[static_cast<std::size_t>(best)])) best = k;
  }
  return best;
}

// How much later than `reference` the response with spectrum `h` lies, in
// fractional frames: the whole frames from the peak of their circular
// cross-correlation, the fraction from the slope of the cross-spectrum's
// phase up to 1 kHz, each bin weighted by its strength. Low in the band,
// where half a frame turns the phase by less than an eighth of a turn and
// where a frame's fraction delays every frequency alike: the same response
// a fraction later, or split between two lags (a clock that drops or
// repeats a frame, or a converter's output between two frames), moves by
// that fraction.
constexpr double kPhaseBand = std::numbers::pi / 4.0;
double lagAgainst(Correlator& correlator, const std::vector<std::complex<double>>& h,
                  const std::vector<std::complex<double>>& reference) {
  std::vector<std::complex<double>> cross(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) cross[i] = h[i] * std::conj(reference[i]);
  const std::vector<double> xc = correlator.inverse(cross);
  const int n = static_cast<int>(xc.size());
  const int best = largestTap(xc);
  const int whole = best > n / 2 ? best - n : best;
  double num = 0.0, den = 0.0;
  for (std::size_t i = 1; i < cross.size(); ++i) {
    const double w = 2.0 * std::numbers::pi * static_cast<double>(i) / n;
    if (w > kPhaseBand) break;
    const std::complex<double> c = cross[i] * std::polar(1.0, w * whole);
    const double weight = std::abs(c);
    num += weight * w * -std::arg(c);
    den += weight * w * w;
  }
  return whole + (den > 0.0 ? num / den : 0.0);
}

// A path's drift line: the least-squares slope of its periods' lags over
// their times (frames a frame), through the periods' mean time.
struct DriftLine {
  double slope = 0.0;
  double meanTime = 0.0;
};
DriftLine driftLine(const PathResponse& p) {
  const std::vector<double>& x = p.periodTime;
  const std::vector<double>& y = p.periodLag;
  double mx = 0.0, my = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mx += x[i] / static_cast<double>(x.size());
    my += y[i] / static_cast<double>(x.size());
  }
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
  }
  return {sxx > 0.0 ? sxy / sxx : 0.0, mx};
}

// Noise per tap, from the lags where only noise is: the response is split
// into blocks, the quietest tenth of them sets a first floor, and the noise
// is the mean of every block within the scatter noise alone leaves about
// it. Where the response lies (its early sound, its loudest tap, its
// reverberation) does not matter, nor how long it is, as long as some of
// the period holds none of it.
double noisePerTap(const std::vector<double>& h) {
  constexpr int kBlock = 128;
  std::vector<double> blocks;
  for (std::size_t from = 0; from + kBlock <= h.size(); from += kBlock) {
    double e = 0.0;
    for (std::size_t k = from; k < from + kBlock; ++k) e += h[k] * h[k];
    blocks.push_back(e / kBlock);
  }
  if (blocks.empty()) return 0.0;
  std::vector<double> sorted = blocks;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 10), sorted.end());
  const double floor = sorted[sorted.size() / 10];
  // A block of noise alone scatters by sqrt(2 / kBlock) of its mean.
  const double within = floor * (1.0 + 4.0 * std::sqrt(2.0 / kBlock));
  double sum = 0.0;
  int count = 0;
  for (double e : blocks) {
    if (e <= within) {
      sum += e;
      ++count;
    }
  }
  return count > 0 ? std::sqrt(sum / count) : 0.0;
}

// From a drift that moves the loop by this much within one period on, the
// capture is resampled before the response is taken from it.
constexpr double kResampledFrames = 0.1;

// The interpolating kernel, a Blackman-windowed sinc of 256 taps (flat to
// within 0.1 dB below 3.9 kHz), tabled at kSteps fractions of a frame and
// linearly interpolated between them.
constexpr int kHalf = 128;
constexpr int kSteps = 1024;
const std::vector<double>& kernelTable() {
  static const std::vector<double> table = [] {
    std::vector<double> t(static_cast<std::size_t>(kSteps + 1) * 2 * kHalf);
    for (int step = 0; step <= kSteps; ++step) {
      const double fraction = static_cast<double>(step) / kSteps;
      for (int k = -kHalf + 1; k <= kHalf; ++k) {
        const double x = k - fraction;
        const double window = std::fabs(x) >= kHalf ? 0.0
                                                    : 0.42 + 0.5 * std::cos(std::numbers::pi * x / kHalf) +
                                                          0.08 * std::cos(2.0 * std::numbers::pi * x / kHalf);
        const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        t[static_cast<std::size_t>(step) * 2 * kHalf + static_cast<std::size_t>(k + kHalf - 1)] = sinc * window;
      }
    }
    return t;
  }();
  return table;
}

// The capture between `from` and `to` as a capture clock running with the
// playback clock would have taken it: where the loop's lag moves by `slope`
// frames a frame, the lag it has at `at` throughout.
std::vector<double> undrifted(const std::vector<double>& mic, std::int64_t from, std::int64_t to, double slope,
                              double at) {
  const std::vector<double>& table = kernelTable();
  std::vector<double> out = mic;
  const auto size = static_cast<std::int64_t>(mic.size());
  for (std::int64_t t = from; t < to && t < size; ++t) {
    const double u = (static_cast<double>(t) - slope * at) / (1.0 - slope);
    const auto whole = static_cast<std::int64_t>(std::floor(u));
    const double position = (u - static_cast<double>(whole)) * kSteps;
    const int step = std::min(kSteps - 1, static_cast<int>(position));
    const double between = position - step;
    const double* lower = &table[static_cast<std::size_t>(step) * 2 * kHalf];
    const double* upper = lower + 2 * kHalf;
    double sum = 0.0;
    for (int k = -kHalf + 1; k <= kHalf; ++k) {
      const std::int64_t i = whole + k;
      if (i < 0 || i >= size) continue;
      const auto j = static_cast<std::size_t>(k + kHalf - 1);
      sum += mic[static_cast<std::size_t>(i)] * (lower[j] + between * (upper[j] - lower[j]));
    }
    out[static_cast<std::size_t>(t)] = sum;
  }
  return out;
}

PathResponse measurePath(Correlator& correlator, const std::vector<double>& mic, std::int64_t segmentStart,
                         const Plan& plan, double amplitude) {
  const int n = plan.length();
  PathResponse r;
  std::vector<std::vector<double>> periods;
  for (int p = 1; p <= plan.periods; ++p) {
    const std::int64_t from = segmentStart + static_cast<std::int64_t>(p) * n;
    periods.push_back(correlator.response(&mic[static_cast<std::size_t>(from)], amplitude));
    r.periodTime.push_back(static_cast<double>(from) + n / 2.0);
  }
  // Each period's lag against the middle one: a clock drift moves it from
  // period to period. (Not against their average, which a drift has
  // smeared, and whose phase then turns over at the upper bins.)
  const std::vector<double>& middle = periods[periods.size() / 2];
  const int reference = largestTap(middle);
  const std::vector<std::complex<double>> middleSpectrum = correlator.spectrum(middle);
  for (const std::vector<double>& h : periods) {
    r.periodLag.push_back(reference + lagAgainst(correlator, correlator.spectrum(h), middleSpectrum));
  }
  // The drift taken out before the periods are averaged, to the whole frame
  // (a fraction would spread every tap over the whole period): each period
  // is laid where this path's drift line has it at the periods' mean time,
  // so that a drifting clock does not smear the response over the lags it
  // moved through.
  const DriftLine drift = driftLine(r);
  r.loop.assign(static_cast<std::size_t>(n), 0.0);
  for (std::size_t p = 0; p < periods.size(); ++p) {
    const auto shift = static_cast<int>(std::lround(drift.slope * (r.periodTime[p] - drift.meanTime)));
    for (int k = 0; k < n; ++k) {
      const int from = ((k + shift) % n + n) % n;
      r.loop[static_cast<std::size_t>(k)] += periods[p][static_cast<std::size_t>(from)] / plan.periods;
    }
  }
  r.delay = largestTap(r.loop);
  r.peak = r.loop[static_cast<std::size_t>(r.delay)];
  r.noiseRms = noisePerTap(r.loop);
  r.snrDb = r.peak == 0.0 ? 0.0 : (r.noiseRms > 0.0 ? std::min(150.0, 20.0 * std::log10(std::fabs(r.peak) / r.noiseRms)) : 150.0);
  // What of the response the gating keeps: its energy against the
  // response's, which is all the period holds less what the noise brings.
  const std::vector<double> kept = r.gated();
  double all = 0.0, keptEnergy = 0.0;
  int first = -1, last = -1;
  for (int k = 0; k < n; ++k) {
    const double v = r.loop[static_cast<std::size_t>(k)], g = kept[static_cast<std::size_t>(k)];
    all += v * v;
    keptEnergy += g * g;
    if (g != 0.0) {
      if (first < 0) first = k;
      last = k;
    }
  }
  const double response = std::max(keptEnergy, all - n * r.noiseRms * r.noiseRms);
  r.keptEnergyShare = response > 0.0 ? keptEnergy / response : 0.0;
  r.keptFirst = first;
  r.keptLast = last;
  return r;
}

// Where the loop's largest tap lies among delay, delay + N, delay + 2N...:
// the linear correlation of one period of the sequence with the capture
// from the segment's start plus each candidate. Before the true delay the
// window holds what arrived before the sequence did (nothing of it, or the
// other loudspeaker's response, which a held loop keeps within a period and
// so leaves uncorrelated at these lags); from it on, the whole tap. The
// first window lies in the settling period, where a sound system may still
// move the loop by a few hundred frames, or lose or insert a stretch of
// audio, which splits the tap between two lags: the tap is looked for
// either side, and a fifth of it (well above the noise of one period's
// correlation) is enough.
int wrappedPeriods(const std::vector<int>& sequence, const std::vector<double>& mic, std::int64_t segmentStart,
                   const PathResponse& r, double amplitude, int periods) {
  constexpr int kSettling = 400;  // frames either side
  const double threshold = std::max(0.2 * std::fabs(r.peak), 6.0 * r.noiseRms * std::sqrt(periods));
  // A drifting clock has the first window's tap where the drift line puts
  // it, not where the measured periods' average has it.
  const DriftLine drift = driftLine(r);
  const auto settled = static_cast<std::int64_t>(std::lround(
      drift.slope * (static_cast<double>(segmentStart) + static_cast<double>(sequence.size()) / 2.0 - drift.meanTime)));
  const auto n = static_cast<std::int64_t>(sequence.size());
  for (int j = 0;; ++j) {
    const std::int64_t at = segmentStart + r.delay + settled + j * n;
    if (at + kSettling + n > static_cast<std::int64_t>(mic.size())) return -1;
    for (std::int64_t from = std::max<std::int64_t>(0, at - kSettling); from <= at + kSettling; ++from) {
      double sum = 0.0;
      for (std::int64_t i = 0; i < n; ++i) sum += sequence[static_cast<std::size_t>(i)] * mic[static_cast<std::size_t>(from + i)];
      if (std::fabs(sum / (static_cast<double>(n) * amplitude)) > threshold) return j;
    }
  }
}

}  // namespace

int Plan::orderHolding(double seconds) {
  const double frames = seconds * kSampleRate;
  for (int order = 12; order <= 17; ++order) {
    if ((1 << order) - 1 >= frames) return order;
  }
  throw std::invalid_argument("a loop of " + std::to_string(seconds) + " s is longer than the longest sequence (16.4 s)");
}

std::int16_t Plan::amplitude() const {
  const double a = std::pow(10.0, levelDbfs / 20.0) * kFullScale;
  return static_cast<std::int16_t>(std::clamp(a, 1.0, 32767.0));
}

std::vector<int> maximumLengthSequence(int order) {
  const std::vector<int> taps = feedbackTaps(order);
  const int n = (1 << order) - 1;
  std::vector<int> s(static_cast<std::size_t>(n));
  unsigned state = 1;
  for (int i = 0; i < n; ++i) {
    s[static_cast<std::size_t>(i)] = (state & 1U) != 0 ? 1 : -1;
    unsigned bit = 0;
    for (int t : taps) bit ^= state >> (order - t);
    state = (state >> 1) | ((bit & 1U) << (order - 1));
  }
  return s;
}

std::vector<double> PathResponse::gated() const {
  std::vector<double> h(loop.size(), 0.0);
  // Five times the noise; for a loop with no noise at all, what the
  // transforms' rounding leaves (far below anything a microphone hears).
  const double threshold = std::max(5.0 * noiseRms, std::fabs(peak) * 1e-7);
  for (std::size_t k = 0; k < loop.size(); ++k) {
    if (std::fabs(loop[k]) > threshold && loop[k] != 0.0) h[k] = loop[k];
  }
  return h;
}

Capture runStart(WaveAudio& audio, const Plan& plan, const std::function<bool(std::int64_t)>& idle) {
  const std::vector<int> sequence = maximumLengthSequence(plan.order);
  const int n = plan.length();
  const std::int16_t a = plan.amplitude();
  const std::int64_t segment = static_cast<std::int64_t>(plan.periods + 1) * n;
  Capture c;
  c.mic.reserve(static_cast<std::size_t>(plan.captureFrames() + kFramesPerBuffer));
  auto ring = std::make_unique<WaveRing>(audio);
  ring->start();
  c.captureOpened = ring->captureDevice != nullptr;
  c.playbackOpened = ring->playbackDevice != nullptr;
  std::int64_t written = 0;
  while (c.captureOpened && c.playbackOpened && static_cast<std::int64_t>(c.mic.size()) < plan.captureFrames()) {
    if (!ring->captureReady()) {
      if (!idle(static_cast<std::int64_t>(c.mic.size()))) break;
      continue;
    }
    const int b = ring->bufferIndex;
    // The buffer handed back last is done too: all forty are.
    const WAVEHDR& last = ring->captureHeaders[static_cast<std::size_t>((b + kRingDepth - 1) % kRingDepth)];
    if (written > 0 && (last.dwFlags.load(std::memory_order_acquire) & WHDR_DONE) != 0) c.ringFilled = true;
    for (std::int16_t v : ring->captureBuffer(b)) c.mic.push_back(v);
    auto out = ring->playbackBuffer(b);
    for (int s = 0; s < kFramesPerBuffer; ++s, ++written) {
      std::int16_t left = 0, right = 0;
      if (written < 2 * segment) {
        const auto v = static_cast<std::int16_t>(a * sequence[static_cast<std::size_t>((written % segment) % n)]);
        (written < segment ? left : right) = v;
      }
      out[2 * static_cast<std::size_t>(s)] = left;
      out[2 * static_cast<std::size_t>(s) + 1] = right;
    }
    ring->recycle();
  }
  ring->stop();
  c.complete = static_cast<std::int64_t>(c.mic.size()) >= plan.captureFrames();
  return c;
}

StartResult analyse(const Capture& capture, const Plan& plan) {
  if (!capture.complete) throw std::logic_error("analyse: an incomplete capture");
  const std::vector<int> sequence = maximumLengthSequence(plan.order);
  Correlator correlator(sequence);
  StartResult r;
  std::vector<double> mic(capture.mic.size());
  for (std::size_t i = 0; i < mic.size(); ++i) {
    mic[i] = capture.mic[i] / kFullScale;
    if (atFullScale(capture.mic[i])) ++r.clipped;
  }
  const double amplitude = plan.amplitude() / kFullScale;
  const std::int64_t segment = static_cast<std::int64_t>(plan.periods + 1) * plan.length();
  r.primary = measurePath(correlator, mic, 0, plan, amplitude);
  r.secondary = measurePath(correlator, mic, segment, plan, amplitude);
  // On the capture as it came, whose first period the drift smeared as much
  // as the measured ones.
  r.primary.wrappedPeriods = wrappedPeriods(sequence, mic, 0, r.primary, amplitude, plan.periods);
  r.secondary.wrappedPeriods = wrappedPeriods(sequence, mic, segment, r.secondary, amplitude, plan.periods);
  // A drift that moves the loop within one period smears each period's
  // response over the frames it moved through (and leaves echoes of the
  // sequence at other lags): the capture is resampled onto the capture
  // clock's time as the drift's line has it, and the path measured again.
  // The lags that showed the drift stay.
  for (const auto& [path, start] : {std::pair{&r.primary, std::int64_t{0}}, std::pair{&r.secondary, segment}}) {
    const DriftLine drift = driftLine(*path);
    if (std::fabs(drift.slope) * plan.length() < kResampledFrames) continue;
    const std::vector<double> even = undrifted(mic, start + plan.length(),
                                               start + static_cast<std::int64_t>(plan.periods + 1) * plan.length(),
                                               drift.slope, drift.meanTime);
    PathResponse again = measurePath(correlator, even, start, plan, amplitude);
    again.periodLag = path->periodLag;
    again.periodTime = path->periodTime;
    again.wrappedPeriods = path->wrappedPeriods;
    *path = std::move(again);
  }

  // Before anything arrives: the ring's first second of silence, up to a
  // little before either path's first tap (which may lie well before its
  // loudest).
  auto arrival = [](const PathResponse& p) { return p.keptFirst >= 0 ? std::min(p.keptFirst, p.delay) : p.delay; };
  const int quiet = std::clamp(std::min(arrival(r.primary), arrival(r.secondary)) - 100, 0, 4000);
  double energy = 0.0;
  for (int i = 0; i < quiet; ++i) energy += mic[static_cast<std::size_t>(i)] * mic[static_cast<std::size_t>(i)];
  r.micNoiseDbfs = energy > 0.0 ? std::max(-150.0, 10.0 * std::log10(energy / quiet)) : -150.0;

  // Drift: one slope through both paths' peak centres, each path with its
  // own offset. A playback clock that runs fast plays every later sample
  // earlier: the delay shrinks as it runs.
  double sxy = 0.0, sxx = 0.0;
  std::vector<std::pair<double, double>> residualData;
  for (const PathResponse* p : {&r.primary, &r.secondary}) {
    double mt = 0.0, ml = 0.0;
    for (std::size_t i = 0; i < p->periodLag.size(); ++i) {
      mt += p->periodTime[i] / p->periodLag.size();
      ml += p->periodLag[i] / p->periodLag.size();
    }
    for (std::size_t i = 0; i < p->periodLag.size(); ++i) {
      sxy += (p->periodTime[i] - mt) * (p->periodLag[i] - ml);
      sxx += (p->periodTime[i] - mt) * (p->periodTime[i] - mt);
      residualData.emplace_back(p->periodTime[i] - mt, p->periodLag[i] - ml);
    }
  }
  if (sxx > 0.0) {
    const double slope = sxy / sxx;
    double sse = 0.0;
    for (const auto& [t, l] : residualData) {
      sse += (l - slope * t) * (l - slope * t);
      r.lagJumpFrames = std::max(r.lagJumpFrames, std::abs(l - slope * t));
    }
    const auto dof = static_cast<double>(residualData.size()) - 3.0;
    // The lag moves by -D / (1 + D) frames a frame for a playback clock D fast.
    r.driftPpm = -slope / (1.0 + slope) * 1e6;
    r.driftSigmaPpm = dof > 0.0 ? std::sqrt(sse / dof / sxx) / ((1.0 + slope) * (1.0 + slope)) * 1e6 : 0.0;
  }
  return r;
}

namespace {

// The first lag where either loop has a tap, and the last.
std::pair<int, int> loopExtent(const StartResult& r) {
  int first = static_cast<int>(r.primary.loop.size()), last = 0;
  for (const PathResponse* p : {&r.primary, &r.secondary}) {
    for (int k = 0; k < static_cast<int>(p->loop.size()); ++k) {
      if (p->loop[static_cast<std::size_t>(k)] != 0.0) {
        first = std::min(first, k);
        last = std::max(last, k);
      }
    }
  }
  return {first, last};
}

}  // namespace

// The window startShift fits in: from a little before the earliest the
// onset can arrive to a little after the latest. Little of the steady tone,
// which repeats every period and so cannot tell one period's shift from the
// next.
constexpr std::int64_t kBeforeOnset = 200, kAfterOnset = 1200;

std::int64_t startShiftFrames(const StartResult& measured, std::int64_t firstPlayed, int maxShift) {
  StartResult g;
  g.primary.loop = measured.primary.gated();
  g.secondary.loop = measured.secondary.gated();
  const auto [firstTap, lastTap] = loopExtent(g);
  if (firstTap > lastTap) throw std::invalid_argument("the measured loop is silent");
  return firstPlayed + firstTap + maxShift + kAfterOnset;
}

StartShift startShift(const StartResult& measured, const std::vector<std::int16_t>& capture,
                      const std::vector<std::int16_t>& playback, int maxShift) {
  const StartResult gated = [&] {
    StartResult g = measured;
    g.primary.loop = measured.primary.gated();
    g.secondary.loop = measured.secondary.gated();
    return g;
  }();
  const auto frames = static_cast<std::int64_t>(std::min(capture.size(), playback.size() / 2));
  std::int64_t played = -1;
  for (std::int64_t t = 0; t < frames && played < 0; ++t) {
    if (playback[static_cast<std::size_t>(2 * t)] != 0 || playback[static_cast<std::size_t>(2 * t + 1)] != 0) played = t;
  }
  if (played < 0) throw std::invalid_argument("the station has played nothing yet");
  const auto [firstTap, lastTap] = loopExtent(gated);
  if (firstTap > lastTap) throw std::invalid_argument("the measured loop is silent");
  const std::int64_t arrival = played + firstTap;
  const std::int64_t from = std::max<std::int64_t>(0, arrival - maxShift - kBeforeOnset);
  const std::int64_t to = arrival + maxShift + kAfterOnset;
  if (to > frames) {
    throw std::invalid_argument("the run holds " + std::to_string(frames) + " frames; the tone's onset and what follows it need " +
                                std::to_string(to));
  }
  // The microphone as the measured loops predict it, wide enough for every shift.
  const std::int64_t predictedFrom = from - maxShift, predictedTo = to + maxShift;
  std::vector<double> predicted(static_cast<std::size_t>(predictedTo - predictedFrom), 0.0);
  for (const auto& [loop, channel] : {std::pair{&gated.primary.loop, 0}, std::pair{&gated.secondary.loop, 1}}) {
    for (int k = firstTap; k <= lastTap && k < static_cast<int>(loop->size()); ++k) {
      const double h = (*loop)[static_cast<std::size_t>(k)];
      if (h == 0.0) continue;
      for (std::int64_t m = predictedFrom; m < predictedTo; ++m) {
        const std::int64_t t = m - k;
        if (t < 0 || t >= frames) continue;
        predicted[static_cast<std::size_t>(m - predictedFrom)] += h * playback[static_cast<std::size_t>(2 * t + channel)];
      }
    }
  }
  double heard = 0.0;
  for (std::int64_t m = from; m < to; ++m) heard += static_cast<double>(capture[static_cast<std::size_t>(m)]) * capture[static_cast<std::size_t>(m)];
  if (heard == 0.0) throw std::invalid_argument("the microphone heard nothing around the tone's onset");
  StartShift best;
  double bestResidual = -1.0;
  for (int shift = -maxShift; shift <= maxShift; ++shift) {
    double residual = 0.0;
    for (std::int64_t m = from; m < to && (bestResidual < 0.0 || residual < bestResidual); ++m) {
      const double d = capture[static_cast<std::size_t>(m)] - predicted[static_cast<std::size_t>(m - shift - predictedFrom)];
      residual += d * d;
    }
    if (bestResidual < 0.0 || residual < bestResidual) {
      bestResidual = residual;
      best.frames = shift;
    }
  }
  best.residualDb = bestResidual > 0.0 ? std::max(-150.0, 10.0 * std::log10(bestResidual / heard)) : -150.0;
  best.onset = played + gated.primary.delay + best.frames;
  return best;
}

StartResult shifted(const StartResult& measured, int frames) {
  StartResult r = measured;
  for (PathResponse* p : {&r.primary, &r.secondary}) {
    std::vector<double> loop(p->loop.size() + static_cast<std::size_t>(std::max(0, frames)), 0.0);
    for (std::size_t k = 0; k < p->loop.size(); ++k) {
      const auto to = static_cast<std::int64_t>(k) + frames;
      if (to >= 0) loop[static_cast<std::size_t>(to)] = p->loop[k];
    }
    p->loop = std::move(loop);
    p->delay += frames;
    for (double& lag : p->periodLag) lag += frames;
    if (p->keptFirst >= 0) {
      p->keptFirst = std::max(0, p->keptFirst + frames);
      p->keptLast = std::max(0, p->keptLast + frames);
    }
  }
  return r;
}

double RoomPaths::headStartMs() const { return headStartFrames * 1000.0 / kSampleRate; }

RoomPaths roomPaths(const StartResult& r) {
  const std::vector<double> hp = r.primary.gated(), hs = r.secondary.gated();
  int first = static_cast<int>(hp.size()), last = 0;
  for (const auto* h : {&hp, &hs}) {
    for (int k = 0; k < static_cast<int>(h->size()); ++k) {
      if ((*h)[static_cast<std::size_t>(k)] != 0.0) {
        first = std::min(first, k);
        last = std::max(last, k);
      }
    }
  }
  RoomPaths p;
  const int ring = kRingDepth * kFramesPerBuffer;
  p.headStartFrames = std::max(kRoomHeadStartFrames, ring - first);
  const int offset = ring - p.headStartFrames;  // the lag of delay 0
  const int length = std::max(0, last - offset + 1);
  for (auto [from, to] : {std::pair{&hp, &p.primary}, std::pair{&hs, &p.secondary}}) {
    to->assign(static_cast<std::size_t>(length), 0.0);
    for (int j = 0; j < length; ++j) (*to)[static_cast<std::size_t>(j)] = (*from)[static_cast<std::size_t>(offset) + static_cast<std::size_t>(j)];
  }
  return p;
}

Point responseAt(const std::vector<double>& h, double frequency) {
  std::complex<double> sum = 0.0;
  const double w = 2.0 * std::numbers::pi * frequency / kSampleRate;
  for (std::size_t k = 0; k < h.size(); ++k) {
    if (h[k] != 0.0) sum += h[k] * std::polar(1.0, -w * static_cast<double>(k));
  }
  Point p;
  p.re = sum.real();
  p.im = sum.imag();
  p.gainDb = std::abs(sum) > 0.0 ? 20.0 * std::log10(std::abs(sum)) : -150.0;
  p.phaseDeg = std::arg(sum) * 180.0 / std::numbers::pi;
  return p;
}

}  // namespace anc::measure
