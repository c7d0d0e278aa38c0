#include "tools/anc-measure/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/constants.h"
#include "platform/host_audio.h"
#include "platform/room/virtual_room.h"
#include "tools/lab/sim/format.h"

namespace anc::measure {

namespace {

constexpr double kSilentSnrDb = 20.0;
constexpr double kDisturbedFrames = 1.0;  // a period's delay off the drift's line
constexpr double kSmearedFrames = 10.0;   // a drift's move within one period that blurs the response
constexpr int kAttempts = 3;              // per start, when the sound system disturbs it
// Drift is worth a warning from here: the phase at 200 Hz turns by 90
// degrees in about ten minutes.
constexpr double kDriftWarnPpm = 2.0;

// The path as the room gets it from the file: in single precision.
room::AcousticPath asPath(const std::vector<double>& h) {
  std::vector<double> taps(h.size());
  std::transform(h.begin(), h.end(), taps.begin(), [](double v) { return static_cast<float>(v); });
  return room::AcousticPath::fromSamples(taps);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Capture captureStart(const Options& o, int index) {
  if (o.useRoom) {
    room::RoomConfig c = o.room;
    c.seed = o.room.seed + static_cast<std::uint64_t>(index);
    room::VirtualRoom room(c, {}, std::int64_t{kSampleRate} * 3600);
    return runStart(room, o.plan, [&room](std::int64_t) { return room.kbhit() == 0; });
  }
  HostWaveAudio audio;
  std::int64_t seen = -1;
  auto since = std::chrono::steady_clock::now();
  return runStart(audio, o.plan, [&](std::int64_t captured) {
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

}  // namespace

int measureStarts(const Options& o, std::vector<StartResult>& starts) {
  // A start the sound system disturbed is measured again, under the same number.
  for (int attempt = 1; static_cast<int>(starts.size()) < o.repeat; ++attempt) {
    const int i = static_cast<int>(starts.size());
    const Capture capture = captureStart(o, i);
    if (!capture.captureOpened || !capture.playbackOpened) {
      std::fprintf(stderr,
                   "anc-measure: the %s device did not open: no sound card, or no sound server answering "
                   "(anc-devices tells more)\n",
                   !capture.captureOpened ? "capture" : "playback");
      return kBadSetUp;
    }
    if (!capture.complete) {
      std::fprintf(stderr, "anc-measure: the capture device stopped delivering buffers after %.2f s\n",
                   static_cast<double>(capture.mic.size()) / kSampleRate);
      return kBadSetUp;
    }
    if (capture.ringFilled) {
      // What was measured mixes the loop before and after the audio it lost.
      const char* what = "the measuring loop fell a second behind (every capture buffer was full) and audio was lost";
      if (o.useRoom) {
        std::fprintf(stderr, "anc-measure: start %d: %s: the virtual room's loop stalls there (--stall-at); nothing "
                     "was written\n", i + 1, what);
        return kBadSetUp;
      }
      if (attempt < kAttempts) {
        std::fprintf(stderr, "anc-measure: start %d: %s; measuring it again\n", i + 1, what);
        continue;
      }
      std::fprintf(stderr, "anc-measure: start %d: %s, in %d attempts: a busy machine; nothing was written\n", i + 1,
                   what, kAttempts);
      return kBadSetUp;
    }
    StartResult r = analyse(capture, o.plan);
    if (r.clipped > 0) {
      std::fprintf(stderr,
                   "anc-measure: the microphone clipped (%lld samples at full scale): lower --level (now %.1f dBFS) "
                   "or the microphone's gain\n",
                   static_cast<long long>(r.clipped), o.plan.levelDbfs);
      return kBadSetUp;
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
        return kBadSetUp;
      }
      if (path->peak == 0.0 || path->snrDb < kSilentSnrDb) {
        std::fprintf(stderr,
                     "anc-measure: the microphone hears nothing above its noise from the %s loudspeaker (response "
                     "%.1f dB above the noise, %.0f dB needed): is the microphone connected, the loudspeaker on, "
                     "the level (--level) high enough?\n",
                     name, path->peak == 0.0 ? 0.0 : path->snrDb, kSilentSnrDb);
        return kBadSetUp;
      }
    }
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
        return kBadSetUp;
      }
    }
    if (r.lagJumpFrames > kDisturbedFrames) {
      // The loop's delay moved within the start: what was measured mixes two loops.
      if (o.useRoom) {
        // The virtual room loses and inserts nothing of its own: the cause
        // is one of its fault options, and a second try would repeat it.
        std::string cause = "none of the room's options moves its loop: a fault of the measurement itself";
        if (o.room.stallAt >= 0) {
          cause = sim::formatNumbers("the room's loop stalls at %.2f s for %.2f s (--stall-at, --stall-for)",
                                     static_cast<double>(o.room.stallAt) / kSampleRate,
                                     static_cast<double>(o.room.stallFrames) / kSampleRate);
        } else if (o.room.driftPpm != 0.0) {
          cause = sim::formatNumbers("the room's playback clock drifts by %g ppm (--drift-ppm), more than the "
                                     "measurement follows", o.room.driftPpm);
        }
        std::fprintf(stderr,
                     "anc-measure: start %d: the loop's delay moved by %.1f frames between periods, off the drift's "
                     "line: %s; nothing was written\n",
                     i + 1, r.lagJumpFrames, cause.c_str());
        return kBadSetUp;
      }
      if (attempt < kAttempts) {
        std::fprintf(stderr,
                     "anc-measure: start %d: the loop's delay moved by %.1f frames between periods (the sound "
                     "system lost or inserted audio); measuring it again\n",
                     i + 1, r.lagJumpFrames);
        continue;
      }
      std::fprintf(stderr,
                   "anc-measure: start %d: the loop's delay moved by %.1f frames between periods in %d attempts: the "
                   "sound system keeps losing or inserting audio (a busy machine, another program on the device); "
                   "nothing was written\n",
                   i + 1, r.lagJumpFrames, kAttempts);
      return kBadSetUp;
    }
    attempt = 0;  // the next start gets its own attempts
    starts.push_back(std::move(r));
  }
  return 0;
}

Loop summarise(const std::vector<StartResult>& starts) {
  Loop loop;
  std::vector<double> delays;
  delays.reserve(starts.size());
  for (const StartResult& r : starts) delays.push_back(r.secondary.delay);
  const double m = median(delays);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (starts[i].secondary.delay == m) loop.chosen = i;
  }
  loop.paths = roomPaths(starts[loop.chosen]);
  double sigma2 = 0.0;
  const auto n = static_cast<double>(starts.size());
  for (const StartResult& r : starts) {
    loop.driftPpm += r.driftPpm / n;
    sigma2 += r.driftSigmaPpm * r.driftSigmaPpm / (n * n);
  }
  loop.driftSigmaPpm = std::sqrt(sigma2);
  loop.driftMatters = std::fabs(loop.driftPpm) >= std::max(kDriftWarnPpm, 3.0 * loop.driftSigmaPpm);
  return loop;
}

MeasuredRoom measuredRoom(const std::vector<StartResult>& starts, const Loop& loop) {
  MeasuredRoom m;
  const double noise = starts[loop.chosen].micNoiseDbfs;
  m.noise = noise > -140.0;
  m.noiseDbfs = m.noise ? std::round(noise * 10.0) / 10.0 : 0.0;
  m.driftPpm = loop.driftMatters ? std::round(loop.driftPpm * 100.0) / 100.0 : 0.0;
  return m;
}

Prediction predict(const Options& o, const std::vector<StartResult>& starts, const Loop& loop,
                   const std::vector<double>& frequencies) {
  Prediction p;
  room::RoomConfig measured;
  measured.primary = asPath(loop.paths.primary);
  measured.secondary = asPath(loop.paths.secondary);
  measured.headStartFrames = loop.paths.headStartFrames;
  const MeasuredRoom room = measuredRoom(starts, loop);
  measured.sensorNoise = room.noise;
  measured.noiseDbfs = room.noiseDbfs;
  measured.driftPpm = room.driftPpm;
  p.grid.rooms = {{"measured", measured, ""}};
  p.grid.frequencies = frequencies;
  p.grid.nPresses = kPresses;
  p.grid.reverse = {false, true};
  p.grid.seconds = o.sweepSeconds;
  p.grid.measureSeconds = 2.0;
  p.grid.jobs = o.jobs;
  std::fflush(stdout);
  std::fprintf(stderr, "anc-measure: predicting in the virtual room on the measured paths (%zu runs of %.0f s, more where "
               "the step needs n past %d)...\n",
               frequencies.size() * kPresses.size() * 2, o.sweepSeconds, kPresses.back());
  p.cells = sim::runSweep(p.grid);
  for (std::size_t fi = 0; fi < frequencies.size(); ++fi) {
    for (std::size_t d = 0; d < 2; ++d) {
      sim::StepSearch s;
      s.room = &p.grid.rooms[0].config;
      s.roomName = p.grid.rooms[0].name;
      s.frequency = frequencies[fi];
      s.reverse = d == 1;
      s.seconds = p.grid.seconds;
      for (std::size_t n = 0; n < kPresses.size(); ++n) s.tried.push_back(sim::cellAt(p.cells, p.grid, 0, d, n, fi));
      p.searches.push_back(std::move(s));
    }
  }
  sim::searchSteps(p.searches, kPresses, p.grid.measureSeconds, p.grid.jobs);
  return p;
}

namespace {

std::vector<double> readPath(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw std::invalid_argument(path + ": cannot be read (" + sf_strerror(nullptr) + ")");
  std::vector<double> h;
  if (info.channels == 1 && info.samplerate == kSampleRate) {
    h.resize(static_cast<std::size_t>(info.frames));
    h.resize(static_cast<std::size_t>(std::max<sf_count_t>(0, sf_readf_double(f, h.data(), info.frames))));
  }
  sf_close(f);
  if (info.channels != 1 || info.samplerate != kSampleRate) {
    throw std::invalid_argument(path + ": not a path anc-measure wrote (mono at 8000 Hz)");
  }
  return h;
}

}  // namespace

MeasuredStart loadMeasurement(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path base(dir);
  const std::string loopPath = (base / kLoopFile).string();
  std::ifstream in(loopPath);
  if (!in) {
    throw std::invalid_argument(dir + " holds no measurement (" + kLoopFile + " cannot be read): give the folder "
                                "anc-measure --out wrote");
  }
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name, value;
    if (words >> name >> value) values[name] = value;
  }
  auto number = [&](const std::string& name) {
    const auto it = values.find(name);
    double v = 0.0;
    std::istringstream text(it == values.end() ? "" : it->second);
    if (!(text >> v) || !std::isfinite(v)) throw std::invalid_argument(loopPath + ": no number for " + name);
    return v;
  };
  const int headStart = static_cast<int>(number("head_start_frames"));
  const int ring = kRingDepth * kFramesPerBuffer;
  if (headStart < 0 || headStart > ring) throw std::invalid_argument(loopPath + ": head_start_frames out of range");

