// AcousticPath: the impulse response from one loudspeaker to the error
// microphone, held as its non-zero taps (a delay in frames and a gain).
// A delay and gain, a few reflections, or a measured response all fit.
#pragma once

#include <string>
#include <vector>

namespace anc::room {

// The longest path the room takes, in whichever form it comes (a tap list
// or a file): eight seconds of delay, so taps lie at 0..kLongestDelayFrames.
inline constexpr int kLongestDelayFrames = 8 * 8000;
inline constexpr int kLongestPathFrames = kLongestDelayFrames + 1;

// The most the programs' options raise a path by (--primary-gain-db, ...).
inline constexpr double kMostPathGainDb = 60.0;

struct Tap {
  int delay = 0;      // frames, >= 0
  double gain = 0.0;  // linear
};

struct AcousticPath {
  std::vector<Tap> taps;

  int length() const;  // largest delay + 1, 0 when empty

  // "delay:gain[,delay:gain...]", delays in frames; throws std::invalid_argument
  // with a message naming the bad part.
  static AcousticPath parse(const std::string& text);
  // A dense response (one gain per frame, from delay 0); zero taps are dropped.
  static AcousticPath fromSamples(const std::vector<double>& response);
  std::string describe() const;
  // Nothing of any signal comes through: a full-scale input, raised by
  // kMostPathGainDb, stays below half a step of the 16-bit microphone at
  // every frequency (|H(f)| is at most the sum of |gain|). All taps zero is
  // the plainest case; one threshold for both.
  bool inaudible() const;
};

}  // namespace anc::room
