#include "tools/lab/sim/shortfall.h"

#include <cmath>
#include <complex>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "common/constants.h"
#include "dsp/tone_generator.h"
#include "tools/lab/cli/format.h"
#include "tools/lab/sim/simulation.h"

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

constexpr double kHelpsDb = 1.0;            // a fix must deepen the end's figure by this much
constexpr double kWantedMarginDeg = 30.0;   // a microphone moved aims for this margin
constexpr int kMostMoveFrames = 10;         // 43 cm: further is another room
constexpr double kCmPerFrame = 343.0 / kSampleRate * 100.0;
constexpr double kWantedFloorDb = 30.0;     // the tone over the microphone's noise, for 10 dB and more
constexpr double kMostPathGain = 100.0;     // what a path's tap holds (AcousticPath refuses more)

// By how many dB the anti-noise needed comes down to a comfortable level.
double louderDb(double antiNoise) { return std::ceil(20.0 * std::log10(antiNoise / kComfortableAntiNoise)); }

Fix candidate(FixKind kind, double amount, std::string text) {
  Fix f;
  f.kind = kind;
  f.amount = amount;
  f.text = std::move(text);
  return f;
}

std::vector<Fix> gainFixes(double antiNoise) {
  const double db = louderDb(antiNoise);
  return {candidate(FixKind::kLouderAntiNoise, db, cli::formatNumbers("make the anti-noise loudspeaker louder by %.0f dB", db)),
          candidate(FixKind::kQuieterNoise, db, cli::formatNumbers("make the noise quieter by %.0f dB", db))};
}

Fix stepFix() { return candidate(FixKind::kStep, 0.0, "another step"); }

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
  f.clip = toneClip(room, frequency);
  return f;
}

ToneClip toneClip(const room::RoomConfig& room, double frequency) {
  ToneClip c;
  // The tone as the loudspeaker plays it: the generator's samples, truncated
  // to 16 bits. At a whole frequency they repeat every 8000 / gcd(f, 8000)
  // frames.
  const long whole = std::lround(frequency);
  const int period = whole > 0 && static_cast<double>(whole) == frequency
                         ? kSampleRate / static_cast<int>(std::gcd(whole, static_cast<long>(kSampleRate)))
                         : kSampleRate;
  std::vector<double> x(static_cast<std::size_t>(period));
  ToneGenerator tone;
  tone.reset();
  for (double& v : x) v = static_cast<double>(static_cast<std::int16_t>(tone.next(frequency) * kFullScale)) / kFullScale;
  // The path folded onto one period: the tone's sound at phase q is then
  // sum over r of folded[r] x[q - r]. While the tone sets in, the taps whose
  // delay has not yet passed add nothing: the onset is the same sum over the
  // taps heard so far, and may peak above the steady state.
  std::vector<room::Tap> taps = room.primary.taps;
  std::stable_sort(taps.begin(), taps.end(), [](const room::Tap& a, const room::Tap& b) { return a.delay < b.delay; });
  std::vector<double> folded(x.size(), 0.0);
  double high = 0.0, low = 0.0;
  auto soundAt = [&](std::int64_t frame) {
    const auto q = static_cast<std::size_t>(frame % period);
    double y = 0.0;
    for (std::size_t r = 0; r < folded.size(); ++r) y += folded[r] * x[(q + x.size() - r) % x.size()];
    high = std::max(high, y);
    low = std::min(low, y);
  };
  for (std::size_t i = 0; i < taps.size();) {
    const int at = taps[i].delay;
    for (; i < taps.size() && taps[i].delay == at; ++i) folded[static_cast<std::size_t>(at % period)] += taps[i].gain;
    // Until the next tap is heard, every phase at most once.
    std::int64_t until = std::int64_t{at} + period;
    if (i < taps.size()) until = std::min<std::int64_t>(taps[i].delay, until);
    for (std::int64_t m = at; m < until; ++m) soundAt(m);
  }
  const double peak = std::max(high, -low);
  if (peak <= 0.0) return c;
  c.peakDbfs = 20.0 * std::log10(peak);
  // Clipped as the microphone's converter clips: what rounds beyond the 16 bits.
  bool highClips = false, lowClips = false;
  room::microphoneSample(high, highClips);
  room::microphoneSample(low, lowClips);
  c.clips = highClips || lowClips;
  if (c.clips) c.turnDownDb = std::ceil(c.peakDbfs + kClipHeadroomDb);
  return c;
}

