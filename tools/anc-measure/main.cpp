// anc-measure: the room as the station sees it. Plays a maximum-length
// sequence through the station's own ring on the left loudspeaker, then the
// right, and deconvolves what the microphone captured into the primary and
// secondary paths, loop delay included; repeats with the devices reopened,
// measures the clock drift, and predicts per tone frequency the direction
// and step size that cancel, from the virtual room run on the measured paths.
#include <CLI/CLI.hpp>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "platform/portaudio/portaudio_wave_audio.h"
#include "platform/room/virtual_room.h"
#include "tools/lab/cli/non_empty.h"
#include "tools/lab/measure/measurement.h"
#include "tools/lab/sim/output_file.h"
#include "tools/lab/sim/plots.h"
#include "tools/lab/sim/room_options.h"
#include "tools/lab/sim/sweep.h"

using namespace anc;
using namespace anc::measure;

namespace {

constexpr int kUsageError = 2;
constexpr int kBadSetUp = 1;
constexpr double kSilentSnrDb = 20.0;
constexpr double kDisturbedFrames = 1.0;  // a period's delay off the drift's line
constexpr int kAttempts = 3;              // per start, when the sound system disturbs it
// Drift is worth a warning from here: the phase at 200 Hz turns by 90
// degrees in about ten minutes.
constexpr double kDriftWarnPpm = 2.0;

const std::vector<int> kPresses = {0, 4, 8, 12, 16, 20, 24, 28};

std::vector<double> toneFrequencies() {
  std::vector<double> f;
  for (int hz = 50; hz <= 3950; hz += 50) f.push_back(hz);
  return f;
}

// A path as a WAV file's samples, 32-bit float.
std::string writeResponse(sim::OutputFile& file, const std::vector<double>& h) {
  SF_INFO info{};
  info.samplerate = kSampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(file.tempPath().c_str(), SFM_WRITE, &info);
  if (f == nullptr) return file.path() + ": " + sf_strerror(nullptr);
  const std::vector<float> samples(h.begin(), h.end());
  const auto length = static_cast<sf_count_t>(samples.size());
  const bool ok = sf_writef_float(f, samples.data(), length) == length;
  if (sf_close(f) != 0 || !ok) return file.path() + ": write failed (nothing was replaced)";
  return file.commit();
}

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

// The setting that reaches 10 dB soonest in the direction given, or the
// deepest one if none does.
const sim::SweepCell* fastest(const std::vector<sim::SweepCell>& cells, const sim::SweepGrid& grid, std::size_t fi,
                              std::size_t direction) {
  const sim::SweepCell* best = nullptr;
  for (std::size_t n = 0; n < grid.nPresses.size(); ++n) {
    const sim::SweepCell& c = sim::cellAt(cells, grid, 0, direction, n, fi);
    if (best == nullptr) {
      best = &c;
      continue;
    }
    const bool reaches = c.timeTo10Db >= 0.0, bestReaches = best->timeTo10Db >= 0.0;
    if (reaches != bestReaches) {
      if (reaches) best = &c;
    } else if (reaches ? (c.timeTo10Db < best->timeTo10Db - 1e-9 ||
                          (std::fabs(c.timeTo10Db - best->timeTo10Db) < 1e-9 && c.nrDb > best->nrDb))
                       : c.nrDb > best->nrDb) {
      best = &c;
    }
  }
  return best;
}

}  // namespace

