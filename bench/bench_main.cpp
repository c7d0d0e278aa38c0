// The station's benchmarks. Run: build/bench/anc_bench
//
// BM_ProcessBuffer and BM_DependentAddFloor run side by side: the floor is
// the one dependent chain a buffer cannot avoid (refPower receives 200 x 128
// additions in order), so their ratio says how close the canceller is to it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dsp/block_nlms_canceller.h"
#include "dsp/block_nlms_lanes.h"
#ifdef ANC_BENCH_LIQUID
#include <complex>  // liquid's header wants the complex types first
#include <liquid/liquid.h>
// liquid 1.5's header marks eqlms push as deprecated by a slip of its
// macros; it is the documented per-sample call.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <chrono>
#ifdef ANC_BENCH_ROOM
#include <ctime>
#include <thread>

#include "platform/room/path_convolver.h"
#include "tools/lab/rooms/presets.h"
#include "tools/lab/sim/simulation.h"
#include "tools/lab/sim/sweep.h"
#endif

namespace {

using anc::kFramesPerBuffer;
using anc::kTaps;

std::array<std::int16_t, kFramesPerBuffer> micBuffer(int seed) {
  std::array<std::int16_t, kFramesPerBuffer> c{};
  for (int s = 0; s < kFramesPerBuffer; ++s) {
    c[s] = static_cast<std::int16_t>(8000.0 * std::sin(0.157 * (s + seed * kFramesPerBuffer)));
  }
  return c;
}

struct Spread {
  double median, low, high;  // and the quartiles
};
Spread spreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
  return {at(0.5), at(0.25), at(0.75)};
}

// The canceller fed buffer after buffer, as the station feeds it.
struct CancellerRig {
  anc::BlockNlmsCanceller canceller;
  anc::ControlState control = anc::kInitialControl;
  std::vector<std::array<std::int16_t, kFramesPerBuffer>> input;
  std::array<std::int16_t, anc::kPlaybackSamplesPerBuffer> out{};
  std::size_t next = 0;

  CancellerRig() {
    canceller.reset();
    control.stepSize = 0.05;
    for (int b = 0; b < 40; ++b) input.push_back(micBuffer(b));
  }
  void processOne() {
    canceller.processBuffer(input[next], out, control);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    next = (next + 1) % input.size();
  }
};

void BM_ProcessBuffer(benchmark::State& state) {
  CancellerRig rig;
  for (auto _ : state) rig.processOne();
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFramesPerBuffer, benchmark::Counter::kIsRate);
}

// The floor: the 25,600 dependent additions of one buffer's refPower.
[[gnu::noinline]] double dependentAdds(const std::array<double, kTaps>& ref, double p) {
  benchmark::DoNotOptimize(ref.data());
  double acc = p;
  for (int f = 0; f < kFramesPerBuffer; ++f) {
    for (int m = 0; m < kTaps; ++m) acc = acc + ref[m] * ref[m];
  }
  return acc * 1e-9;
}

std::array<double, kTaps> floorInput() {
  std::array<double, kTaps> ref{};
  for (int m = 0; m < kTaps; ++m) ref[m] = 0.8 * std::sin(0.157 * m);
  return ref;
}

void BM_DependentAddFloor(benchmark::State& state) {
  const std::array<double, kTaps> ref = floorInput();
  double p = 0.0;
  for (auto _ : state) {
    p = dependentAdds(ref, p);
    benchmark::DoNotOptimize(p);
  }
}

// The ratio from interleaved rounds: each round times a batch of
// processBuffer and then a batch of the floor, back to back, and takes their
// quotient, so a noisy moment on a shared machine moves one round's pair
// together; the median round is reported.
struct InterleavedRatio {
  double median, low, high;  // ratio: median, and the quartiles
  double processNs, floorNs;  // medians per buffer
};

