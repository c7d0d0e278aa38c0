#include "features/autopilot/autopilot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "console/console_control.h"

namespace anc::autopilot {

namespace {

constexpr double kBufferSeconds = static_cast<double>(kFramesPerBuffer) / kSampleRate;
constexpr double kBlockSeconds = static_cast<double>(BlockNlmsCanceller::kDefaultBlockLength) / kSampleRate;
constexpr double kToneAmplitude = 0.8;
constexpr double kDeepRatio = 0.01;  // |e| / |p| at 40 dB
constexpr int kHoldBlocks = 40;      // 5 s: a reduction that does not hold is none
constexpr double kMostStep = 4.0;    // steps past this only fire the guard
constexpr double kStepDown = ConsoleControl::kStepDown;  // n

double db(double ratio) { return ratio > 0.0 ? 20.0 * std::log10(ratio) : -300.0; }

// Solves the n x n complex system a x = b in place (partial pivoting).
// False when it is singular.
template <std::size_t N>
bool solve(std::array<std::array<Complex, N>, N>& a, std::array<Complex, N>& b) {
  for (std::size_t c = 0; c < N; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < N; ++r) {
      if (std::abs(a[r][c]) > std::abs(a[pivot][c])) pivot = r;
    }
    if (std::abs(a[pivot][c]) == 0.0) return false;
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    for (std::size_t r = c + 1; r < N; ++r) {
      const Complex f = a[r][c] / a[c][c];
      for (std::size_t k = c; k < N; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (std::size_t c = N; c-- > 0;) {
    for (std::size_t k = c + 1; k < N; ++k) b[c] -= a[c][k] * b[k];
    b[c] /= a[c][c];
  }
  return true;
}

}  // namespace

void Autopilot::restart(double frequency) {
  frequency_ = frequency;
  const double omega = 2.0 * std::numbers::pi * frequency / kSampleRate;
  for (int m = 0; m < kTaps; ++m) {
    cos_[static_cast<std::size_t>(m)] = std::cos(omega * m);
    sin_[static_cast<std::size_t>(m)] = std::sin(omega * m);
  }
  // The block under way mixes two tones; before it, nothing was played at this one.
  firstBlock_ = blocks_ + 1;
  fitFrom_ = firstBlock_;
  blockClean_ = false;
  model_ = Model{};
  heard_ = Heard{};
  toneTuned_ = false;
  claimDue_ = -1.0;
  claimTurned_ = false;
  turnHoldUntil_ = -1.0;
  refit_ = false;
  heard_.toneSince = seconds_;
  recentCount_ = 0;
  held10_ = held40_ = 0;
  phase_ = Phase::kListening;
  if (lastPlan_ < seconds_) lastPlan_ = -1e9;  // a hold (the person's keys, a measurement's) stands
}

void Autopilot::onBuffer(const BlockNlmsCanceller& c, const ControlState& control, int clipped) {
  ++buffers_;
  seconds_ = static_cast<double>(buffers_) * kBufferSeconds;
  if (!startDone_ && !personKeys_ && nextKey() < 0 && control.stepSize == kInitialControl.stepSize &&
      seconds_ < kStartBefore) {
    startDone_ = true;
    queueStep(kStartPresses, false);
    Decision& d = decide();
    d.presses = kStartPresses;
    d.stepSize = control.stepSize * std::pow(kStepDown, kStartPresses);
    d.start = true;
  }
  if (control.noiseFrequency != frequency_) restart(control.noiseFrequency);

  Complex h;
  if (control.ancOff == 0) {
    double re = 0.0, im = 0.0;
    for (std::size_t m = 0; m < kTaps; ++m) {
      re += c.weights[m] * cos_[m];
      im -= c.weights[m] * sin_[m];
    }
    h = {re, im};
  }
  hSum_ += h;
  ++hCount_;
  blockClipped_ += clipped;
  if (control.updateFixed != 0) blockClean_ = false;
  if (c.blockCount == 0) closeBlock(c, control);

  if (control.ancOff != 0 || control.updateFixed != 0) {
    phase_ = Phase::kWaiting;
    return;
  }
  if (suggested_.load(std::memory_order_acquire) && nextKey() < 0) takeSuggestion(control);
  if (phase_ == Phase::kWaiting) {
    phase_ = Phase::kListening;
    lastPlan_ = -1e9;
  }
  if (c.blockCount == 0 && nextKey() < 0) {
    if (blocks_ > 0 && block(blocks_ - 1).clipped > 0) {
      leaveClipping(control);
    } else {
      if (clipTryUntil_ >= 0.0 && clipLevel(8) == 0.0) {
        clipTryUntil_ = -1.0;  // out of it for a second: the models decide again
        clipTries_ = 0;
        clipRose_ = false;
      }
      if (seconds_ >= lastPlan_ + kReplanSeconds) plan(control);
    }
  }
}

double Autopilot::clipLevel(int blocks) const {
  double sum = 0.0;
  int n = 0;
  for (std::int64_t k = std::max<std::int64_t>(0, blocks_ - blocks); k < blocks_; ++k, ++n) sum += block(k).clipped;
  return n > 0 ? sum / n : 0.0;
}

void Autopilot::leaveClipping(const ControlState& control) {
  // The person's step stands its time, and a suggestion's too.
  if (seconds_ < personHoldUntil_ || seconds_ < lastPlan_) return;
  const double level = clipLevel(8);
  if (clipTryUntil_ < 0.0) {
    // First it waits: the anti-noise may yet bring the tone below full scale.
    clipTryUntil_ = seconds_ + kClipTrySeconds;
    clipAtTry_ = level;
    return;
  }
  if (seconds_ < clipTryUntil_) return;
  clipTryUntil_ = seconds_ + kClipTrySeconds;
  if (level <= kClipShrinks * clipAtTry_) {
    clipAtTry_ = level;  // shrinking: it keeps the setting
    return;
  }
  // Neither waiting nor the last try took it down: the other direction, and
  // every second time another step as well (the other direction at that
  // step is the next try). Where the clipping grew, the anti-noise drives
  // it: a smaller step. Where it stood, the tone alone is past full scale
  // and the filter, hearing it clipped, moves too little: a larger one.
  clipRose_ = clipRose_ || level > clipAtTry_ / kClipShrinks;
  clipAtTry_ = level;
  ++clipTries_;
  int presses = 0;
  if (clipTries_ % 2 == 0) {
    presses = clipRose_ ? kClipStepDown : -kClipStepDown;
    const double step = std::fabs(control.stepSize) * std::pow(kStepDown, presses);
    if (step < 1e-3 || step > kInitialControl.stepSize) presses = 0;
    clipRose_ = false;
  }
  queueStep(presses, true);
  Decision& d = decide();
  d.presses = presses;
  d.reverse = true;
  d.stepSize = -control.stepSize * std::pow(kStepDown, presses);
  d.clipped = true;
  d.clippedShare = level / static_cast<double>(BlockNlmsCanceller::kDefaultBlockLength);
  // A model fitted before the clipping may have sent it there: the next is fitted afresh.
  model_ = Model{};
  toneTuned_ = false;
  claimDue_ = -1.0;
  turnHoldUntil_ = -1.0;
}

void Autopilot::closeBlock(const BlockNlmsCanceller& c, const ControlState& control) {
  Block& b = history_[static_cast<std::size_t>(blocks_ % kHistory)];
  b.h = hCount_ > 0 ? hSum_ / static_cast<double>(hCount_) : Complex{};
  b.valid = false;
  if (c.refPower > 0.0 && blockClean_ && blocks_ >= firstBlock_ && control.updateFixed == 0) {
    double re = 0.0, im = 0.0;
    for (std::size_t m = 0; m < kTaps; ++m) {
      re += c.gradient[m] * cos_[m];
      im -= c.gradient[m] * sin_[m];
    }
    b.e = Complex{re, im} / c.refPower;
    b.valid = true;
  }
  b.clipped = blockClipped_;
  if (blockClipped_ > 0) {
    // A clipped microphone hears less than the room sends: no evidence of the loop, nor any reduction.
    b.valid = false;
    held10_ = held40_ = 0;
  }
  if (blocks_ < firstBlock_) b.h = {};
  if (b.valid) hear(b.e);
  ++blocks_;
  hSum_ = {};
  hCount_ = 0;
  blockClean_ = true;
  blockClipped_ = 0;
}

void Autopilot::hear(Complex e) {
  recent_[static_cast<std::size_t>(recentCount_ % static_cast<int>(recent_.size()))] = std::norm(e);
  ++recentCount_;
  // The reference is the model's: the tone as the microphone would hear it
  // without the anti-noise. (The tone and the first anti-noise share the
  // ring, so the microphone never hears the tone alone for long.)
  if (recentCount_ < static_cast<int>(recent_.size()) || !model_.ok) return;
  double sum = 0.0;
  for (double v : recent_) sum += v;
  const double reference = std::norm(model_.p) * static_cast<double>(recent_.size());
  heard_.known = true;
  heard_.reductionDb = sum > 0.0 ? std::min(150.0, 10.0 * std::log10(reference / sum)) : 150.0;
  const double since = seconds_ - heard_.toneSince - 2.0;  // where the 2 s began
  held10_ = heard_.reductionDb >= 10.0 ? held10_ + 1 : 0;
  held40_ = heard_.reductionDb >= kDeepNrDb ? held40_ + 1 : 0;
  if (heard_.to10 < 0.0 && held10_ == 1) heard_.to10 = std::max(0.0, since);
  if (heard_.to40 < 0.0 && held40_ == 1) heard_.to40 = std::max(0.0, since);
}

void Autopilot::status(char* out, std::size_t size) const {
  const char* doing = phase_ == Phase::kWaiting     ? "waiting: the anti-noise is off or the weights are fixed"
                      : phase_ == Phase::kListening ? "listening: gathering what the loop does at this tone"
                                                    : "tuned";
  char heard[64] = "";
  if (heard_.known) std::snprintf(heard, sizeof heard, "; it hears %.0f dB at the tone", heard_.reductionDb);
  char last[340] = "";
  if (decisionCount_ > 0) {
    char line[320];
    describe(last_, line, sizeof line);
    // "autopilot at T s: KEYS (...)": the part after "autopilot at "
    std::snprintf(last, sizeof last, "; last: %s", line + std::strlen("autopilot "));
  }
  std::snprintf(out, size, "autopilot at %.0f Hz, %s%s; %llu keys pressed%s", frequency_, doing, heard,
                static_cast<unsigned long long>(pressed_), last);
}

void Autopilot::describe(const Decision& d, char* out, std::size_t size) const {
  char keys[48] = "";
  if (d.reverse) std::snprintf(keys, sizeof keys, "r");
  const std::size_t used = std::strlen(keys);
  if (d.presses != 0) {
    std::snprintf(keys + used, sizeof keys - used, "%s%c*%d", used > 0 ? ", " : "", d.presses > 0 ? 'n' : 'm',
                  d.presses > 0 ? d.presses : -d.presses);
  }
  if (d.toneMove) {
    const double to = d.fromFrequency + 50.0 * d.tonePresses;
    std::snprintf(out, size,
                  d.toneBack ? "autopilot at %.1f s: %c*%d to %.0f Hz, back to the deepest of the tones tried: no step "
                               "brings %.0f Hz 40 dB down in its model (%.1f dB at best)"
                             : "autopilot at %.1f s: %c*%d to %.0f Hz, another tone: no step brings %.0f Hz 40 dB "
                               "down in its model (%.1f dB at best)",
                  d.seconds, d.tonePresses > 0 ? 'x' : 'z', std::abs(d.tonePresses), to, d.fromFrequency,
                  d.predictedNrDb);
  } else if (d.clipped) {
    std::snprintf(out, size,
                  "autopilot at %.1f s: %s (step %.4g %s): the microphone clips (%.0f %% of its samples at full scale), "
                  "which says nothing of the loop, and waiting did not take it down: %s",
                  d.seconds, keys, std::fabs(d.stepSize), d.stepSize < 0.0 ? "reverse" : "normal",
                  100.0 * d.clippedShare, d.presses > 0   ? "the other direction at a smaller step"
                  : d.presses < 0 ? "the other direction at a larger step"
                                  : "the other direction");
  } else if (d.claimFailed) {
    std::snprintf(out, size,
                  "autopilot at %.1f s: %s (step %.4g %s): what its model forecast at %.1f s did not come true, so "
                  "that model is dropped and the other direction tried",
                  d.seconds, keys[0] != 0 ? keys : "no keys", std::fabs(d.stepSize),
                  d.stepSize < 0.0 ? "reverse" : "normal", d.claimedAt);
  } else if (d.start) {
    std::snprintf(out, size,
                  "autopilot at %.1f s: %s (step %.4g %s): the start's step taken down before any model, since 0.8 "
                  "overshoots a loop a second late",
                  d.seconds, keys, std::fabs(d.stepSize), d.stepSize < 0.0 ? "reverse" : "normal");
  } else if (d.measured) {
    char tone[32] = "";
    if (d.tonePresses != 0) {
      std::snprintf(tone, sizeof tone, "%c*%d, ", d.tonePresses > 0 ? 'x' : 'z', std::abs(d.tonePresses));
    }
    std::snprintf(out, size, "autopilot at %.1f s: %s%s (step %.4g %s): the keys for this start, from the measurement",
                  d.seconds, tone, keys[0] != 0 ? keys : "no step keys", std::fabs(d.stepSize),
                  d.stepSize < 0.0 ? "reverse" : "normal");
  } else if (d.predictedTo40 >= 0.0) {
    // A forecast, said as one: in the virtual room's presets 95 of 99 came
    // true within 2 s of their time, but 24 of 158 with 20 ppm of drift,
    // which moves the loop under a model that takes it as still.
    std::snprintf(out, size, "autopilot at %.1f s: %s (step %.4g %s): its model of the loop (%.3f s late) reaches 40 dB %.0f s later, a forecast that holds while the loop stands still",
                  d.seconds, keys, std::fabs(d.stepSize), d.stepSize < 0.0 ? "reverse" : "normal",
                  d.delayBlocks * kBlockSeconds, d.predictedTo40);
  } else {
    std::snprintf(out, size, "autopilot at %.1f s: %s (step %.4g %s): its model of the loop (%.3f s late) ends %.1f dB down, the deepest it finds",
                  d.seconds, keys, std::fabs(d.stepSize), d.stepSize < 0.0 ? "reverse" : "normal",
                  d.delayBlocks * kBlockSeconds, d.predictedNrDb);
  }
}

void Autopilot::suggest(double stepSize, double frequency) {
  suggestedStep_ = stepSize;
  suggestedFrequency_ = frequency;
  suggested_.store(true, std::memory_order_release);
}

void Autopilot::takeSuggestion(const ControlState& control) {
  suggested_.store(false, std::memory_order_relaxed);
  const int tones = static_cast<int>(std::lround((suggestedFrequency_ - control.noiseFrequency) / 50.0));
  // The measurement's keys obey the person as its own decisions do: the
  // person's tone stays (and keys found for another tone say nothing of
  // it), and the person's step stands its time; its model tunes on after.
  if ((personTone_ && tones != 0) || seconds_ < personHoldUntil_) return;
  const bool reverse = (suggestedStep_ < 0.0) != (control.stepSize < 0.0);
  const int presses = static_cast<int>(
      std::lround(std::log(std::fabs(suggestedStep_) / std::fabs(control.stepSize)) / std::log(kStepDown)));
  if (tones > 0) queue('x', tones);
  if (tones < 0) queue('z', -tones);
  queueStep(presses, reverse);
  Decision& d = decide();
  d.presses = presses;
  d.reverse = reverse;
  d.stepSize = suggestedStep_;
  d.measured = true;
  d.tonePresses = tones;
  lastPlan_ = seconds_ + kSuggestedHoldSeconds;
  claimDue_ = -1.0;
  turnHoldUntil_ = -1.0;
}

void Autopilot::personPressed(int code, const ControlState&) {
  // Whatever it meant, the person's key comes first: what was queued is dropped.
  taken_ = queued_;
  if (code == 'n' || code == 'm' || code == 'r') {
    personKeys_ = true;
    personHoldUntil_ = seconds_ + kPersonHoldSeconds;
    lastPlan_ = std::max(lastPlan_, personHoldUntil_);
    claimDue_ = -1.0;  // the person's step is no forecast of its own
    turnHoldUntil_ = -1.0;
  }
  if (code == 'z' || code == 'x') personTone_ = true;
  blockClean_ = false;
}

double Autopilot::nextTone() const {
  auto triedAlready = [&](double f) {
    for (int i = 0; i < tried_; ++i) {
      if (triedTone_[static_cast<std::size_t>(i)] == f) return true;
    }
    return false;
  };
  // The candidates, nearest the home tone first: +50, -50, +100, ...
  std::array<double, kToneTries> candidates{};
  int count = 0;
  for (int i = 1; i <= kToneTries; ++i) {
    const int steps = (i + 1) / 2 * (i % 2 == 1 ? 1 : -1);  // +1, -1, +2, -2, ...
    const double f = homeTone_ + 50.0 * steps;
    if (f >= ConsoleControl::kFreqMin && f <= ConsoleControl::kFreqMax && !triedAlready(f)) {
      candidates[static_cast<std::size_t>(count++)] = f;
    }
  }
  if (count == 0) return -1.0;
  if (tried_ < 2) return candidates[0];
  // The loop's lateness modulo 160 frames (a whole turn at 50 Hz) that
  // explains the phases seen best, and the phase it gives each candidate.
  double bestLate = 0.0, bestFit = -1.0, bestOffset = 0.0;
  for (int quarter = 0; quarter < 4 * 160; ++quarter) {
    const double late = 0.25 * quarter;
    Complex sum;
    for (int i = 0; i < tried_; ++i) {
      const double w = 2.0 * std::numbers::pi * triedTone_[static_cast<std::size_t>(i)] / kSampleRate;
      sum += std::polar(1.0, triedPhase_[static_cast<std::size_t>(i)] + w * late);
    }
    if (std::abs(sum) > bestFit) {
      bestFit = std::abs(sum);
      bestLate = late;
      bestOffset = std::arg(sum);
    }
  }
  // The candidate whose loop phase lies nearest the real axis wins, a tone
  // further from home paying a little for the way.
  double chosen = -1.0, chosenScore = -1e9;
  for (int i = 0; i < count; ++i) {
    const double f = candidates[static_cast<std::size_t>(i)];
    const double along = std::fabs(std::cos(bestOffset - 2.0 * std::numbers::pi * f / kSampleRate * bestLate));
    const double score = along - kPerToneStep * std::fabs(f - homeTone_) / 50.0;
    if (score > chosenScore) {
      chosenScore = score;
      chosen = f;
    }
  }
  return chosen;
}

int Autopilot::moveTone(const ControlState& control, double endDb, Complex loop, bool* back) {
  *back = false;
  // The person's tone stays, and so does one it has brought 40 dB down
  // (after a change of the room a model fitted on few blocks is gloomy).
  if (personTone_ || heard_.to40 >= 0.0 || toneTuned_) return 0;
  if (homeTone_ < 0.0) homeTone_ = control.noiseFrequency;
  if (endDb > bestToneDb_) {
    bestToneDb_ = endDb;
    bestTone_ = control.noiseFrequency;
  }
  if (tried_ < static_cast<int>(triedTone_.size())) {
    triedTone_[static_cast<std::size_t>(tried_)] = control.noiseFrequency;
    triedPhase_[static_cast<std::size_t>(tried_)] = std::arg(loop);
    ++tried_;
  }
  int presses = 0;
  if (tried_ <= kToneTries) {
    if (const double target = nextTone(); target > 0.0) {
      presses = static_cast<int>(std::lround((target - control.noiseFrequency) / 50.0));
    }
  }
  if (presses == 0 && bestTone_ > 0.0 && bestTone_ != control.noiseFrequency) {
    // Every tone tried: back to the one whose model went deepest, for good.
    presses = static_cast<int>(std::lround((bestTone_ - control.noiseFrequency) / 50.0));
    personTone_ = true;  // no more tries
    *back = true;
  }
  if (presses != 0) queue(presses > 0 ? 'x' : 'z', std::abs(presses));
  return presses;
}

bool Autopilot::fit(Model& best) const {
  best.ok = false;
  const std::int64_t last = blocks_ - 1;
  const std::int64_t first = std::max({firstBlock_, fitFrom_, blocks_ - kFitBlocks});
  const auto regressor = [&](std::int64_t k) {
    if (k < firstBlock_ || k < 0 || blocks_ - k > kHistory) return Complex{};
    return block(k).h;
  };
  Model known;
  for (int delay = kMinDelay; delay <= kMaxDelay; ++delay) {
    constexpr std::size_t kN = kLags + 1;
    std::array<std::array<Complex, kN>, kN> ata{};
    std::array<Complex, kN> atb{};
    int rows = 0, heard = 0;
    double power = 0.0;
    for (std::int64_t k = first; k <= last; ++k) {
      // The tone goes round the same loop as the anti-noise: before it is
      // heard the microphone holds nothing of it, and p is not yet p.
      if (!block(k).valid || k - delay - (kLags - 1) < firstBlock_) continue;
      std::array<Complex, kN> row{};
      row[0] = 1.0;
      bool any = false;
      for (int j = 0; j < kLags; ++j) {
        row[static_cast<std::size_t>(j) + 1] = regressor(k - delay - j);
        any = any || row[static_cast<std::size_t>(j) + 1] != Complex{};
      }
      if (any) ++heard;
      for (std::size_t r = 0; r < kN; ++r) {
        for (std::size_t s = 0; s < kN; ++s) ata[r][s] += std::conj(row[r]) * row[s];
        atb[r] += std::conj(row[r]) * block(k).e;
      }
      power += std::norm(block(k).e);
      ++rows;
    }
    // Too few blocks in which the anti-noise was heard: any loop would fit.
    if (heard < kMinFitBlocks) continue;
    // A little ridge, so that a filter that barely moved gives a small loop, not a wild one.
    double trace = 0.0;
    for (std::size_t r = 1; r < kN; ++r) trace += ata[r][r].real();
    for (std::size_t r = 1; r < kN; ++r) ata[r][r] += 1e-6 * trace + 1e-300;
    std::array<Complex, kN> x = atb;
    if (!solve(ata, x)) continue;
    double residual = 0.0;
    for (std::int64_t k = first; k <= last; ++k) {
      if (!block(k).valid || k - delay - (kLags - 1) < firstBlock_) continue;
      Complex model = x[0];
      for (int j = 0; j < kLags; ++j) model += x[static_cast<std::size_t>(j) + 1] * regressor(k - delay - j);
      residual += std::norm(block(k).e - model);
    }
    residual /= rows;
    Model m;
    m.ok = true;
    m.p = x[0];
    for (int j = 0; j < kLags; ++j) m.a[static_cast<std::size_t>(j)] = x[static_cast<std::size_t>(j) + 1];
    m.delay = delay;
    m.residual = residual;
    m.power = power / rows;
    if (!best.ok || residual < best.residual) best = m;
    if (delay == delay_) known = m;
  }
  // The loop's delay is the ring's and the devices': it stays while the
  // room and the tone change. A filter that moves little fits many delays
  // alike, so the one found before stands unless another fits clearly better.
  if (known.ok && known.residual <= kOtherDelayRatio * best.residual) best = known;
  // A fit that explains little of what was heard is no model.
  return best.ok && best.residual * kMinFitRatio <= best.power;
}

double Autopilot::residualOf(const Model& m, int blocks) const {
  const std::int64_t first = std::max({firstBlock_, fitFrom_, blocks_ - blocks});
  double residual = 0.0;
  int rows = 0;
  for (std::int64_t k = first; k < blocks_; ++k) {
    if (!block(k).valid || k - m.delay - (kLags - 1) < firstBlock_) continue;
    Complex model = m.p;
    for (int j = 0; j < kLags; ++j) {
      const std::int64_t i = k - m.delay - j;
      if (i >= firstBlock_ && i >= 0 && blocks_ - i <= kHistory) model += m.a[static_cast<std::size_t>(j)] * block(i).h;
    }
    residual += std::norm(block(k).e - model);
    ++rows;
  }
  return rows > 0 ? residual / rows : 0.0;
}

Autopilot::Outcome Autopilot::play(const Model& m, double mu, double floor) const {
  // H from the blocks seen, then the model on its own.
  std::array<Complex, kHistory> h{};
  const int back = m.delay + kLags + 1;
  const auto slot = [](std::int64_t k) { return static_cast<std::size_t>(((k % kHistory) + kHistory) % kHistory); };
  for (std::int64_t k = blocks_ - back; k < blocks_; ++k) {
    h[slot(k)] = (k < firstBlock_ || k < 0) ? Complex{} : block(k).h;
  }
  // The next update already takes the new step, with the last block's error.
  Complex e = blocks_ > 0 && block(blocks_ - 1).valid ? block(blocks_ - 1).e : m.p;
  const double pn = std::abs(m.p);
  const double limit = 1.0 / kToneAmplitude;
  Outcome out;
  double tail = 0.0;
  int tailCount = 0;
  int goodFrom = -1;
  for (int i = 0; i < kHorizonBlocks; ++i) {
    const std::int64_t k = blocks_ + i;
    Complex next = h[slot(k - 1)] - mu * e;
    if (std::abs(next) >= limit) next = {};  // the guard
    h[slot(k)] = next;
    e = m.p;
    for (int j = 0; j < kLags; ++j) e += m.a[static_cast<std::size_t>(j)] * h[slot(k - m.delay - j)];
    const double level = std::max(std::abs(e), floor);
    if (level <= kDeepRatio * pn) {
      if (goodFrom < 0) goodFrom = i;
    } else {
      goodFrom = -1;
    }
    if (i >= kHorizonBlocks - kHoldBlocks) {
      tail += level * level;
      ++tailCount;
    }
  }
  out.endNrDb = db(pn / std::sqrt(tail / tailCount));
  if (goodFrom >= 0 && kHorizonBlocks - goodFrom >= kHoldBlocks) out.to40 = goodFrom;
  return out;
}

void Autopilot::plan(const ControlState& control) {
  // A forecast is judged by what was heard, not by the model that made it:
  // a model fitted on few blocks, while the filter barely moved, can take
  // the loop's direction wrong and still explain those blocks well, and a
  // room that changed can undo a right one. One that is merely late (the
  // tone 10 dB down or more) is let be.
  if (claimDue_ >= 0.0 && seconds_ >= claimDue_) {
    if (heard_.to40 >= 0.0 || (heard_.known && heard_.reductionDb >= kClaimOnItsWayDb)) {
      claimDue_ = -1.0;
    } else {
      claimFailed(control);
      return;
    }
  }
  // The other direction, tried after a forecast failed, stands its time
  // unless what is heard gets clearly worse under it: a model fitted while
  // the filter barely moved would take it down again before it is heard.
  if (seconds_ < turnHoldUntil_) {
    if (!heard_.known || heard_.reductionDb >= turnHeardDb_ - kTurnWorseDb) return;
    turnHoldUntil_ = -1.0;
  }
  // The model in force stands while it explains the last blocks nearly as
  // well as a new fit: a filter that has settled moves too little to tell
  // the loop's delays apart, and a fit on it would be a guess.
  // A model that misses the last blocks by far more than it missed the ones
  // it was fitted on has met another room: only what came after counts now.
  if (model_.ok && residualOf(model_, kChangeBlocks) > kChangedRatio * std::max(model_.residual, 1e-300)) {
    fitFrom_ = blocks_ - kChangeBlocks;
    model_ = Model{};
  }
  Model fresh;
  const bool fitted = fit(fresh);
  if (fitted && (!model_.ok || refit_ || residualOf(model_, kFitBlocks) > kRefitRatio * fresh.residual)) {
    refit_ = false;
    model_ = fresh;
    delay_ = fresh.delay;
  }
  if (!model_.ok) return;
  const Model& m = model_;
  lastPlan_ = seconds_;
  // The noise at the microphone bounds any reduction; the fit's residual is
  // at least that, so the model is not let go deeper than what it misses.
  const double floor = std::sqrt(m.residual);
  const double now = std::fabs(control.stepSize);
  const bool reversed = control.stepSize < 0.0;

  struct Choice {
    int presses;
    bool reverse;
    Outcome o;
  };
  const auto better = [](const Outcome& a, const Outcome& b) {
    if ((a.to40 >= 0) != (b.to40 >= 0)) return a.to40 >= 0;
    if (a.to40 >= 0 && a.to40 != b.to40) return a.to40 < b.to40;
    return a.endNrDb > b.endNrDb;
  };
  const double sign = reversed ? -1.0 : 1.0;
  Choice current{0, false, play(m, control.stepSize, floor)};
  Choice best = current;
  for (int flip = 0; flip < 2; ++flip) {
    for (int presses = -20; presses <= kMostPresses; ++presses) {
      const double step = now * std::pow(kStepDown, presses);
      if (step > kMostStep || step < 1e-4) continue;
      const double mu = (flip != 0 ? -sign : sign) * step;
      const Choice c{presses, flip != 0, play(m, mu, floor)};
      if (better(c.o, best.o)) best = c;
    }
  }
  // A change is worth its keys only when it is clearly better than what runs.
  bool change = false;
  if (best.presses != current.presses || best.reverse != current.reverse) {
    if (best.o.to40 >= 0 && current.o.to40 < 0) {
      change = true;
    } else if (best.o.to40 >= 0 && current.o.to40 >= 0) {
      change = current.o.to40 - best.o.to40 >= 16 && best.o.to40 < 0.75 * current.o.to40;
    } else {
      change = best.o.endNrDb > current.o.endNrDb + 3.0;
    }
  }
  phase_ = Phase::kTuned;
  if (trace_ != nullptr) {
    const double fitDb = db(std::sqrt(m.power / m.residual));
    const double p = std::abs(m.p), a0 = std::abs(m.a[0]), a1 = std::abs(m.a[1]), a2 = std::abs(m.a[2]),
                 a3 = std::abs(m.a[3]);
    std::fprintf(trace_,
                 "%6.2f D=%d fit=%.1fdB |p|=%.3g |a0..|=%.3g %.3g %.3g %.3g  cur(%g): to40=%d end=%.1f  "
                 "best n%+d%s: to40=%d end=%.1f %s\n",
                 seconds_, m.delay, fitDb, p, a0, a1, a2, a3, control.stepSize, current.o.to40, current.o.endNrDb,
                 best.presses, best.reverse ? " r" : "", best.o.to40, best.o.endNrDb, change ? "CHANGE" : "");
  }
  // No step brings this tone 40 dB down: another tone may go.
  bool back = false;
  Complex loop;
  for (const Complex& a : m.a) loop += a;
  if (const int tones = best.o.to40 < 0 ? moveTone(control, best.o.endNrDb, loop, &back) : 0; tones != 0) {
    Decision& d = decide();
    d.tonePresses = tones;
    d.toneBack = back;
    d.predictedNrDb = best.o.endNrDb;
    d.delayBlocks = m.delay;
    d.toneMove = true;
    d.fromFrequency = control.noiseFrequency;
    d.stepSize = control.stepSize;
    return;
  }
  if (!change) return;
  queueStep(best.presses, best.reverse);
  Decision& d = decide();
  d.presses = best.presses;
  d.reverse = best.reverse;
  d.stepSize = (best.reverse ? -1.0 : 1.0) * control.stepSize * std::pow(kStepDown, best.presses);
  d.predictedNrDb = best.o.endNrDb;
  d.predictedTo40 = best.o.to40 >= 0 ? best.o.to40 * kBlockSeconds : -1.0;
  // A step its model sends to 40 dB here: the tone stays while it converges.
  if (best.o.to40 >= 0) {
    toneTuned_ = true;
    claimAt_ = seconds_;
    claimStep_ = d.stepSize;
    claimSeconds_ = d.predictedTo40;
    claimDue_ = seconds_ + d.predictedTo40 + kClaimMarginSeconds;
  }
  d.delayBlocks = m.delay;
  d.fitDb = db(std::sqrt(m.power / std::max(m.residual, 1e-300)));
}

void Autopilot::claimFailed(const ControlState& control) {
  // The blocks the failed model was fitted on are set aside: the next model
  // is fitted on what the keys below bring, once the loop has carried them
  // to the microphone, and replaces it whatever it explains. (The failed
  // model's tone without the anti-noise stays the reference of what is heard.)
  refit_ = true;
  fitFrom_ = blocks_ + delay_;
  turnHoldUntil_ = -1.0;
  if (claimTurned_) {
    // Neither direction held what was forecast: the tone is held no longer,
    // and the models decide from here, another tone among their choices.
    claimDue_ = -1.0;
    toneTuned_ = false;
    return;
  }
  // As a person would: the other direction, at the step the forecast chose,
  // given the forecast's own time; the tone stays meanwhile.
  claimTurned_ = true;
  const double target = -claimStep_;
  const bool reverse = (target < 0.0) != (control.stepSize < 0.0);
  const int presses =
      static_cast<int>(std::lround(std::log(std::fabs(target) / std::fabs(control.stepSize)) / std::log(kStepDown)));
  queueStep(presses, reverse);
  Decision& d = decide();
  d.presses = presses;
  d.reverse = reverse;
  d.stepSize = (reverse ? -1.0 : 1.0) * control.stepSize * std::pow(kStepDown, presses);
  d.claimFailed = true;
  d.claimedAt = claimAt_;
  d.delayBlocks = delay_;
  claimDue_ = seconds_ + claimSeconds_ + kClaimMarginSeconds;
  turnHoldUntil_ = claimDue_;
  turnHeardDb_ = heard_.known ? heard_.reductionDb : 0.0;
  lastPlan_ = seconds_;
}

void Autopilot::queueStep(int presses, bool reverse) {
  if (reverse) queue('r', 1);
  if (presses > 0) queue('n', presses);
  if (presses < 0) queue('m', -presses);
}

Decision& Autopilot::decide() {
  if (decisionCount_ > 0) log_[static_cast<std::size_t>((decisionCount_ - 1) % kDecisionLog)] = last_;
  last_ = Decision{};
  last_.seconds = seconds_;
  ++decisionCount_;
  return last_;
}

void Autopilot::queue(int code, int count) {
  for (int i = 0; i < count && queued_ - taken_ < keys_.size(); ++i) {
    keys_[queued_ % keys_.size()] = code;
    ++queued_;
  }
}

std::string summaryLine(const Autopilot& pilot) {
  const Autopilot::Heard& h = pilot.heard();
  char line[512];
  const auto at = [](double t, char* buf, std::size_t n) {
    if (t < 0.0) {
      std::snprintf(buf, n, "never");
    } else {
      std::snprintf(buf, n, "after %.1f s", t);
    }
    return buf;
  };
  char to10[32], to40[32];
  std::snprintf(line, sizeof line,
                "autopilot: %llu keys pressed in %llu decisions; at %.0f Hz it heard 10 dB %s and 40 dB %s of the tone "
                "(held for 2 s, from the tone's start at %.1f s), %s at the end; these at the tone alone, against its "
                "model's tone without the anti-noise, not the microphone's whole reduction",
                static_cast<unsigned long long>(pilot.keysPressed()), static_cast<unsigned long long>(pilot.decisions()),
                pilot.frequency(), at(h.to10, to10, sizeof to10), at(h.to40, to40, sizeof to40), h.toneSince,
                h.known ? (std::to_string(static_cast<int>(std::lround(h.reductionDb))) + " dB").c_str() : "nothing heard");
  return line;
}

void AutopilotKeyboard::poll() {
  if (driver_ == nullptr) return;
  const int index = driver_->ring().bufferIndex;
  if (index == lastIndex_) return;
  lastIndex_ = index;
  // The buffer the station just processed: its microphone samples at full scale.
  int clipped = 0;
  for (const std::int16_t v : driver_->ring().captureBuffer((index + kRingDepth - 1) % kRingDepth)) {
    if (atFullScale(v)) ++clipped;
  }
  pilot_.onBuffer(driver_->canceller(), driver_->control(), clipped);
}

int AutopilotKeyboard::kbhit() {
  poll();
  if (person_.kbhit() != 0) return 1;
  return pilot_.nextKey() >= 0 ? 1 : 0;
}

int AutopilotKeyboard::getch() {
  if (person_.kbhit() != 0 || pilot_.nextKey() < 0) {
    const int code = person_.getch();
    if (driver_ != nullptr) pilot_.personPressed(code, driver_->control());
    return code;
  }
  if (log_ != nullptr && pilot_.decisions() > said_) {
    said_ = pilot_.decisions();
    char line[320];
    pilot_.describe(pilot_.lastDecision(), line, sizeof line);
    log_->say("%s: %s", program_, line);
  }
  const int code = pilot_.nextKey();
  pilot_.keyTaken();
  if (listener_ != nullptr) listener_->pressed(code);
  return code;
}

}  // namespace anc::autopilot
