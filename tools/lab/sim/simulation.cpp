#include "tools/lab/sim/simulation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include "station/station_driver.h"
#include "features/assembly/station_assembly.h"
#include "features/autopilot/autopilot.h"
#include "features/record/station_recorder.h"
#include "features/monitor/station_monitor.h"
#include "tools/lab/sim/key_script.h"
#include "tools/lab/sim/work_ended.h"
#include "tools/lab/output/wav_recorder.h"

namespace anc::sim {

namespace {

// Meters the microphone per second of station time and forwards audio to
// the WAV files. Runs inside the room, on the station's thread, so reading
// the driver's state here is safe.
class Recorder final : public room::RoomObserver {
 public:
  Recorder(const StationDriver& driver, SimulationResult& result, output::WavRecorder* wav,
           std::function<void(double)> progress, std::int64_t totalFrames)
      : driver_(driver), result_(result), meter_(result), wav_(wav), progress_(std::move(progress)), total_(totalFrames) {}

  void onFrame(const room::RoomFrame& f) override {
    if (!meter_.frame(f.primary, f.mic, f.clipped)) return;
    const BlockNlmsCanceller& c = driver_.canceller();
    meter_.closeSecond(f.frame + 1, weightNorm(c.weights.data(), 1), c.updateCount, c.guardCount, driver_.control());
    if (progress_) progress_(std::min(1.0, static_cast<double>(f.frame + 1) / static_cast<double>(total_)));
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
  const StationDriver& driver_;
  SimulationResult& result_;
  MicMeter meter_;
  output::WavRecorder* wav_;
  std::function<void(double)> progress_;
  std::int64_t total_;
};

// Noise reduction over ticks [from, to); clipped gets the samples at full scale in them.
double ticksNr(const std::vector<Tick>& ticks, std::size_t from, std::size_t to, std::uint64_t& clipped) {
  // Energies are summed before the ratio is taken, so a loud tick weighs more than a quiet one.
  // Two ticks with primary 1 and 1 and microphone 0.1 and 0.001 give 2 / 0.101, about 13 dB, not
  // the 20 dB that averaging 10 and 30 would.
  double primary = 0.0, mic = 0.0;
  clipped = 0;
  for (std::size_t i = from; i < to; ++i) {
    primary += ticks[i].primaryEnergy;
    mic += ticks[i].micEnergy;
    clipped += ticks[i].clipped;
  }
  return noiseReductionDb(primary, mic);
}

}  // namespace

double weightNorm(const double* weights, std::size_t stride) {
  double norm = 0.0;
  for (int m = 0; m < kTaps; ++m) {
    const double w = weights[static_cast<std::size_t>(m) * stride];
    norm += w * w;
  }
  return std::sqrt(norm);
}

void MicMeter::closeSecond(std::int64_t frame, double weightNorm, std::uint64_t updates, std::uint64_t guards,
                           const ControlState& control) {
  SecondRow row;
  row.time = static_cast<double>(frame) / kSampleRate;
  row.primaryEnergy = primary_;
  row.micEnergy = mic_;
  // MicMeter::frame returns true after exactly kSampleRate frames, so that is the count to average
  // over.
  row.micDbfs = levelDbfs(mic_, kSampleRate);
  row.nrDb = noiseReductionDb(primary_, mic_);
  row.clipped = clipped_;
  row.weightNorm = weightNorm;
  row.updates = updates;
  row.guards = guards;
  row.control = control;
  result_.rows.push_back(row);
  // Only the second's sums start again; the tick has its own. If a caller skipped this call after
  // frame returned true, the next row would hold the energy of two seconds.
  primary_ = mic_ = 0.0;
  clipped_ = 0;
}

void summarisePhases(SimulationResult& r, double endTime, const ControlState& startControl) {
  constexpr double kBurst = 0.5;
  struct Start {
    double time;
    std::vector<int> codes;
    ControlState before;  // the state in force when it began
  };
  // The first phase starts at 0 without needing a key; keys pressed in the first half second join
  // it.
  std::vector<Start> starts = {{0.0, {}, startControl}};
  for (const KeyMark& k : r.keys) {
    if (k.code == 13 && k.time >= endTime) continue;  // the Enter that ends the run begins none
    // The half second runs from the first key of a burst, not from the latest one. With a burst
    // starting at 1.0 s, a key at 1.4 joins it, while one at 1.6 starts a new phase although it
    // came only 0.2 s later.
    if (k.time >= starts.back().time + kBurst) starts.push_back({k.time, {}, k.before});
    starts.back().codes.push_back(k.code);
  }
  // Turns a time into a tick index, rounding a start up and an end down so that only whole ticks
  // inside the span count. The 1e-6 absorbs floating-point error: 0.3 / 0.1 comes out just under 3
  // and would otherwise floor to 2.
  const auto tickAt = [](double t, bool up) {
    const double x = t / kTickSeconds;
    return static_cast<std::size_t>(std::max(0.0, up ? std::ceil(x - 1e-6) : std::floor(x + 1e-6)));
  };
  const std::size_t perSecond = static_cast<std::size_t>(std::lround(1.0 / kTickSeconds));
  std::size_t row = 0;
  std::uint64_t guardsBefore = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    PhaseSummary p;
    p.start = starts[i].time;
    p.end = i + 1 < starts.size() ? starts[i + 1].time : endTime;
    p.keys = describeCodes(starts[i].codes);
    p.control = i + 1 < starts.size() ? starts[i + 1].before : r.finalControl;
    // What the phase is heard as.
    const std::size_t a = tickAt(p.start + kHeardFromSeconds, true);
    const double until = i + 1 < starts.size() ? p.end + kHeardUntilSeconds : endTime;
    // A last, partly filled tick is never stored, so the index is also held to the ticks there
    // are.
    const std::size_t b = std::min(r.ticks.size(), tickAt(std::min(until, endTime), false));
    p.heard = b > a;
    if (p.heard) {
      const std::size_t w = std::min(perSecond, b - a);  // one second, or all of it
      std::uint64_t clipped = 0;
      // Called for the clipped count alone; the reduction over the whole phase is not kept.
      ticksNr(r.ticks, a, b, p.clipped);
      p.nrEnd = ticksNr(r.ticks, b - std::min(2 * perSecond, b - a), b, clipped);
      p.endClipped = clipped > 0;
      p.nrBest = -kNrCeiling;
      p.bestClipped = true;
      // b + 1 means no good run is open. It cannot be mistaken for a window's start, as those lie
      // below b.
      std::size_t goodFrom = b + 1;  // first window start of the good run to the end
      // The one-second window moves on by a single tick, so neighbouring windows overlap. One bad
      // window closes the run, which leaves goodFrom at the start of the unbroken run that reaches
      // the end, if there is one.
      for (std::size_t j = a; j + w <= b; ++j) {
        const double nr = ticksNr(r.ticks, j, j + w, clipped);
        // A clipped window is no reduction: it neither counts as best nor keeps 10 dB.
        if (clipped == 0) {
          p.nrBest = std::max(p.nrBest, nr);
          p.bestClipped = false;
        }
        if (nr < 10.0 || clipped > 0) {
          goodFrom = b + 1;
        } else if (goodFrom > b) {
          goodFrom = j;
        }
      }
      // A reduction first reached in the last seconds is no evidence that it stays.
      if (goodFrom <= b && static_cast<double>(b - goodFrom) * kTickSeconds >= kHoldSeconds - 1e-9) {
        // Counted from the key press, so the delay before the key is heard is included. A phase
        // that starts at 10.0 s with goodFrom at tick 230 gives 23.0 - 10.0 = 13.0 s, provided b
        // is at least 280.
        p.timeTo10Db = static_cast<double>(goodFrom) * kTickSeconds - p.start;
      }
    }
    // Guard firings within the phase itself: an event in the canceller, not a sound.
    while (row < r.rows.size() && r.rows[row].time <= p.end + 1e-9) ++row;
    // Rows carry running totals, known only at whole seconds. For a phase ending at 12.3 s the row
    // closed at 12.0 s is used, and firings after it fall to the next phase. The last phase takes
    // the run's final total instead.
    const std::uint64_t guardsAtEnd = i + 1 < starts.size() ? (row > 0 ? r.rows[row - 1].guards : 0) : r.guards;
    // The min keeps the unsigned difference from wrapping below zero.
    p.guards = guardsAtEnd - std::min(guardsAtEnd, guardsBefore);
    guardsBefore = guardsAtEnd;
    r.phases.push_back(p);
  }
}

std::string rowNrText(const SecondRow& row) { return row.clipped > 0 ? kClippedText : nrText(row.nrDb); }

std::string nrText(double db) {
  if (db >= kNrCeiling) return ">=150";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", db);
  return buf;
}

double noiseReductionDb(double primaryEnergy, double micEnergy) {
  // With no primary sound there is nothing to reduce: 0 dB.
  if (primaryEnergy <= 0.0) return 0.0;
  // Tested after the primary, so silence on both sides reads 0 dB and not the ceiling.
  if (micEnergy <= 0.0) return kNrCeiling;
  return std::clamp(10.0 * std::log10(primaryEnergy / micEnergy), -kNrCeiling, kNrCeiling);
}

// Mean square in dB, with samples scaled to full scale: a sine that peaks at full scale reads
// about -3 dB, not 0. No energy or no frames gives the floor of -150.
double levelDbfs(double energy, std::int64_t frames) {
  if (energy <= 0.0 || frames <= 0) return -kNrCeiling;
  return std::max(-kNrCeiling, 10.0 * std::log10(energy / static_cast<double>(frames)));
}

double windowNr(const std::vector<SecondRow>& rows, double from, double to, std::uint64_t* clipped) {
  double primary = 0.0, mic = 0.0;
  if (clipped != nullptr) *clipped = 0;
  for (const SecondRow& row : rows) {
    // A row's time is its end, so it starts one second earlier and must lie wholly inside the
    // window. From 28 to 30 takes the rows ending at 29 and 30; from 28.5 takes only the one
    // ending at 30. Where no row fits, the result is 0 dB.
    if (row.time - 1.0 >= from - 1e-9 && row.time <= to + 1e-9) {
      primary += row.primaryEnergy;
      mic += row.micEnergy;
      if (clipped != nullptr) *clipped += row.clipped;
    }
  }
  return noiseReductionDb(primary, mic);
}

SimulationResult runSimulation(const Scenario& scenario) {
  SimulationResult result;
  const auto endFrame = static_cast<std::int64_t>(std::llround(scenario.seconds * kSampleRate));
  result.rows.reserve(static_cast<std::size_t>(std::min(scenario.seconds, 100000.0)) + 2);
  result.ticks.reserve(static_cast<std::size_t>(std::min(scenario.seconds, 100000.0) / kTickSeconds) + 20);
  result.keys.reserve(scenario.keys.size() + 1);

  DiscardOutput discard;
  TextOutput* out = scenario.stationOutput != nullptr ? scenario.stationOutput : &discard;
  room::VirtualRoom room(scenario.room, scenario.keys, endFrame);
  // A live view watches the station through its keyboard, the room's counters beside it.
  struct RoomCounters final : monitor::CounterSource {
    explicit RoomCounters(const room::VirtualRoom& r) : room(r) {}
    monitor::DeviceCounters counters() const override {
      return {true, room.stats().underrunFrames, room.stats().lostCaptureFrames, -1, room.stats().playbackDropped};
    }
    const room::VirtualRoom& room;
  } counters(room);
  // The autopilot's keys, as the station reads them, go into the results.
  struct PilotKeys final : autopilot::AutopilotKeyboard::Listener {
    PilotKeys(const room::VirtualRoom& r, SimulationResult& out) : room(r), result(out) {}
    void pressed(int code) override {
      result.keys.push_back({static_cast<double>(room.now()) / kSampleRate, code, driver->control(), true});
    }
    const room::VirtualRoom& room;
    SimulationResult& result;
    const StationDriver* driver = nullptr;
  } pilotKeys(room, result);
  assembly::StationParts parts;
  parts.audio = &room;
  parts.keys = &room;
  parts.out = out;
  parts.start = scenario.start;
  parts.pilot = scenario.autopilot;
  parts.pilotKeys = &pilotKeys;
  parts.pilotLog = scenario.autopilotLog;
  parts.program = "anc-sim";
  // Paced to the wall clock, the station can be stopped (Ctrl+Z, SIGSTOP)
  // while the room runs on: said afterwards as the station says it.
  parts.watchDelivery = scenario.liveKeys != nullptr;
  parts.monitor = scenario.monitor;
  parts.counters = &counters;
  parts.recorder = scenario.recorder;
  parts.tap = scenario.tap;
  if (scenario.endOnRequest) parts.endPoll = &endPolled;
  assembly::StationAssembly station(parts);
  const StationDriver* const driver = &station.driver();
  pilotKeys.driver = driver;
  Recorder recorder(*driver, result, scenario.wav, scenario.progress, std::max<std::int64_t>(endFrame, 1));
  room.setObserver(&recorder);
  if (scenario.liveKeys != nullptr) room.setLive(scenario.liveKeys);

  try {
    if (const std::optional<int> status = station.run()) {
      result.exitStatus = *status;
    } else {
      result.interrupted = true;  // the station ended at once, as by Ctrl+C
    }
  } catch (const RunInterrupted&) {
    result.interrupted = true;  // the live keys were asked to end in the middle of a pass
  }

  result.deliveryNotes = station.deliveryReport();
  result.stats = room.stats();
  result.updates = driver->canceller().updateCount;
  result.guards = driver->canceller().guardCount;
  result.finalControl = driver->control();
  if (scenario.room.changeAt >= 0) result.roomChangedAt = static_cast<double>(scenario.room.changeAt) / kSampleRate;
  summarisePhases(result, static_cast<double>(room.now()) / kSampleRate, scenario.start);
  return result;
}

}  // namespace anc::sim
