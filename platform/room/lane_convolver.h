// LaneConvolver: one acoustic path applied to W loudspeaker signals at
// once, lane l's output bit for bit what a PathConvolver of its own gives
// lane l's signal.
//
// A sparse path's taps and a dense path's head (its direct dot product, in
// the same eight running sums) run across the lanes, in the machine's
// vectors. The FFT stretches share the path's filter spectra and FFTW's
// plans, and run lane by lane on each lane's own arrays, as the path's
// PathConvolver runs them: FFTW's transforms give other bits when batched
// across lanes, and are slower so.
#pragma once

#include <memory>
#include <vector>

#include "platform/room/path_convolver.h"

namespace anc::room {

template <int W>
class LaneConvolver {
 public:
  explicit LaneConvolver(const AcousticPath& path);
  ~LaneConvolver();
  LaneConvolver(const LaneConvolver&) = delete;
  LaneConvolver& operator=(const LaneConvolver&) = delete;

  // x[l]: lane l's next loudspeaker sample; y[l] gets what the path
  // delivers to lane l's microphone at the same frame.
  void next(const double (&x)[W], double (&y)[W]);

 private:
  struct Stretch;
  std::unique_ptr<PathConvolver> path_;  // its filters and plans serve every lane
  std::vector<std::unique_ptr<Stretch>> stretches_;
  // Sparse: the taps, and a power-of-two history, row n & mask_ of W lanes.
  std::vector<Tap> taps_;
  std::vector<double> history_;
  std::int64_t mask_ = 0;
  std::int64_t n_ = 0;
  // Dense: the head's taps reversed, and a window of 2 x head rows, each
  // frame written twice, as PathConvolver keeps it.
  int head_ = 0;
  int pos_ = 0;
  std::vector<double> headTaps_;
  std::vector<double> window_;
};

extern template class LaneConvolver<4>;
extern template class LaneConvolver<8>;
extern template class LaneConvolver<16>;

}  // namespace anc::room