std::string toneClipText(const ToneClip& c, double frequency, double givenGainDb) {
  if (!c.clips) return "";
  return cli::formatNumbers("the tone alone reaches the microphone at %+.1f dBFS peak at %.0f Hz, at or above full scale, ",
                       c.peakDbfs, frequency) +
         cli::formatNumbers("so the microphone clips, and shows no reduction while it does: turn the noise loudspeaker "
                       "down by %.0f dB (--primary-gain-db %.0f in the virtual room)",
                       c.turnDownDb, givenGainDb - c.turnDownDb);
}

std::string toneClipSummary(const room::RoomConfig& room, const std::vector<double>& frequencies, double givenGainDb) {
  std::vector<ToneClip> clips;
  clips.reserve(frequencies.size());
  for (double f : frequencies) clips.push_back(toneClip(room, f));
  return toneClipSummary(clips, frequencies, givenGainDb);
}

std::string toneClipSummary(const std::vector<ToneClip>& clips, const std::vector<double>& frequencies,
                            double givenGainDb) {
  std::vector<double> clipping;
  ToneClip worst;
  double worstAt = 0.0;
  for (std::size_t i = 0; i < frequencies.size(); ++i) {
    const ToneClip& c = clips[i];
    if (!c.clips) continue;
    clipping.push_back(frequencies[i]);
    if (c.peakDbfs > worst.peakDbfs) {
      worst = c;
      worstAt = frequencies[i];
    }
  }
  if (clipping.empty()) return "";
  if (clipping.size() == 1) return toneClipText(worst, worstAt, givenGainDb);
  std::string list;
  for (std::size_t i = 0; i < clipping.size() && i < 12; ++i) list += (i == 0 ? "" : ", ") + cli::formatNumbers("%.0f", clipping[i]);
  if (clipping.size() > 12) list += ", ...";
  return cli::formatNumbers("the tone alone reaches the microphone at or above full scale at %.0f of %.0f frequencies (",
                       static_cast<double>(clipping.size()), static_cast<double>(frequencies.size())) +
         list + cli::formatNumbers(" Hz; at most %+.1f dBFS peak, at %.0f Hz), so the microphone clips there, and shows no "
                              "reduction while it does: ", worst.peakDbfs, worstAt) +
         cli::formatNumbers("turn the noise loudspeaker down by %.0f dB (--primary-gain-db %.0f in the virtual room)",
                       worst.turnDownDb, givenGainDb - worst.turnDownDb);
}