InterleavedRatio interleavedRatio(int rounds, int batch) {
  CancellerRig rig;
  const std::array<double, kTaps> ref = floorInput();
  double p = 0.0;
  std::vector<double> ratios, process, floor;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) rig.processOne();
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) {
      p = dependentAdds(ref, p);
      benchmark::DoNotOptimize(p);
    }
    const auto t2 = std::chrono::steady_clock::now();
    const double a = std::chrono::duration<double, std::nano>(t1 - t0).count() / batch;
    const double f = std::chrono::duration<double, std::nano>(t2 - t1).count() / batch;
    if (r == 0) continue;  // warm-up
    process.push_back(a);
    floor.push_back(f);
    ratios.push_back(a / f);
  }
  auto at = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  };
  return {at(ratios, 0.5), at(ratios, 0.25), at(ratios, 0.75), at(process, 0.5), at(floor, 0.5)};
}

BENCHMARK(BM_ProcessBuffer)->Repetitions(15)->ReportAggregatesOnly(true);

// W runs' buffers at once in vector lanes, each lane as CancellerRig's run
// (one tone, steps of either sign).
template <int W>
struct LanesRig {
  anc::ToneSecond tone;
  std::array<anc::ControlState, W> controls{};
  std::unique_ptr<anc::BlockNlmsLanes<W>> lanes = std::make_unique<anc::BlockNlmsLanes<W>>();
  std::vector<std::array<std::int16_t, kFramesPerBuffer * W>> input;
  std::int16_t right[kFramesPerBuffer][W] = {};
  std::size_t next = 0;

  LanesRig() {
    anc::fillToneSecond(anc::kInitialControl.noiseFrequency, tone);
    std::array<const anc::ToneSecond*, W> tones{};
    tones.fill(&tone);
    for (int l = 0; l < W; ++l) {
      controls[l] = anc::kInitialControl;
      controls[l].stepSize = 0.05 * (l % 2 == 0 ? 1.0 : -1.0);
    }
    lanes->reset(tones);
    for (int b = 0; b < 40; ++b) {
      const auto mic = micBuffer(b);
      std::array<std::int16_t, kFramesPerBuffer * W> in{};
      for (int s = 0; s < kFramesPerBuffer; ++s) {
        for (int l = 0; l < W; ++l) in[static_cast<std::size_t>(s * W + l)] = mic[static_cast<std::size_t>(s)];
      }
      input.push_back(in);
    }
  }
  void processOne() {
    lanes->processBuffer(*reinterpret_cast<const std::int16_t(*)[kFramesPerBuffer][W]>(input[next].data()), right,
                         controls);
    benchmark::DoNotOptimize(&right[0][0]);
    benchmark::ClobberMemory();
    next = (next + 1) % input.size();
  }
};

// The time per buffer divided by W compares with BM_ProcessBuffer's.
template <int W>
void BM_ProcessBufferLanes(benchmark::State& state) {
  LanesRig<W> rig;
  for (auto _ : state) rig.processOne();
  state.counters["lane_buffers/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * W,
                                                        benchmark::Counter::kIsRate);
}

// Per-run time of W lanes against processBuffer alone, from interleaved
// rounds as interleavedRatio takes them: the median round's quotient.
template <int W>
Spread interleavedLanes(int rounds, int batch) {
  CancellerRig alone;
  LanesRig<W> lanes;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) alone.processOne();
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < batch / W; ++i) lanes.processOne();
    const auto t2 = std::chrono::steady_clock::now();
    if (r > 0) ratios.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
  }
  return spreadOf(ratios);
}

BENCHMARK(BM_ProcessBufferLanes<4>)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_ProcessBufferLanes<8>)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_ProcessBufferLanes<16>)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_DependentAddFloor)->Repetitions(15)->ReportAggregatesOnly(true);

