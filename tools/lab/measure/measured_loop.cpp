#include "tools/lab/measure/measured_loop.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/constants.h"
#include "platform/room/virtual_room.h"
#include "tools/lab/cli/format.h"
#include "tools/lab/cli/input_file.h"
#include "tools/lab/cli/sound_file.h"

namespace anc::measure {

namespace {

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

std::vector<double> readPath(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = cli::openSoundFile(path, info);
  std::vector<double> h;
  if (info.channels == 1 && info.samplerate == kSampleRate) {
    h.resize(static_cast<std::size_t>(info.frames));
    const sf_count_t got = sf_readf_double(f, h.data(), info.frames);
    if (got != info.frames) {
      sf_close(f);
      throw std::invalid_argument(path + ": cannot be read past frame " + std::to_string(std::max<sf_count_t>(0, got)));
    }
  }
  sf_close(f);
  if (info.channels != 1 || info.samplerate != kSampleRate) {
    throw std::invalid_argument(path + ": not a path anc-measure wrote (mono at 8000 Hz)");
  }
  return h;
}

}  // namespace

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

Prediction predictIn(const std::vector<StartResult>& starts, const Loop& loop, const std::vector<double>& frequencies,
                     double seconds, int jobs) {
  Prediction p = predictionGrid(starts, loop, frequencies, seconds, jobs);
  p.cells = sim::runSweep(p.grid);
  return p;
}

Prediction predictionGrid(const std::vector<StartResult>& starts, const Loop& loop,
                          const std::vector<double>& frequencies, double seconds, int jobs) {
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
  p.grid.seconds = seconds;
  p.grid.measureSeconds = 2.0;
  p.grid.jobs = jobs;
  return p;
}

std::string loopText(const LoopFacts& facts) {
  return cli::formatNumbers(
             "# the loop primary.wav and secondary.wav were measured in (anc-measure --measured reads it)\n"
             "head_start_frames %.0f\nprimary_delay_frames %.0f\nsecondary_delay_frames %.0f\n",
             static_cast<double>(facts.headStartFrames), static_cast<double>(facts.primaryDelayFrames),
             static_cast<double>(facts.secondaryDelayFrames)) +
         (facts.micNoise ? cli::formatNumbers("mic_noise_dbfs %.1f\n", facts.micNoiseDbfs) : "mic_noise_dbfs none\n") +
         cli::formatNumbers("drift_ppm %.2f\n", facts.driftPpm);
}

LoopFacts parseLoopText(const std::string& text, const std::string& path) {
  std::istringstream in(text);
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
    std::istringstream digits(it == values.end() ? "" : it->second);
    if (!(digits >> v) || !std::isfinite(v)) throw std::invalid_argument(path + ": no number for " + name);
    return v;
  };
  auto within = [&](const std::string& name, double lo, double hi, const char* unit) {
    const double v = number(name);
    if (v < lo || v > hi) {
      throw std::invalid_argument(path + ": " + name + " out of range (" + values[name] + "; " +
                                  cli::formatNumbers("%g to %g ", lo, hi) + unit + ")");
    }
    return v;
  };
  auto frames = [&](const std::string& name, double hi) {
    const double v = within(name, 0.0, hi, "frames");
    if (v != std::floor(v)) {
      throw std::invalid_argument(path + ": " + name + " " + values[name] + " is not a whole number of frames");
    }
    return static_cast<int>(v);
  };
  const int ring = kRingDepth * kFramesPerBuffer;
  LoopFacts facts;
  facts.headStartFrames = frames("head_start_frames", ring);
  // The delays are for a person: the paths give them again.
  if (values.count("primary_delay_frames") != 0) facts.primaryDelayFrames = frames("primary_delay_frames", 1e9);
  if (values.count("secondary_delay_frames") != 0) facts.secondaryDelayFrames = frames("secondary_delay_frames", 1e9);
  facts.micNoise = values["mic_noise_dbfs"] != "none";
  if (facts.micNoise) facts.micNoiseDbfs = within("mic_noise_dbfs", -200.0, 0.0, "dBFS");
  facts.driftPpm = within("drift_ppm", -room::kMostDriftPpm, room::kMostDriftPpm, "ppm");
  return facts;
}

MeasuredStart loadMeasurement(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path base(dir);
  const std::string loopPath = (base / kLoopFile).string();
  std::string contents, why;
  if (!cli::readTextFile(loopPath, contents, why)) {
    std::error_code ec;
    if (fs::exists(loopPath, ec) && !fs::is_regular_file(loopPath, ec)) throw std::invalid_argument(why);
    throw std::invalid_argument(dir + " holds no measurement (" + kLoopFile + " cannot be read): give the folder "
                                "anc-measure --out wrote");
  }
  const LoopFacts facts = parseLoopText(contents, loopPath);
  const int ring = kRingDepth * kFramesPerBuffer;
  const int headStart = facts.headStartFrames;

  MeasuredStart m;
  StartResult& r = m.start;
  const std::vector<double> hp = readPath((base / kPrimaryFile).string());
  const std::vector<double> hs = readPath((base / kSecondaryFile).string());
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
    if (asPath(*from).inaudible()) throw std::invalid_argument(dir + ": a measured path is silent");
  }
  r.micNoiseDbfs = facts.micNoise ? facts.micNoiseDbfs : -150.0;
  r.driftPpm = facts.driftPpm;
  m.loop = summarise({r});
  return m;
}

const sim::SweepCell* fastest(const Prediction& p, std::size_t fi, std::size_t direction) {
  if (!p.searches.empty()) return &sim::bestSetting(p.searches.at(fi * 2 + direction).tried);
  std::vector<sim::SweepCell> grid;
  for (std::size_t n = 0; n < p.grid.nPresses.size(); ++n) grid.push_back(sim::cellAt(p.cells, p.grid, 0, direction, n, fi));
  const sim::SweepCell& best = sim::bestSetting(grid);
  for (std::size_t n = 0; n < p.grid.nPresses.size(); ++n) {
    const sim::SweepCell& c = sim::cellAt(p.cells, p.grid, 0, direction, n, fi);
    if (c.nPresses == best.nPresses) return &c;
  }
  return nullptr;
}

}  // namespace anc::measure
