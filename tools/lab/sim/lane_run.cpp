#include "tools/lab/sim/lane_run.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "console/console_control.h"
#include "dsp/block_nlms_lanes.h"
#include "platform/room/lane_convolver.h"
#include "platform/room/path_convolver.h"
#include "station/station_driver.h"

namespace anc::sim {

namespace {

constexpr int kEnter = 13;
// Playback is primed with the ring's second of silence; buffer b plays from
// frame kPrimedFrames + 200 b.
constexpr std::int64_t kPrimedFrames = static_cast<std::int64_t>(kRingDepth) * kFramesPerBuffer;
constexpr int kLatestHeadStart = static_cast<int>(kPrimedFrames) - kFramesPerBuffer;

// The tone's second for every frequency asked for, made once per process.
const ToneSecond& toneSecondAt(double frequency) {
  static std::mutex lock;
  static std::map<double, std::unique_ptr<ToneSecond>> made;
  const std::lock_guard hold(lock);
  std::unique_ptr<ToneSecond>& t = made[frequency];
  if (!t) {
    t = std::make_unique<ToneSecond>();
    fillToneSecond(frequency, *t);
  }
  return *t;
}

// The primary path for each tone of a batch: one convolver for one tone,
// lanes for more.
class ToneSounds {
 public:
  ToneSounds(const room::AcousticPath& path, std::size_t tones) : count_(tones) {
    if (tones <= 1) {
      one_ = std::make_unique<room::PathConvolver>(path);
    } else if (laneWidth(tones) == 4) {
      four_ = std::make_unique<room::LaneConvolver<4>>(path);
    } else if (laneWidth(tones) == 8) {
      eight_ = std::make_unique<room::LaneConvolver<8>>(path);
    } else {
      sixteen_ = std::make_unique<room::LaneConvolver<16>>(path);
    }
  }
  // x[t]: tone t's loudspeaker sample; y[t] what the path delivers.
  void next(const double* x, double* y) {
    if (one_) {
      y[0] = one_->next(x[0]);
    } else if (four_) {
      run(*four_, x, y);
    } else if (eight_) {
      run(*eight_, x, y);
    } else {
      run(*sixteen_, x, y);
    }
  }

 private:
  template <int W>
  void run(room::LaneConvolver<W>& lanes, const double* x, double* y) {
    double in[W] = {}, out[W];
    std::copy(x, x + count_, in);
    lanes.next(in, out);
    std::copy(out, out + count_, y);
  }