#ifdef ANC_BENCH_LIQUID
// A peer: liquid-dsp's 128-tap LMS equaliser (single precision), push,
// execute and step once per sample, over one buffer's 200 samples, so its
// time compares with BM_ProcessBuffer's directly.
void BM_LiquidEqlms128(benchmark::State& state) {
  eqlms_rrrf q = eqlms_rrrf_create(nullptr, kTaps);
  eqlms_rrrf_set_bw(q, 0.01f);
  std::array<float, kFramesPerBuffer> x{}, d{};
  for (int s = 0; s < kFramesPerBuffer; ++s) {
    x[s] = 0.8f * std::sin(0.157f * static_cast<float>(s));
    d[s] = 0.25f * std::sin(0.157f * static_cast<float>(s) + 0.3f);
  }
  float y = 0.0f;
  for (auto _ : state) {
    for (int s = 0; s < kFramesPerBuffer; ++s) {
      eqlms_rrrf_push(q, x[s]);
      eqlms_rrrf_execute(q, &y);
      eqlms_rrrf_step(q, d[s], y);
    }
    benchmark::DoNotOptimize(y);
  }
  eqlms_rrrf_destroy(q);
}
BENCHMARK(BM_LiquidEqlms128)->Repetitions(15)->ReportAggregatesOnly(true);
#endif

#ifdef ANC_BENCH_ROOM
// One minute of station time in the default (desk) room, the whole station
// with its meters: the counter is station seconds per CPU second.
constexpr double kRoomSeconds = 60.0;

void BM_RoomMinute(benchmark::State& state) {
  anc::sim::Scenario scenario;
  scenario.room = anc::rooms::findPreset("desk")->config();
  scenario.seconds = kRoomSeconds;
  for (auto _ : state) {
    const auto r = anc::sim::runSimulation(scenario);
    benchmark::DoNotOptimize(r.updates);
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRoomSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoomMinute)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A reverberant room: both paths a direct sound and an exponentially
// decaying diffuse tail (60 dB down at the end), `frames` taps each.
anc::room::AcousticPath reverberation(int frames, int direct, double gain, std::uint64_t seed) {
  anc::room::AcousticPath p;
  for (int k = direct; k < frames; ++k) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const double r = static_cast<double>(seed >> 11) / 4503599627370496.0 - 1.0;
    const double decay = std::pow(10.0, -3.0 * (k - direct) / std::max(1, frames - direct));
    p.taps.push_back({k, (k == direct ? gain : 0.05 * gain * r) * decay});
  }
  return p;
}

// One path alone, a frame at a time: ns per frame.
void BM_PathConvolver(benchmark::State& state) {
  anc::room::PathConvolver conv(reverberation(static_cast<int>(state.range(0)), 40, 0.3, 1),
                                static_cast<int>(state.range(1)));
  double x = 0.0, y = 0.0;
  for (auto _ : state) {
    for (int i = 0; i < 8000; ++i) {
      x = x * 0.999 + 0.001;
      y += conv.next(x);
    }
    benchmark::DoNotOptimize(y);
  }
  state.counters["head"] = conv.head();
}
BENCHMARK(BM_PathConvolver)->ArgsProduct({{1000, 8000, 32000}, {16, 32, 64, 128}})->Unit(benchmark::kMicrosecond);

// The table's rows: path length in frames; 0 is the desk preset.
constexpr int kPathLengths[] = {0, 1000, 2000, 4000, 8000, 16000, 32000, 64000};

anc::sim::Scenario roomWithPaths(int frames) {
  anc::sim::Scenario scenario;
  scenario.room = anc::rooms::findPreset("desk")->config();
  if (frames > 0) {
    scenario.room.primary = reverberation(frames, 40, 0.3, 1);
    scenario.room.secondary = reverberation(frames, 12, 0.4, 2);
  }
  scenario.seconds = 20.0;
  return scenario;
}

// Twenty seconds of station time with both paths `frames` long.
void BM_RoomPathLength(benchmark::State& state) {
  const anc::sim::Scenario scenario = roomWithPaths(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto r = anc::sim::runSimulation(scenario);
    benchmark::DoNotOptimize(r.updates);
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * scenario.seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoomPathLength)
    ->ArgName("frames")
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int frames : kPathLengths) b->Arg(frames);
    })
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// CPU time of the process, s (one thread works at a time here).
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}


