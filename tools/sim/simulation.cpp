/*
 * Runs one scenario from start to end and condenses it into numbers. While StationDriver runs, the
 * room reports to the Recorder, which sums squared signals, closes one row per whole second and
 * notes each key. After the run, summarisePhases cuts the rows at the key marks and rates each
 * stretch.
 */
#include "tools/sim/simulation.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "station/station_driver.h"
#include "tools/sim/key_script.h"
#include "tools/sim/wav_recorder.h"

namespace anc::sim {

namespace {

class DiscardOutput final : public TextOutput {
 public:
  int printf(const char*, ...) override { return 0; }
};

// Meters the microphone per second of station time and forwards audio to
// the WAV files. Runs inside the room, on the station's thread, so reading
// the driver's state here is safe.
class Recorder final : public room::RoomObserver {
 public:
  Recorder(const StationDriver& driver, SimulationResult& result, WavRecorder* wav,
           std::function<void(double)> progress, std::int64_t totalFrames)
      : driver_(driver), result_(result), wav_(wav), progress_(std::move(progress)), total_(totalFrames) {}

  void onFrame(const room::RoomFrame& f) override {
    const double mic = f.mic / kFullScale;
    primary_ += f.primary * f.primary;
    mic_ += mic * mic;
    // Frames count from 0, so frame kSampleRate - 1 completes the first second, stamped 1.0. A
    // final part of a second never becomes a row.
    if ((f.frame + 1) % kSampleRate == 0) closeSecond(f.frame + 1);
  }
  void onPlayed(std::int16_t left, std::int16_t right) override {
    if (wav_ != nullptr) wav_->played(left, right);
  }
  void onCaptured(std::int16_t sample) override {
    if (wav_ != nullptr) wav_->captured(sample);
  }
  void onKey(std::int64_t frame, int code) override {
    result_.keys.push_back({static_cast<double>(frame) / kSampleRate, code, driver_.control()});
  }

 private:
  void closeSecond(std::int64_t frame) {
    SecondRow row;
    row.time = static_cast<double>(frame) / kSampleRate;
    row.primaryEnergy = primary_;
    row.micEnergy = mic_;
    row.micDbfs = levelDbfs(mic_, kSampleRate);
    row.nrDb = noiseReductionDb(primary_, mic_);
    double norm = 0.0;
    for (double w : driver_.canceller().weights) norm += w * w;
    row.weightNorm = std::sqrt(norm);
    row.updates = driver_.canceller().updateCount;
    row.guards = driver_.canceller().guardCount;
    row.control = driver_.control();
    result_.rows.push_back(row);
    primary_ = mic_ = 0.0;
    if (progress_) progress_(std::min(1.0, static_cast<double>(frame) / static_cast<double>(total_)));
  }

  const StationDriver& driver_;
  SimulationResult& result_;
  WavRecorder* wav_;
  std::function<void(double)> progress_;
  std::int64_t total_;
  double primary_ = 0.0;
  double mic_ = 0.0;
};

void summarisePhases(SimulationResult& r, double endTime) {
  // A phase begins at time 0 and wherever keys were pressed, keys within
  // half a second of the first of a burst counting as one press of the
  // operator's; the Enter that ends the run begins none.
  constexpr double kBurst = 0.5;
  struct Start {
    double time;
    std::vector<int> codes;
    ControlState before;  // the state in force when it began
  };
  std::vector<Start> starts = {{0.0, {}, kInitialControl}};
  for (const KeyMark& k : r.keys) {
    if (k.code == 13 && k.time >= endTime) continue;
    // The half second runs from the phase's first key, not its latest: keys at 5.0, 5.3 and 5.6 s
    // give one phase at 5.0 with two keys and another at 5.6. Keys before 0.5 s belong to the
    // phase that begins at 0.
    if (k.time >= starts.back().time + kBurst) starts.push_back({k.time, {}, k.before});
    starts.back().codes.push_back(k.code);
  }
  std::uint64_t guardsBefore = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    PhaseSummary p;
    p.start = starts[i].time;
    p.end = i + 1 < starts.size() ? starts[i + 1].time : endTime;
    p.keys = describeCodes(starts[i].codes);
    // The state at its end: what the next phase began with, or the last.
    p.control = i + 1 < starts.size() ? starts[i + 1].before : r.finalControl;
    p.nrBest = -kNrCeiling;
    const SecondRow* last = nullptr;
    for (const SecondRow& row : r.rows) {
      const double begin = row.time - 1.0;
      // Only seconds lying wholly inside the phase count, with a small tolerance for rounding. A
      // phase from 5.3 to 9.0 uses the rows stamped 7, 8 and 9; if row 8 is the first to reach 10
      // dB, timeTo10Db is 2.7.
      if (begin < p.start - 1e-9 || row.time > p.end + 1e-9) continue;
      last = &row;
      p.nrBest = std::max(p.nrBest, row.nrDb);
      if (p.timeTo10Db < 0.0 && row.nrDb >= 10.0) p.timeTo10Db = row.time - p.start;
    }
    if (last != nullptr) {
      p.nrEnd = windowNr(r.rows, std::max(p.start, last->time - 2.0), last->time);
      // The counters in the rows run from the start of the simulation, so a phase gets the
      // difference to the last row used by an earlier phase. Firings in a second split by a key
      // press therefore fall to a later phase that has a whole second.
      p.guards = last->guards - guardsBefore;
      guardsBefore = last->guards;
    } else {
      p.nrBest = 0.0;
    }
    r.phases.push_back(p);
  }
}

}  // namespace

