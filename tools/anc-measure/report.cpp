#include "tools/anc-measure/report.h"
#include "tools/lab/rooms/room_options.h"
#include "tools/lab/sim/shortfall.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/control_state.h"
#include "tools/lab/cli/format.h"
#include "tools/lab/cli/shell_command.h"
#include "tools/lab/plots/plots.h"

namespace anc::measure {

namespace {

// A path as a WAV file's samples, 32-bit float, under the file's temporary
// name: it is put in place with the rest of the set.
std::string writeResponse(const output::OutputFile& file, const std::vector<double>& h) {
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
  return {};
}

// The anc-sim line on the measured loop with `more` options, as the user's
// shell runs it from wherever it is pasted.
std::string simLine(const Reproduction& reproduction, const std::vector<std::string>& more) {
  std::vector<std::string> args = reproduction;
  args.insert(args.end(), more.begin(), more.end());
  return cli::commandLine(cli::siblingCommand("anc-sim"), args);
}

// The virtual room on the measured paths, as every fix is tried in it.
sim::FixCheck fixCheck(const Options& o, const room::RoomConfig& measured, double measureSeconds) {
  sim::FixCheck check;
  check.room = &measured;
  check.fileRoom = true;
  check.seconds = o.sweepSeconds;
  check.measureSeconds = measureSeconds;
  check.presses = kPresses;
  check.jobs = o.jobs;
  return check;
}

// The tones whose keys hold their figure after the microphone clipped at
// first, each beside the turn-down that spares it those seconds: both run in
// the virtual room on the measured paths before either is printed.
void printClippedAtFirst(const Options& o, const Reproduction& reproduction, const room::RoomConfig& measured, double measureSeconds,
                         std::vector<sim::ClipAtFirst>& tones) {
  if (tones.empty()) return;
  std::fflush(stdout);
  std::fprintf(stderr, "anc-measure: trying the noise loudspeaker turned down for %zu tone frequencies in the virtual "
                       "room...\n", tones.size());
  sim::checkTurnDowns(fixCheck(o, measured, measureSeconds), tones);
  std::printf("\nthe tones whose microphone clips at first, until the anti-noise pulls it down, and then holds the\n"
              "figure: their keys, and beside them the noise loudspeaker turned down instead (each as the virtual\n"
              "room on the measured paths gives it, at the n that is best with it):\n");
  for (const sim::ClipAtFirst& t : tones) {
    const sim::SweepCell& c = t.kept;
    std::printf("%6.0f Hz  keys: %s -> %s dB at the end (10 dB after %.1f s%s)\n", c.frequency,
                sim::settingKeysText(c.frequency, c.nPresses, c.reverse).c_str(), sim::nrText(c.nrDb).c_str(),
                c.timeTo10Db, sim::clippedSecondsText(c).c_str());
    if (!t.turnDown.checked) continue;
    std::printf("%6.0f Hz  or: %s\n", c.frequency, sim::turnDownLine(t).c_str());
    if (reproduction.empty()) continue;
    const sim::SweepCell& d = t.turnDown.result;
    std::vector<std::string> more = {"--primary-gain-db", cli::formatNumbers("%.0f", -t.turnDown.amount)};
    const std::string keys = sim::settingKeysText(d.frequency, d.nPresses, d.reverse);
    if (!keys.empty()) more.insert(more.end(), {"--keys", keys});
    more.insert(more.end(), {"--seconds", cli::formatNumbers("%.0f", t.turnDown.seconds)});
    std::printf("%6.0f Hz  see: %s\n", c.frequency, simLine(reproduction, more).c_str());
  }
}

// After the CLIPPING line: what its turn-down costs at the tones that do not
// clip, their keys run again turned down in the virtual room on the measured
// paths, and the line that shows the worst of them.
void printTurnDownCost(const Options& o, const Reproduction& reproduction, const sim::SweepGrid& grid, sim::TurnDownCost& cost) {
  if (cost.kept.empty()) return;
  std::fflush(stdout);
  std::fprintf(stderr, "anc-measure: trying the keys of %zu tone frequencies with the noise loudspeaker turned down by "
                       "%.0f dB in the virtual room...\n", cost.kept.size(), cost.turnDown.amount);
  sim::checkTurnDownCost(fixCheck(o, grid.rooms[0].config, grid.measureSeconds), cost);
  int worst = -1;
  const std::string text = sim::turnDownCostText(cost, &worst);
  if (text.empty()) return;
  std::printf("  %s\n", text.c_str());
  if (worst < 0 || reproduction.empty()) return;
  const sim::SweepCell& c = cost.turned[static_cast<std::size_t>(worst)];
  std::vector<std::string> more = {"--primary-gain-db", cli::formatNumbers("%.0f", -cost.turnDown.amount)};
  const std::string keys = sim::settingKeysText(c.frequency, c.nPresses, c.reverse);
  if (!keys.empty()) more.insert(more.end(), {"--keys", keys});
  more.insert(more.end(), {"--seconds", cli::formatNumbers("%.0f", o.sweepSeconds)});
  std::printf("  to see it at %.0f Hz: %s\n", c.frequency, simLine(reproduction, more).c_str());
}

}  // namespace

void printPlan(const Options& o) {
  std::printf("anc-measure: %s\n", o.where.c_str());
  if (!o.madeFolder.empty()) {
    std::printf("the files go into %s (a new folder for this run; --out names another)\n", o.madeFolder.c_str());
  }
  std::printf("excitation: a maximum-length sequence of %d frames (%.2f s) at %.1f dBFS, one period to settle and %d\n"
              "  measured, on the left loudspeaker, then the same on the right; %d measurement%s, the devices\n"
              "  reopened for each\n",
              o.plan.length(), o.plan.length() / static_cast<double>(kSampleRate), o.plan.levelDbfs, o.plan.periods,
              o.repeat, o.repeat == 1 ? "" : "s");
  // Playing takes a while, and a piped standard output is buffered: without the flush the plan
  // could appear after the messages on standard error.
  std::fflush(stdout);
}

void printStarts(const Options& o, const std::vector<StartResult>& starts, const Loop& loop) {
  std::printf("\n%5s %15s %17s %12s %14s %10s %12s\n", "start", "primary delay", "secondary delay", "primary SNR",
              "secondary SNR", "mic noise", "drift");
  // Both begin outside the range of real delays, so the first start replaces them. At least one
  // start is needed, as starts[loop.chosen] is read below.
  int secMin = 1 << 30, secMax = -1;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const StartResult& r = starts[i];
    std::printf("%5zu %8d frames %10d frames %9.1f dB %11.1f dB %6.1f dBFS %7.2f ppm\n", i + 1, r.primary.delay,
                r.secondary.delay, r.primary.snrDb, r.secondary.snrDb, r.micNoiseDbfs, r.driftPpm);
    secMin = std::min(secMin, r.secondary.delay);
    secMax = std::max(secMax, r.secondary.delay);
  }
  // What of each path the written responses keep: a reverberant room's
  // tail below the noise is lost, and the advice is then for less of it.
  const StartResult& chosen = starts[loop.chosen];
  // Starts are indexed from zero and printed from one, here and in the lines below.
  std::printf("kept of start %zu's paths (the taps that stand out of the noise):", loop.chosen + 1);
  for (const auto& [p, name] : {std::pair{&chosen.primary, "primary"}, std::pair{&chosen.secondary, "secondary"}}) {
    // A negative keptFirst marks a path of which nothing was kept. Otherwise both ends belong to
    // the kept part, hence the + 1: taps 10 to 19 are 10 frames.
    const int length = p->keptFirst < 0 ? 0 : p->keptLast - p->keptFirst + 1;
    std::printf("%s %s %.1f %% of its energy over %d frames (%.3f s)", p == &chosen.primary ? "" : ";", name,
                100.0 * p->keptEnergyShare, length, length / static_cast<double>(kSampleRate));
  }
  std::printf("\n");
  // Taken over all starts and not just the chosen one: this is how far the delay may differ the
  // next time the devices are opened.
  const int spread = secMax - secMin;
  std::printf("loop delay (secondary, from a sample the canceller writes to the sample it reads back): %d..%d frames",
              secMin, secMax);
  if (spread == 0) {
    std::printf(", the same at every start\n");
  } else {
    // A delay of t seconds turns a tone of f Hz by 360 f t degrees. A spread of 1 ms therefore
    // prints as 0.36 f, which is 36 degrees at 100 Hz.
    std::printf(", spread %d frames (%.1f ms) between starts: at f Hz the phase moves by up to %.2f f degrees\n",
                spread, spread * 1000.0 / kSampleRate, 360.0 * spread / kSampleRate);
  }
  // The sign is dropped because a drift either way turns the phase equally fast. This is the
  // divisor in the warning below, so driftMatters must not be set for a drift of zero.
  const double framesPerSecond = std::fabs(loop.driftPpm) * 1e-6 * kSampleRate;
  std::printf("clock drift: %.2f +- %.2f ppm (playback against capture)", loop.driftPpm, loop.driftSigmaPpm);
  if (loop.driftMatters) {
    // The time printed last is a quarter period of 200 Hz, in frames, over the frames lost per
    // second. The sample rate cancels: 1.25 ms at 50 ppm is 25 s.
    std::printf(
        "\n  WARNING: the loop delay moves %.2f frames a second, which turns the secondary path's phase at 200 Hz\n"
        "  by 90 degrees in %.0f s: the canceller keeps converging and losing the tone again (in the virtual\n"
        "  room, the duct with --drift-ppm 50 fires its divergence guard 98 times in 10 minutes and ends at 16 dB,\n"
        "  against 83 dB without drift). Use one sound card for both the microphone and the loudspeakers, so\n"
        "  that both directions run on one clock.\n",
        framesPerSecond, (kSampleRate / (4.0 * 200.0)) / framesPerSecond);
  } else {
    std::printf(": the two directions run on one clock, as far as %.0f s of measuring can tell\n",
                static_cast<double>(o.plan.playFrames()) / kSampleRate);
  }
}