static int runTool(int argc, char** argv) {
  CLI::App app{
      "anc-measure: measures the room as the station sees it, through the station's own ring of buffers.\n"
      "Plays a maximum-length sequence on the left loudspeaker (the noise), then on the right (the anti-noise),\n"
      "and works out both paths to the microphone, loop delay included; writes them as primary.wav and\n"
      "secondary.wav for anc-sim, and predicts for every tone frequency the direction and step that cancel.\n"
      "Runs on the default sound card, or on the virtual room with --room or any path option."};
  sim::RoomOptions roomOptions;
  addRoomOptions(app, roomOptions, "--room");
  double level = -20.0;
  int repeat = 3, periods = 3, jobs = 0;
  double sweepSeconds = 30.0;
  bool noSweep = false;
  std::string outDir = ".", plotPath;
  app.add_option("--level", level,
                 "level of the excitation, dBFS (every sample of the sequence is at this level; 0 is full scale)")
      ->capture_default_str();
  app.add_option("--repeat", repeat, "measurements, with the devices closed and reopened between them")
      ->check(CLI::Range(1, 50))->capture_default_str();
  app.add_option("--periods", periods, "periods of the sequence (2.05 s each) measured per loudspeaker")
      ->check(CLI::Range(2, 30))->capture_default_str();
  app.add_option("--out", outDir, std::string("folder for primary.wav, secondary.wav and paths") + sim::kPictureExtension)
      ->check(cli::kNonEmpty)->capture_default_str();
  app.add_option("--plot", plotPath, std::string("the picture's path (") + sim::kPictureFormats + "; default: paths" + sim::kPictureExtension + " in --out)")->check(cli::kNonEmpty);
  app.add_option("--sweep-seconds", sweepSeconds, "station time of each predicting run in the virtual room, s")
      ->check(CLI::Range(5.0, 600.0))->capture_default_str();
  app.add_flag("--no-sweep", noSweep, "no prediction of steps and reduction (the paths and directions only)");
  app.add_option("--jobs", jobs, "threads for the prediction (0: all cores)")->check(CLI::Range(0, 1024));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "anc-measure: %s\nRun with --help for the options.\n", e.what());
    return kUsageError;
  }

  Plan plan;
  plan.periods = periods;
  plan.levelDbfs = level;
  if (!std::isfinite(level) || level > 0.0) {
    std::fprintf(stderr, "anc-measure: --level %g dBFS is above full scale (0 dBFS is the loudest a sample can be)\n", level);
    return kUsageError;
  }
  if (level < -60.0) {
    std::fprintf(stderr, "anc-measure: --level %g dBFS is below -60 dBFS: too little to measure with\n", level);
    return kUsageError;
  }
  bool useRoom = false;
  for (const char* name : {"--room", "--primary", "--secondary", "--primary-wav", "--secondary-wav", "--noise-dbfs",
                           "--no-noise", "--seed", "--head-start-ms", "--drift-ppm", "--fail-capture-open",
                           "--fail-playback-open", "--capture-dies-at", "--stall-at", "--stall-for"}) {
    useRoom = useRoom || app.count(name) > 0;
  }
  room::RoomConfig roomConfig;
  std::string where = "the default sound card";
  std::unique_ptr<sim::OutputFile> primaryFile, secondaryFile, plotFile;
  try {
    if (useRoom) {
      roomConfig = sim::buildRoom(roomOptions, roomOptions.preset, app.count("--noise-dbfs") > 0);
      where = "the virtual room (" + sim::describeRoom(roomOptions, roomOptions.preset) + ")";
    }
    std::filesystem::create_directories(outDir);
    primaryFile = std::make_unique<sim::OutputFile>((std::filesystem::path(outDir) / "primary.wav").string());
    secondaryFile = std::make_unique<sim::OutputFile>((std::filesystem::path(outDir) / "secondary.wav").string());
    plotFile = sim::openPicture(plotPath.empty()
                                    ? (std::filesystem::path(outDir) / (std::string("paths") + sim::kPictureExtension)).string()
                                    : plotPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "anc-measure: %s\n", e.what());
    return kUsageError;
  }
  if (!useRoom) {
    setenv("JACK_NO_START_SERVER", "1", 1);
    where += ": " + PortAudioWaveAudio::defaultDeviceNames();
  }

  std::printf("anc-measure: %s\n", where.c_str());
  std::printf("excitation: a maximum-length sequence of %d frames (%.2f s) at %.1f dBFS, one period to settle and %d\n"
              "  measured, on the left loudspeaker, then the same on the right; %d measurement%s, the devices\n"
              "  reopened for each\n",
              plan.length(), plan.length() / static_cast<double>(kSampleRate), plan.levelDbfs, plan.periods, repeat,
              repeat == 1 ? "" : "s");
  std::fflush(stdout);

  // ---- The measurements --------------------------------------------------
  std::vector<StartResult> starts;
  // A start the sound system disturbed is measured again, under the same number.
  for (int attempt = 1; static_cast<int>(starts.size()) < repeat; ++attempt) {
    const int i = static_cast<int>(starts.size());
    Capture capture;
    if (useRoom) {
      room::RoomConfig c = roomConfig;
      c.seed = roomConfig.seed + static_cast<std::uint64_t>(i);
      room::VirtualRoom room(c, {}, std::int64_t{kSampleRate} * 3600);
      capture = runStart(room, plan, [&room](std::int64_t) { return room.kbhit() == 0; });
    } else {
      PortAudioWaveAudio audio;
      std::int64_t seen = -1;
      auto since = std::chrono::steady_clock::now();
      capture = runStart(audio, plan, [&](std::int64_t captured) {
        const auto now = std::chrono::steady_clock::now();
        if (captured != seen) {
          seen = captured;
          since = now;
        }
        // No sleep: the loop polls as the station's does, so that the
        // devices start and run as they do under the station.
        return now - since <= std::chrono::seconds(3);
      });
    }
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
    StartResult r = analyse(capture, plan);
    if (r.clipped > 0) {
      std::fprintf(stderr,
                   "anc-measure: the microphone clipped (%lld samples at full scale): lower --level (now %.1f dBFS) "
                   "or the microphone's gain\n",
                   static_cast<long long>(r.clipped), plan.levelDbfs);
      return kBadSetUp;
    }
    for (const auto& [path, name] : {std::pair{&r.primary, "left (noise)"}, std::pair{&r.secondary, "right (anti-noise)"}}) {
      if (path->peak == 0.0 || path->snrDb < kSilentSnrDb) {
        std::fprintf(stderr,
                     "anc-measure: the microphone hears nothing above its noise from the %s loudspeaker (response "
                     "%.1f dB above the noise, %.0f dB needed): is the microphone connected, the loudspeaker on, "
                     "the level (--level) high enough?\n",
                     name, path->peak == 0.0 ? 0.0 : path->snrDb, kSilentSnrDb);
        return kBadSetUp;
      }
    }
    if (r.lagJumpFrames > kDisturbedFrames) {
      // The loop's delay moved within the start: what was measured mixes two loops.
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

  // ---- Delays, spread, drift ---------------------------------------------
  std::printf("\n%5s %15s %17s %12s %14s %10s %12s\n", "start", "primary delay", "secondary delay", "primary SNR",
              "secondary SNR", "mic noise", "drift");
  std::vector<double> delays;
  int secMin = 1 << 30, secMax = -1;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const StartResult& r = starts[i];
    std::printf("%5zu %8d frames %10d frames %9.1f dB %11.1f dB %6.1f dBFS %7.2f ppm\n", i + 1, r.primary.delay,
                r.secondary.delay, r.primary.snrDb, r.secondary.snrDb, r.micNoiseDbfs, r.driftPpm);
    delays.push_back(r.secondary.delay);
    secMin = std::min(secMin, r.secondary.delay);
    secMax = std::max(secMax, r.secondary.delay);
  }
  const int spread = secMax - secMin;
  std::printf("loop delay (secondary, from a sample the canceller writes to the sample it reads back): %d..%d frames",
              secMin, secMax);
  if (spread == 0) {
    std::printf(", the same at every start\n");
  } else {
    std::printf(", spread %d frames (%.1f ms) between starts: at f Hz the phase moves by up to %.2f f degrees\n",
                spread, spread * 1000.0 / kSampleRate, 360.0 * spread / kSampleRate);
  }
  double drift = 0.0, driftSigma = 0.0;
  for (const StartResult& r : starts) {
    drift += r.driftPpm / starts.size();
    driftSigma += r.driftSigmaPpm * r.driftSigmaPpm / (starts.size() * starts.size());
  }
  driftSigma = std::sqrt(driftSigma);
  const bool driftMatters = std::fabs(drift) >= std::max(kDriftWarnPpm, 3.0 * driftSigma);
  const double framesPerSecond = std::fabs(drift) * 1e-6 * kSampleRate;
  std::printf("clock drift: %.2f +- %.2f ppm (playback against capture)", drift, driftSigma);
  if (driftMatters) {
    std::printf(
        "\n  WARNING: the loop delay moves %.2f frames a second, which turns the secondary path's phase at 200 Hz\n"
        "  by 90 degrees in %.0f s: the canceller keeps converging and losing the tone again (in the virtual\n"
        "  room, the duct with --drift-ppm 50 fires its divergence guard 101 times in 10 minutes and ends at 9 dB,\n"
        "  against 83 dB without drift). Use one sound card for both the microphone and the loudspeakers, so\n"
        "  that both directions run on one clock.\n",
        framesPerSecond, (kSampleRate / (4.0 * 200.0)) / framesPerSecond);
  } else {
    std::printf(": the two directions run on one clock, as far as %.0f s of measuring can tell\n",
                static_cast<double>(plan.playFrames()) / kSampleRate);
  }

  // ---- The responses for anc-sim -----------------------------------------
  // The median start by loop delay is written.
  std::size_t chosen = 0;
  {
    const double m = median(delays);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      if (starts[i].secondary.delay == m) chosen = i;
    }
  }
  const RoomPaths paths = roomPaths(starts[chosen]);
  const int length = static_cast<int>(paths.primary.size());
  std::string error = writeResponse(*primaryFile, paths.primary);
  if (error.empty()) error = writeResponse(*secondaryFile, paths.secondary);
  if (!error.empty()) {
    std::fprintf(stderr, "anc-measure: %s\n", error.c_str());
    return 1;
  }
  // The loop's responses (lag from written to read back), for the table.
  const std::vector<double> hp = starts[chosen].primary.gated(), hs = starts[chosen].secondary.gated();
  char headStartText[32];
  std::snprintf(headStartText, sizeof headStartText, "%.3f", paths.headStartMs());
  std::printf("\nwritten: %s and %s (start %zu, %d frame%s); anc-sim reproduces this loop with\n"
              "  anc-sim --primary-wav %s --secondary-wav %s --head-start-ms %s\n",
              primaryFile->path().c_str(), secondaryFile->path().c_str(), chosen + 1, length, length == 1 ? "" : "s",
              primaryFile->path().c_str(), secondaryFile->path().c_str(), headStartText);

  // ---- Per tone frequency ------------------------------------------------
  const std::vector<double> freqs = toneFrequencies();
  std::vector<sim::SweepCell> cells;
  sim::SweepGrid grid;
  if (!noSweep) {
    room::RoomConfig measured;
    measured.primary = asPath(paths.primary);
    measured.secondary = asPath(paths.secondary);
    measured.headStartFrames = paths.headStartFrames;
    measured.sensorNoise = starts[chosen].micNoiseDbfs > -140.0;
    measured.noiseDbfs = starts[chosen].micNoiseDbfs;
    measured.driftPpm = driftMatters ? drift : 0.0;
    grid.rooms = {{"measured", measured}};
    grid.frequencies = freqs;
    grid.nPresses = kPresses;
    grid.reverse = {false, true};
    grid.seconds = sweepSeconds;
    grid.measureSeconds = 2.0;
    grid.jobs = jobs;
    std::fflush(stdout);
    std::fprintf(stderr, "anc-measure: predicting in the virtual room on the measured paths (%zu runs of %.0f s)...\n",
                 freqs.size() * kPresses.size() * 2, sweepSeconds);
    cells = sim::runSweep(grid);
  }
  std::printf("\nper tone frequency: the secondary path at the station's frequency (loop delay included), the\n"
              "direction whose updates converge (the phase within +-90 degrees: normal; beyond: reverse) and its\n"
              "margin (degrees between +-90 and the phase of the start nearest to it)%s\n",
              noSweep ? "" : ",\nand from the virtual room on the measured paths: the n presses from 0.8 that reach 10 dB soonest,\n"
                             "the noise reduction at the end of the run and when 10 dB was reached");
  std::printf("%6s %9s %10s  %-22s %6s", "f[Hz]", "gain[dB]", "phase[deg]", "direction", "margin");
  if (!noSweep) std::printf(" %4s %9s %10s %8s", "n", "step", "NR[dB]", "to10dB");
  std::printf("\n");
  sim::PathsFigure figure;
  figure.title = "measured paths, start " + std::to_string(chosen + 1) + " of " + std::to_string(starts.size());
  for (int hz = 10; hz <= 3990; hz += 10) {
    const auto f = static_cast<double>(hz);
    figure.fineFrequencies.push_back(f);
    figure.primaryGainDb.push_back(responseAt(hp, f).gainDb);
    figure.secondaryGainDb.push_back(responseAt(hs, f).gainDb);
  }
  std::vector<std::vector<double>> gatedSecondary(starts.size());
  std::transform(starts.begin(), starts.end(), gatedSecondary.begin(),
                 [](const StartResult& r) { return r.secondary.gated(); });
  for (std::size_t fi = 0; fi < freqs.size(); ++fi) {
    const double f = freqs[fi];
    const Point s = responseAt(hs, f);
    int normal = 0, reverse = 0;
    double nearest = 90.0;  // the start whose phase lies nearest to +-90 degrees: how far from it
    for (const std::vector<double>& h : gatedSecondary) {
      const Point p = responseAt(h, f);
      (p.re >= 0.0 ? normal : reverse)++;
      nearest = std::min(nearest, std::fabs(90.0 - std::fabs(p.phaseDeg)));
    }
    const char* direction = reverse == 0 ? "normal" : (normal == 0 ? "reverse (r)" : "varies between starts");
    char margin[16] = "-";
    if (normal == 0 || reverse == 0) std::snprintf(margin, sizeof margin, "%.0f", nearest);
    std::printf("%6.0f %9.2f %10.1f  %-22s %6s", f, s.gainDb, s.phaseDeg, direction, margin);
    figure.toneFrequencies.push_back(f);
    figure.primaryPhaseDeg.push_back(responseAt(hp, f).phaseDeg);
    figure.secondaryPhaseDeg.push_back(s.phaseDeg);
    if (!noSweep) {
      // Where the direction varies, the better of the two on the measured start.
      std::size_t d = reverse == 0 ? 0 : (normal == 0 ? 1 : 2);
      if (d == 2) {
        const sim::SweepCell* a = fastest(cells, grid, fi, 0);
        const sim::SweepCell* b = fastest(cells, grid, fi, 1);
        d = b->nrDb > a->nrDb ? 1 : 0;
      }
      const sim::SweepCell* c = fastest(cells, grid, fi, d);
      char t10[16];
      if (c->timeTo10Db < 0.0) {
        std::snprintf(t10, sizeof t10, "never");
      } else {
        std::snprintf(t10, sizeof t10, "%.1f s", c->timeTo10Db);
      }
      char nr[16];
      if (c->nrDb >= sim::kNrCeiling) {
        std::snprintf(nr, sizeof nr, ">=150");
      } else {
        std::snprintf(nr, sizeof nr, "%.1f", c->nrDb);
      }
      std::printf(" %4d %9.6f %10s %8s%s", c->nPresses, c->stepSize, nr, t10,
                  normal != 0 && reverse != 0 ? (d == 1 ? "  (reverse on this start)" : "  (normal on this start)") : "");
      figure.predictedNrDb.push_back(c->nrDb);
      figure.predictedDirection.push_back(normal != 0 && reverse != 0 ? 0 : (d == 1 ? -1 : 1));
    }
    std::printf("\n");
  }
  if (!noSweep) {
    char label[128];
    std::snprintf(label, sizeof label, "predicted: noise reduction at the end of %.0f s with the recommended keys",
                  sweepSeconds);
    figure.predictedLabel = label;
    std::printf("keys: n pressed that many times from the start (step 0.8 x 0.9^n), then r where the direction is\n"
                "reverse, then x or z to the frequency\n");
  }
  std::string e = sim::plotPaths(*plotFile, figure);
  if (e.empty()) e = plotFile->commit();
  if (!e.empty()) {
    std::fprintf(stderr, "anc-measure: %s: %s\n", plotFile->path().c_str(), e.c_str());
    return 1;
  }
  std::printf("picture: %s\n", plotFile->path().c_str());
  return 0;
}

int main(int argc, char** argv) {
  // A file-size limit (ulimit -f) must fail a write with EFBIG, which is
  // checked and reported, rather than end the program: the sound library
  // sizes its shared memory with ftruncate, and every output is checked.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return runTool(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "anc-measure: %s\n", e.what());
    return 1;
  }
}