// A sweep's cells run one at a time (runCell, as before lanes) and the same
// cells in lanes (runSweep on one thread), round after round, each round
// timing both back to back on the process's CPU clock: per cell.
struct CellCosts {
  Spread single, lanes, ratio;  // ms per cell; lanes / single per round
};
CellCosts cellCosts(const anc::sim::SweepGrid& grid, int rounds) {
  std::vector<double> single, lanes, ratio;
  anc::sim::SweepGrid one = grid;
  one.jobs = 1;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = cpuSeconds();
    const std::vector<anc::sim::SweepCell> inLanes = anc::sim::runSweep(one);
    const double t1 = cpuSeconds();
    for (anc::sim::SweepCell c : inLanes) {
      anc::sim::runCell(grid.rooms.front().config, grid.seconds, grid.measureSeconds, c);
      benchmark::DoNotOptimize(c.nrDb);
    }
    const double t2 = cpuSeconds();
    const double cells = static_cast<double>(inLanes.size());
    lanes.push_back((t1 - t0) * 1000.0 / cells);
    single.push_back((t2 - t1) * 1000.0 / cells);
    ratio.push_back(lanes.back() / single.back());
  }
  return {spreadOf(single), spreadOf(lanes), spreadOf(ratio)};
}

void printCellCosts() {
  struct Case {
    const char* label;
    const char* room;
    std::vector<double> frequencies;
    std::vector<int> presses;
  };
  const std::vector<Case> cases = {
      {"desk, one tone, 8 steps x 2 directions", "desk", {400}, {0, 4, 8, 12, 16, 20, 24, 28}},
      {"desk, 8 tones x 2 directions", "desk", {100, 250, 400, 550, 700, 850, 1000, 1150}, {8}},
      {"lecture, one tone, 8 steps x 2 directions", "lecture", {400}, {0, 4, 8, 12, 16, 20, 24, 28}},
      {"lecture, 8 tones x 2 directions", "lecture", {100, 250, 400, 550, 700, 850, 1000, 1150}, {8}},
  };
  std::printf("\nsweep cells of 30 s, CPU per cell on one core: one at a time against 16 in lanes\n"
              "(5 rounds, each timing both back to back; median [quartiles]; target lanes/single <= 0.25)\n");
  for (const Case& c : cases) {
    anc::sim::SweepGrid grid;
    grid.rooms = {{c.room, anc::rooms::findPreset(c.room)->config(), ""}};
    grid.frequencies = c.frequencies;
    grid.nPresses = c.presses;
    grid.reverse = {false, true};
    grid.seconds = 30.0;
    const CellCosts k = cellCosts(grid, 5);
    std::printf("  %-44s single %6.1f ms [%.1f..%.1f]   lanes %5.1f ms [%.1f..%.1f]   lanes/single %.3f [%.3f..%.3f]\n",
                c.label, k.single.median, k.single.low, k.single.high, k.lanes.median, k.lanes.low, k.lanes.high,
                k.ratio.median, k.ratio.low, k.ratio.high);
  }
}
#endif

// Collects the medians and prints their ratio after the normal report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") {
        const std::string args = run.run_name.args.empty() ? "" : "/" + run.run_name.args;
        medians_.push_back({run.run_name.function_name + args, run.GetAdjustedRealTime()});
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double median(const std::string& name) const {
    for (const auto& [n, t] : medians_) {
      if (n == name) return t;
    }
    return 0.0;
  }

 private:
  std::vector<std::pair<std::string, double>> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