int writeResponses(const Options& o, const std::vector<StartResult>& starts, const Loop& loop,
                   Reproduction& reproduction) {
  const int length = static_cast<int>(loop.paths.primary.size());
  std::string error = writeResponse(*o.primaryFile, loop.paths.primary);
  if (error.empty()) error = writeResponse(*o.secondaryFile, loop.paths.secondary);
  const MeasuredRoom measured = measuredRoom(starts, loop);
  if (error.empty()) {
    const StartResult& chosen = starts[loop.chosen];
    LoopFacts facts;
    facts.headStartFrames = loop.paths.headStartFrames;
    facts.primaryDelayFrames = chosen.primary.delay;
    facts.secondaryDelayFrames = chosen.secondary.delay;
    facts.micNoise = measured.noise;
    facts.micNoiseDbfs = measured.noiseDbfs;
    facts.driftPpm = measured.driftPpm;
    const std::string text = loopText(facts);
    std::FILE* f = std::fopen(o.loopFile->tempPath().c_str(), "wb");
    const bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f == nullptr || std::fclose(f) != 0 || !ok) {
      error = o.loopFile->path() + ": write failed (nothing was replaced)";
    }
  }
  // The three are one room: a new primary path beside an old secondary one
  // would load in anc-sim as a room that never existed.
  if (error.empty()) error = output::commitTogether({o.primaryFile.get(), o.secondaryFile.get(), o.loopFile.get()});
  if (!error.empty()) {
    std::fprintf(stderr, "anc-measure: %s\n", error.c_str());
    return 1;
  }
  char headStartText[32];
  std::snprintf(headStartText, sizeof headStartText, "%.3f", loop.paths.headStartMs());
  std::printf("\nwritten: %s and %s (from start %zu of %zu, the one with the median loop delay; each path %d "
              "frame%s long); ",
              o.primaryFile->path().c_str(), o.secondaryFile->path().c_str(), loop.chosen + 1, starts.size(), length,
              length == 1 ? "" : "s");
  // The room the predictions run in, as anc-sim's options: the paths, the
  // head start, the microphone's noise and a drift that matters. The files
  // by their absolute paths: the line is pasted after a cd, or elsewhere.
  auto absolute = [](const std::string& path) {
    std::error_code ec;
    const std::filesystem::path a = std::filesystem::absolute(path, ec);
    return ec ? path : a.lexically_normal().string();
  };
  std::vector<std::string> args = {"--primary-wav", absolute(o.primaryFile->path()), "--secondary-wav",
                                   absolute(o.secondaryFile->path()), "--head-start-ms", headStartText};
  if (measured.noise) {
    args.insert(args.end(), {"--noise-dbfs", cli::formatNumbers("%.1f", measured.noiseDbfs)});
  } else {
    args.emplace_back("--no-noise");
  }
  if (measured.driftPpm != 0.0) args.insert(args.end(), {"--drift-ppm", cli::formatNumbers("%.2f", measured.driftPpm)});
  // The line is checked with anc-sim's own options before anyone is told to run it.
  const std::string refusal = rooms::roomOptionsRefusal(args);
  if (!refusal.empty()) {
    std::printf("anc-sim cannot reproduce this loop (%s)\n", refusal.c_str());
    return 0;
  }
  reproduction = args;
  std::printf("anc-sim reproduces this loop with\n  %s\n", simLine(reproduction, {}).c_str());
  return 0;
}