  MeasuredStart m;
  StartResult& r = m.start;
  const std::vector<double> hp = readPath((base / "primary.wav").string());
  const std::vector<double> hs = readPath((base / "secondary.wav").string());
  const std::size_t offset = static_cast<std::size_t>(ring - headStart);
  for (const auto& [from, to] : {std::pair{&hp, &r.primary}, std::pair{&hs, &r.secondary}}) {
    to->loop.assign(offset + std::max(hp.size(), hs.size()) + 1, 0.0);
    std::copy(from->begin(), from->end(), to->loop.begin() + static_cast<std::ptrdiff_t>(offset));
    for (std::size_t k = 0; k < to->loop.size(); ++k) {
      if (std::fabs(to->loop[k]) > std::fabs(to->peak)) {
        to->peak = to->loop[k];
        to->delay = static_cast<int>(k);
      }
    }
    if (to->peak == 0.0) throw std::invalid_argument(dir + ": a measured path is silent");
  }
  r.micNoiseDbfs = values["mic_noise_dbfs"] == "none" ? -150.0 : number("mic_noise_dbfs");
  r.driftPpm = number("drift_ppm");
  m.loop = summarise({r});
  return m;
}

const sim::SweepCell* fastest(const Prediction& p, std::size_t fi, std::size_t direction) {
  return &sim::bestSetting(p.searches.at(fi * 2 + direction).tried);
}

}  // namespace anc::measure