#ifdef ANC_BENCH_ROOM
  const double minute = reporter.median("BM_RoomMinute");  // ms
  if (minute > 0.0) {
    std::printf("\nroom: %.0f x real time (one hour of station time in %.2f s; target >= 600 x)\n",
                kRoomSeconds * 1000.0 / minute, minute * 60.0 / 1000.0);
    // Medians of the same run, side by side: the cost of a station second
    // against the length of both paths.
    std::printf("\npath length (both paths)   x real time   ms per station second   target\n");
    for (int frames : kPathLengths) {
      const double ms = reporter.median("BM_RoomPathLength/frames:" + std::to_string(frames));
      if (ms <= 0.0) continue;
      const double perSecond = ms / 20.0;
      const char* target = frames == 0 ? "(desk preset)" : frames == 8000 ? ">= 400 x" : frames == 32000 ? ">= 200 x" : "";
      char label[64];
      if (frames == 0) {
        std::snprintf(label, sizeof label, "desk preset (3 + 2 taps)");
      } else {
        std::snprintf(label, sizeof label, "%6d frames (%.3g s)", frames, frames / 8000.0);
      }
      std::printf("%-26s %9.0f x   %10.3f              %s\n", label, 1000.0 / perSecond, perSecond, target);
    }
    // The sweep against a perfect spread of its cells over the cores.
    anc::sim::SweepGrid sweep;
    sweep.rooms = {{"desk", anc::rooms::findPreset("desk")->config(), ""}};
    sweep.frequencies = {100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 600, 650, 700, 750, 800};
    const unsigned cores = anc::sim::usableCores();
    sweep.nPresses = {0, 4, 8, 12};
    sweep.reverse = {false, true};
    sweep.seconds = kRoomSeconds;
    std::vector<double> times;
    std::size_t cellCount = 0;
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      cellCount = anc::sim::runSweep(sweep).size();
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    const double took = times[1];  // the median of three
    const double ideal = minute / 1000.0 * static_cast<double>(cellCount) / cores;
    std::printf("sweep: %zu cells on %u cores in %.2f s (median of 3); single run x cells / cores = %.2f s; "
                "ratio %.2f (target <= 1.30; below 1, the lanes' gain)\n",
                cellCount, cores, took, ideal, took / ideal);
    printCellCosts();
  }
#endif
  const double process = reporter.median("BM_ProcessBuffer");
  const double floor = reporter.median("BM_DependentAddFloor");
  if (process > 0.0 && floor > 0.0) {
    const InterleavedRatio r = interleavedRatio(41, 2000);
    std::printf("\nprocessBuffer against the dependent-add floor, 40 interleaved rounds of 2000 buffers each:\n"
                "  processBuffer median %.0f ns, floor median %.0f ns, ratio median %.3f (quartiles %.3f..%.3f; "
                "target <= 1.30)\n",
                r.processNs, r.floorNs, r.median, r.low, r.high);
  }
  if (process > 0.0) {
    std::printf("\ncanceller in lanes against processBuffer alone, per run's buffer, 40 interleaved rounds of 1600 "
                "buffers each (median [quartiles]):\n");
    const Spread lanes[] = {interleavedLanes<4>(41, 1600), interleavedLanes<8>(41, 1600), interleavedLanes<16>(41, 1600)};
    const int widths[] = {4, 8, 16};
    for (int i = 0; i < 3; ++i) {
      std::printf("  %2d lanes: %.3f [%.3f..%.3f] of processBuffer's time (%.1f x as fast)\n", widths[i],
                  lanes[i].median, lanes[i].low, lanes[i].high, 1.0 / lanes[i].median);
    }
  }
  const double liquid = reporter.median("BM_LiquidEqlms128");
  if (process > 0.0 && liquid > 0.0) {
    std::printf("per frame: canceller %.1f ns, liquid-dsp eqlms_rrrf (128 taps, push+execute+step) %.1f ns, "
                "ratio canceller/liquid %.2f\n",
                process / kFramesPerBuffer, liquid / kFramesPerBuffer, process / liquid);
  }
  benchmark::Shutdown();
  return 0;
}