namespace {

// One tone frequency, as the table and the picture show it.
struct Row {
  double f = 0.0;
  Point s;                  // the secondary path on the chosen start
  const char* direction = "";
  bool varies = false;      // normal on some starts, reverse on others
  double margin = 0.0;      // degrees between +-90 and the phase of the start nearest to it
  bool reverse = false;     // the keys' direction (where it varies: the better, once predicted)
  const sim::SweepCell* cell = nullptr;  // with a prediction
  std::string keys;                      // when the cell reaches 10 dB
  sim::ToneClip clip;                    // the station's tone alone at the microphone
  // No reduction to show: the run's end clipped the microphone (with no run, the tone alone
  // does). A run that clipped only at first, until the anti-noise pulled the microphone
  // down, shows what came after.
  bool clipped() const { return cell != nullptr ? cell->endClipped : clip.clips; }
};

// The station plays its tone at 0.8 of full scale whatever level the
// sequence was measured at: that tone, through the measured primary path,
// is what the microphone will hear. The tone alone at every frequency, a
// second of one core's work with a long path, spread over the cores.
std::vector<sim::ToneClip> toneClipsAlone(const Loop& loop, const std::vector<double>& freqs, int jobs) {
  room::RoomConfig played;
  played.primary = room::AcousticPath::fromSamples(loop.paths.primary);
  std::vector<sim::ToneClip> clips(freqs.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < freqs.size(); i = next++) clips[i] = sim::toneClip(played, freqs[i]);
  };
  std::vector<std::thread> pool;
  const unsigned threads = jobs > 0 ? static_cast<unsigned>(jobs) : sim::usableCores();
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  return clips;
}

