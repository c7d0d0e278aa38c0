#include "tools/lab/sim/replay_run.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <memory>

#include "station/station_driver.h"
#include "tools/lab/sim/work_ended.h"

namespace anc::sim {

namespace {

struct ToneAlone {
  bool found = false;
  std::size_t onset = 0;
  double power = 0.0;  // mean square, full-scale units
  bool clipped = false; // some of it at full scale: the tone was louder than that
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
    bool clipped = false;
    for (std::size_t j = i + kSkip; j < i + kSkip + kWindow; ++j) {
      const double x = capture[j] / kFullScale;
      sum += x * x;
      clipped = clipped || atFullScale(capture[j]);
    }
    t = {true, i, sum / kWindow, clipped};
    break;
  }
  return t;
}

// The tone alone at the microphone, from `from` to `to` (capture frames), for
// a tone of `frequency`: see ReplayReport::ToneReference. Returns false when
// the right channel moves too little against the left to tell them apart.
bool estimateToneAlone(const record::Recording& rec, std::int64_t delay, std::int64_t from, std::int64_t to,
                       double frequency, double& power, int& windows) {
  constexpr std::int64_t kWindow = 400;  // 50 ms: whole periods of every multiple of 20 Hz
  const double w = 2.0 * std::numbers::pi * frequency / kSampleRate;
  std::complex<double> ll = 0.0, rr = 0.0, lr = 0.0, ml = 0.0, mr = 0.0;
  double leftPower = 0.0;
  windows = 0;
  const auto frames = static_cast<std::int64_t>(rec.capture.size());
  const auto played = static_cast<std::int64_t>(rec.playback.size() / 2);
  for (std::int64_t a = from; a + kWindow <= to && a + kWindow <= frames; a += kWindow) {
    if (a - delay < 0 || a - delay + kWindow > played) continue;
    std::complex<double> m = 0.0, l = 0.0, r = 0.0;
    for (std::int64_t i = a; i < a + kWindow; ++i) {
      const std::complex<double> turn = std::polar(1.0, -w * static_cast<double>(i));
      const auto p = static_cast<std::size_t>(2 * (i - delay));
      const double left = rec.playback[p] / kFullScale;
      m += (rec.capture[static_cast<std::size_t>(i)] / kFullScale) * turn;
      l += left * turn;
      r += (rec.playback[p + 1] / kFullScale) * turn;
      leftPower += left * left;
    }
    ll += l * std::conj(l);
    rr += r * std::conj(r);
    lr += l * std::conj(r);
    ml += m * std::conj(l);
    mr += m * std::conj(r);
    ++windows;
  }
  if (windows < 10) return false;
  // Normal equations of m = p l + s r: [ll lr; lr* rr] [p; s] = [ml; mr].
  const std::complex<double> det = ll * rr - lr * std::conj(lr);
  if (std::abs(det) < 1e-3 * std::abs(ll) * std::abs(rr)) return false;
  const std::complex<double> gain = (ml * rr - mr * std::conj(lr)) / det;
  power = std::norm(gain) * leftPower / static_cast<double>(windows * kWindow);
  return true;
}

// Hands every code to the station and marks it with the state it found.
class MarkedKeys final : public Keyboard {
 public:
  MarkedKeys(Keyboard& inner, SimulationResult& result) : inner_(inner), result_(result) {}
  void attach(const StationDriver& driver) { driver_ = &driver; }
  void setBuffers(std::int64_t b) { buffers_ = b; }
  int kbhit() override {
    throwIfEnded();  // a replay's verdict is on the whole recording or none
    return inner_.kbhit();
  }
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

// The tones after the first: where each was heard and its level alone.
void addLaterTones(const record::Recording& rec, const ToneAlone& first, const std::vector<double>& frequencyOf,
                   ReplayReport& report) {
  if (!first.found || frequencyOf.empty()) return;
  // The loop delay: from the first tone written to where it was first heard.
  std::int64_t written = -1;
  for (std::size_t i = 0; 2 * i < rec.playback.size(); ++i) {
    if (rec.playback[2 * i] != 0) {
      written = static_cast<std::int64_t>(i);
      break;
    }
  }
  if (written < 0) return;
  const std::int64_t delay = static_cast<std::int64_t>(first.onset) - written;
  for (std::size_t b = 1; b < frequencyOf.size(); ++b) {
    if (frequencyOf[b] == frequencyOf[b - 1]) continue;
    std::size_t end = b + 1;
    while (end < frequencyOf.size() && frequencyOf[end] == frequencyOf[b]) ++end;
    // The buffer after the one whose key changed the tone is the first
    // written with it; a tenth of a second more lets the change pass.
    const std::int64_t heard = static_cast<std::int64_t>(b + 1) * kFramesPerBuffer + delay;
    const std::int64_t until = static_cast<std::int64_t>(end + 1) * kFramesPerBuffer + delay;
    ReplayReport::ToneReference t;
    t.frequency = frequencyOf[b];
    t.heardFrom = static_cast<double>(heard) / kSampleRate;
    double power = 0.0;
    t.estimated = estimateToneAlone(rec, delay, heard + kSampleRate / 10, std::min(until, heard + 8 * kSampleRate),
                                    t.frequency, power, t.windows);
    t.toneAloneDbfs = t.estimated ? levelDbfs(power, 1) : 0.0;
    report.laterTones.push_back(t);
  }
}

}  // namespace

ReplayReport replayRecording(const record::Recording& recording, TextOutput& out) {
  ReplayReport report;
  const ToneAlone tone = findToneAlone(recording.capture);
  report.haveReference = tone.found;
  report.toneAloneDbfs = tone.found ? levelDbfs(tone.power, 1) : -kNrCeiling;
  report.toneHeardAt = static_cast<double>(tone.onset) / kSampleRate;
  report.toneAloneClipped = tone.clipped;

  SimulationResult& r = report.timeline;
  record::ReplayAudio audio(recording);
  MarkedKeys keys(audio, r);
  auto driver = std::make_unique<StationDriver>(audio, keys, out);
  keys.attach(*driver);
  constexpr std::int64_t kBuffersPerSecond = kSampleRate / kFramesPerBuffer;
  std::vector<double> frequencyOf;  // the tone each buffer was written with
  frequencyOf.reserve(static_cast<std::size_t>(recording.buffers));
  audio.setOnBuffer([&](std::int64_t b) {
    frequencyOf.push_back(driver->control().noiseFrequency);
    keys.setBuffers(b + 1);
    if ((b + 1) % kBuffersPerSecond != 0 || b >= recording.buffers) return;
    const std::size_t from = static_cast<std::size_t>(b + 1 - kBuffersPerSecond) * kFramesPerBuffer;
    SecondRow row;
    row.time = static_cast<double>(b + 1) / kBuffersPerSecond;
    for (std::size_t i = from; i < from + kSampleRate; ++i) {
      const double x = recording.capture[i] / kFullScale;
      row.micEnergy += x * x;
      if (atFullScale(recording.capture[i])) ++row.clipped;
    }
    row.micDbfs = levelDbfs(row.micEnergy, kSampleRate);
    double norm = 0.0;
    for (double w : driver->canceller().weights) norm += w * w;
    row.weightNorm = std::sqrt(norm);
    row.updates = driver->canceller().updateCount;
    row.guards = driver->canceller().guardCount;
    row.control = driver->control();
    r.rows.push_back(row);
  });
  report.exitStatus = driver->run();
  addLaterTones(recording, tone, frequencyOf, report);
  report.compared = audio.compared();
  report.identical = audio.identical() && audio.compared() == recording.buffers;
  report.differed = !audio.identical();
  report.difference = audio.firstDifference();
  report.suppliedEnter = audio.suppliedEnter();
  // Each second against the tone alone as it was heard then: the first
  // tone from where it was first heard, each later one from where it
  // arrived (at the level before it when its own cannot be told).
  struct Level {
    std::int64_t from;
    double power;
  };
  std::vector<Level> levels;
  if (tone.found) {
    levels.push_back({static_cast<std::int64_t>(tone.onset), tone.power});
    for (const ReplayReport::ToneReference& t : report.laterTones) {
      levels.push_back({std::llround(t.heardFrom * kSampleRate),
                        t.estimated ? std::pow(10.0, t.toneAloneDbfs / 10.0) : levels.back().power});
    }
  }
  for (SecondRow& row : r.rows) {
    const auto from = static_cast<std::int64_t>(std::llround((row.time - 1.0) * kSampleRate));
    const std::int64_t to = from + kSampleRate;
    row.primaryEnergy = 0.0;
    for (std::size_t k = 0; k < levels.size(); ++k) {
      const std::int64_t until = k + 1 < levels.size() ? levels[k + 1].from : to;
      const std::int64_t overlap = std::min(to, until) - std::max(from, levels[k].from);
      if (overlap > 0) row.primaryEnergy += levels[k].power * static_cast<double>(overlap);
    }
    row.nrDb = noiseReductionDb(row.primaryEnergy, row.micEnergy);
  }
  r.updates = driver->canceller().updateCount;
  r.guards = driver->canceller().guardCount;
  r.finalControl = driver->control();
  return report;
}

}  // namespace anc::sim
