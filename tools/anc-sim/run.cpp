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
#include "tools/lab/cli/format.h"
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

// Ctrl+C, SIGTERM or SIGHUP in --live: the run ends at once and what was
// simulated is written (end requests are deferred from main on).
using InterruptibleKeys = EndOnRequest<RunInterrupted>;

// What a scenario adds around the station: made before the run, finished
// after it. Each refers only to those declared before it, which outlive it.
struct ScenarioParts {
  std::unique_ptr<HostKeyboard> terminal;
  std::unique_ptr<InterruptibleKeys> liveKeys;
  std::unique_ptr<monitor::StationMonitor> stationMonitor;
  std::unique_ptr<live_view::MonitorServer> server;
  // Declared before the finder, which may hand it this start's keys.
  autopilot::Autopilot pilot;
  // The keys for this start, from a measurement read before the run.
  std::unique_ptr<measure::StartKeysFinder> finder;
  std::unique_ptr<output::WavRecorder> wav;
  std::unique_ptr<output::OutputFile> csvFile, plotFile;
  std::unique_ptr<record::StationRecorder> recorder;
  StdoutTextOutput out;
  Progress progress;
  std::unique_ptr<record::LineWriter> pilotLog;
};

void serveLiveView(RunOptions& o, ScenarioParts& p) {
  if (o.monitorAt.empty()) return;
  Scenario& scenario = o.scenario;
  p.stationMonitor = std::make_unique<monitor::StationMonitor>();
  p.server = std::make_unique<live_view::MonitorServer>(live_view::parseListenAddress(o.monitorAt), *p.stationMonitor);
  scenario.monitor = p.stationMonitor.get();
  // The paths are known here: the page says first when the tone alone clips the microphone.
  std::array<monitor::StationMonitor::TonePeak, monitor::StationMonitor::kToneFrequencies> peaks{};
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const ToneClip clip = toneClip(scenario.room, 50.0 * static_cast<double>(i + 1));
    peaks[i] = {clip.peakDbfs, clip.turnDownDb};
  }
  p.stationMonitor->setTonePeaks(peaks);
}

void findStartKeys(RunOptions& o, ScenarioParts& p) {
  if (o.measuredDir.empty()) return;
  p.finder = std::make_unique<measure::StartKeysFinder>(
      measure::loadMeasurement(o.measuredDir), measure::KeySearch{},
      [watched = p.stationMonitor.get(), pilot = o.autopilot ? &p.pilot : nullptr](const measure::StartKeys& keys) {
        // The autopilot starts from them, whether or not standard error takes the words yet.
        if (pilot != nullptr && keys.found) {
          pilot->suggest((keys.cell.reverse ? -1.0 : 1.0) * keys.cell.stepSize, keys.cell.frequency);
        }
        const std::vector<std::string> lines = measure::describeStartKeys(keys, measure::KeySearch{}.seconds);
        if (watched != nullptr) watched->setStartKeys(lines);
        printMessages(lines);
      });
  o.scenario.tap = p.finder.get();
}

void readTerminalKeys(RunOptions& o, ScenarioParts& p) {
  if (!o.live) return;
  p.terminal = std::make_unique<HostKeyboard>();
  if (!hasKeys(*p.terminal)) throw std::invalid_argument("--live needs a terminal to read keys from");
  p.liveKeys = std::make_unique<InterruptibleKeys>(*p.terminal);
  o.scenario.liveKeys = p.liveKeys.get();
}

// Every output is opened (under a temporary name) before the run.
void openOutputs(RunOptions& o, ScenarioParts& p) {
  if (!o.wavDir.empty()) p.wav = std::make_unique<output::WavRecorder>(o.wavDir);
  if (!o.csv.empty()) p.csvFile = std::make_unique<output::OutputFile>(o.csv);
  if (!o.plot.empty()) p.plotFile = plots::openPicture(o.plot);
  o.scenario.wav = p.wav.get();
  if (!o.recordDir.empty()) {
    // In virtual time the station may wait for the writer; in real time it
    // must not (the room runs on), and what the writer missed is a gap.
    p.recorder = std::make_unique<record::StationRecorder>(
        o.recordDir, "anc-sim", o.roomText + " (the virtual room)",
        o.live ? record::StationRecorder::WhenFull::kGap : record::StationRecorder::WhenFull::kWait);
  }
  o.scenario.recorder = p.recorder.get();
}

