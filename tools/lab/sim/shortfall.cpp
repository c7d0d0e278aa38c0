#include "tools/lab/sim/shortfall.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>

#include "common/constants.h"
#include "tools/lab/sim/format.h"

namespace anc::sim {

namespace {

constexpr double kToneAmplitude = 0.8;      // of full scale: the tone the station plays
constexpr double kNarrowMarginDeg = 15.0;   // updates barely move the weights below this
constexpr double kLoudAntiNoise = 0.5;      // the loop's overshoot reaches the guard from here
constexpr double kComfortableAntiNoise = 0.4;
constexpr double kFloorMarginDb = 16.0;     // a floor this close caps the figure near 10 dB
// Below full scale by this much the tone leaves room for the anti-noise's
// overshoot while the canceller converges (the two add up to twice the tone).
constexpr double kClipHeadroomDb = 6.0;

std::complex<double> at(const room::AcousticPath& p, double frequency, int extraDelay) {
  std::complex<double> sum = 0.0;
  const double w = 2.0 * std::numbers::pi * frequency / kSampleRate;
  for (const room::Tap& t : p.taps) sum += t.gain * std::polar(1.0, -w * (t.delay + extraDelay));
  return sum;
}


std::string louderBy(double antiNoise) {
  return formatNumbers("make the anti-noise loudspeaker louder, or the noise quieter, by %.0f dB",
             std::ceil(20.0 * std::log10(antiNoise / kComfortableAntiNoise)));
}

}  // namespace

ToneFacts toneFacts(const room::RoomConfig& room, double frequency) {
  ToneFacts f;
  f.frequency = frequency;
  // From a sample the canceller writes to the one it reads back: the ring,
  // less the head start, and the secondary path.
  const int ring = kRingDepth * kFramesPerBuffer - room.headStartFrames;
  const std::complex<double> s = at(room.secondary, frequency, ring), p = at(room.primary, frequency, 0);
  f.reverse = s.real() < 0.0;
  f.marginDeg = std::fabs(90.0 - std::fabs(std::arg(s) * 180.0 / std::numbers::pi));
  f.antiNoise = std::abs(s) > 0.0 ? kToneAmplitude * std::abs(p) / std::abs(s) : 1e9;
  if (room.sensorNoise) {
    const double tone = kToneAmplitude * std::abs(p) / std::sqrt(2.0);
    f.noiseFloorDb = tone > 0.0 ? 20.0 * std::log10(tone) - room.noiseDbfs : -1e9;
  }
  return f;
}

ToneClip toneClip(const room::RoomConfig& room, double frequency) {
  ToneClip c;
  // The station's tone is a 16-bit sine; in steady state the path turns it
  // into a sine of amplitude |Hp(f)| times its own.
  const double peak = std::floor(kToneAmplitude * kFullScale) / kFullScale * std::abs(at(room.primary, frequency, 0));
  if (peak <= 0.0) return c;
  c.peakDbfs = 20.0 * std::log10(peak);
  c.clips = peak * kFullScale >= 32767.0;
  if (c.clips) c.turnDownDb = std::ceil(c.peakDbfs + kClipHeadroomDb);
  return c;
}

std::string toneClipText(const ToneClip& c, double frequency) {
  if (!c.clips) return "";
  return formatNumbers("the tone alone reaches the microphone at %+.1f dBFS peak at %.0f Hz, at or above full scale, ",
                       c.peakDbfs, frequency) +
         formatNumbers("so the microphone clips and shows no reduction: turn the noise loudspeaker down by %.0f dB "
                       "(--primary-gain-db %.0f in the virtual room)",
                       c.turnDownDb, -c.turnDownDb);
}

std::string toneClipSummary(const room::RoomConfig& room, const std::vector<double>& frequencies) {
  std::vector<double> clipping;
  ToneClip worst;
  double worstAt = 0.0;
  for (double f : frequencies) {
    const ToneClip c = toneClip(room, f);
    if (!c.clips) continue;
    clipping.push_back(f);
    if (c.peakDbfs > worst.peakDbfs) {
      worst = c;
      worstAt = f;
    }
  }
  if (clipping.empty()) return "";
  if (clipping.size() == 1) return toneClipText(worst, worstAt);
  std::string list;
  for (std::size_t i = 0; i < clipping.size() && i < 12; ++i) list += (i == 0 ? "" : ", ") + formatNumbers("%.0f", clipping[i]);
  if (clipping.size() > 12) list += ", ...";
  return formatNumbers("the tone alone reaches the microphone at or above full scale at %.0f of %.0f frequencies (",
                       static_cast<double>(clipping.size()), static_cast<double>(frequencies.size())) +
         list + formatNumbers(" Hz; at most %+.1f dBFS peak, at %.0f Hz), so the microphone clips and shows no "
                              "reduction there: ", worst.peakDbfs, worstAt) +
         formatNumbers("turn the noise loudspeaker down by %.0f dB (--primary-gain-db %.0f in the virtual room)",
                       worst.turnDownDb, -worst.turnDownDb);
}

std::vector<Shortfall> whyBelow10Db(const ToneFacts& t, const SweepCell& best, double runSeconds) {
  std::vector<Shortfall> why;
  if (best.endClipped) {
    // The tone alone did not clip it (that is said before any of this): the anti-noise did.
    why.push_back({"the microphone clipped at the end of every run: the anti-noise drove it to full scale, so no "
                   "reduction can be read from it",
                   "a smaller step (more n presses)"});
  }
  if (t.antiNoise >= 1.0) {
    why.push_back({formatNumbers("the anti-noise would need %.2f of full scale, more than the loudspeaker can play", t.antiNoise),
                   louderBy(t.antiNoise)});
  } else if (t.antiNoise >= kLoudAntiNoise) {
    why.push_back({best.guards > 0 ? formatNumbers("the anti-noise must reach %.2f of full scale, and the loop's second of "
                                         "delay overshoots it into the divergence guard (%.0f firings)",
                                         t.antiNoise, static_cast<double>(best.guards))
                                   : formatNumbers("the anti-noise must reach %.2f of full scale, close to the most the "
                                         "loudspeaker can play",
                                         t.antiNoise),
                   louderBy(t.antiNoise)});
  }
  if (t.marginDeg < kNarrowMarginDeg) {
    why.push_back({formatNumbers("the loop's phase lies %.0f degrees from +-90, where updates barely move the weights",
                       t.marginDeg),
                   "another tone frequency, or the microphone moved a few centimetres (the phase follows the paths)"});
  }
  if (best.guards > 0 && t.antiNoise < kLoudAntiNoise) {
    why.push_back({formatNumbers("the divergence guard fired %.0f times", static_cast<double>(best.guards)),
                   "a smaller step (more n presses)"});
  }
  if (t.noiseFloorDb < kFloorMarginDb) {
    why.push_back({formatNumbers("the microphone's noise lies only %.1f dB below the tone at the microphone, so no setting "
                       "shows more",
                       t.noiseFloorDb),
                   "a louder noise, or a quieter microphone and room"});
  }
  if (why.empty()) {
    why.push_back({formatNumbers("too slow: at best %.1f dB within the run's %.0f s", best.bestNrDb, runSeconds),
                   "a longer run, or a larger step (fewer n presses)"});
  }
  return why;
}

}  // namespace anc::sim
