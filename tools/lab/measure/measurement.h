// Measuring the station's loop: an excitation played through the station's
// own ring (the same WaveRing, the same priming, the same one-buffer-in,
// one-buffer-out pace), so that every delay the station lives with is in
// the result: the ring's second, the devices' and the sound system's
// latency, and the skew between the starts of capture and playback.
//
// The excitation is a maximum-length sequence, played periodically on the
// left channel and then on the right. Its circular cross-correlation with
// what the microphone captured is the loop's impulse response, from a
// sample written into a playback buffer to the sample read back from a
// capture buffer, exact for a linear loop whose response is shorter than
// one period.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/wave_audio.h"

namespace anc::measure {

struct Plan {
  // The default holds the ring's second, two seconds of the devices'
  // latency or a long room's reverberation, and more.
  static constexpr double kDefaultLongestLoopSeconds = 3.5;
  int order = 15;            // sequence length 2^order - 1
  int periods = 3;           // measured periods per channel, after one to settle
  double levelDbfs = -20.0;  // every sample of the sequence is at this level
  int length() const { return (1 << order) - 1; }
  // Playback samples of the whole schedule, and capture samples to collect
  // (one period more, for the last response to arrive).
  std::int64_t playFrames() const { return 2LL * (periods + 1) * length(); }
  std::int64_t captureFrames() const { return playFrames() + length(); }
  std::int16_t amplitude() const;
  // The shortest sequence whose period holds a loop (delay and
  // reverberation) this long; throws std::invalid_argument beyond order 17.
  static int orderHolding(double seconds);
};

// The sequence as +1 and -1.
std::vector<int> maximumLengthSequence(int order);

// One start of the devices: what the station's loop captured.
struct Capture {
  std::vector<std::int16_t> mic;  // in the order the station would have processed it
  bool captureOpened = false;
  bool playbackOpened = false;
  bool complete = false;  // every frame the plan needs arrived
  // The loop fell a ring behind: every capture buffer was done when one was
  // taken, so the device may have had nowhere to put what followed, and
  // playback ran dry. The loop lost audio (a stall of the measuring program).
  bool ringFilled = false;
};

// Opens the devices as the station does, plays the plan's schedule through
// the ring and collects the microphone; closes the devices. `idle` is called
// with the frames captured so far whenever no capture buffer is ready; it
// returns false to give up (the
// capture stopped delivering).
Capture runStart(WaveAudio& audio, const Plan& plan, const std::function<bool(std::int64_t captured)>& idle);

struct PathResponse {
  std::vector<double> loop;        // h[k], k = lag in frames from written to read back
  int delay = 0;                   // lag of the largest tap
  double peak = 0.0;               // that tap
  double noiseRms = 0.0;           // noise per tap (where nothing arrives)
  double snrDb = 0.0;              // peak over noise per tap
  std::vector<double> periodLag;   // the response's lag per period, fractional frames
  std::vector<double> periodTime;  // centre of each period's capture window, frames
  // What gated() keeps of the response: the share of its energy (all the
  // period holds less what the noise brings), and the first and last lag
  // kept (-1 when none).
  double keptEnergyShare = 0.0;
  int keptFirst = -1, keptLast = -1;
  // The sequence's circular correlation cannot tell a lag from the same lag
  // plus whole periods; the start of the capture can: where the sequence
  // first arrives. Periods the delay lies beyond `delay`: 0 when the period
  // holds the loop, -1 when the start is too noisy to tell.
  int wrappedPeriods = 0;
  // The taps that stand out of the noise (five times its RMS), the others 0.
  std::vector<double> gated() const;
};

struct StartResult {
  PathResponse primary;    // left channel
  PathResponse secondary;  // right channel
  double micNoiseDbfs = -150.0;  // what the microphone hears before anything plays
  std::int64_t clipped = 0;      // samples at full scale
  double driftPpm = 0.0;         // playback clock against capture, as the virtual room's --drift-ppm
  double driftSigmaPpm = 0.0;    // its standard error
  // How far one period's delay lies off the drift's line, frames: more than
  // a frame or so is audio the sound system lost or inserted mid-measurement.
  double lagJumpFrames = 0.0;
};

StartResult analyse(const Capture& capture, const Plan& plan);

// Where a later start's loop lies against a measured one. The devices start
// on their own, so the offset between capture and playback moves from start
// to start; it is common to both paths (they leave in one stereo stream),
// and the room's own part stays put: one shift serves both.
struct StartShift {
  int frames = 0;            // this start's loop is this much longer
  double residualDb = 0.0;   // what the shifted loop leaves unexplained of what was heard
  std::int64_t onset = 0;    // the capture frame where the measured loop has the tone arrive, shifted
};
// From a station run's first seconds (the capture it processed and the
// stereo playback it wrote, from its first buffer on): the shift, within
// +-maxShift frames, that lays the measured loops' prediction of the
// microphone best over what it heard around the tone's onset. Throws
// std::invalid_argument when the run does not yet hold the onset and the
// seconds after it.
StartShift startShift(const StartResult& measured, const std::vector<std::int16_t>& capture,
                      const std::vector<std::int16_t>& playback, int maxShift = 1000);
// The frames of capture startShift needs, from the first buffer on, when
// the first frame played is `firstPlayed`: the end of its window around the
// onset.
std::int64_t startShiftFrames(const StartResult& measured, std::int64_t firstPlayed, int maxShift = 1000);
// The measured start as the shifted one would have measured it.
StartResult shifted(const StartResult& measured, int frames);

// The measured loop as the virtual room models it: a path's sample j is
// its gain at delay j, and capture starts headStartFrames after playback.
// In the room a sample written at n is read back at n + ring + delay - head
// start, so the paths are the loop's responses from lag ring - head start
// on; the room's own 2 ms head start unless the loop is shorter than that
// allows. Gated (only what stands out of the noise), as long as the longer
// of the two.
struct RoomPaths {
  std::vector<double> primary, secondary;
  int headStartFrames = 0;
  double headStartMs() const;
};
inline constexpr int kRoomHeadStartFrames = 16;
RoomPaths roomPaths(const StartResult& r);

// Gain and phase (degrees, -180..180) of a response at f Hz.
struct Point {
  double gainDb = 0.0;
  double phaseDeg = 0.0;
  double re = 0.0, im = 0.0;
};
Point responseAt(const std::vector<double>& h, double frequency);

}  // namespace anc::measure
