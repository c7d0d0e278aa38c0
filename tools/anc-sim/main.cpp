// anc-sim: the station on a simulated room. Standard output carries exactly
// what the station prints; the summary and progress go to standard error.
//
//   anc-sim                 the demo (see README)
//   anc-sim [options]       one scenario, exactly as the options say
//   anc-sim sweep [options] a grid of runs: which step and direction where
//   anc-sim replay DIR      a recorded run fed again through the station
#include <CLI/CLI.hpp>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/stdout_text_output.h"
#include "platform/host_console.h"
#include "tools/lab/cli/non_empty.h"
#include "tools/lab/monitor/monitor_server.h"
#include "tools/lab/monitor/station_monitor.h"
#include "tools/lab/record/replay.h"
#include "tools/lab/record/station_recorder.h"
#include "tools/lab/sim/key_script.h"
#include "tools/lab/sim/output_file.h"
#include "tools/lab/sim/plots.h"
#include "tools/lab/sim/presets.h"
#include "tools/lab/sim/replay_run.h"
#include "tools/lab/sim/response_file.h"
#include "tools/lab/sim/room_options.h"
#include "tools/lab/sim/simulation.h"
#include "tools/lab/sim/sweep.h"
#include "tools/lab/sim/wav_recorder.h"

using namespace anc;
using namespace anc::sim;

