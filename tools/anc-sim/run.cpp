#include "tools/anc-sim/run.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/constants.h"
#include "platform/host_console.h"
#include "platform/stdout_text_output.h"
#include "tools/anc-sim/report.h"
#include "features/autopilot/autopilot.h"
#include "tools/lab/measure/start_keys.h"
#include "features/live_view/monitor_server.h"
#include "features/monitor/station_monitor.h"
#include "features/record/line_writer.h"
#include "tools/lab/replay/replay.h"
#include "features/record/station_recorder.h"
#include "tools/lab/output/output_file.h"
#include "tools/lab/plots/plots.h"
#include "tools/lab/sim/replay_run.h"
#include "tools/lab/sim/shortfall.h"
#include "tools/lab/sim/simulation.h"
#include "tools/lab/sim/sweep.h"
#include "tools/lab/output/wav_recorder.h"

namespace anc::simtool {

using namespace anc::sim;

namespace {

class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  void operator()(double done) {
    if (!enabled_) return;
    const int percent = static_cast<int>(done * 100.0);
    if (percent == last_) return;
    last_ = percent;
    std::fprintf(stderr, "\r[%-40s] %3d%%", std::string(static_cast<std::size_t>(percent * 40 / 100), '#').c_str(),
                 percent);
    if (percent >= 100) std::fprintf(stderr, "\r%60s\r", "");
  }

 private:
  bool enabled_;
  int last_ = -1;
};

// Ctrl+C, SIGTERM or SIGHUP in --live: the run ends at once and what was
// simulated is written (end requests are deferred from main on).
using InterruptibleKeys = EndOnRequest<RunInterrupted>;

}  // namespace