std::vector<Shortfall> whyBelow10Db(const ToneFacts& t, const SweepCell& best, double runSeconds) {
  std::vector<Shortfall> why;
  if (t.clip.clips && !best.endClipped && best.clipped > 0) {
    // The anti-noise pulled the microphone below full scale, and what came after is a reduction:
    // the seconds lost to clipping are one reason, and the others still count.
    const Fix down = clipTurnDown(t.clip);
    why.push_back({cli::formatNumbers("the tone alone reaches the microphone at %+.1f dBFS peak, so the microphone clipped "
                                 "for the first %.1f s, until the anti-noise pulled it down", t.clip.peakDbfs,
                                 best.clippedUntil),
                   {down}});
  } else if (t.clip.clips) {
    // Nothing else can be told until the microphone hears the tone unclipped.
    const double db = t.clip.turnDownDb;
    why.push_back({cli::formatNumbers("the tone alone reaches the microphone at %+.1f dBFS peak, at or above full scale, so "
                                 "the microphone clips and shows no reduction", t.clip.peakDbfs),
                   {candidate(FixKind::kQuieterNoise, db, cli::formatNumbers("turn the noise loudspeaker down by %.0f dB", db))}});
    // Turned down further, the anti-noise that cancels it fits the loudspeaker too.
    const double fits = louderDb(t.antiNoise);
    if (fits > db) {
      why.back().fixes.push_back(
          candidate(FixKind::kQuieterNoise, fits, cli::formatNumbers("turn the noise loudspeaker down by %.0f dB", fits)));
    }
    return why;
  }
  if (best.endClipped) {
    // The tone alone did not clip it (that is said before any of this): the anti-noise did.
    why.push_back({"the microphone clipped at the end of every run: the anti-noise drove it to full scale, so no "
                   "reduction can be read from it",
                   {stepFix()}});
  }
  if (t.antiNoise >= 1.0) {
    why.push_back({cli::formatNumbers("the anti-noise would need %.2f of full scale, more than the loudspeaker can play", t.antiNoise),
                   gainFixes(t.antiNoise)});
  } else if (t.antiNoise >= kLoudAntiNoise) {
    why.push_back({best.guards > 0 ? cli::formatNumbers("the anti-noise must reach %.2f of full scale, and the loop's second of "
                                         "delay overshoots it into the divergence guard (%.0f firings)",
                                         t.antiNoise, static_cast<double>(best.guards))
                                   : cli::formatNumbers("the anti-noise must reach %.2f of full scale, close to the most the "
                                         "loudspeaker can play",
                                         t.antiNoise),
                   gainFixes(t.antiNoise)});
    if (best.guards > 0) why.back().fixes.push_back(stepFix());
  }
  if (t.marginDeg < kNarrowMarginDeg) {
    why.push_back({cli::formatNumbers("the loop's phase lies %.0f degrees from +-90, where updates barely move the weights",
                       t.marginDeg),
                   {candidate(FixKind::kMoveMicrophone, 0.0, "move the microphone")}});
  }
  if (best.guards > 0 && t.antiNoise < kLoudAntiNoise) {
    why.push_back({cli::formatNumbers("the divergence guard fired %.0f times", static_cast<double>(best.guards)), {stepFix()}});
  }
  if (t.noiseFloorDb < kFloorMarginDb) {
    const double db = std::ceil(kWantedFloorDb - t.noiseFloorDb);
    why.push_back({cli::formatNumbers("the microphone's noise lies only %.1f dB below the tone at the microphone, so no setting "
                       "shows more",
                       t.noiseFloorDb),
                   {candidate(FixKind::kLouderNoise, db, cli::formatNumbers("make the noise louder by %.0f dB", db)),
                    candidate(FixKind::kQuieterMicrophone, db, cli::formatNumbers("a microphone (and room) quieter by %.0f dB", db))}});
  }
  if (why.empty()) {
    why.push_back({cli::formatNumbers("too slow: %.1f dB at the end of the run's %.0f s", best.nrDb, runSeconds),
                   {stepFix(), candidate(FixKind::kLongerRun, 2.0 * runSeconds, cli::formatNumbers("a longer run, %.0f s", 2.0 * runSeconds))}});
  }
  return why;
}

room::AcousticPath scaledPath(const room::AcousticPath& path, double db) {
  room::AcousticPath out = path;
  const double k = std::pow(10.0, db / 20.0);
  for (room::Tap& t : out.taps) {
    t.gain *= k;
    if (!std::isfinite(t.gain) || std::fabs(t.gain) > kMostPathGain) {
      throw std::invalid_argument(cli::formatNumbers("a gain of %+.0f dB takes a tap to %.3g, past what a path holds", db, t.gain));
    }
  }
  return out;
}

room::RoomConfig withFix(const room::RoomConfig& room, const Fix& fix) {
  room::RoomConfig r = room;
  switch (fix.kind) {
    case FixKind::kLouderAntiNoise: r.secondary = scaledPath(room.secondary, fix.amount); break;
    case FixKind::kQuieterNoise: r.primary = scaledPath(room.primary, -fix.amount); break;
    case FixKind::kLouderNoise: r.primary = scaledPath(room.primary, fix.amount); break;
    case FixKind::kQuieterMicrophone: r.noiseDbfs = room.noiseDbfs - fix.amount; break;
    case FixKind::kMoveMicrophone: {
      const int frames = static_cast<int>(fix.amount);
      for (room::Tap& t : r.secondary.taps) {
        t.delay += frames;
        if (t.delay < 0) throw std::invalid_argument("the microphone cannot come closer than the loudspeaker");
      }
      break;
    }
    case FixKind::kStep:
    case FixKind::kLongerRun: break;
  }
  return r;
}