namespace {

constexpr int kUsageError = 2;

// The demo: the desk preset, the start-up step (too large for a second of
// loop delay), then the operator's n presses, a frequency change and back.
constexpr const char* kDemoPreset = "desk";
constexpr double kDemoSeconds = 60.0;
constexpr const char* kDemoKeys = "10:n,10:n,10:n,10:n,10:n,10:n,10:n,10:n,30:z,45:x";

// A number as a person writes it: 50, 0.5, 1e+07.
std::string fmtNumber(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string fmtSeconds(double s) { return fmtNumber(s) + " s"; }

std::string fmtNr(double db) {
  if (db >= kNrCeiling) return ">=150";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", db);
  return buf;
}

void printSummary(std::FILE* f, const std::string& room, const SimulationResult& r) {
  std::fprintf(f, "\nanc-sim: %s, %.2f s of station time\n", room.c_str(),
               static_cast<double>(r.stats.frames) / kSampleRate);
  std::fprintf(f, "  %7s %7s  %-18s %5s %10s %-7s %-3s %-8s %7s %7s %7s %5s\n", "from[s]", "to[s]", "keys", "f[Hz]",
               "step", "dir", "anc", "weights", "NR end", "NR best", "to10dB", "guard");
  for (const PhaseSummary& p : r.phases) {
    char t10[16];
    if (!p.heard) {
      std::snprintf(t10, sizeof t10, "-");
    } else if (p.timeTo10Db < 0.0) {
      std::snprintf(t10, sizeof t10, "never");
    } else {
      std::snprintf(t10, sizeof t10, "%.1f s", p.timeTo10Db);
    }
    std::string keys = p.keys.empty() ? "(start)" : p.keys;
    if (keys.size() > 18) keys.replace(15, std::string::npos, "...");
    std::fprintf(f, "  %7.2f %7.2f  %-18s %5.0f %10.6f %-7s %-3s %-8s %7s %7s %7s %5llu\n", p.start, p.end,
                 keys.c_str(), p.control.noiseFrequency, std::fabs(p.control.stepSize),
                 p.control.stepSize < 0 ? "reverse" : "normal", p.control.ancOff ? "off" : "on",
                 p.control.updateFixed ? "fixed" : "updating", p.heard ? fmtNr(p.nrEnd).c_str() : "-",
                 p.heard ? fmtNr(p.nrBest).c_str() : "-", t10, static_cast<unsigned long long>(p.guards));
  }
  const room::RoomStats& s = r.stats;
  std::fprintf(f, "  NR: noise reduction, dB, measured from 1 s after each key (when it is heard) to 1 s after the\n"
                  "  next; end: its last 2 s; best: its best 1 s; to10dB: from the key until every later second\n"
                  "  keeps 10 dB (anc-sim --help explains)\n");
  const auto keyCount = static_cast<long long>(s.keysDelivered);
  std::fprintf(f, "  %llu weight updates, %llu guard firings, %lld key code%s\n",
               static_cast<unsigned long long>(r.updates), static_cast<unsigned long long>(r.guards), keyCount,
               keyCount == 1 ? "" : "s");
  std::fprintf(f, "  underrun frames %lld, lost capture frames %lld, playback buffers dropped %lld, clipped samples %lld\n",
               static_cast<long long>(s.underrunFrames), static_cast<long long>(s.lostCaptureFrames),
               static_cast<long long>(s.playbackDropped), static_cast<long long>(s.clippedSamples));
}

// Writes the rows to the temporary file and puts it in place; an empty
// string or why not.
std::string writeCsv(OutputFile& file, const SimulationResult& r) {
  {
    std::ofstream f(file.tempPath(), std::ios::binary);  // the same bytes on every system
    f << "time_s,mic_dbfs,nr_db,weight_norm,updates,guard_firings,step_size,frequency_hz,direction,anc,weights\n";
    char line[256];
    for (const SecondRow& row : r.rows) {
      std::snprintf(line, sizeof line, "%.0f,%.2f,%.2f,%.6g,%llu,%llu,%.8g,%.0f,%s,%s,%s\n", row.time, row.micDbfs,
                    row.nrDb, row.weightNorm, static_cast<unsigned long long>(row.updates),
                    static_cast<unsigned long long>(row.guards), row.control.stepSize, row.control.noiseFrequency,
                    row.control.stepSize < 0 ? "reverse" : "normal", row.control.ancOff ? "off" : "on",
                    row.control.updateFixed ? "fixed" : "updating");
      f << line;
    }
    f.close();
    if (!f) return file.path() + ": write failed (nothing was replaced)";
  }
  return file.commit();
}

// Comma-separated items, none empty ("200," and "200,,300" are refused).
std::vector<std::string> splitList(const std::string& text, const char* what) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    items.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (items.back().empty()) throw std::invalid_argument(std::string(what) + ": an empty item in '" + text + "'");
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return items;
}

std::vector<double> parseNumbers(const std::string& text, const char* what) {
  std::vector<double> values;
  for (const std::string& item : splitList(text, what)) {
    std::size_t used = 0;
    double v = 0.0;
    try {
      v = std::stod(item, &used);
    } catch (const std::logic_error&) {
      used = 0;
    }
    if (used != item.size() || !std::isfinite(v)) {
      throw std::invalid_argument(std::string(what) + ": '" + item + "' is not a number");
    }
    values.push_back(v);
  }
  return values;
}

// Whole numbers only, within lo..hi: "2.9" and "1e10" are refused, not cut.
std::vector<int> parseCounts(const std::string& text, const char* what, int lo, int hi) {
  std::vector<int> values;
  for (const std::string& item : splitList(text, what)) {
    std::size_t used = 0;
    long long v = 0;
    try {
      v = std::stoll(item, &used, 10);
    } catch (const std::logic_error&) {
      used = 0;
    }
    if (used != item.size()) throw std::invalid_argument(std::string(what) + ": '" + item + "' is not a whole number");
    if (v < lo || v > hi) {
      throw std::invalid_argument(std::string(what) + ": " + item + " is outside " + std::to_string(lo) + ".." +
                                  std::to_string(hi));
    }
    values.push_back(static_cast<int>(v));
  }
  return values;
}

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

std::string writeSweepCsv(OutputFile& file, const std::vector<SweepCell>& cells) {
  {
    std::ofstream f(file.tempPath(), std::ios::binary);  // the same bytes on every system
    f << "room,frequency_hz,direction,n_presses,step_size,nr_db,best_nr_db,time_to_10db_s,guard_firings\n";
    char line[512];
    for (const SweepCell& c : cells) {
      std::snprintf(line, sizeof line, "\"%s\",%.0f,%s,%d,%.8f,%.2f,%.2f,%.1f,%llu\n", c.room.c_str(), c.frequency,
                    c.reverse ? "reverse" : "normal", c.nPresses, c.stepSize, c.nrDb, c.bestNrDb, c.timeTo10Db,
                    static_cast<unsigned long long>(c.guards));
      f << line;
    }
    f.close();
    if (!f) return file.path() + ": write failed (nothing was replaced)";
  }
  return file.commit();
}

int runSweepCommand(const SweepGrid& grid, OutputFile* csv, OutputFile* plot) {
  const std::vector<SweepCell> cells = runSweep(grid);
  // Table: per room and direction, one row per frequency, one column per step.
  for (std::size_t roomIndex = 0; roomIndex < grid.rooms.size(); ++roomIndex) {
    const std::string& roomName = grid.rooms[roomIndex].name;
    std::printf("\n%s: noise reduction [dB] over the last %.0f s of %.0f s runs\n", roomName.c_str(),
                grid.measureSeconds, grid.seconds);
    std::printf("%7s %-8s", "f[Hz]", "dir");
    for (int n : grid.nPresses) std::printf(" %6s", ("n=" + std::to_string(n)).c_str());
    std::printf("   best setting\n");
    for (std::size_t fi = 0; fi < grid.frequencies.size(); ++fi) {
      const SweepCell* best = nullptr;
      for (std::size_t d = 0; d < grid.reverse.size(); ++d) {
        std::printf("%7.0f %-8s", grid.frequencies[fi], grid.reverse[d] ? "reverse" : "normal");
        for (std::size_t n = 0; n < grid.nPresses.size(); ++n) {
          const SweepCell& c = cellAt(cells, grid, roomIndex, d, n, fi);
          std::printf(" %6s", fmtNr(c.nrDb).c_str());
          if (best == nullptr || c.nrDb > best->nrDb) best = &c;
        }
        std::printf("\n");
      }
      if (best != nullptr) {
        std::printf("%7s best: %s, %d x n (step %.6f): %s dB\n", "", best->reverse ? "reverse (r)" : "normal",
                    best->nPresses, best->stepSize, fmtNr(best->nrDb).c_str());
      }
    }
  }
  int status = 0;
  if (csv != nullptr) {
    if (const std::string e = writeSweepCsv(*csv, cells); !e.empty()) {
      std::fprintf(stderr, "anc-sim: %s\n", e.c_str());
      status = 1;
    }
  }
  if (plot != nullptr) {
    // One picture: a row of panels per room, a column per direction.
    HeatMap map;
    map.title = "noise reduction over the last " + fmtSeconds(grid.measureSeconds) + " of " +
                fmtSeconds(grid.seconds) + " runs";
    map.frequencies = grid.frequencies;
    map.columns = static_cast<int>(grid.reverse.size());
    for (int n : grid.nPresses) {
      char label[32];
      std::snprintf(label, sizeof label, "%d: %.3g", n, kInitialControl.stepSize * std::pow(0.9, n));
      map.stepLabels.push_back(label);
    }
    for (std::size_t roomIndex = 0; roomIndex < grid.rooms.size(); ++roomIndex) {
      for (std::size_t d = 0; d < grid.reverse.size(); ++d) {
        map.panelTitles.push_back(grid.rooms[roomIndex].name + ", " + (grid.reverse[d] ? "reverse" : "normal"));
        std::vector<std::vector<double>> panel;
        for (std::size_t n = 0; n < grid.nPresses.size(); ++n) {
          std::vector<double> row;
          for (std::size_t fi = 0; fi < grid.frequencies.size(); ++fi) {
            row.push_back(cellAt(cells, grid, roomIndex, d, n, fi).nrDb);
          }
          panel.push_back(row);
        }
        map.value.push_back(panel);
      }
    }
    std::string e = plotHeatMap(*plot, map);
    if (e.empty()) e = plot->commit();
    if (!e.empty()) {
      std::fprintf(stderr, "anc-sim: %s\n", e.c_str());
      status = 1;
    }
  }
  return status;
}

// Ctrl+C, SIGTERM or SIGHUP in --live: the run ends at once and what was
// simulated is written.
using InterruptibleKeys = EndOnRequest<RunInterrupted>;

// Reports whether the station, fed the recorded captures and keys, wrote
// what was recorded.
int runReplayCommand(const std::string& dir, OutputFile* csv, OutputFile* plot, bool quiet) {
  const record::Recording rec = record::loadRecording(dir);
  StdoutTextOutput out;
  const ReplayReport report = replayRecording(rec, out);
  std::fflush(stdout);
  std::fprintf(stderr, "\nanc-sim replay: %s\n", dir.c_str());
  if (!rec.limit.empty()) std::fprintf(stderr, "  replayed up to buffer %lld: %s\n", static_cast<long long>(rec.buffers), rec.limit.c_str());
  if (report.suppliedEnter && rec.endedByEnter) std::fprintf(stderr, "  (Enter supplied: the recorded one was never reached)\n");
  if (!quiet) {
    if (report.haveReference) {
      std::fprintf(stderr, "  the tone alone reached the microphone at %.3f s at %.1f dBFS (the reference of NR)\n",
                   report.toneHeardAt, report.toneAloneDbfs);
    } else {
      std::fprintf(stderr, "  the tone never rose above the microphone's noise: no NR can be given\n");
    }
    const std::vector<SecondRow>& rows = report.timeline.rows;
    if (!rows.empty()) {
      std::fprintf(stderr, "  %lld s recorded; mic %.1f dBFS and NR %s dB in the last second\n",
                   static_cast<long long>(rows.size()), rows.back().micDbfs, fmtNr(rows.back().nrDb).c_str());
    }
  }
  int status = 0;
  if (report.identical) {
    std::fprintf(stderr, "identical: %lld buffers\n", static_cast<long long>(report.compared));
  } else if (report.differed) {
    const record::ReplayDifference& d = report.difference;
    std::fprintf(stderr,
                 "first difference: buffer %lld, frame %d: recorded left %d right %d, replayed left %d right %d\n",
                 static_cast<long long>(d.buffer), d.frame, d.recordedLeft, d.recordedRight, d.replayedLeft,
                 d.replayedRight);
    status = 1;
  } else {
    std::fprintf(stderr, "first difference: the station wrote %lld of the %lld recorded buffers\n",
                 static_cast<long long>(report.compared), static_cast<long long>(rec.buffers));
    status = 1;
  }
  auto fail = [&status](const std::string& e) {
    if (e.empty()) return;
    std::fprintf(stderr, "anc-sim: %s\n", e.c_str());
    status = status == 0 ? 1 : status;
  };
  if (csv != nullptr) fail(writeCsv(*csv, report.timeline));
  if (plot != nullptr) {
    std::string e = plotTimeline(*plot, "recording " + dir, report.timeline, "NR against the tone alone [dB]");
    fail(e.empty() ? plot->commit() : plot->path() + ": " + e + " (nothing was written)");
  }
  return status;
}

void listPresets() {
  for (const Preset& p : presets()) {
    std::printf("%s: %s\n  primary   %s\n  secondary %s\n  sensor noise %s\n\n", p.name, p.description,
                p.config.primary.describe().c_str(), p.config.secondary.describe().c_str(),
                p.config.sensorNoise ? (std::to_string(static_cast<int>(p.config.noiseDbfs)) + " dBFS").c_str() : "none");
  }
  std::printf("Paths are DELAY:GAIN taps: delay in frames (1/8000 s), linear gain.\n");
}

constexpr const char* kTerms =
    "\nTerms:\n"
    "  NR (noise reduction): the energy the primary path alone brings to the microphone over the energy the\n"
    "    microphone hears, in dB; >= 150 dB means the microphone heard exact silence.\n"
    "  -150 dBFS: the level of exact silence (nothing below it is shown).\n"
    "  guard: the canceller's divergence guard, which clears all weights when the anti-noise reaches full scale;\n"
    "    guard firings count how often it did.\n"
    "  weight_norm (CSV): the length (root of the sum of squares) of the 128 filter weights.\n"
    "  Phases (summary): from one key press (keys within 0.5 s are one press) to the next. A key is heard at\n"
    "    the microphone one second after it is pressed (the ring of 40 buffers), so each phase's figures are\n"
    "    measured from one second after its key to one second after the next key (or the end of the run):\n"
    "    NR end over the last 2 s of that (all of it if shorter); NR best, the best 1 s of it; to10dB, the time\n"
    "    from the key press after which every 1 s of the phase keeps NR at 10 dB or more ('never' if it does\n"
    "    not end so); '-' where nothing of the phase was heard before the run ended.\n";

}  // namespace