int runScenario(RunOptions& o) {
  Scenario& scenario = o.scenario;
  std::unique_ptr<HostKeyboard> terminal;
  std::unique_ptr<InterruptibleKeys> liveKeys;
  std::unique_ptr<monitor::StationMonitor> stationMonitor;
  std::unique_ptr<live_view::MonitorServer> server;
  if (!o.monitorAt.empty()) {
    stationMonitor = std::make_unique<monitor::StationMonitor>();
    server = std::make_unique<live_view::MonitorServer>(live_view::parseListenAddress(o.monitorAt), *stationMonitor);
    scenario.monitor = stationMonitor.get();
    // The paths are known here: the page says first when the tone alone clips the microphone.
    std::array<monitor::StationMonitor::TonePeak, monitor::StationMonitor::kToneFrequencies> peaks{};
    for (std::size_t i = 0; i < peaks.size(); ++i) {
      const ToneClip clip = toneClip(scenario.room, 50.0 * static_cast<double>(i + 1));
      peaks[i] = {clip.peakDbfs, clip.turnDownDb};
    }
    stationMonitor->setTonePeaks(peaks);
  }
  // Declared before the finder, which may hand it this start's keys.
  autopilot::Autopilot pilot;
  // The keys for this start, from a measurement read before the run.
  std::unique_ptr<measure::StartKeysFinder> finder;
  if (!o.measuredDir.empty()) {
    finder = std::make_unique<measure::StartKeysFinder>(
        measure::loadMeasurement(o.measuredDir), measure::KeySearch{},
        [watched = stationMonitor.get(), pilot = o.autopilot ? &pilot : nullptr](const measure::StartKeys& keys) {
          // The autopilot starts from them, whether or not standard error takes the words yet.
          if (pilot != nullptr && keys.found) {
            pilot->suggest((keys.cell.reverse ? -1.0 : 1.0) * keys.cell.stepSize, keys.cell.frequency);
          }
          const std::vector<std::string> lines = measure::describeStartKeys(keys, measure::KeySearch{}.seconds);
          if (watched != nullptr) watched->setStartKeys(lines);
          for (const std::string& line : lines) std::fprintf(stderr, "anc-sim: %s\n", line.c_str());
        });
    scenario.tap = finder.get();
  }
  if (o.live) {
    terminal = std::make_unique<HostKeyboard>();
    if (!hasKeys(*terminal)) throw std::invalid_argument("--live needs a terminal to read keys from");
    liveKeys = std::make_unique<InterruptibleKeys>(*terminal);
    scenario.liveKeys = liveKeys.get();
  }
  // Every output is opened (under a temporary name) before the run.
  std::unique_ptr<output::WavRecorder> wav;
  std::unique_ptr<output::OutputFile> csvFile, plotFile;
  if (!o.wavDir.empty()) wav = std::make_unique<output::WavRecorder>(o.wavDir);
  if (!o.csv.empty()) csvFile = std::make_unique<output::OutputFile>(o.csv);
  if (!o.plot.empty()) plotFile = plots::openPicture(o.plot);
  scenario.wav = wav.get();
  std::unique_ptr<record::StationRecorder> recorder;
  if (!o.recordDir.empty()) {
    // In virtual time the station may wait for the writer; in real time it
    // must not (the room runs on), and what the writer missed is a gap.
    recorder = std::make_unique<record::StationRecorder>(
        o.recordDir, "anc-sim", o.roomText + " (the virtual room)",
        o.live ? record::StationRecorder::WhenFull::kGap : record::StationRecorder::WhenFull::kWait);
  }
  scenario.recorder = recorder.get();
  // Ctrl+C, SIGTERM or SIGHUP (deferred since the start) ends the run at
  // its next pass, and what was simulated is written.
  scenario.endOnRequest = true;

  StdoutTextOutput out;
  scenario.stationOutput = &out;
  Progress progress(stderrIsTerminal() && scenario.seconds >= 600.0 && !o.live);
  scenario.progress = [&progress](double done) { progress(done); };
  if (o.live) {
    std::fprintf(stderr, "anc-sim --live: the %s in real time; press Enter to stop.\n", o.roomText.c_str());
  }
  if (server) {
    server->start();
    std::fprintf(stderr, "anc-sim: live view at %s\n", server->url().c_str());
  }
  if (o.demo) {
    std::fprintf(stderr,
                 "anc-sim demo: the %s room for %.0f s of station time (see --help for your own scenario).\n"
                 "  0 s: the station starts with step size 0.8, too large for its one second of loop delay;\n"
                 " 10 s: the operator presses n eight times (step 0.344); the reduction builds over the next\n"
                 "       20 s to about 48 dB, the floor the microphone's own noise sets;\n"
                 " 30 s: z lowers the tone to 150 Hz and the canceller re-adapts; 45 s: x goes back to 200 Hz.\n"
                 "Standard output below is the station's own console.\n",
                 kDemoPreset, kDemoSeconds);
  }
  // The autopilot's words go to standard error off the station's thread:
  // in real time a pipe nobody reads must not hold the room up (what does
  // not fit is dropped); in virtual time nothing waits for the words but
  // the run, and none is lost.
  std::unique_ptr<record::LineWriter> pilotLog;
  if (o.autopilot) {
    pilotLog = std::make_unique<record::LineWriter>(
        stderr, o.live ? record::LineWriter::WhenFull::kDrop : record::LineWriter::WhenFull::kWait);
    scenario.autopilot = &pilot;
    scenario.autopilotLog = pilotLog.get();
  }
  const SimulationResult r = runSimulation(scenario);
  if (pilotLog) pilotLog->finish();
  std::fflush(stdout);
  if (r.interrupted) {
    std::fprintf(stderr, "\nanc-sim: interrupted; writing what was simulated (%.2f s).\n",
                 static_cast<double>(r.stats.frames) / kSampleRate);
  }
  if (!o.quiet) printSummary(stderr, o.roomText, r, &scenario.room, o.primaryGainDb);
  for (const std::string& line : r.deliveryNotes) std::fprintf(stderr, "anc-sim: %s\n", line.c_str());
  if (o.autopilot) std::fprintf(stderr, "anc-sim: %s\n", autopilot::summaryLine(pilot).c_str());
  if (pilotLog && pilotLog->dropped() > 0) {
    std::fprintf(stderr, "anc-sim: %llu of the autopilot's lines were not said: standard error took none for a while\n",
                 static_cast<unsigned long long>(pilotLog->dropped()));
  }
  if (finder) {
    // Said again at the end, below the summary.
    for (const std::string& line : measure::describeStartKeys(finder->finish(), measure::KeySearch{}.seconds)) {
      std::fprintf(stderr, "anc-sim: %s\n", line.c_str());
    }
  }
  int status = r.interrupted ? 128 + endRequest() : r.exitStatus;
  auto fail = [&status](const std::string& e) {
    if (e.empty()) return;
    std::fprintf(stderr, "anc-sim: %s\n", e.c_str());
    status = 1;
  };
  if (wav) fail(wav->finish());
  if (recorder) {
    recorder->addToSummary(r.deliveryNotes);
    for (const record::Gap& g : recorder->finish()) fail(o.recordDir + ": not recorded: " + record::describeGap(g));
    if (!recorder->summaryFailure().empty()) fail(recorder->summaryFailure() + " (the recording reads as one cut short)");
  }
  if (csvFile) fail(writeCsv(*csvFile, r));
  if (plotFile) {
    std::string e = plots::plotTimeline(*plotFile, o.roomText, r);
    fail(e.empty() ? plots::commitPicture(*plotFile) : o.plot + ": " + e + " (nothing was written)");
  }
  return status;
}