namespace {

// A microphone moved along the anti-noise loudspeaker's axis, by the fewest
// frames that widen the phase margin to kWantedMarginDeg; 0 where none does.
int moveFrames(const room::RoomConfig& room, double frequency) {
  for (int k = 1; k <= kMostMoveFrames; ++k) {
    for (int sign : {1, -1}) {
      const Fix f = candidate(FixKind::kMoveMicrophone, static_cast<double>(sign * k), "");
      try {
        if (toneFacts(withFix(room, f), frequency).marginDeg >= kWantedMarginDeg) return sign * k;
      } catch (const std::invalid_argument&) {
      }
    }
  }
  return 0;
}

// The better of two checked fixes, by the figure a fix's line prints: 10 dB
// that holds, then the deeper at the end. Not betterSetting, on purpose:
// each fix's setting is already the best of its room by betterSetting;
// what ranks the fixes is how far each change to the room lets the tone go
// down, the measure helps() keeps them by, not how soon an operator gets
// there.
bool betterFix(const Fix& a, const Fix& b) {
  const bool holds = holds10Db(a.result), bHolds = holds10Db(b.result);
  return holds != bHolds ? holds : a.result.nrDb > b.result.nrDb;
}

bool helps(const SweepCell& after, const SweepCell& before) {
  // A clipped microphone is no reduction: a run that clipped counts only where it left
  // clipping and then held 10 dB.
  if (after.endClipped || (after.clipped > 0 && after.timeTo10Db < 0.0)) return false;
  if (after.timeTo10Db >= 0.0 && before.timeTo10Db < 0.0) return true;
  return after.nrDb >= before.nrDb + kHelpsDb;
}

}  // namespace

