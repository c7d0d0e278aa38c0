#include "tools/lab/sim/replay_run.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <memory>

#include "station/station_driver.h"
#include "features/record/station_recorder.h"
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
ToneAlone findToneAlone(replay::WavPartsReader& capture) {
  constexpr std::int64_t kQuiet = kSampleRate / 2;
  constexpr std::int64_t kSkip = 20, kWindow = 480;
  ToneAlone t;
  const std::int64_t frames = capture.frames();
  if (frames < kQuiet + kSkip + kWindow) return t;
  double noise = 0.0;
  for (std::int64_t i = 0; i < kQuiet; ++i) {
    const double x = *capture.at(i, 1);
    noise += x * x;
  }
  const double threshold = std::max(10.0 * std::sqrt(noise / kQuiet), 20.0);
  for (std::int64_t i = kQuiet; i + kSkip + kWindow <= frames; ++i) {
    if (std::fabs(static_cast<double>(*capture.at(i, 1))) <= threshold) continue;
    double sum = 0.0;
    bool clipped = false;
    const std::int16_t* window = capture.at(i + kSkip, kWindow);
    for (std::int64_t j = 0; j < kWindow; ++j) {
      const double x = window[j] / kFullScale;
      sum += x * x;
      clipped = clipped || atFullScale(window[j]);
    }
    t = {true, static_cast<std::size_t>(i), sum / kWindow, clipped};
    break;
  }
  return t;
}