double noiseReductionDb(double primaryEnergy, double micEnergy) {
  // With no primary sound there is nothing to reduce: 0 dB.
  if (primaryEnergy <= 0.0) return 0.0;
  // Tested after the primary energy, so silence on both sides reads 0 dB and not the ceiling, and
  // before the division. An energy ratio of 100 gives 20 dB.
  if (micEnergy <= 0.0) return kNrCeiling;
  return std::clamp(10.0 * std::log10(primaryEnergy / micEnergy), -kNrCeiling, kNrCeiling);
}

// The level of the mean square: energy 80 over 8000 frames is 0.01, or -20 dB.
double levelDbfs(double energy, std::int64_t frames) {
  if (energy <= 0.0 || frames <= 0) return -kNrCeiling;
  return std::max(-kNrCeiling, 10.0 * std::log10(energy / static_cast<double>(frames)));
}

// Adds the energies before taking the ratio instead of averaging dB values: two seconds with
// primary energy 1 and microphone energies 0.1 and 0.001 give about 13 dB, not the mean of 10 and
// 30. With no matching row the result is 0 dB.
double windowNr(const std::vector<SecondRow>& rows, double from, double to) {
  double primary = 0.0, mic = 0.0;
  for (const SecondRow& row : rows) {
    if (row.time - 1.0 >= from - 1e-9 && row.time <= to + 1e-9) {
      primary += row.primaryEnergy;
      mic += row.micEnergy;
    }
  }
  return noiseReductionDb(primary, mic);
}

SimulationResult runSimulation(const Scenario& scenario) {
  SimulationResult result;
  const auto endFrame = static_cast<std::int64_t>(std::llround(scenario.seconds * kSampleRate));
  result.rows.reserve(static_cast<std::size_t>(std::min(scenario.seconds, 100000.0)) + 2);
  result.keys.reserve(scenario.keys.size() + 1);

  std::unique_ptr<WavRecorder> wav;
  if (!scenario.wavDir.empty()) {
    wav = std::make_unique<WavRecorder>(scenario.wavDir);
    if (!wav->ok()) {
      result.wavError = wav->error();
      return result;
    }
  }

  DiscardOutput discard;
  TextOutput* out = scenario.stationOutput != nullptr ? scenario.stationOutput : &discard;
  room::VirtualRoom room(scenario.room, scenario.keys, endFrame);
  auto driver = std::make_unique<StationDriver>(room, room, *out);
  Recorder recorder(*driver, result, wav.get(), scenario.progress, std::max<std::int64_t>(endFrame, 1));
  room.setObserver(&recorder);
  if (scenario.liveKeys != nullptr) room.setLive(scenario.liveKeys);

  result.exitStatus = driver->run();

  if (wav) wav->flush();
  result.stats = room.stats();
  result.updates = driver->canceller().updateCount;
  result.guards = driver->canceller().guardCount;
  result.finalControl = driver->control();
  // Needs finalControl set first, because the last phase takes its control from it. The end time
  // comes from the room's clock, not from scenario.seconds, so it is the time the run really
  // reached.
  summarisePhases(result, static_cast<double>(room.now()) / kSampleRate);
  return result;
}

}  // namespace anc::sim