void checkFixes(const FixCheck& check, std::vector<ToneAdvice>& tones) {
  struct Pending {
    std::size_t tone, reason, fix;
    std::size_t search;  // into searches (a tone's step fixes share one)
  };
  std::vector<Pending> pending;
  std::vector<room::RoomConfig> rooms;  // one per search, reserved: searches point into it
  std::vector<StepSearch> searches;
  std::size_t count = 0;
  for (const ToneAdvice& t : tones) {
    for (const Shortfall& s : t.why) count += s.fixes.size();
  }
  rooms.reserve(count + tones.size());
  searches.reserve(count + tones.size());
  for (std::size_t ti = 0; ti < tones.size(); ++ti) {
    ToneAdvice& tone = tones[ti];
    std::size_t own = std::string::npos;  // the room's own step search, shared by the tone's step fixes
    for (std::size_t ri = 0; ri < tone.why.size(); ++ri) {
      std::vector<Fix>& fixes = tone.why[ri].fixes;
      for (std::size_t fi = 0; fi < fixes.size(); ++fi) {
        Fix& fix = fixes[fi];
        if (fix.kind == FixKind::kMoveMicrophone) {
          if (check.fileRoom) continue;  // a file's paths cannot be moved
          const int frames = moveFrames(*check.room, tone.facts.frequency);
          if (frames == 0) continue;
          fix.amount = frames;
          fix.text = cli::formatNumbers(frames > 0 ? "move the microphone about %.0f cm further from the anti-noise loudspeaker"
                                              : "move the microphone about %.0f cm closer to the anti-noise loudspeaker",
                                   std::abs(frames) * kCmPerFrame);
        }
        if (fix.kind == FixKind::kStep && own != std::string::npos) {
          pending.push_back({ti, ri, fi, own});
          continue;
        }
        StepSearch s;
        try {
          rooms.push_back(withFix(*check.room, fix));
        } catch (const std::invalid_argument&) {
          continue;  // the room cannot take it: not offered
        }
        s.room = &rooms.back();
        s.roomName = tone.best.room;
        s.frequency = tone.facts.frequency;
        s.reverse = fix.kind == FixKind::kMoveMicrophone ? toneFacts(rooms.back(), s.frequency).reverse : tone.best.reverse;
        s.seconds = fix.kind == FixKind::kLongerRun ? fix.amount : check.seconds;
        if (fix.kind == FixKind::kStep) {
          s.tried = tone.searched;
          own = searches.size();
        }
        pending.push_back({ti, ri, fi, searches.size()});
        searches.push_back(std::move(s));
      }
    }
  }
  searchSteps(searches, check.presses, check.measureSeconds, check.jobs);
  for (const Pending& p : pending) {
    Fix& fix = tones[p.tone].why[p.reason].fixes[p.fix];
    fix.checked = true;
    fix.result = bestSetting(searches[p.search].tried);
    fix.seconds = searches[p.search].seconds;
    if (fix.kind == FixKind::kStep) {
      const int n = fix.result.nPresses, was = tones[p.tone].best.nPresses;
      fix.text = cli::formatNumbers(n > was ? "a smaller step, %.0f n presses" : "a larger step, %.0f n presses", n);
    }
  }
  for (ToneAdvice& tone : tones) {
    for (Shortfall& s : tone.why) {
      std::erase_if(s.fixes, [&](const Fix& f) {
        return !f.checked || (f.kind == FixKind::kStep && f.result.nPresses == tone.best.nPresses) ||
               !helps(f.result, tone.best);
      });
      std::stable_sort(s.fixes.begin(), s.fixes.end(), betterFix);
    }
    // The reason whose fix works best first; those with none keep their order, after.
    std::stable_sort(tone.why.begin(), tone.why.end(), [](const Shortfall& a, const Shortfall& b) {
      if (a.fixes.empty() || b.fixes.empty()) return !a.fixes.empty() && b.fixes.empty();
      return betterFix(a.fixes[0], b.fixes[0]);
    });
  }
}

std::string fixLine(const Fix& fix) {
  const SweepCell& c = fix.result;
  std::string line = fix.text + " -> " + nrText(c.nrDb) + " dB at the end (";
  const std::string keys = settingKeysText(c.frequency, c.nPresses, c.reverse);
  line += keys.empty() ? "no keys" : keys;
  line += c.timeTo10Db >= 0.0 ? cli::formatNumbers(", 10 dB after %.1f s", c.timeTo10Db) : std::string(", never 10 dB");
  if (fix.kind == FixKind::kLongerRun) line += cli::formatNumbers(", in %.0f s", fix.seconds);
  return line + clippedSecondsText(c) + ")";
}

std::string clippedSecondsText(const SweepCell& c) {
  return c.clipped > 0 ? cli::formatNumbers(", the microphone clipping for the first %.1f s", c.clippedUntil) : "";
}

Fix clipTurnDown(const ToneClip& clip) {
  const double db = std::max(0.0, std::ceil(clip.peakDbfs + kClipHeadroomDb));
  return candidate(FixKind::kQuieterNoise, db, cli::formatNumbers("turn the noise loudspeaker down by %.0f dB", db));
}

void checkTurnDowns(const FixCheck& check, std::vector<ClipAtFirst>& tones) {
  std::vector<room::RoomConfig> rooms;  // reserved: searches point into it
  rooms.reserve(tones.size());
  std::vector<StepSearch> searches;
  std::vector<std::size_t> of;
  for (std::size_t i = 0; i < tones.size(); ++i) {
    ClipAtFirst& t = tones[i];
    if (t.turnDown.amount <= 0.0) continue;
    try {
      rooms.push_back(withFix(*check.room, t.turnDown));
    } catch (const std::invalid_argument&) {
      continue;
    }
    StepSearch s;
    s.room = &rooms.back();
    s.roomName = t.kept.room;
    s.frequency = t.kept.frequency;
    s.reverse = t.kept.reverse;
    s.seconds = check.seconds;
    searches.push_back(std::move(s));
    of.push_back(i);
  }
  searchSteps(searches, check.presses, check.measureSeconds, check.jobs);
  for (std::size_t k = 0; k < searches.size(); ++k) {
    Fix& f = tones[of[k]].turnDown;
    f.checked = true;
    f.result = bestSetting(searches[k].tried);
    f.seconds = searches[k].seconds;
  }
}

