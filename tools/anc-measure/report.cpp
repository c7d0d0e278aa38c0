#include "tools/anc-measure/report.h"
#include "tools/lab/sim/room_options.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/constants.h"
#include "tools/lab/sim/plots.h"

namespace anc::measure {

namespace {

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

}  // namespace

void printPlan(const Options& o) {
  std::printf("anc-measure: %s\n", o.where.c_str());
  std::printf("excitation: a maximum-length sequence of %d frames (%.2f s) at %.1f dBFS, one period to settle and %d\n"
              "  measured, on the left loudspeaker, then the same on the right; %d measurement%s, the devices\n"
              "  reopened for each\n",
              o.plan.length(), o.plan.length() / static_cast<double>(kSampleRate), o.plan.levelDbfs, o.plan.periods,
              o.repeat, o.repeat == 1 ? "" : "s");
  std::fflush(stdout);
}

void printStarts(const Options& o, const std::vector<StartResult>& starts, const Loop& loop) {
  std::printf("\n%5s %15s %17s %12s %14s %10s %12s\n", "start", "primary delay", "secondary delay", "primary SNR",
              "secondary SNR", "mic noise", "drift");
  int secMin = 1 << 30, secMax = -1;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const StartResult& r = starts[i];
    std::printf("%5zu %8d frames %10d frames %9.1f dB %11.1f dB %6.1f dBFS %7.2f ppm\n", i + 1, r.primary.delay,
                r.secondary.delay, r.primary.snrDb, r.secondary.snrDb, r.micNoiseDbfs, r.driftPpm);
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
  const double framesPerSecond = std::fabs(loop.driftPpm) * 1e-6 * kSampleRate;
  std::printf("clock drift: %.2f +- %.2f ppm (playback against capture)", loop.driftPpm, loop.driftSigmaPpm);
  if (loop.driftMatters) {
    std::printf(
        "\n  WARNING: the loop delay moves %.2f frames a second, which turns the secondary path's phase at 200 Hz\n"
        "  by 90 degrees in %.0f s: the canceller keeps converging and losing the tone again (in the virtual\n"
        "  room, the duct with --drift-ppm 50 fires its divergence guard 101 times in 10 minutes and ends at 9 dB,\n"
        "  against 83 dB without drift). Use one sound card for both the microphone and the loudspeakers, so\n"
        "  that both directions run on one clock.\n",
        framesPerSecond, (kSampleRate / (4.0 * 200.0)) / framesPerSecond);
  } else {
    std::printf(": the two directions run on one clock, as far as %.0f s of measuring can tell\n",
                static_cast<double>(o.plan.playFrames()) / kSampleRate);
  }
}

int writeResponses(Options& o, const Loop& loop) {
  const int length = static_cast<int>(loop.paths.primary.size());
  std::string error = writeResponse(*o.primaryFile, loop.paths.primary);
  if (error.empty()) error = writeResponse(*o.secondaryFile, loop.paths.secondary);
  if (!error.empty()) {
    std::fprintf(stderr, "anc-measure: %s\n", error.c_str());
    return 1;
  }
  char headStartText[32];
  std::snprintf(headStartText, sizeof headStartText, "%.3f", loop.paths.headStartMs());
  std::printf("\nwritten: %s and %s (start %zu, %d frame%s); ", o.primaryFile->path().c_str(),
              o.secondaryFile->path().c_str(), loop.chosen + 1, length, length == 1 ? "" : "s");
  // The line is checked with anc-sim's own options before anyone is told to run it.
  const std::string refusal = sim::roomOptionsRefusal({"--primary-wav", o.primaryFile->path(), "--secondary-wav",
                                                       o.secondaryFile->path(), "--head-start-ms", headStartText});
  if (!refusal.empty()) {
    std::printf("anc-sim cannot reproduce this loop (%s)\n", refusal.c_str());
    return 0;
  }
  std::printf("anc-sim reproduces this loop with\n  anc-sim --primary-wav %s --secondary-wav %s --head-start-ms %s\n",
              o.primaryFile->path().c_str(), o.secondaryFile->path().c_str(), headStartText);
  return 0;
}

int printPerFrequency(Options& o, const std::vector<StartResult>& starts, const Loop& loop,
                      const std::vector<double>& freqs, const Prediction* prediction) {
  // The loop's responses (lag from written to read back), for the table.
  const std::vector<double> hp = starts[loop.chosen].primary.gated(), hs = starts[loop.chosen].secondary.gated();
  std::printf("\nper tone frequency: the secondary path at the station's frequency (loop delay included), the\n"
              "direction whose updates converge (the phase within +-90 degrees: normal; beyond: reverse) and its\n"
              "margin (degrees between +-90 and the phase of the start nearest to it)%s\n",
              prediction == nullptr
                  ? ""
                  : ",\nand from the virtual room on the measured paths: the n presses from 0.8 that reach 10 dB soonest,\n"
                    "the noise reduction at the end of the run and when 10 dB was reached");
  std::printf("%6s %9s %10s  %-22s %6s", "f[Hz]", "gain[dB]", "phase[deg]", "direction", "margin");
  if (prediction != nullptr) std::printf(" %4s %9s %10s %8s", "n", "step", "NR[dB]", "to10dB");
  std::printf("\n");
  sim::PathsFigure figure;
  figure.title = "measured paths, start " + std::to_string(loop.chosen + 1) + " of " + std::to_string(starts.size());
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
    if (prediction != nullptr) {
      // Where the direction varies, the better of the two on the measured start.
      std::size_t d = reverse == 0 ? 0 : (normal == 0 ? 1 : 2);
      if (d == 2) {
        const sim::SweepCell* a = fastest(*prediction, fi, 0);
        const sim::SweepCell* b = fastest(*prediction, fi, 1);
        d = b->nrDb > a->nrDb ? 1 : 0;
      }
      const sim::SweepCell* c = fastest(*prediction, fi, d);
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
                  normal != 0 && reverse != 0 ? (d == 1 ? "  (reverse on this start)" : "  (normal on this start)")
                                              : "");
      figure.predictedNrDb.push_back(c->nrDb);
      figure.predictedDirection.push_back(normal != 0 && reverse != 0 ? 0 : (d == 1 ? -1 : 1));
    }
    std::printf("\n");
  }
  if (prediction != nullptr) {
    char label[128];
    std::snprintf(label, sizeof label, "predicted: noise reduction at the end of %.0f s with the recommended keys",
                  o.sweepSeconds);
    figure.predictedLabel = label;
    std::printf("keys: n pressed that many times from the start (step 0.8 x 0.9^n), then r where the direction is\n"
                "reverse, then x or z to the frequency\n");
  }
  std::string e = sim::plotPaths(*o.plotFile, figure);
  if (e.empty()) e = o.plotFile->commit();
  if (!e.empty()) {
    std::fprintf(stderr, "anc-measure: %s: %s\n", o.plotFile->path().c_str(), e.c_str());
    return 1;
  }
  std::printf("picture: %s\n", o.plotFile->path().c_str());
  return 0;
}

}  // namespace anc::measure