// The direction whose updates converge at f on every start (the loop's
// responses, lag from written to read back), and its margin.
Row directionAt(double f, const std::vector<double>& chosenSecondary,
                const std::vector<std::vector<double>>& everySecondary) {
  Row row;
  row.f = f;
  row.s = responseAt(chosenSecondary, f);
  int normal = 0, reverse = 0;
  double nearest = 90.0;  // the start whose phase lies nearest to +-90 degrees: how far from it
  for (const std::vector<double>& h : everySecondary) {
    const Point p = responseAt(h, f);
    (p.re >= 0.0 ? normal : reverse)++;
    nearest = std::min(nearest, std::fabs(90.0 - std::fabs(p.phaseDeg)));
  }
  row.direction = reverse == 0 ? "normal" : (normal == 0 ? "reverse (r)" : "varies between starts");
  row.varies = normal != 0 && reverse != 0;
  row.reverse = normal == 0 && reverse != 0;
  row.margin = nearest;
  return row;
}

// The prediction's setting at the row's frequency: where the direction
// varies, the better of the two on the measured start; keys for a run that
// holds its figure unclipped, however long it clipped at first.
void addPrediction(Row& row, const Prediction& prediction, std::size_t fi) {
  if (row.varies) {
    row.reverse = sim::countedNr(*fastest(prediction, fi, 1)) > sim::countedNr(*fastest(prediction, fi, 0));
  }
  row.cell = fastest(prediction, fi, row.reverse ? 1 : 0);
  if (row.cell->timeTo10Db >= 0.0 && !row.clipped()) {
    row.keys = sim::settingKeysText(row.f, row.cell->nPresses, row.reverse);
  }
}

