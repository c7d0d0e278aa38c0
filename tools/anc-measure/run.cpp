#include "tools/anc-measure/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "common/constants.h"
#include "platform/host_audio.h"
#include "platform/room/virtual_room.h"
#include "tools/lab/cli/format.h"
#include "tools/lab/cli/no_device.h"
#include "tools/lab/sim/work_ended.h"

namespace anc::measure {

namespace {

// As a ratio of amplitudes, 20 dB is a factor of ten; both loudspeakers have to reach it.
constexpr double kSilentSnrDb = 20.0;
constexpr double kDisturbedFrames = 1.0;  // a period's delay off the drift's line
// At 100 ppm a period of 131071 frames moves by 13.1 frames, which is over this limit; at 50 ppm
// it moves by 6.6.
constexpr double kSmearedFrames = 10.0;   // a drift's move within one period that blurs the response
// Counts the first try too: attempts 1 and 2 may be repeated, the third ends the run.
constexpr int kAttempts = 3;              // per start, when the sound system disturbs it

Capture captureStart(const Options& o, int index) {
  if (o.useRoom) {
    room::RoomConfig c = o.room;
    c.seed = o.room.seed + static_cast<std::uint64_t>(index);
    room::VirtualRoom room(c, {}, std::int64_t{kSampleRate} * 3600);
    return runStart(room, o.plan, [&room](std::int64_t) { return sim::endPolled() == 0 && room.kbhit() == 0; });
  }
  HostWaveAudio audio;
  std::int64_t seen = -1;
  auto since = std::chrono::steady_clock::now();
  return runStart(audio, o.plan, [&](std::int64_t captured) {
    if (sim::endPolled() != 0) return false;  // the devices are closed before the run ends
    const auto now = std::chrono::steady_clock::now();
    if (captured != seen) {
      seen = captured;
      since = now;
    }
    // No sleep: the loop polls as the station's does, so that the devices
    // start and run as they do under the station.
    return now - since <= std::chrono::seconds(3);
  });
}

// What the checks of a start find: it holds, it is measured again (the
// sound system disturbed it), or the measurement ends; each but the first
// said on standard error.
enum class Verdict { kHolds, kAgain, kRefused };

Verdict judgeDevices(const Options& o, const Capture& capture) {
  if (!capture.captureOpened || !capture.playbackOpened) {
    const char* which = !capture.captureOpened ? "capture" : "playback";
    if (o.useRoom) {
      std::fprintf(stderr, "anc-measure: the virtual room's %s device fails to open (--fail-%s-open)\n", which, which);
    } else {
      std::fprintf(stderr, "anc-measure: the %s device did not open; %s\n", which,
                   cli::whatToTry(cli::kThenRunDevices).c_str());
    }
    return Verdict::kRefused;
  }
  if (!capture.complete) {
    std::fprintf(stderr, "anc-measure: the capture device stopped delivering buffers after %.2f s\n",
                 static_cast<double>(capture.mic.size()) / kSampleRate);
    return Verdict::kRefused;
  }
  return Verdict::kHolds;
}

// The ring filled: what was measured mixes the loop before and after the
// audio it lost.
Verdict judgeRingFilled(const Options& o, int start, int attempt) {
  const char* what = "the measuring loop fell a second behind (every capture buffer was full) and audio was lost";
  if (o.useRoom) {
    std::fprintf(stderr, "anc-measure: start %d: %s: the virtual room's loop stalls there (--stall-at); nothing "
                 "was written\n", start + 1, what);
    return Verdict::kRefused;
  }
  if (attempt < kAttempts) {
    std::fprintf(stderr, "anc-measure: start %d: %s; measuring it again\n", start + 1, what);
    return Verdict::kAgain;
  }
  std::fprintf(stderr, "anc-measure: start %d: %s, in %d attempts: a busy machine; nothing was written\n", start + 1,
               what, kAttempts);
  return Verdict::kRefused;
}

Verdict judgeCapture(const Options& o, const Capture& capture, int start, int attempt) {
  if (judgeDevices(o, capture) == Verdict::kRefused) return Verdict::kRefused;
  return capture.ringFilled ? judgeRingFilled(o, start, attempt) : Verdict::kHolds;
}

// Each loudspeaker heard well above the microphone's noise, and the
// microphone never at full scale.
Verdict judgeLevels(const Options& o, const StartResult& r) {
  if (r.clipped > 0) {
    std::fprintf(stderr,
                 "anc-measure: the microphone clipped (%lld samples at full scale): lower --level (now %.1f dBFS) "
                 "or the microphone's gain\n",
                 static_cast<long long>(r.clipped), o.plan.levelDbfs);
    return Verdict::kRefused;
  }
  for (const auto& [path, name] :
       {std::pair{&r.primary, "left (noise)"}, std::pair{&r.secondary, "right (anti-noise)"}}) {
    const double smear = std::fabs(o.room.driftPpm) * 1e-6 * o.plan.length();  // frames within a period
    if (path->peak != 0.0 && path->snrDb < kSilentSnrDb && o.useRoom && smear > kSmearedFrames) {
      // Loud enough, but smeared: a drift this fast moves the loop by many
      // frames within each period of the sequence.
      std::fprintf(stderr,
                   "anc-measure: the %s loudspeaker's response stands only %.1f dB above what is left around it "
                   "(%.0f dB needed): the room's playback clock drifts by %g ppm (--drift-ppm), which moves the "
                   "loop by %.1f frames within each period of the sequence and smears the response\n",
                   name, path->snrDb, kSilentSnrDb, o.room.driftPpm, smear);
      return Verdict::kRefused;
    }
    if (path->peak == 0.0 || path->snrDb < kSilentSnrDb) {
      std::fprintf(stderr,
                   "anc-measure: the microphone hears nothing above its noise from the %s loudspeaker (response "
                   "%.1f dB above the noise, %.0f dB needed): is the microphone connected, the loudspeaker on, "
                   "the level (--level) high enough?\n",
                   name, path->peak == 0.0 ? 0.0 : path->snrDb, kSilentSnrDb);
      return Verdict::kRefused;
    }
  }
  return Verdict::kHolds;
}

// Each loudspeaker's sound arrives within one period of the sequence.
Verdict judgeLoopLength(const Options& o, const StartResult& r) {
  for (const auto& [path, name] :
       {std::pair{&r.primary, "left (noise)"}, std::pair{&r.secondary, "right (anti-noise)"}}) {
    if (path->wrappedPeriods > 0) {
      const std::int64_t delay = path->delay + std::int64_t{path->wrappedPeriods} * o.plan.length();
      std::fprintf(stderr,
                   "anc-measure: the loop is longer than the sequence holds: the %s loudspeaker's sound arrives "
                   "%lld frames (%.2f s) after it is written, beyond the sequence's period of %d frames (%.2f s); "
                   "measure again with --longest-loop %.0f or more\n",
                   name, static_cast<long long>(delay), static_cast<double>(delay) / kSampleRate, o.plan.length(),
                   o.plan.length() / static_cast<double>(kSampleRate),
                   std::ceil(static_cast<double>(delay) / kSampleRate + 1.5));
      return Verdict::kRefused;
    }
  }
  return Verdict::kHolds;
}

// Why the virtual room's loop moved. It loses and inserts nothing of its
// own: the cause is one of its fault options, and a second try would
// repeat it.
std::string causeOfRoomLoopMove(const room::RoomConfig& room) {
  if (room.stallAt >= 0) {
    return cli::formatNumbers("the room's loop stalls at %.2f s for %.2f s (--stall-at, --stall-for)",
                              static_cast<double>(room.stallAt) / kSampleRate,
                              static_cast<double>(room.stallFrames) / kSampleRate);
  }
  if (room.changeAt >= 0) {
    return cli::formatNumbers("the room changes at %.2f s (--change-at)", static_cast<double>(room.changeAt) / kSampleRate);
  }
  if (room.driftPpm != 0.0) {
    return cli::formatNumbers("the room's playback clock drifts by %g ppm (--drift-ppm), more than the "
                              "measurement follows", room.driftPpm);
  }
  return "none of the room's options moves its loop: a fault of the measurement itself";
}

// The loop's delay moved within the start: what was measured mixes two loops.
Verdict judgeLoopMoved(const Options& o, const StartResult& r, int start, int attempt) {
  if (o.useRoom) {
    std::fprintf(stderr,
                 "anc-measure: start %d: the loop's delay moved by %.1f frames between periods, off the drift's "
                 "line: %s; nothing was written\n",
                 start + 1, r.lagJumpFrames, causeOfRoomLoopMove(o.room).c_str());
    return Verdict::kRefused;
  }
  if (attempt < kAttempts) {
    std::fprintf(stderr,
                 "anc-measure: start %d: the loop's delay moved by %.1f frames between periods (the sound "
                 "system lost or inserted audio); measuring it again\n",
                 start + 1, r.lagJumpFrames);
    return Verdict::kAgain;
  }
  std::fprintf(stderr,
               "anc-measure: start %d: the loop's delay moved by %.1f frames between periods in %d attempts: the "
               "sound system keeps losing or inserting audio (a busy machine, another program on the device); "
               "nothing was written\n",
               start + 1, r.lagJumpFrames, kAttempts);
  return Verdict::kRefused;
}

Verdict judgeResult(const Options& o, const StartResult& r, int start, int attempt) {
  if (judgeLevels(o, r) == Verdict::kRefused || judgeLoopLength(o, r) == Verdict::kRefused) return Verdict::kRefused;
  return r.lagJumpFrames > kDisturbedFrames ? judgeLoopMoved(o, r, start, attempt) : Verdict::kHolds;
}

}  // namespace

int measureStarts(const Options& o, std::vector<StartResult>& starts) {
  // A start the sound system disturbed is measured again, under the same number.
  for (int attempt = 1; static_cast<int>(starts.size()) < o.repeat; ++attempt) {
    const int i = static_cast<int>(starts.size());
    const Capture capture = captureStart(o, i);
    sim::throwIfEnded();  // half a start is no start: nothing is written
    Verdict verdict = judgeCapture(o, capture, i, attempt);
    StartResult r;
    if (verdict == Verdict::kHolds) {
      r = analyse(capture, o.plan);
      verdict = judgeResult(o, r, i, attempt);
    }
    if (verdict == Verdict::kAgain) continue;
    if (verdict == Verdict::kRefused) return kBadSetUp;
    attempt = 0;  // the next start gets its own attempts
    starts.push_back(std::move(r));
  }
  return 0;
}

Prediction predict(const Options& o, const std::vector<StartResult>& starts, const Loop& loop,
                   const std::vector<double>& frequencies) {
  std::fflush(stdout);
  std::fprintf(stderr, "anc-measure: predicting in the virtual room on the measured paths (%zu runs of %.0f s, more where "
               "the step needs n past %d)...\n",
               frequencies.size() * kPresses.size() * 2, o.sweepSeconds, kPresses.back());
  // The grid's cells and each search past them in one go: a tone's search
  // goes on the moment its own grid cells have run.
  Prediction p = predictionGrid(starts, loop, frequencies, o.sweepSeconds, o.jobs);
  for (std::size_t fi = 0; fi < frequencies.size(); ++fi) {
    for (std::size_t d = 0; d < 2; ++d) {
      sim::StepSearch s;
      s.room = &p.grid.rooms[0].config;
      s.roomName = p.grid.rooms[0].name;
      s.frequency = frequencies[fi];
      s.reverse = d == 1;
      s.seconds = p.grid.seconds;
      p.searches.push_back(std::move(s));
    }
  }
  sim::searchSteps(p.searches, kPresses, p.grid.measureSeconds, p.grid.jobs);
  // The grid's cells in grid order (direction, step, frequency), from the searches.
  for (std::size_t d = 0; d < 2; ++d) {
    for (int n : kPresses) {
      for (std::size_t fi = 0; fi < frequencies.size(); ++fi) {
        const std::vector<sim::SweepCell>& tried = p.searches[fi * 2 + d].tried;
        p.cells.push_back(*std::find_if(tried.begin(), tried.end(),
                                        [n](const sim::SweepCell& c) { return c.nPresses == n; }));
      }
    }
  }
  return p;
}

}  // namespace anc::measure