int runSweepCommand(const SweepOptions& o) {
  // Output paths are checked before hours of work, not after.
  std::unique_ptr<output::OutputFile> csvFile, plotFile;
  if (!o.csv.empty()) csvFile = std::make_unique<output::OutputFile>(o.csv);
  if (!o.plot.empty()) plotFile = plots::openPicture(o.plot);
  const std::vector<SweepCell> cells = runSweep(o.grid);
  printSweepTable(o.grid, cells);
  int status = 0;
  if (csvFile) {
    if (const std::string e = writeSweepCsv(*csvFile, cells); !e.empty()) {
      std::fprintf(stderr, "anc-sim: %s\n", e.c_str());
      status = 1;
    }
  }
  if (plotFile) {
    std::string e = plotHeatMap(*plotFile, sweepHeatMap(o.grid, cells));
    if (e.empty()) e = plots::commitPicture(*plotFile);
    if (!e.empty()) {
      std::fprintf(stderr, "anc-sim: %s\n", e.c_str());
      status = 1;
    }
  }
  return status;
}

// Reports whether the station, fed the recorded captures and keys, wrote
// what was recorded.
int runReplayCommand(const ReplayOptions& o) {
  std::unique_ptr<output::OutputFile> csv, plot;
  if (!o.csv.empty()) csv = std::make_unique<output::OutputFile>(o.csv);
  if (!o.plot.empty()) plot = plots::openPicture(o.plot);
  const replay::Recording rec = replay::loadRecording(o.dir);
  StdoutTextOutput out;
  const ReplayReport report = replayRecording(rec, out);
  std::fflush(stdout);
  int status = printReplayReport(o.dir, rec, report, o.quiet);
  auto fail = [&status](const std::string& e) {
    if (e.empty()) return;
    std::fprintf(stderr, "anc-sim: %s\n", e.c_str());
    status = status == 0 ? 1 : status;
  };
  if (csv) fail(writeCsv(*csv, report.timeline));
  if (plot) {
    std::string e = plots::plotTimeline(*plot, "recording " + o.dir, report.timeline, report.laterTones.empty() ? "NR against the tone alone [dB]" : "NR against each tone alone [dB]");
    fail(e.empty() ? plots::commitPicture(*plot) : plot->path() + ": " + e + " (nothing was written)");
  }
  return status;
}

}  // namespace anc::simtool