std::vector<Row> gatherRows(const std::vector<StartResult>& starts, const Loop& loop, const std::vector<double>& freqs,
                            const std::vector<sim::ToneClip>& clips, const Prediction* prediction) {
  std::vector<std::vector<double>> everySecondary(starts.size());
  std::transform(starts.begin(), starts.end(), everySecondary.begin(),
                 [](const StartResult& r) { return r.secondary.gated(); });
  std::vector<Row> rows;
  for (std::size_t fi = 0; fi < freqs.size(); ++fi) {
    Row row = directionAt(freqs[fi], everySecondary[loop.chosen], everySecondary);
    row.clip = clips[fi];
    if (prediction != nullptr) addPrediction(row, *prediction, fi);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Both paths' gain on a fine grid, their phase at the tones and, with a
// prediction, what each tone's keys give.
plots::PathsFigure pathsFigure(const Options& o, const std::vector<StartResult>& starts, const Loop& loop,
                               const std::vector<Row>& rows, bool predicted) {
  const std::vector<double> hp = starts[loop.chosen].primary.gated(), hs = starts[loop.chosen].secondary.gated();
  plots::PathsFigure figure;
  figure.title = "measured paths, start " + std::to_string(loop.chosen + 1) + " of " + std::to_string(starts.size());
  for (int hz = 10; hz <= 3990; hz += 10) {
    const auto f = static_cast<double>(hz);
    figure.fineFrequencies.push_back(f);
    figure.primaryGainDb.push_back(responseAt(hp, f).gainDb);
    figure.secondaryGainDb.push_back(responseAt(hs, f).gainDb);
  }
  for (const Row& r : rows) {
    figure.toneFrequencies.push_back(r.f);
    figure.primaryPhaseDeg.push_back(responseAt(hp, r.f).phaseDeg);
    figure.secondaryPhaseDeg.push_back(r.s.phaseDeg);
    if (!predicted) continue;
    figure.predictedNrDb.push_back(r.clipped() ? std::numeric_limits<double>::quiet_NaN() : r.cell->nrDb);
    figure.predictedDirection.push_back(r.varies ? 0 : (r.reverse ? -1 : 1));
  }
  if (predicted) {
    figure.predictedLabel = cli::formatNumbers(
        "predicted: noise reduction at the end of %.0f s with the recommended keys", o.sweepSeconds);
  }
  return figure;
}

// Before anything else: the tones the microphone cannot hear without
// clipping, and what the turn-down the line asks for (enough for the
// loudest tone) does at the tones that do not clip and have keys.
void printClipping(const Options& o, const Reproduction& reproduction, const std::vector<Row>& rows, const std::string& clipSummary,
                   const Prediction* prediction) {
  if (clipSummary.empty()) return;
  std::printf("\nCLIPPING: at the station's level (its tone is 0.8 of full scale; --level measured the paths "
              "only), %s\n", clipSummary.c_str());
  if (prediction == nullptr) return;
  sim::TurnDownCost cost;
  for (const Row& r : rows) {
    if (r.clip.clips && r.clip.turnDownDb > cost.turnDown.amount) cost.turnDown = sim::clipTurnDown(r.clip);
    if (!r.clip.clips && !r.keys.empty()) cost.kept.push_back(*r.cell);
  }
  printTurnDownCost(o, reproduction, prediction->grid, cost);
}

// The tone with keys and one direction on every start whose margin is the
// widest (on a tie, the deeper); nullptr when none has keys.
const Row* widestMargin(const std::vector<Row>& rows) {
  const Row* widest = nullptr;
  for (const Row& r : rows) {
    if (r.keys.empty() || r.varies) continue;
    if (widest == nullptr || r.margin > widest->margin + 1e-9 ||
        (std::fabs(r.margin - widest->margin) < 1e-9 && r.cell->nrDb > widest->cell->nrDb)) {
      widest = &r;
    }
  }
  return widest;
}

void printAnswer(const Options& o, const std::string& what, const Row& r) {
  if (r.clipped() && r.clip.clips) {
    std::printf("  %-34s the microphone clips (the tone alone at %+.1f dBFS peak): turn the noise loudspeaker "
                "down by %.0f dB\n", what.c_str(), r.clip.peakDbfs, r.clip.turnDownDb);
    return;
  }
  if (r.keys.empty()) {
    std::printf("  %-34s nothing holds 10 dB in %.0f s (at the end, at best %s)\n", what.c_str(), o.sweepSeconds,
                r.cell->endClipped ? "a clipped microphone" : (sim::nrText(r.cell->nrDb) + " dB").c_str());
    return;
  }
  std::printf("  %-34s %-22s %s dB at the end, 10 dB after %.1f s%s\n", what.c_str(), r.keys.c_str(),
              sim::nrText(r.cell->nrDb).c_str(), r.cell->timeTo10Db, sim::clippedSecondsText(*r.cell).c_str());
}

// The answer first: the keys at the station's start frequency, and at the
// frequency that reaches 10 dB with the widest margin.
void printAnswers(const Options& o, const Reproduction& reproduction, const std::vector<Row>& rows) {
  const auto start = std::find_if(rows.begin(), rows.end(),
                                  [](const Row& r) { return r.f == kInitialControl.noiseFrequency; });
  const Row* atStart = start == rows.end() ? nullptr : &*start;
  const Row* widest = widestMargin(rows);
  std::printf("\nthe keys to press, from the station's start (%.0f Hz, step 0.8, normal), as anc-sim --keys takes "
              "them,\nand what the virtual room on the measured paths gives in %.0f s:\n",
              kInitialControl.noiseFrequency, o.sweepSeconds);
  if (atStart != nullptr) printAnswer(o, cli::formatNumbers("at %.0f Hz (the start):", atStart->f), *atStart);
  if (widest != nullptr && widest != atStart) {
    printAnswer(o, cli::formatNumbers("at %.0f Hz (widest margin, %.0f deg):", widest->f, widest->margin), *widest);
  } else if (widest == nullptr) {
    std::printf("  no tone frequency reaches 10 dB in %.0f s in this room\n", o.sweepSeconds);
  }
  const Row* check = atStart != nullptr && !atStart->keys.empty() ? atStart : widest;
  if (check != nullptr && !reproduction.empty()) {
    std::printf("  to see it: %s\n",
                simLine(reproduction, {"--keys", check->keys, "--seconds", cli::formatNumbers("%.0f", o.sweepSeconds)}).c_str());
  }
}

void printTableHeader(bool predicted) {
  std::printf("\nper tone frequency: the secondary path at the station's frequency (loop delay included), the\n"
              "direction whose updates converge (the phase within +-90 degrees: normal; beyond: reverse) and its\n"
              "margin (degrees between +-90 and the phase of the start nearest to it)%s\n",
              !predicted
                  ? ""
                  : ",\nand from the virtual room on the measured paths: the n presses from 0.8 that do best (43 dB or more\n"
                    "at the end first, then the soonest to hold 10 dB; short of 43 dB, the deepest), the noise reduction\n"
                    "at the end of the run, when 10 dB was reached, and the keys from the start");
  std::printf("%6s %9s %10s  %-22s %6s", "f[Hz]", "gain[dB]", "phase[deg]", "direction", "margin");
  if (predicted) std::printf(" %4s %9s %10s %8s  %s", "n", "step", "NR[dB]", "to10dB", "keys");
  std::printf("\n");
}

// A clipped tone has no setting that showed anything: no n, no step, no figure.
void printPredictedColumns(const Row& r) {
  char t10[16];
  if (r.cell->timeTo10Db < 0.0) {
    std::snprintf(t10, sizeof t10, "never");
  } else {
    std::snprintf(t10, sizeof t10, "%.1f s", r.cell->timeTo10Db);
  }
  char n[16] = "-", step[16] = "-";
  if (r.clipped()) {
    std::snprintf(t10, sizeof t10, "-");
  } else {
    std::snprintf(n, sizeof n, "%d", r.cell->nPresses);
    std::snprintf(step, sizeof step, "%.6f", r.cell->stepSize);
  }
  std::printf(" %4s %9s %10s %8s  %s%s%s", n, step, r.clipped() ? sim::kClippedText : sim::nrText(r.cell->nrDb).c_str(), t10,
              r.keys.empty() ? "-" : r.keys.c_str(),
              r.varies ? (r.keys.find('r') != std::string::npos ? "  (reverse on this start)"
                                                                : "  (normal on this start)")
                       : "",
              !r.keys.empty() && r.cell->clipped > 0
                  ? cli::formatNumbers("  (the microphone clips for its first %.1f s)", r.cell->clippedUntil).c_str()
                  : "");
}

void printTable(const std::vector<Row>& rows, bool predicted) {
  printTableHeader(predicted);
  for (const Row& r : rows) {
    char margin[16] = "-";
    if (!r.varies) std::snprintf(margin, sizeof margin, "%.0f", r.margin);
    std::printf("%6.0f %9.2f %10.1f  %-22s %6s", r.f, r.s.gainDb, r.s.phaseDeg, r.direction, margin);
    if (r.cell != nullptr) printPredictedColumns(r);
    std::printf("\n");
  }
}

// The tones with keys whose microphone clipped at first, each with the
// turn-down that would spare it those seconds.
std::vector<sim::ClipAtFirst> clippedAtFirst(const std::vector<Row>& rows) {
  std::vector<sim::ClipAtFirst> atFirst;
  for (const Row& r : rows) {
    if (r.keys.empty() || r.cell->clipped == 0) continue;
    atFirst.push_back({*r.cell, sim::clipTurnDown(r.clip)});
  }
  return atFirst;
}

// The tones without keys: why each falls short of 10 dB, with the fixes to try.
std::vector<sim::ToneAdvice> adviceWithoutKeys(const Options& o, const std::vector<Row>& rows,
                                               const Prediction& prediction) {
  const room::RoomConfig& measured = prediction.grid.rooms[0].config;
  std::vector<sim::ToneAdvice> advice;
  for (std::size_t fi = 0; fi < rows.size(); ++fi) {
    const Row& r = rows[fi];
    if (!r.keys.empty()) continue;
    sim::ToneAdvice a;
    a.facts = sim::toneFacts(measured, r.f);
    a.best = *r.cell;
    a.why = sim::whyBelow10Db(a.facts, a.best, o.sweepSeconds);
    a.searched = prediction.searches.at(fi * 2 + (r.cell->reverse ? 1 : 0)).tried;
    advice.push_back(std::move(a));
  }
  return advice;
}

// For a tone nothing helps: the nearest that holds 10 dB, or "" if none does.
std::string nearestHolding(const std::vector<Row>& rows, double f) {
  const Row* nearest = nullptr;
  for (const Row& r : rows) {
    if (!r.keys.empty() && (nearest == nullptr || std::fabs(r.f - f) < std::fabs(nearest->f - f))) nearest = &r;
  }
  if (nearest == nullptr) return {};
  return cli::formatNumbers("the nearest that holds 10 dB: %.0f Hz, ", nearest->f) + nearest->keys + ", " +
         sim::nrText(nearest->cell->nrDb) + " dB at the end";
}

// Each fix as a line to run: the gains as the room's options take them.
void printFixLines(const Reproduction& reproduction, const sim::ToneAdvice& a) {
  for (const sim::Shortfall& why : a.why) {
    for (const sim::Fix& f : why.fixes) {
      if (f.kind == sim::FixKind::kQuieterMicrophone) continue;  // a microphone, not an option
      std::vector<std::string> more;
      if (f.kind == sim::FixKind::kLouderAntiNoise) more = {"--secondary-gain-db", cli::formatNumbers("%.0f", f.amount)};
      if (f.kind == sim::FixKind::kQuieterNoise) more = {"--primary-gain-db", cli::formatNumbers("%.0f", -f.amount)};
      if (f.kind == sim::FixKind::kLouderNoise) more = {"--primary-gain-db", cli::formatNumbers("%.0f", f.amount)};
      const std::string keys = sim::settingKeysText(f.result.frequency, f.result.nPresses, f.result.reverse);
      if (!keys.empty()) more.insert(more.end(), {"--keys", keys});
      more.insert(more.end(), {"--seconds", cli::formatNumbers("%.0f", f.seconds)});
      std::printf("%6.0f Hz  see: %s\n", a.facts.frequency, simLine(reproduction, more).c_str());
    }
  }
}

// Why the tones without keys do not hold 10 dB, and what to change: every
// fix tried on the measured paths before it is printed.
void printAdvice(const Options& o, const Reproduction& reproduction, const std::vector<Row>& rows,
                 const Prediction& prediction) {
  std::vector<sim::ToneAdvice> advice = adviceWithoutKeys(o, rows, prediction);
  if (advice.empty()) return;
  std::fflush(stdout);
  std::fprintf(stderr, "anc-measure: trying the fixes for %zu tone frequencies in the virtual room...\n",
               advice.size());
  sim::checkFixes(fixCheck(o, prediction.grid.rooms[0].config, prediction.grid.measureSeconds), advice);
  std::printf("\nwhy the frequencies without keys do not hold 10 dB, and what to change on the bench (each fix\n"
              "as the virtual room on the measured paths gives it, at the n that is best with it):\n");
  for (sim::ToneAdvice& a : advice) {
    a.otherTone = nearestHolding(rows, a.facts.frequency);
    for (const auto& [label, text] : sim::adviceLines(a)) {
      std::printf("%6.0f Hz  %s: %s\n", a.facts.frequency, label.c_str(), text.c_str());
    }
    if (!reproduction.empty()) printFixLines(reproduction, a);
  }
}

// The picture, put in place once drawn. Returns the exit status.
int drawPaths(const Options& o, const plots::PathsFigure& figure) {
  if (o.plotFile == nullptr) return 0;
  std::string e = plots::plotPaths(*o.plotFile, figure);
  e = e.empty() ? plots::commitPicture(*o.plotFile) : o.plotFile->path() + ": " + e;
  if (!e.empty()) {
    std::fprintf(stderr, "anc-measure: %s\n", e.c_str());
    return 1;
  }
  std::printf("picture: %s\n", o.plotFile->path().c_str());
  return 0;
}

}  // namespace

int printPerFrequency(const Options& o, const Reproduction& reproduction, const std::vector<StartResult>& starts,
                      const Loop& loop, const std::vector<double>& freqs, const Prediction* prediction) {
  const std::vector<sim::ToneClip> clips = toneClipsAlone(loop, freqs, o.jobs);
  const std::vector<Row> rows = gatherRows(starts, loop, freqs, clips, prediction);
  const plots::PathsFigure figure = pathsFigure(o, starts, loop, rows, prediction != nullptr);
  printClipping(o, reproduction, rows, sim::toneClipSummary(clips, freqs, o.primaryGainDb), prediction);
  if (prediction != nullptr) printAnswers(o, reproduction, rows);
  printTable(rows, prediction != nullptr);
  if (prediction != nullptr) {
    std::vector<sim::ClipAtFirst> atFirst = clippedAtFirst(rows);
    printClippedAtFirst(o, reproduction, prediction->grid.rooms[0].config, prediction->grid.measureSeconds, atFirst);
    printAdvice(o, reproduction, rows, *prediction);
  }
  return drawPaths(o, figure);
}

}  // namespace anc::measure