// The station's console on standard output, the progress on standard error
// (long runs in virtual time on a terminal), and the autopilot.
void connectStation(RunOptions& o, ScenarioParts& p) {
  Scenario& scenario = o.scenario;
  // Ctrl+C, SIGTERM or SIGHUP (deferred since the start) ends the run at
  // its next pass, and what was simulated is written.
  scenario.endOnRequest = true;
  scenario.stationOutput = &p.out;
  p.progress = Progress(stderrIsTerminal() && scenario.seconds >= 600.0 && !o.live);
  scenario.progress = [&progress = p.progress](double done) { progress(done); };
  if (!o.autopilot) return;
  // The autopilot's words go to standard error off the station's thread:
  // in real time a pipe nobody reads must not hold the room up (what does
  // not fit is dropped); in virtual time nothing waits for the words but
  // the run, and none is lost.
  p.pilotLog = std::make_unique<record::LineWriter>(
      stderr, o.live ? record::LineWriter::WhenFull::kDrop : record::LineWriter::WhenFull::kWait);
  scenario.autopilot = &p.pilot;
  scenario.autopilotLog = p.pilotLog.get();
}

// The run, with what it is said first: live, the live view's address (once
// it serves), the demo's plan.
SimulationResult simulate(const RunOptions& o, ScenarioParts& p) {
  if (o.live) printLiveStart(o.roomText);
  if (p.server) {
    p.server->start();
    printLiveViewAt(p.server->url());
  }
  if (o.demo) printDemoPlan();
  SimulationResult r = runSimulation(o.scenario);
  if (p.pilotLog) p.pilotLog->finish();
  std::fflush(stdout);
  return r;
}

// Puts every output in place, saying each that fails (the status is then 1).
int finishOutputs(const RunOptions& o, const SimulationResult& r, ScenarioParts& p, int status) {
  auto fail = [&status](const std::string& e) {
    if (e.empty()) return;
    printMessage(e);
    status = 1;
  };
  if (p.wav) fail(p.wav->finish());
  if (p.recorder) {
    p.recorder->addToSummary(r.deliveryNotes);
    for (const record::Gap& g : p.recorder->finish()) fail(o.recordDir + ": not recorded: " + record::describeGap(g));
    if (!p.recorder->summaryFailure().empty()) {
      fail(p.recorder->summaryFailure() + " (the recording reads as one cut short)");
    }
  }
  if (p.csvFile) fail(writeCsv(*p.csvFile, r));
  if (p.plotFile) {
    std::string e = plots::plotTimeline(*p.plotFile, o.roomText, r);
    fail(e.empty() ? plots::commitPicture(*p.plotFile) : o.plot + ": " + e + " (nothing was written)");
  }
  return status;
}

// The n a fix's step search starts from, as anc-measure's prediction.
const std::vector<int> kFixPresses = {0, 4, 8, 12, 16, 20, 24, 28};

// The best setting per frequency, and for those that do not hold 10 dB
// why (their fixes not tried yet).
SweepRoomAdvice findShortfalls(const SweepGrid& grid, const std::vector<SweepCell>& cells, std::size_t roomIndex) {
  SweepRoomAdvice room;
  for (std::size_t fi = 0; fi < grid.frequencies.size(); ++fi) {
    const SweepCell* best = nullptr;
    for (std::size_t d = 0; d < grid.reverse.size(); ++d) {
      for (std::size_t n = 0; n < grid.nPresses.size(); ++n) {
        const SweepCell& c = cellAt(cells, grid, roomIndex, d, n, fi);
        if (best == nullptr || countedNr(c) > countedNr(*best)) best = &c;
      }
    }
    room.bests.push_back(best);
    if (best == nullptr || (best->timeTo10Db >= 0.0 && !best->endClipped)) continue;
    ToneAdvice a;
    a.facts = toneFacts(grid.rooms[roomIndex].config, grid.frequencies[fi]);
    a.best = *best;
    a.why = whyBelow10Db(a.facts, a.best, grid.seconds);
    room.tones.push_back(std::move(a));
  }
  return room;
}