std::string turnDownLine(const ClipAtFirst& t) {
  const SweepCell &was = t.kept, &is = t.turnDown.result;
  std::vector<std::string> gains, costs;
  if (is.clipped == 0) {
    gains.push_back(cli::formatNumbers("the %.1f s clipped", was.clippedUntil));
  } else if (is.clippedUntil < was.clippedUntil - 1e-9) {
    gains.push_back(cli::formatNumbers("%.1f s less clipped", was.clippedUntil - is.clippedUntil));
  }
  const bool held = was.timeTo10Db >= 0.0, holds = holds10Db(is);
  if (holds && (!held || is.timeTo10Db < was.timeTo10Db - 0.05)) {
    gains.push_back(held ? cli::formatNumbers("10 dB %.1f s sooner", was.timeTo10Db - is.timeTo10Db) : "10 dB that holds");
  } else if (!holds && held) {
    costs.emplace_back("10 dB that holds");
  } else if (holds && is.timeTo10Db > was.timeTo10Db + 0.05) {
    costs.push_back(cli::formatNumbers("10 dB %.1f s later", is.timeTo10Db - was.timeTo10Db));
  }
  const double less = was.nrDb - is.nrDb;
  if (is.endClipped) {
    costs.emplace_back("a microphone clipped at the end");
  } else if (less >= 0.05) {
    costs.push_back(cli::formatNumbers("%.1f dB at the end", less));
  } else if (less <= -0.05) {
    gains.push_back(cli::formatNumbers("%.1f dB more at the end", -less));
  }
  auto joined = [](const std::vector<std::string>& parts) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i == 0 ? "" : " and ") + parts[i];
    return s.empty() ? std::string("nothing") : s;
  };
  return fixLine(t.turnDown) + ": it gains " + joined(gains) + ", it costs " + joined(costs);
}

bool turnDownLoses(const SweepCell& kept, const SweepCell& turned) {
  return (holds10Db(kept) && !holds10Db(turned)) || countedNr(turned) < countedNr(kept) - kHelpsDb;
}

void checkTurnDownCost(const FixCheck& check, TurnDownCost& cost) {
  cost.checked = false;
  cost.turned.clear();
  cost.best.clear();
  if (cost.kept.empty() || cost.turnDown.amount <= 0.0) return;
  room::RoomConfig down;
  try {
    down = withFix(*check.room, cost.turnDown);
  } catch (const std::invalid_argument&) {
    return;
  }
  // The keys and the n either side of them, all tones side by side in one
  // round; then, for the tones whose keys lose, on from the best as a step
  // search goes.
  std::vector<SweepCell> runs;
  std::vector<std::size_t> of;  // the tone of each run
  for (std::size_t i = 0; i < cost.kept.size(); ++i) {
    const SweepCell& c = cost.kept[i];
    for (int n : {c.nPresses, c.nPresses - kPressStride, c.nPresses + kPressStride}) {
      if (n < 0 || n > kMostPresses) continue;
      SweepCell r = c;
      r.nPresses = n;
      r.stepSize = stepAfterPresses(n);
      runs.push_back(r);
      of.push_back(i);
    }
  }
  runSettings(down, check.seconds, check.measureSeconds, runs, check.jobs);
  cost.turned = cost.kept;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if (runs[k].nPresses == cost.kept[of[k]].nPresses) cost.turned[of[k]] = runs[k];
  }
  cost.best = cost.turned;
  std::vector<StepSearch> searches;
  std::vector<std::size_t> tone;
  for (std::size_t i = 0; i < cost.kept.size(); ++i) {
    if (!turnDownLoses(cost.kept[i], cost.turned[i])) continue;
    StepSearch s;
    s.room = &down;
    s.roomName = cost.kept[i].room;
    s.frequency = cost.kept[i].frequency;
    s.reverse = cost.kept[i].reverse;
    s.seconds = check.seconds;
    for (std::size_t k = 0; k < runs.size(); ++k) {
      if (of[k] == i) s.tried.push_back(runs[k]);
    }
    std::stable_sort(s.tried.begin(), s.tried.end(),
                     [](const SweepCell& x, const SweepCell& y) { return x.nPresses < y.nPresses; });
    searches.push_back(std::move(s));
    tone.push_back(i);
  }
  searchSteps(searches, check.presses, check.measureSeconds, check.jobs);
  for (std::size_t k = 0; k < searches.size(); ++k) cost.best[tone[k]] = bestSetting(searches[k].tried);
  cost.checked = true;
}