  std::size_t count_;
  std::unique_ptr<room::PathConvolver> one_;
  std::unique_ptr<room::LaneConvolver<4>> four_;
  std::unique_ptr<room::LaneConvolver<8>> eight_;
  std::unique_ptr<room::LaneConvolver<16>> sixteen_;
};

template <int W>
void runBatch(const room::RoomConfig& room, std::int64_t endFrame, const std::vector<room::KeyEvent>* const* keys,
              int used, SimulationResult* results) {
  DiscardOutput discard;
  ConsoleControl console(discard);
  std::array<ControlState, W> control{};
  std::array<const ToneSecond*, W> tone{};
  for (int l = 0; l < W; ++l) {
    ControlState c = kInitialControl;
    for (const room::KeyEvent& k : *keys[std::min(l, used - 1)]) {
      if (l < used) results[l].keys.push_back({0.0, k.code, c});
      console.handleKey(StationDriver::keyCode(k.code), c);
    }
    control[static_cast<std::size_t>(l)] = c;
    tone[static_cast<std::size_t>(l)] = &toneSecondAt(c.noiseFrequency);
  }

  // The primary path once per tone; the secondary once per run.
  std::vector<const ToneSecond*> tones;
  std::array<std::size_t, W> toneOf{};
  for (int l = 0; l < used; ++l) {
    auto at = std::find(tones.begin(), tones.end(), tone[static_cast<std::size_t>(l)]);
    if (at == tones.end()) at = tones.insert(tones.end(), tone[static_cast<std::size_t>(l)]);
    toneOf[static_cast<std::size_t>(l)] = static_cast<std::size_t>(at - tones.begin());
  }
  ToneSounds primary(room.primary, tones.size());
  std::vector<double> leftNow(tones.size()), primaryNow(tones.size());
  auto secondary = std::make_unique<room::LaneConvolver<W>>(room.secondary);
  double rightNow[W] = {}, secondaryNow[W] = {};

  auto lanes = std::make_unique<BlockNlmsLanes<W>>();
  lanes->reset(tone);
  std::vector<MicMeter> meters;
  meters.reserve(static_cast<std::size_t>(used));
  for (int l = 0; l < used; ++l) meters.emplace_back(results[l]);
  std::array<std::int64_t, W> clipped{};

  struct Buffers {
    std::int16_t capture[kFramesPerBuffer][W] = {};
    std::int16_t right[kFramesPerBuffer][W] = {};
    std::int16_t played[kRingDepth][kFramesPerBuffer][W] = {};  // the anti-noise queued to play
  };
  auto buffers = std::make_unique<Buffers>();
  room::SensorNoise noise(room);
  const int headStart = std::max(0, room.headStartFrames);
  std::int64_t processed = 0;

  for (std::int64_t n = 0; n < endFrame; ++n) {
    const std::int64_t j = n - kPrimedFrames;  // the frame playing, of the canceller's output
    const auto slot = static_cast<std::size_t>((j / kFramesPerBuffer) % kRingDepth);
    const auto at = static_cast<std::size_t>(j % kFramesPerBuffer);
    for (std::size_t t = 0; t < tones.size(); ++t) {
      const std::int16_t left =
          j >= 0 ? static_cast<std::int16_t>((*tones[t])[static_cast<std::size_t>(j % kSampleRate)] * kFullScale) : 0;
      leftNow[t] = static_cast<double>(left) / kFullScale;
    }
    primary.next(leftNow.data(), primaryNow.data());
    const double sensor = noise.next();
    const bool capturing = n >= headStart;
    if (j >= 0) {
      for (int l = 0; l < W; ++l) rightNow[l] = static_cast<double>(buffers->played[slot][at][l]) / kFullScale;
    }
    secondary->next(rightNow, secondaryNow);
    for (int l = 0; l < used; ++l) {
      const auto lane = static_cast<std::size_t>(l);
      const double p = primaryNow[toneOf[lane]];
      bool clip = false;
      const std::int16_t mic = room::microphoneSample(p + secondaryNow[l] + sensor, clip);
      if (clip) ++clipped[lane];
      if (meters[lane].frame(p, mic, clip)) {
        meters[lane].closeSecond(n + 1, weightNorm(reinterpret_cast<const double*>(lanes->weights) + l, W), lanes->updateCount[lane],
                                 lanes->guardCount[lane], control[lane]);
      }
      if (capturing) buffers->capture[(n - headStart) % kFramesPerBuffer][l] = mic;
    }
    // A buffer completes with this frame; the station takes it unless the
    // run ends with it.
    if (capturing && (n - headStart + 1) % kFramesPerBuffer == 0 && n + 1 < endFrame) {
      lanes->processBuffer(buffers->capture, buffers->right, control);
      std::copy(&buffers->right[0][0], &buffers->right[0][0] + kFramesPerBuffer * W,
                &buffers->played[processed % kRingDepth][0][0]);
      ++processed;
    }
  }

  const std::int64_t captured = std::max<std::int64_t>(0, endFrame - headStart);
  for (int l = 0; l < used; ++l) {
    const auto lane = static_cast<std::size_t>(l);
    SimulationResult& r = results[l];
    ControlState c = control[lane];
    r.keys.push_back({static_cast<double>(endFrame) / kSampleRate, kEnter, c});
    console.handleKey(kEnter, c);
    r.exitStatus = 0;
    r.stats.frames = endFrame;
    r.stats.capturedFrames = captured;
    r.stats.buffersCompleted = captured / kFramesPerBuffer;
    r.stats.playedFrames = endFrame;
    r.stats.clippedSamples = clipped[lane];
    r.stats.keysDelivered = static_cast<std::int64_t>(r.keys.size());
    // The station polls once per key (Enter included) and once per buffer
    // it takes.
    r.stats.polls = static_cast<std::int64_t>(r.keys.size()) + processed;
    r.updates = lanes->updateCount[lane];
    r.guards = lanes->guardCount[lane];
    r.finalControl = c;
    summarisePhases(r, static_cast<double>(endFrame) / kSampleRate, kInitialControl);
  }
}

}  // namespace

bool runsInLanes(const room::RoomConfig& room, const std::vector<room::KeyEvent>& keys) {
  const bool plainRoom = !room.failCaptureOpen && !room.failPlaybackOpen && room.captureDiesAt < 0 &&
                         room.stallAt < 0 && room.changeAt < 0 && room.driftPpm == 0.0 &&
                         room.headStartFrames <= kLatestHeadStart;
  return plainRoom && std::all_of(keys.begin(), keys.end(), [](const room::KeyEvent& k) {
           return k.frame == 0 && StationDriver::keyCode(k.code) != kEnter;
         });
}

std::vector<SimulationResult> runInLanes(const room::RoomConfig& room, double seconds,
                                         const std::vector<std::vector<room::KeyEvent>>& keys) {
  std::vector<SimulationResult> results(keys.size());
  const auto endFrame = static_cast<std::int64_t>(std::llround(seconds * kSampleRate));
  std::vector<const std::vector<room::KeyEvent>*> sets;
  sets.reserve(keys.size());
  for (const auto& k : keys) sets.push_back(&k);
  for (std::size_t from = 0; from < keys.size(); from += kMostLanes) {
    const std::size_t used = std::min(kMostLanes, keys.size() - from);
    const int n = static_cast<int>(used);
    switch (laneWidth(used)) {
      case 4: runBatch<4>(room, endFrame, sets.data() + from, n, results.data() + from); break;
      case 8: runBatch<8>(room, endFrame, sets.data() + from, n, results.data() + from); break;
      default: runBatch<kMostLanes>(room, endFrame, sets.data() + from, n, results.data() + from); break;
    }
  }
  return results;
}

}  // namespace anc::sim