// The best that holds 10 dB at the tone nearest `frequency`; null if none does.
const SweepCell* nearestHolding(const std::vector<const SweepCell*>& bests, double frequency) {
  const SweepCell* nearest = nullptr;
  for (const SweepCell* b : bests) {
    if (b != nullptr && b->timeTo10Db >= 0.0 && !b->endClipped &&
        (nearest == nullptr || std::fabs(b->frequency - frequency) < std::fabs(nearest->frequency - frequency))) {
      nearest = b;
    }
  }
  return nearest;
}

// Each fix for the tones that fall short, tried in the room before it is
// printed, and the nearest tone here that holds 10 dB.
void tryFixes(const SweepGrid& grid, std::size_t roomIndex, SweepRoomAdvice& room) {
  if (room.tones.empty()) return;
  const SweepRoom& swept = grid.rooms[roomIndex];
  printTryingFixes(room.tones.size(), swept.name);
  FixCheck check;
  check.room = &swept.config;
  check.fileRoom = swept.fromFiles;
  check.seconds = grid.seconds;
  check.measureSeconds = grid.measureSeconds;
  check.presses = kFixPresses;
  check.jobs = grid.jobs;
  checkFixes(check, room.tones);
  for (ToneAdvice& a : room.tones) {
    if (const SweepCell* nearest = nearestHolding(room.bests, a.facts.frequency); nearest != nullptr) {
      a.otherTone = cli::formatNumbers("the nearest here that holds 10 dB: %.0f Hz, ", nearest->frequency) +
                    nrText(nearest->nrDb) + " dB at the end";
    }
  }
}

}  // namespace

int runScenario(RunOptions& o) {
  // Made in this order, each refused before any work is done: the live
  // view's port, the measurement, the terminal, the outputs.
  ScenarioParts parts;
  serveLiveView(o, parts);
  findStartKeys(o, parts);
  readTerminalKeys(o, parts);
  openOutputs(o, parts);
  connectStation(o, parts);
  const SimulationResult r = simulate(o, parts);
  printRunReport(o, r, o.autopilot ? &parts.pilot : nullptr, parts.pilotLog ? parts.pilotLog->dropped() : 0);
  // Said again at the end, below the summary (once the search under way has ended).
  if (parts.finder) printMessages(measure::describeStartKeys(parts.finder->finish(), measure::KeySearch{}.seconds));
  return finishOutputs(o, r, parts, r.interrupted ? 128 + endRequest() : r.exitStatus);
}

int runSweepCommand(const SweepOptions& o) {
  // Output paths are checked before hours of work, not after.
  std::unique_ptr<output::OutputFile> csvFile, plotFile;
  if (!o.csv.empty()) csvFile = std::make_unique<output::OutputFile>(o.csv);
  if (!o.plot.empty()) plotFile = plots::openPicture(o.plot);
  const std::vector<SweepCell> cells = runSweep(o.grid);
  // Room by room: its heading, the fixes tried for its tones that fall
  // short, then its table with them.
  for (std::size_t roomIndex = 0; roomIndex < o.grid.rooms.size(); ++roomIndex) {
    printSweepHeading(o.grid, cells, roomIndex);
    SweepRoomAdvice room = findShortfalls(o.grid, cells, roomIndex);
    tryFixes(o.grid, roomIndex, room);
    printSweepTable(o.grid, cells, roomIndex, room);
  }
  int status = 0;
  if (csvFile) {
    if (const std::string e = writeSweepCsv(*csvFile, cells); !e.empty()) {
      printMessage(e);
      status = 1;
    }
  }
  if (plotFile) {
    std::string e = plotHeatMap(*plotFile, sweepHeatMap(o.grid, cells));
    if (e.empty()) e = plots::commitPicture(*plotFile);
    if (!e.empty()) {
      printMessage(e);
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
    printMessage(e);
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
