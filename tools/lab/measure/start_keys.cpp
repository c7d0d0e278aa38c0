/*
 * Turns a measured loop and the first seconds of a station run into the keys for that run, or into
 * a reason why there are none. keysForStart lays the measured loop over this start and hands
 * chooseKeys a predictor to search with; describeStartKeys puts the outcome into words.
 * StartKeysFinder runs this beside the station: the station thread fills a slot in two steps,
 * captureProcessed then playbackWritten, full_ carries it to the finder thread and free_ brings it
 * back. The collected samples and result_ belong to the finder thread until it is joined.
 */
#include "tools/lab/measure/start_keys.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "common/control_state.h"
#include "station/station_driver.h"
#include "tools/lab/cli/format.h"

namespace anc::measure {

namespace {

// Degrees between the secondary path's phase at f and +-90, where the
// update's direction turns.
double marginAt(const std::vector<double>& secondary, double f) {
  // Largest, 90, at phase 0 or 180, and 0 at +-90: a phase of 170 gives |90 - 170| = 80, one of
  // -100 gives 10.
  return std::fabs(90.0 - std::fabs(responseAt(secondary, f).phaseDeg));
}

bool reaches(const sim::SweepCell& c) { return sim::holds10Db(c); }
// Depth alone is not enough: a cell must also pass holds10Db.
bool deep(const sim::SweepCell& c) { return reaches(c) && c.nrDb >= kDeepNrDb; }

// "at best 8.3 dB"; a microphone that clipped at the end read no reduction.
std::string atBest(const sim::SweepCell& c) {
  return c.endClipped ? std::string("at best a clipped microphone") : "at best " + sim::nrText(c.nrDb) + " dB";
}

}  // namespace

StartKeys keysForStart(const MeasuredStart& measured, const std::vector<std::int16_t>& capture,
                       const std::vector<std::int16_t>& playback, double currentFrequency, const KeySearch& search) {
  StartKeys k;
  k.currentFrequency = currentFrequency;
  k.measuredDelay = measured.start.secondary.delay;
  k.shift = startShift(measured.start, capture, playback);
  // Filled in before the match is judged, so shiftFound must be checked before this delay is used.
  k.delay = k.measuredDelay + k.shift.frames;
  // The best of the shifts tried is this start's delay only when it explains
  // what was heard: else it is no delay at all, and none is said.
  k.shiftFound = k.shift.residualDb <= kStartMatchDb;
  if (!k.shiftFound) {
    k.why = "the microphone heard what the measured loop does not explain at any delay (" +
            cli::formatNumbers("%.1f dB of it left over at best, %.0f dB or less needed", k.shift.residualDb,
                               kStartMatchDb) +
            "): another room, another level or another microphone than measured";
    return k;
  }
  // summarise and predictIn take a set of starts; here the set is the one shifted start. The
  // lambda below holds starts and loop by reference, which works because chooseKeys calls it only
  // before returning.
  const std::vector<StartResult> starts = {shifted(measured.start, k.shift.frames)};
  const Loop loop = summarise(starts);
  chooseKeys(k, starts[0].secondary.gated(),
             [&](double f) { return predictIn(starts, loop, {f}, search.seconds, search.jobs).cells; }, search);
  return k;
}

void chooseKeys(StartKeys& k, const std::vector<double>& secondary, const TonePrediction& predict,
                const KeySearch& search) {
  k.atCurrent = sim::bestSetting(predict(k.currentFrequency));
  // The tone being played stands as the choice until another beats it, so k.cell is filled on
  // every path.
  k.cell = k.atCurrent;
  if (!deep(k.atCurrent)) {
    // The tones whose direction is surest first, as many as the search allows.
    std::vector<std::pair<double, double>> byMargin;
    for (double f : sim::stationTones()) {
      if (f != k.currentFrequency) byMargin.emplace_back(marginAt(secondary, f), f);
    }
    std::sort(byMargin.begin(), byMargin.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // A negative alternatives counts as 0; cast directly it would become a huge size and let every
    // tone through. The min keeps resize from adding empty entries.
    byMargin.resize(std::min(byMargin.size(), static_cast<std::size_t>(std::max(0, search.alternatives))));
    // The first that goes deep; else, of those that reach 10 dB, one that
    // goes 3 dB deeper than the tone played (or the tone played).
    for (const auto& [margin, f] : byMargin) {
      const sim::SweepCell c = sim::bestSetting(predict(f));
      // The bar rises with each tone taken. From a current tone that reaches 11 dB, one at 13 is
      // passed over and one at 15 is taken, after which the next needs more than 18, unless it is
      // deep. While the choice does not reach 10 dB, the first tone that does replaces it.
      if (deep(c) || (reaches(c) && (!reaches(k.cell) || c.nrDb > k.cell.nrDb + 3.0))) {
        k.cell = c;
        k.otherFrequency = true;
      }
      if (deep(c)) break;
    }
    // Whatever replaced the current tone reaches 10 dB, so failing here means k.cell is still
    // atCurrent.
    if (!reaches(k.cell)) {
      k.why = cli::formatNumbers("nothing reaches 10 dB in %.0f s, at %.0f Hz (", search.seconds,
                                 k.currentFrequency) +
              atBest(k.atCurrent) +
              cli::formatNumbers(") nor at the %.0f tones whose direction is surest",
                                 static_cast<double>(byMargin.size()));
      return;
    }
  }
  // Computed afresh because the current tone was left out of byMargin.
  k.marginDeg = marginAt(secondary, k.cell.frequency);
  k.keys = sim::settingKeysText(k.cell.frequency, k.cell.nPresses, k.cell.reverse);
  // An empty keys string can be a valid answer, so success is told by this flag and not by the
  // text.
  k.found = true;
}

std::vector<std::string> describeStartKeys(const StartKeys& k, double seconds) {
  std::vector<std::string> lines;
  if (k.shiftFound) {
    // The sign tells the direction: +16 frames, or +2.0 ms at 8000 frames a second, is a loop
    // longer than the measured one.
    lines.push_back(cli::formatNumbers(
        "this start's loop delay: %.0f frames (secondary), %+.0f frames (%+.1f ms) against the measured %.0f; the "
        "shifted loop explains the tone's onset to %.1f dB",
        static_cast<double>(k.delay), static_cast<double>(k.shift.frames), k.shift.frames * 1000.0 / kSampleRate,
        static_cast<double>(k.measuredDelay), k.shift.residualDb));
  }
  if (!k.found) {
    lines.push_back("no keys for this start: " + k.why);
    return lines;
  }
  std::string line;
  if (k.otherFrequency) {
    line = cli::formatNumbers("at %.0f Hz ", k.currentFrequency) +
           (reaches(k.atCurrent) ? cli::formatNumbers("%.0f dB is not reached in %.0f s", kDeepNrDb, seconds)
                                 : cli::formatNumbers("nothing reaches 10 dB in %.0f s", seconds)) +
           " (" + atBest(k.atCurrent) + "); ";
  }
  const sim::SweepCell& c = k.cell;
  line += cli::formatNumbers("keys for this start at %.0f Hz: ", c.frequency) + (k.keys.empty() ? "none" : k.keys) +
          (c.reverse ? " (reverse" : " (normal") +
          cli::formatNumbers(", n %.0f from 0.8: step %.6f; phase margin %.0f deg), predicted ",
                             static_cast<double>(c.nPresses), std::fabs(c.stepSize), k.marginDeg) +
          sim::nrText(c.nrDb) +
          cli::formatNumbers(" dB at the end of %.0f s, 10 dB after %.1f s", seconds, c.timeTo10Db);
  lines.push_back(line);
  if (k.currentFrequency != kInitialControl.noiseFrequency) {
    lines.push_back(cli::formatNumbers("(the keys lead from the station's start, %.0f Hz, step 0.8, normal)",
                                       kInitialControl.noiseFrequency));
  }
  return lines;
}

StartKeysFinder::StartKeysFinder(MeasuredStart measured, KeySearch search, std::function<void(const StartKeys&)> found)
    : measured_(std::move(measured)),
      search_(search),
      found_(std::move(found)),
      pool_(kSlots),
      frequency_(kInitialControl.noiseFrequency) {
  // The queues hold pointers into pool_, so the pool must keep its size from here on.
  for (Slot& s : pool_) free_.push(&s);
  // Started last, in the body: the loop uses members declared after finder_, which are not yet
  // constructed while the initialiser list reaches it.
  finder_ = std::thread([this] { finderLoop(); });
}

StartKeysFinder::~StartKeysFinder() {
  // A search under way is waited for, and found_ may still be called meanwhile, so what it refers
  // to must outlive this object.
  stopping_.store(true, std::memory_order_release);
  if (finder_.joinable()) finder_.join();
}

void StartKeysFinder::devicesOpened(bool capture, bool playback) {
  // Stored before the playback flag: a finder that sees playbackFailed_ then also sees this one,
  // and names the capture device when both failed.
  captureFailed_.store(!capture, std::memory_order_release);
  playbackFailed_.store(!playback, std::memory_order_release);
}

void StartKeysFinder::captureProcessed(const std::int16_t* samples) {
  if (enough_.load(std::memory_order_acquire) || dropped_.load(std::memory_order_relaxed)) return;
  pending_ = free_.pop();
  if (pending_ == nullptr) {
    // One lost buffer ends the copying for good, since startShift needs frames without a gap from
    // the first buffer on.
    dropped_.store(true, std::memory_order_release);
    return;
  }
  std::copy(samples, samples + kFramesPerBuffer, pending_->capture.begin());
}

void StartKeysFinder::playbackWritten(const std::int16_t* samples) {
  // Ahead of the pending_ check, so the tone stays current after copying has stopped.
  if (driver_ != nullptr) frequency_.store(driver_->control().noiseFrequency, std::memory_order_relaxed);
  if (pending_ == nullptr) return;
  std::copy(samples, samples + kPlaybackSamplesPerBuffer, pending_->playback.begin());
  full_.push(pending_);  // never full: the pool has no more slots than the queue
  pending_ = nullptr;
}

bool StartKeysFinder::drain() {
  bool any = false;
  while (Slot* s = full_.pop()) {
    capture_.insert(capture_.end(), s->capture.begin(), s->capture.end());
    playback_.insert(playback_.end(), s->playback.begin(), s->playback.end());
    // Returned only after both copies are made: from here the station may overwrite the slot.
    free_.push(s);
    any = true;
  }
  return any;
}

void StartKeysFinder::finderLoop() {
  using namespace std::chrono_literals;
  std::int64_t needed = -1;
  for (;;) {
    // Read before draining, so that a stop still gets one full pass over the buffers handed over
    // before it.
    const bool stopping = stopping_.load(std::memory_order_acquire);
    drain();
    // A device that did not open: the start's tone never reached the
    // microphone (or nothing was heard), and that is the cause to name.
    if (!done_ && (captureFailed_.load(std::memory_order_acquire) || playbackFailed_.load(std::memory_order_acquire))) {
      enough_.store(true, std::memory_order_release);
      done_ = true;
      result_.why = captureFailed_.load(std::memory_order_relaxed)
                        ? "the capture device did not open: the station heard nothing, so this start has no loop delay "
                          "to find"
                        : "the playback device did not open: the station's tone was never played, so this start has "
                          "no loop delay to find";
      found_(result_);
    }
    if (!done_ && dropped_.load(std::memory_order_acquire)) {
      done_ = true;
      result_.why = "the station's buffers came faster than they could be taken: this start's first seconds have a "
                    "gap";
      found_(result_);
    }
    if (!done_ && needed < 0) {
      // Playback is interleaved stereo, so frame t sits at 2t and 2t + 1; a nonzero sample on
      // either channel marks the first frame played. Until one is found, needed stays -1 and each
      // pass scans again.
      for (std::size_t t = 0; 2 * t + 1 < playback_.size(); ++t) {
        if (playback_[2 * t] != 0 || playback_[2 * t + 1] != 0) {
          needed = startShiftFrames(measured_.start, static_cast<std::int64_t>(t));
          break;
        }
      }
    }
    if (!done_ && needed >= 0 && static_cast<std::int64_t>(capture_.size()) >= needed) {
      // Set before the search, during which nothing is drained: a station still copying could
      // empty the pool.
      enough_.store(true, std::memory_order_release);
      done_ = true;
      try {
        result_ = keysForStart(measured_, capture_, playback_, frequency_.load(std::memory_order_relaxed), search_);
      } catch (const std::invalid_argument& e) {
        // startShift's refusal becomes the reason, with found left false.
        result_ = StartKeys{};
        result_.why = e.what();
      }
      found_(result_);
    }
    if (stopping) break;
    std::this_thread::sleep_for(20ms);
  }
  // Reached when the run ended first. found_ is not called for this; the reason comes back through
  // finish().
  if (!done_) {
    done_ = true;
    result_.why = needed < 0 ? "the run ended before the station played its tone"
                             : cli::formatNumbers("the run ended after %.2f s, short of the %.2f s that hold the "
                                                  "tone's onset at the microphone and what follows it",
                                                  static_cast<double>(capture_.size()) / kSampleRate,
                                                  static_cast<double>(needed) / kSampleRate);
  }
}

StartKeys StartKeysFinder::finish() {
  stopping_.store(true, std::memory_order_release);
  // The join makes result_ readable here; a second call finds nothing to join and returns the same
  // result.
  if (finder_.joinable()) finder_.join();
  return result_;
}

}  // namespace anc::measure
