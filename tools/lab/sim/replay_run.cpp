#include "tools/lab/sim/replay_run.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "station/station_driver.h"

namespace anc::sim {

namespace {

struct ToneAlone {
  bool found = false;
  std::size_t onset = 0;
  double power = 0.0;  // mean square, full-scale units
};

// Where the tone first rises clearly above the first half second's noise
// (the ring's second of silence is still playing then), and its level over
// the next 60 ms. The anti-noise starts a block (1000 frames) after the
// tone in the same playback stream, so it cannot have arrived yet unless
// its path is far shorter than the tone's.
ToneAlone findToneAlone(const std::vector<std::int16_t>& capture) {
  constexpr std::size_t kQuiet = kSampleRate / 2;
  constexpr std::size_t kSkip = 20, kWindow = 480;
  ToneAlone t;
  if (capture.size() < kQuiet + kSkip + kWindow) return t;
  double noise = 0.0;
  for (std::size_t i = 0; i < kQuiet; ++i) noise += static_cast<double>(capture[i]) * capture[i];
  const double threshold = std::max(10.0 * std::sqrt(noise / kQuiet), 20.0);
  for (std::size_t i = kQuiet; i + kSkip + kWindow <= capture.size(); ++i) {
    if (std::fabs(static_cast<double>(capture[i])) <= threshold) continue;
    double sum = 0.0;
    for (std::size_t j = i + kSkip; j < i + kSkip + kWindow; ++j) {
      const double x = capture[j] / kFullScale;
      sum += x * x;
    }
    t = {true, i, sum / kWindow};
    break;
  }
  return t;
}

// Hands every code to the station and marks it with the state it found.
class MarkedKeys final : public Keyboard {
 public:
  MarkedKeys(Keyboard& inner, SimulationResult& result) : inner_(inner), result_(result) {}
  void attach(const StationDriver& driver) { driver_ = &driver; }
  void setBuffers(std::int64_t b) { buffers_ = b; }
  int kbhit() override { return inner_.kbhit(); }
  int getch() override {
    const int code = inner_.getch();
    result_.keys.push_back(
        {static_cast<double>(buffers_) * kFramesPerBuffer / kSampleRate, code & 0xFF, driver_->control()});
    return code;
  }

 private:
  Keyboard& inner_;
  SimulationResult& result_;
  const StationDriver* driver_ = nullptr;
  std::int64_t buffers_ = 0;
};

}  // namespace

ReplayReport replayRecording(const record::Recording& recording, TextOutput& out) {
  ReplayReport report;
  const ToneAlone tone = findToneAlone(recording.capture);
  report.haveReference = tone.found;
  report.toneAloneDbfs = tone.found ? levelDbfs(tone.power, 1) : -kNrCeiling;
  report.toneHeardAt = static_cast<double>(tone.onset) / kSampleRate;

  SimulationResult& r = report.timeline;
  record::ReplayAudio audio(recording);
  MarkedKeys keys(audio, r);
  auto driver = std::make_unique<StationDriver>(audio, keys, out);
  keys.attach(*driver);
  constexpr std::int64_t kBuffersPerSecond = kSampleRate / kFramesPerBuffer;
  audio.setOnBuffer([&](std::int64_t b) {
    keys.setBuffers(b + 1);
    if ((b + 1) % kBuffersPerSecond != 0 || b >= recording.buffers) return;
    const std::size_t from = static_cast<std::size_t>(b + 1 - kBuffersPerSecond) * kFramesPerBuffer;
    SecondRow row;
    row.time = static_cast<double>(b + 1) / kBuffersPerSecond;
    for (std::size_t i = from; i < from + kSampleRate; ++i) {
      const double x = recording.capture[i] / kFullScale;
      row.micEnergy += x * x;
    }
    // The tone counts from where it was first heard.
    const std::size_t heardFrom = std::clamp(tone.onset, from, from + kSampleRate);
    row.primaryEnergy = tone.found ? tone.power * static_cast<double>(from + kSampleRate - heardFrom) : 0.0;
    row.micDbfs = levelDbfs(row.micEnergy, kSampleRate);
    row.nrDb = noiseReductionDb(row.primaryEnergy, row.micEnergy);
    double norm = 0.0;
    for (double w : driver->canceller().weights) norm += w * w;
    row.weightNorm = std::sqrt(norm);
    row.updates = driver->canceller().updateCount;
    row.guards = driver->canceller().guardCount;
    row.control = driver->control();
    r.rows.push_back(row);
  });
  report.exitStatus = driver->run();
  report.compared = audio.compared();
  report.identical = audio.identical() && audio.compared() == recording.buffers;
  report.differed = !audio.identical();
  report.difference = audio.firstDifference();
  report.suppliedEnter = audio.suppliedEnter();
  r.updates = driver->canceller().updateCount;
  r.guards = driver->canceller().guardCount;
  r.finalControl = driver->control();
  return report;
}

}  // namespace anc::sim