// The tone alone at the microphone, from `from` to `to` (capture frames), for
// a tone of `frequency`: see ReplayReport::ToneReference. Returns false when
// the right channel moves too little against the left to tell them apart.
bool estimateToneAlone(replay::WavPartsReader& capture, replay::WavPartsReader& playback, std::int64_t delay,
                       std::int64_t from, std::int64_t to, double frequency, double& power, int& windows) {
  constexpr std::int64_t kWindow = 400;  // 50 ms: whole periods of every multiple of 20 Hz
  const double w = 2.0 * std::numbers::pi * frequency / kSampleRate;
  std::complex<double> ll = 0.0, rr = 0.0, lr = 0.0, ml = 0.0, mr = 0.0;
  double leftPower = 0.0;
  windows = 0;
  const std::int64_t frames = capture.frames();
  const std::int64_t played = playback.frames();
  for (std::int64_t a = from; a + kWindow <= to && a + kWindow <= frames; a += kWindow) {
    if (a - delay < 0 || a - delay + kWindow > played) continue;
    const std::int16_t* heard = capture.at(a, kWindow);
    const std::int16_t* sent = playback.at(a - delay, kWindow);
    std::complex<double> m = 0.0, l = 0.0, r = 0.0;
    for (std::int64_t i = a; i < a + kWindow; ++i) {
      const std::complex<double> turn = std::polar(1.0, -w * static_cast<double>(i));
      const auto p = static_cast<std::size_t>(2 * (i - a));
      const double left = sent[p] / kFullScale;
      m += (heard[i - a] / kFullScale) * turn;
      l += left * turn;
      r += (sent[p + 1] / kFullScale) * turn;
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
  // A silent right channel (the anti-noise off) gives 0 against 0: nothing to tell apart.
  if (std::abs(det) <= 1e-3 * std::abs(ll) * std::abs(rr)) return false;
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

// The tone the station wrote with, from buffer `from` on: one entry per
// change, so that a long run keeps as many as it had keys, not buffers.
struct ToneFrom {
  std::int64_t from;
  double frequency;
};

// The tones after the first: where each was heard and its level alone.
// buffers: how many the station wrote in all.
void addLaterTones(replay::WavPartsReader& capture, replay::WavPartsReader& playback, const ToneAlone& first,
                   const std::vector<ToneFrom>& tones, std::int64_t buffers, ReplayReport& report) {
  if (!first.found || tones.empty()) return;
  // The loop delay: from the first tone written to where it was first heard.
  std::int64_t written = -1;
  for (std::int64_t i = 0; i < playback.frames(); ++i) {
    if (playback.at(i, 1)[0] != 0) {
      written = i;
      break;
    }
  }
  if (written < 0) return;
  const std::int64_t delay = static_cast<std::int64_t>(first.onset) - written;
  for (std::size_t k = 1; k < tones.size(); ++k) {
    const std::int64_t b = tones[k].from;
    const std::int64_t end = k + 1 < tones.size() ? tones[k + 1].from : buffers;
    // The buffer after the one whose key changed the tone is the first
    // written with it; a tenth of a second more lets the change pass.
    const std::int64_t heard = static_cast<std::int64_t>(b + 1) * kFramesPerBuffer + delay;
    const std::int64_t until = static_cast<std::int64_t>(end + 1) * kFramesPerBuffer + delay;
    ReplayReport::ToneReference t;
    t.frequency = tones[k].frequency;
    t.heardFrom = static_cast<double>(heard) / kSampleRate;
    double power = 0.0;
    t.estimated = estimateToneAlone(capture, playback, delay, heard + kSampleRate / 10,
                                    std::min(until, heard + 8 * kSampleRate), t.frequency, power, t.windows);
    t.toneAloneDbfs = t.estimated ? levelDbfs(power, 1) : 0.0;
    report.laterTones.push_back(t);
  }
}

// The first tone alone, from its own pass over the capture: the reference
// of the noise reduction until the tone changes.
ToneAlone measureFirstTone(const replay::Recording& recording, std::int64_t blockFrames, ReplayReport& report) {
  replay::WavPartsReader capture(recording.dir, record::kCaptureFile, 1, blockFrames);
  const ToneAlone tone = findToneAlone(capture);
  report.peakHeldSamples = capture.peakHeldSamples();
  report.blocksRead = capture.blocksRead();
  report.haveReference = tone.found;
  report.toneAloneDbfs = tone.found ? levelDbfs(tone.power, 1) : -kNrCeiling;
  report.toneHeardAt = static_cast<double>(tone.onset) / kSampleRate;
  report.toneAloneClipped = tone.clipped;
  return tone;
}

constexpr std::int64_t kBuffersPerSecond = kSampleRate / kFramesPerBuffer;

// One buffer the microphone heard, into the second being summed.
void addHeard(SecondRow& second, const std::int16_t* heard) {
  for (int i = 0; i < kFramesPerBuffer; ++i) {
    const double x = heard[i] / kFullScale;
    second.micEnergy += x * x;
    if (atFullScale(heard[i])) ++second.clipped;
  }
}

// The second that ends with `buffers` written, with the station's state then.
SecondRow closeSecond(SecondRow second, std::int64_t buffers, const StationDriver& driver) {
  second.time = static_cast<double>(buffers) / kBuffersPerSecond;
  second.micDbfs = levelDbfs(second.micEnergy, kSampleRate);
  double norm = 0.0;
  for (double w : driver.canceller().weights) norm += w * w;
  second.weightNorm = std::sqrt(norm);
  second.updates = driver.canceller().updateCount;
  second.guards = driver.canceller().guardCount;
  second.control = driver.control();
  return second;
}

// What the station wrote, apart from its samples: the tone the buffers were
// written with, and how many it wrote in all.
struct WrittenTones {
  std::vector<ToneFrom> tones;
  std::int64_t buffers = 0;
};

// The station run on the recording: the timeline's seconds and keys, and
// how far what it wrote matches what was recorded.
WrittenTones replayThroughStation(const replay::Recording& recording, TextOutput& out, std::int64_t blockFrames,
                   ReplayReport& report) {
  SimulationResult& r = report.timeline;
  replay::ReplayAudio audio(recording, blockFrames);
  MarkedKeys keys(audio, r);
  auto driver = std::make_unique<StationDriver>(audio, keys, out);
  keys.attach(*driver);
  WrittenTones written;
  SecondRow second;  // the second being heard, summed buffer by buffer
  audio.setOnBuffer([&](std::int64_t b) {
    const double frequency = driver->control().noiseFrequency;
    if (written.tones.empty() || written.tones.back().frequency != frequency) written.tones.push_back({b, frequency});
    written.buffers = b + 1;
    keys.setBuffers(b + 1);
    if (b >= recording.buffers) return;
    addHeard(second, audio.capturedBuffer(b));
    if ((b + 1) % kBuffersPerSecond != 0) return;
    r.rows.push_back(closeSecond(second, b + 1, *driver));
    second = SecondRow{};
  });
  report.exitStatus = driver->run();
  report.peakHeldSamples = std::max(
      report.peakHeldSamples, audio.captureReader().peakHeldSamples() + audio.playbackReader().peakHeldSamples());
  report.blocksRead += audio.captureReader().blocksRead() + audio.playbackReader().blocksRead();
  report.compared = audio.compared();
  report.identical = audio.identical() && audio.compared() == recording.buffers;
  report.differed = !audio.identical();
  report.difference = audio.firstDifference();
  report.suppliedEnter = audio.suppliedEnter();
  r.updates = driver->canceller().updateCount;
  r.guards = driver->canceller().guardCount;
  r.finalControl = driver->control();
  return written;
}

// The later tones alone, from a pass of their own over both files.
void measureLaterTones(const replay::Recording& recording, std::int64_t blockFrames, const ToneAlone& first,
                       const WrittenTones& written, ReplayReport& report) {
  replay::WavPartsReader capture(recording.dir, record::kCaptureFile, 1, blockFrames);
  replay::WavPartsReader playback(recording.dir, record::kPlaybackFile, 2, blockFrames);
  addLaterTones(capture, playback, first, written.tones, written.buffers, report);
  report.peakHeldSamples = std::max(report.peakHeldSamples, capture.peakHeldSamples() + playback.peakHeldSamples());
  report.blocksRead += capture.blocksRead() + playback.blocksRead();
}

// Each second against the tone alone as it was heard then: the first
// tone from where it was first heard, each later one from where it
// arrived (at the level before it when its own cannot be told).
void measureNoiseReduction(const ToneAlone& first, ReplayReport& report) {
  struct Level {
    std::int64_t from;
    double power;
  };
  std::vector<Level> levels;
  if (first.found) {
    levels.push_back({static_cast<std::int64_t>(first.onset), first.power});
    for (const ReplayReport::ToneReference& t : report.laterTones) {
      levels.push_back({std::llround(t.heardFrom * kSampleRate),
                        t.estimated ? std::pow(10.0, t.toneAloneDbfs / 10.0) : levels.back().power});
    }
  }
  for (SecondRow& row : report.timeline.rows) {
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
}

}  // namespace

ReplayReport replayRecording(const replay::Recording& recording, TextOutput& out, std::int64_t blockFrames) {
  ReplayReport report;
  const ToneAlone first = measureFirstTone(recording, blockFrames, report);
  const WrittenTones written = replayThroughStation(recording, out, blockFrames, report);
  measureLaterTones(recording, blockFrames, first, written, report);
  measureNoiseReduction(first, report);
  return report;
}

}  // namespace anc::sim