static int runTool(int argc, char** argv) {
  CLI::App app{"anc-sim: the ANC station on a simulated room, in virtual time (deterministic).\n"
               "With no options at all it runs a demo; any option means the keys are exactly --keys."};
  app.set_help_all_flag("--help-all", "help for every subcommand");
  app.footer(kTerms);
  RoomOptions room;
  addRoomOptions(app, room);
  double seconds = 60.0, step = kInitialControl.stepSize;
  std::string keys, wavDir, csv, plot;
  bool quiet = false, listPresetsFlag = false;
  auto* secondsOpt = app.add_option("--seconds", seconds, "station time to run, s; then the operator presses Enter")
                         ->check(CLI::Range(0.0, 1e7))->capture_default_str();
  auto* keysOpt = app.add_option("--keys", keys,
                 "key script TIME:KEY,... (default: none) TIME in s of station time; KEY a character, space, enter, "
                 "esc, up, down, left, right, home, end, pgup, pgdn, ins, del, f1..f12, alt+f1..alt+f12, alt+a..alt+z, "
                 "alt+0..alt+9 or #N (-128..255); KEY*N presses it N times (0:n*8)");
  auto* stepOpt = app.add_option("--step", step,
                                 "the step size the station starts with (the real station always starts at 0.8)")
                      ->check(CLI::Range(-1e6, 1e6))->capture_default_str();
  auto* wavOpt = app.add_option("--wav-dir", wavDir, "write mic.wav (captured) and out.wav (played) into this directory")
                     ->check(cli::kNonEmpty)->check(CLI::ExistingDirectory);
  auto* csvOpt = app.add_option("--csv", csv, "write one row per second of station time to this CSV file")
                     ->check(cli::kNonEmpty);
  auto* plotOpt = app.add_option("--plot", plot, std::string("draw microphone level and noise reduction over time into this picture (") + kPictureFormats + ")")
                      ->check(cli::kNonEmpty);
  auto* quietOpt = app.add_flag("--quiet", quiet, "no summary on standard error");
  app.add_flag("--list-presets", listPresetsFlag, "list the room presets with their paths, then exit");
  bool live = false;
  std::string monitorAt;
  auto* monitorOpt = app.add_option("--monitor", monitorAt,
                                    "with --live: serve a live view on [ADDRESS:]PORT (default address 127.0.0.1; "
                                    "the page has no password)")
                        ->check(cli::kNonEmpty);
  auto* liveOpt = app.add_flag("--live", live,
               "real time: the room follows the wall clock and takes your keys from this terminal; "
               "runs until Enter unless --seconds is given; Ctrl+C, SIGTERM or SIGHUP end it and still write the results");
  monitorOpt->needs(liveOpt);

  CLI::App* sweep = app.add_subcommand(
      "sweep", "a grid of whole runs: noise reduction per frequency, step, direction; takes every room option");
  sweep->fallthrough();  // the room options, given before or after 'sweep', shape every run
  std::string sweepRooms = "desk", sweepFreqs = "100,150,200,250,300,350,400,450,500,600,700,800,1000",
              sweepPresses = "0,3,6,9,12,15,18,21,24,27,30", sweepDirs = "both", sweepCsv, sweepPlot;
  double sweepSeconds = 40.0, sweepMeasure = 5.0;
  int jobs = 0;
  auto* presetsOpt =
      sweep->add_option("--presets", sweepRooms, "rooms, comma-separated: " + presetNames())->capture_default_str();
  sweep->add_option("--freqs", sweepFreqs, "tone frequencies, Hz, multiples of 50 in 50..3950")->capture_default_str();
  sweep->add_option("--n-presses", sweepPresses, "step sizes as whole numbers of n presses from 0.8 (step = 0.8 * 0.9^n)")
      ->capture_default_str();
  sweep->add_option("--directions", sweepDirs, "normal, reverse or both")->capture_default_str();
  sweep->add_option("--seconds", sweepSeconds, "station time per run, s")->check(CLI::Range(1.0, 1e6))
      ->capture_default_str();
  sweep->add_option("--measure", sweepMeasure, "noise reduction over the last this many s (at most --seconds)")
      ->check(CLI::Range(1.0, 1e6))->capture_default_str();
  sweep->add_option("--jobs", jobs, "threads (0: all cores)")->check(CLI::Range(0, 1024))->capture_default_str();
  sweep->add_option("--csv", sweepCsv, "write every cell to this CSV file")->check(cli::kNonEmpty);
  sweep->add_option("--plot", sweepPlot, std::string("draw a heat map of the noise reduction into this picture (") + kPictureFormats + "; one file, every room)")
      ->check(cli::kNonEmpty);

  CLI::App* replay = app.add_subcommand(
      "replay", "feed a recording (anc-station --record, anc-sim --record) through the station again and compare "
                "what it writes with what was recorded: 'identical: N buffers' and status 0, or the first "
                "difference and status 1");
  std::string replayDir, replayCsv, replayPlot;
  bool replayQuiet = false;
  replay->add_option("DIR", replayDir, "the recording's folder")->required()->check(cli::kNonEmpty);
  replay->add_option("--csv", replayCsv, "write one row per second of the recording to this CSV file")
      ->check(cli::kNonEmpty);
  replay->add_option("--plot", replayPlot,
                     std::string("draw the recorded microphone level and the noise reduction against the tone alone into "
                                 "this picture (") + kPictureFormats + "), keys marked")
      ->check(cli::kNonEmpty);
  replay->add_flag("--quiet", replayQuiet, "only the verdict on standard error");
  std::string recordDir;
  auto* recordOpt = app.add_option("--record", recordDir,
                                   "record the run into this folder for 'anc-sim replay' (capture.wav, playback.wav, "
                                   "keys.csv, summary.txt; the folder must not hold a recording yet)")
                        ->check(cli::kNonEmpty);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "anc-sim: %s\nRun with --help for the options.\n", e.what());
    return kUsageError;
  }

  try {
    if (listPresetsFlag) {
      listPresets();
      return 0;
    }
    const bool noiseGiven = app.count("--noise-dbfs") > 0;
    if (replay->parsed()) {
      // A replay takes everything from the recording: no room, no keys.
      for (const CLI::Option* o : app.get_options()) {
        if (o->count() > 0) throw std::invalid_argument(o->get_name() + " has no meaning with 'replay'");
      }
      std::unique_ptr<OutputFile> csvFile, plotFile;
      if (!replayCsv.empty()) csvFile = std::make_unique<OutputFile>(replayCsv);
      if (!replayPlot.empty()) plotFile = openPicture(replayPlot);
      return runReplayCommand(replayDir, csvFile.get(), plotFile.get(), replayQuiet);
    }
    if (sweep->parsed()) {
      // Options of a single run have no meaning in a sweep: refuse rather than ignore.
      for (const CLI::Option* o :
           {secondsOpt, keysOpt, stepOpt, wavOpt, csvOpt, plotOpt, quietOpt, liveOpt, monitorOpt, recordOpt}) {
        if (o->count() > 0) {
          throw std::invalid_argument(o->get_name() + " belongs to a single run; 'sweep' has " +
                                      (o == secondsOpt || o == csvOpt || o == plotOpt
                                           ? "its own, given after 'sweep'"
                                           : "no such option"));
        }
      }
      if (app.count("--preset") > 0 && presetsOpt->count() > 0) {
        throw std::invalid_argument("give --preset or --presets, not both");
      }
      SweepGrid grid;
      const std::string roomList = app.count("--preset") > 0 ? room.preset : sweepRooms;
      for (const std::string& name : splitList(roomList, "--presets")) {
        grid.rooms.push_back({describeRoom(room, name), buildRoom(room, name, noiseGiven)});
      }
      grid.frequencies = parseNumbers(sweepFreqs, "--freqs");
      for (double f : grid.frequencies) {
        if (f < 50.0 || f > 3950.0 || std::fmod(f, 50.0) != 0.0) {
          throw std::invalid_argument("--freqs: " + fmtNumber(f) + " is not a multiple of 50 in 50..3950");
        }
      }
      grid.nPresses = parseCounts(sweepPresses, "--n-presses", 0, 7000);
      for (const std::string& d : splitList(sweepDirs, "--directions")) {
        if (d == "both") {
          grid.reverse.push_back(false);
          grid.reverse.push_back(true);
        } else if (d == "normal" || d == "reverse") {
          grid.reverse.push_back(d == "reverse");
        } else {
          throw std::invalid_argument("--directions: '" + d + "' is not normal, reverse or both");
        }
      }
      if (sweepMeasure > sweepSeconds) {
        throw std::invalid_argument("--measure " + fmtNumber(sweepMeasure) + " s is longer than the runs (--seconds " +
                                    fmtNumber(sweepSeconds) + ")");
      }
      grid.seconds = sweepSeconds;
      grid.measureSeconds = sweepMeasure;
      grid.jobs = jobs;
      // Output paths are checked before hours of work, not after.
      std::unique_ptr<OutputFile> csvFile, plotFile;
      if (!sweepCsv.empty()) csvFile = std::make_unique<OutputFile>(sweepCsv);
      if (!sweepPlot.empty()) plotFile = openPicture(sweepPlot);
      return runSweepCommand(grid, csvFile.get(), plotFile.get());
    }

    const bool demo = argc == 1;
    Scenario scenario;
    scenario.room = buildRoom(room, room.preset, noiseGiven);
    scenario.seconds = demo ? kDemoSeconds : seconds;
    scenario.start.stepSize = step;
    if (step == 0.0) throw std::invalid_argument("--step 0 would never adapt; the console never reaches 0 either");
    const std::string roomText = demo ? std::string(kDemoPreset) + " room" : describeRoom(room, room.preset);
    std::unique_ptr<HostKeyboard> terminal;
    std::unique_ptr<InterruptibleKeys> liveKeys;
    std::unique_ptr<monitor::StationMonitor> stationMonitor;
    std::unique_ptr<monitor::MonitorServer> server;
    if (!monitorAt.empty()) {
      stationMonitor = std::make_unique<monitor::StationMonitor>();
      server = std::make_unique<monitor::MonitorServer>(monitor::parseListenAddress(monitorAt), *stationMonitor);
      scenario.monitor = stationMonitor.get();
    }
    if (live) {
      if (room.stallAt >= 0.0) throw std::invalid_argument("--stall-at cannot be used with --live");
      terminal = std::make_unique<HostKeyboard>();
      if (!hasKeys(*terminal)) throw std::invalid_argument("--live needs a terminal to read keys from");
      liveKeys = std::make_unique<InterruptibleKeys>(*terminal);
      scenario.liveKeys = liveKeys.get();
      if (secondsOpt->count() == 0) scenario.seconds = 1e7;  // until Enter
    }
    scenario.keys = parseKeyScript(demo ? kDemoKeys : keys);
    const auto endFrame = static_cast<std::int64_t>(std::llround(scenario.seconds * kSampleRate));
    for (const room::KeyEvent& k : scenario.keys) {
      if (k.frame > endFrame) {
        throw std::invalid_argument("--keys: a key at " + fmtNumber(static_cast<double>(k.frame) / kSampleRate) +
                                    " s comes after the end of the run (--seconds " + fmtNumber(scenario.seconds) +
                                    ")");
      }
    }
    // Every output is opened (under a temporary name) before the run.
    std::unique_ptr<WavRecorder> wav;
    std::unique_ptr<OutputFile> csvFile, plotFile;
    if (!wavDir.empty()) wav = std::make_unique<WavRecorder>(wavDir);
    if (!csv.empty()) csvFile = std::make_unique<OutputFile>(csv);
    if (!plot.empty()) plotFile = openPicture(plot);
    scenario.wav = wav.get();
    // The station's start is the recording's only unknown to a replay; the
    // replay starts as the station always does.
    if (recordOpt->count() > 0 && step != kInitialControl.stepSize) {
      throw std::invalid_argument("--record needs the station's own start (no --step): a replay starts there");
    }
    std::unique_ptr<record::StationRecorder> recorder;
    if (!recordDir.empty()) {
      recorder = std::make_unique<record::StationRecorder>(recordDir, "anc-sim", roomText + " (the virtual room)",
                                                           record::StationRecorder::WhenFull::kWait);
    }
    scenario.recorder = recorder.get();

    StdoutTextOutput out;
    scenario.stationOutput = &out;
    Progress progress(stderrIsTerminal() && scenario.seconds >= 600.0 && !live);
    scenario.progress = [&progress](double done) { progress(done); };
    if (live) {
      deferEndRequests();
      std::fprintf(stderr, "anc-sim --live: the %s in real time; press Enter to stop.\n", roomText.c_str());
    }
    if (server) {
      server->start();
      std::fprintf(stderr, "anc-sim: live view at %s\n", server->url().c_str());
    }
    if (demo) {
      std::fprintf(stderr,
                   "anc-sim demo: the %s room for %.0f s of station time (see --help for your own scenario).\n"
                   "  0 s: the station starts with step size 0.8, too large for its one second of loop delay;\n"
                   " 10 s: the operator presses n eight times (step 0.344); the reduction builds over the next\n"
                   "       20 s to about 48 dB, the floor the microphone's own noise sets;\n"
                   " 30 s: z lowers the tone to 150 Hz and the canceller re-adapts; 45 s: x goes back to 200 Hz.\n"
                   "Standard output below is the station's own console.\n",
                   kDemoPreset, kDemoSeconds);
    }
    const SimulationResult r = runSimulation(scenario);
    std::fflush(stdout);
    if (r.interrupted) {
      std::fprintf(stderr, "\nanc-sim: interrupted; writing what was simulated (%.2f s).\n",
                   static_cast<double>(r.stats.frames) / kSampleRate);
    }
    if (!quiet) printSummary(stderr, roomText, r);
    int status = r.interrupted ? 128 + endRequest() : r.exitStatus;
    auto fail = [&status](const std::string& e) {
      if (e.empty()) return;
      std::fprintf(stderr, "anc-sim: %s\n", e.c_str());
      status = 1;
    };
    if (wav) fail(wav->finish());
    if (recorder) {
      for (const record::Gap& g : recorder->finish()) fail(recordDir + ": not recorded: " + record::describeGap(g));
    }
    if (csvFile) fail(writeCsv(*csvFile, r));
    if (plotFile) {
      std::string e = plotTimeline(*plotFile, roomText, r);
      fail(e.empty() ? plotFile->commit() : plot + ": " + e + " (nothing was written)");
    }
    return status;
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "anc-sim: %s\n", e.what());
    return kUsageError;
  }
}

int main(int argc, char** argv) {
  keepRunningPastFileSizeLimits();
  try {
    return runTool(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "anc-sim: %s\n", e.what());
    return 1;
  }
}
