// PathConvolver: one acoustic path applied to a loudspeaker's signal, a
// frame at a time, with no latency.
//
// A sparse path (a delay and a few reflections) is summed tap by tap. A
// dense one (a measured or modelled reverberation, thousands of taps) is
// split by delay: its first `head` taps are a direct dot product per frame,
// and each later stretch of taps is a uniformly partitioned overlap-save
// convolution on FFTW whose block is as long as the stretch's first delay
// (head, 8 x head, 64 x head, ...). A stretch's output for a block needs
// only the input of the blocks before it, so no stretch adds delay, and the
// long ones run in long, cheap blocks.
//
// Allocates nothing once constructed. Deterministic: the same input gives
// the same output bits on the same machine (FFTW may choose other kernels on
// another processor, so another machine may differ in the last bits).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/room/acoustic_path.h"

namespace anc::room {

// FFTW's planner is not thread-safe; the sweep builds rooms on many threads.
// Everything in the process that makes or destroys a plan takes this lock.
std::mutex& fftwPlannerMutex();

// A stretch's output spectrum, in FFTW's interleaved form (2 x bins): over
// the partitions p = 0, 1, ... in turn, the sum of H_p times the input
// spectrum p blocks before the newest, each bin as re += hr xr - hi xi,
// im += hr xi + hi xr, from 0. Filter: partitions x bins, split; input: a
// ring of `partitions` slots of bins, split, `newest` the newest slot.
void sumStretchSpectra(double* spectrum, const double* filterRe, const double* filterIm, const double* inputRe,
                       const double* inputIm, std::size_t bins, int partitions, int newest);

// FFTW's interleaved spectrum (2 x bins) apart into real and imaginary parts.
void splitSpectrum(const double* spectrum, double* re, double* im, std::size_t bins);

class PathConvolver {
 public:
  // At most this many taps are summed one by one; a path with more is dense.
  static constexpr std::size_t kMostDirectTaps = 32;

  // head: taps of a dense path summed directly, the first block (a power of
  // two); 0 chooses by the path's length.
  explicit PathConvolver(const AcousticPath& path, int head = 0);
  ~PathConvolver();
  PathConvolver(const PathConvolver&) = delete;
  PathConvolver& operator=(const PathConvolver&) = delete;

  // Takes the loudspeaker's next sample and returns what the path delivers
  // to the microphone at the same frame.
  double next(double x) { return head_ > 0 ? nextDense(x) : nextSparse(x); }

  // For LaneConvolver, which runs the same path for many signals: the
  // parts of next() that it shares out.
  const std::vector<Tap>& sparseTaps() const { return taps_; }
  std::size_t historySize() const { return history_.size(); }
  const std::vector<double>& headTaps() const { return headTaps_; }
  // The dense path's later stretches: y plus each stretch's output for x,
  // added in turn, as next() adds them to the head's sum.
  double addStretches(double y, double x);
  // A stretch as another convolver may run it: its sizes, its filter's
  // spectra (partitions x bins, scaled by 1/N) and FFTW's plans for its
  // transforms (of arrays from fftw_malloc), valid while this lives.
  struct StretchView {
    int block = 0, size = 0, bins = 0, partitions = 0;
    const double* filterRe = nullptr;
    const double* filterIm = nullptr;
    void* forward = nullptr;  // fftw_plan: size reals to bins complex, its input kept
    void* inverse = nullptr;  // and back
  };
  std::vector<StretchView> stretchViews() const;

  bool dense() const { return head_ > 0; }
  int head() const { return head_; }  // taps summed directly (dense), 0 for a sparse path
  // Blocks of the FFT stretches, shortest first.
  std::vector<int> blocks() const;

 private:
  struct Stretch;

  double nextSparse(double x);
  double nextDense(double x);

  // Sparse: the taps and a power-of-two history.
  std::vector<Tap> taps_;
  std::vector<double> history_;
  std::int64_t mask_ = 0;
  std::int64_t n_ = 0;

  // Dense: the head's taps reversed (headTaps_[j] = h[head - 1 - j]) and a
  // window of 2 * head where each sample is written twice, so that the last
  // `head` samples always lie side by side; then the stretches.
  int head_ = 0;
  int pos_ = 0;
  std::vector<double> headTaps_;
  std::vector<double> window_;
  std::vector<std::unique_ptr<Stretch>> stretches_;
};

}  // namespace anc::room