std::string turnDownCostText(const TurnDownCost& cost, int* worstOut) {
  // The cost as the two printed figures differ.
  auto tenths = [](double db) { return std::round(std::min(db, kNrCeiling) * 10.0) / 10.0; };
  if (worstOut != nullptr) *worstOut = -1;
  if (!cost.checked || cost.kept.empty()) return "";
  std::size_t keep = 0;
  int worst = -1;
  double most = 0.0;
  for (std::size_t i = 0; i < cost.kept.size(); ++i) {
    if (!turnDownLoses(cost.kept[i], cost.turned[i])) {
      ++keep;
      continue;
    }
    const double less = countedNr(cost.kept[i]) - countedNr(cost.turned[i]);
    if (worst < 0 || less > most) {
      worst = static_cast<int>(i);
      most = less;
    }
  }
  if (worstOut != nullptr) *worstOut = worst;
  const double all = static_cast<double>(cost.kept.size());
  std::string text = cli::formatNumbers("turned down so, the keys of the %.0f tone frequencies that do not clip keep their "
                                   "reduction (to 1 dB) at %.0f of them", all, static_cast<double>(keep));
  if (worst < 0) return text;
  const SweepCell &was = cost.kept[static_cast<std::size_t>(worst)], &is = cost.turned[static_cast<std::size_t>(worst)],
                  &best = cost.best[static_cast<std::size_t>(worst)];
  auto figure = [](const SweepCell& c) {
    return c.endClipped ? std::string("a clipped microphone") : nrText(c.nrDb) + " dB";
  };
  text += is.endClipped ? std::string("; at the others it costs up to all of it")
                        : cli::formatNumbers("; at the others it costs up to %.1f dB", tenths(was.nrDb) - tenths(is.nrDb));
  text += cli::formatNumbers(" (%.0f Hz: ", was.frequency) + nrText(was.nrDb) + " -> " + figure(is) + " with its keys";
  if (was.timeTo10Db >= 0.0 && (is.timeTo10Db < 0.0 || is.endClipped)) text += ", never 10 dB";
  if (best.nPresses != is.nPresses && figure(best) != figure(is)) {
    text += "; " + figure(best) + cli::formatNumbers(" at n %.0f, the best turned down", static_cast<double>(best.nPresses));
  }
  return text + ")";
}

std::vector<std::pair<std::string, std::string>> adviceLines(const ToneAdvice& tone) {
  std::vector<std::pair<std::string, std::string>> lines;
  bool any = false;
  for (const Shortfall& s : tone.why) any = any || !s.fixes.empty();
  for (const Shortfall& s : tone.why) {
    lines.emplace_back("why", s.cause);
    for (const Fix& f : s.fixes) lines.emplace_back("fix", fixLine(f));
    if (s.fixes.empty() && any) lines.emplace_back("fix", "none of this that the virtual room shows helping");
  }
  if (!any) {
    lines.emplace_back("fix", "none: nothing this tool can change helps at this frequency in the virtual room; another "
                              "tone frequency" + (tone.otherTone.empty() ? std::string() : " (" + tone.otherTone + ")"));
  }
  return lines;
}

}  // namespace anc::sim
