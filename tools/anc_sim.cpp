// anc-sim: the station on a simulated room. Standard output carries exactly
// what the station prints; the summary and progress go to standard error.
//
//   anc-sim                 the demo (see README)
//   anc-sim [options]       one scenario, exactly as the options say
//   anc-sim sweep [options] a grid of runs: which step and direction where
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/stdout_text_output.h"
#include "platform/terminal/terminal_keyboard.h"
#include "tools/sim/key_script.h"
#include "tools/sim/plots.h"
#include "tools/sim/presets.h"
#include "tools/sim/response_file.h"
#include "tools/sim/simulation.h"
#include "tools/sim/sweep.h"

using namespace anc;
using namespace anc::sim;

namespace {

// Exit status for a command line that cannot be used: both a parse error and a
// std::invalid_argument thrown while a run is being set up end with it. Failures of the work
// itself, such as a file that cannot be written, end with 1.
constexpr int kUsageError = 2;

// The demo: the desk preset, the start-up step (too large for a second of
// loop delay), then the operator's n presses, a frequency change and back.
constexpr const char* kDemoPreset = "desk";
// The last scripted key comes at 45 s, so the run keeps 15 s after it in which the canceller can
// settle again.
constexpr double kDemoSeconds = 60.0;
constexpr const char* kDemoKeys = "10:n,10:n,10:n,10:n,10:n,10:n,10:n,10:n,30:z,45:x";

// Formats a noise reduction for the tables. Values at or above kNrCeiling all print as the same
// text, so cells at the ceiling cannot be ranked by what is shown.
std::string fmtNr(double db) {
  if (db >= kNrCeiling) return ">=150";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", db);
  return buf;
}

// Writes one table line per phase and then the totals of the run. The column widths in the header
// and in the row format must be changed together, or the table goes out of line.
void printSummary(std::FILE* f, const std::string& room, const SimulationResult& r) {
  std::fprintf(f, "\nanc-sim: %s room, %.2f s of station time\n", room.c_str(),
               static_cast<double>(r.stats.frames) / kSampleRate);
  std::fprintf(f, "  %7s %7s  %-18s %5s %10s %-7s %-3s %-8s %7s %7s %7s %5s\n", "from[s]", "to[s]", "keys", "f[Hz]",
               "step", "dir", "anc", "weights", "NR end", "NR best", "to10dB", "guard");
  for (const PhaseSummary& p : r.phases) {
    // A negative time marks a phase that did not reach 10 dB. It has to be tested before
    // formatting, or it would print as a time.
    char t10[16];
    if (p.timeTo10Db < 0.0) {
      std::snprintf(t10, sizeof t10, "never");
    } else {
      std::snprintf(t10, sizeof t10, "%.0f s", p.timeTo10Db);
    }
    std::string keys = p.keys.empty() ? "(start)" : p.keys;
    // Keeps the keys within their 18-character column: a longer text is cut after 15 characters
    // and three dots bring it back to 18. Exactly 18 characters still print whole.
    if (keys.size() > 18) keys.replace(15, std::string::npos, "...");
    // The sign of the step size carries the direction. The table splits it into a magnitude and a
    // word, so a step of -0.344 prints as 0.344000 and "reverse".
    std::fprintf(f, "  %7.2f %7.2f  %-18s %5.0f %10.6f %-7s %-3s %-8s %7s %7s %7s %5llu\n", p.start, p.end,
                 keys.c_str(), p.control.noiseFrequency, std::fabs(p.control.stepSize),
                 p.control.stepSize < 0 ? "reverse" : "normal", p.control.ancOff ? "off" : "on",
                 p.control.updateFixed ? "fixed" : "updating", fmtNr(p.nrEnd).c_str(), fmtNr(p.nrBest).c_str(), t10,
                 static_cast<unsigned long long>(p.guards));
  }
  const room::RoomStats& s = r.stats;
  std::fprintf(f, "  NR: noise reduction in dB (primary path alone / microphone); end: last 2 s of the phase\n");
  std::fprintf(f, "  %llu weight updates, %llu guard firings, %lld keys\n", static_cast<unsigned long long>(r.updates),
               static_cast<unsigned long long>(r.guards), static_cast<long long>(s.keysDelivered));
  std::fprintf(f, "  underrun frames %lld, lost capture frames %lld, playback buffers dropped %lld, clipped samples %lld\n",
               static_cast<long long>(s.underrunFrames), static_cast<long long>(s.lostCaptureFrames),
               static_cast<long long>(s.playbackDropped), static_cast<long long>(s.clippedSamples));
}

// Writes one line per SecondRow and returns false when the file cannot be opened. The order of the
// fields in the row format must follow the header line. Unlike the summary table, step_size keeps
// its sign here, beside the direction column derived from it.
bool writeCsv(const std::string& path, const SimulationResult& r) {
  std::ofstream f(path);
  if (!f) return false;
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
  return static_cast<bool>(f);
}

// The values behind the room options, filled by addRoomOptions and turned into a RoomConfig by
// buildRoom. The defaults here are what the demo runs with, since it is given no options.
struct RoomOptions {
  std::string preset = kDemoPreset;
  std::string primary, secondary, primaryWav, secondaryWav;
  // This default does not tell whether the option was given, because 0.0 is also a legal value.
  // buildRoom therefore gets that as a separate argument, and without it the preset's level stays.
  double noiseDbfs = 0.0;
  bool noNoise = false;
  std::uint64_t seed = 1;
  double headStartMs = 2.0;
  double driftPpm = 0.0;
  bool failCaptureOpen = false, failPlaybackOpen = false;
  // Negative times mean never. The range checks start at 0, so a user cannot enter one, and -1
  // survives only as the default.
  double captureDiesAt = -1.0, stallAt = -1.0, stallFor = 0.0;
};

// Binds each option to a field of o by reference. The fields are written during app.parse, so o
// must outlive that call. The range and file checks run there too, and a value outside them ends
// as a usage error before any room is built.
void addRoomOptions(CLI::App& app, RoomOptions& o) {
  app.add_option("--preset", o.preset, "room preset: " + presetNames())->capture_default_str();
  app.add_option("--primary", o.primary, "primary path (noise speaker to mic), DELAY:GAIN,... (frames:linear)");
  app.add_option("--secondary", o.secondary, "secondary path (anti-noise speaker to mic), DELAY:GAIN,...");
  app.add_option("--primary-wav", o.primaryWav, "primary path from a mono 8 kHz WAV impulse response")
      ->check(CLI::ExistingFile);
  app.add_option("--secondary-wav", o.secondaryWav, "secondary path from a mono 8 kHz WAV impulse response")
      ->check(CLI::ExistingFile);
  app.add_option("--noise-dbfs", o.noiseDbfs, "sensor noise RMS, dBFS (default: the preset's)")
      ->check(CLI::Range(-200.0, 0.0));
  app.add_flag("--no-noise", o.noNoise, "no sensor noise");
  app.add_option("--seed", o.seed, "sensor noise seed")->capture_default_str();
  app.add_option("--head-start-ms", o.headStartMs, "playback's lead over capture, ms")
      ->check(CLI::Range(0.0, 900.0))->capture_default_str();
  app.add_option("--drift-ppm", o.driftPpm, "playback clock drift against capture, ppm")
      ->check(CLI::Range(-10000.0, 10000.0))->capture_default_str();
  app.add_flag("--fail-capture-open", o.failCaptureOpen, "the capture device fails to open");
  app.add_flag("--fail-playback-open", o.failPlaybackOpen, "the playback device fails to open");
  app.add_option("--capture-dies-at", o.captureDiesAt, "capture completes no buffer after this time, s (default: never)")
      ->check(CLI::Range(0.0, 1e7));
  app.add_option("--stall-at", o.stallAt, "the station's loop stalls at this time, s (default: never)")->check(CLI::Range(0.0, 1e7));
  app.add_option("--stall-for", o.stallFor, "length of the stall, s (default: 0)")->check(CLI::Range(0.0, 3600.0));
}

// Starts from a copy of the preset's configuration and lays the options over it, so what is not
// given keeps the preset's value where the code tests for it. Seed, head start, drift and the
// failure settings are always taken from the options, whatever the preset holds.
room::RoomConfig buildRoom(const RoomOptions& o, bool noiseGiven) {
  const Preset* p = findPreset(o.preset);
  if (p == nullptr) throw std::invalid_argument("unknown preset '" + o.preset + "' (one of " + presetNames() + ")");
  room::RoomConfig c = p->config;
  if (!o.primary.empty()) c.primary = room::AcousticPath::parse(o.primary);
  if (!o.secondary.empty()) c.secondary = room::AcousticPath::parse(o.secondary);
  // Applied after the text forms, so when both are given for the same path, the WAV response wins.
  if (!o.primaryWav.empty()) c.primary = loadResponse(o.primaryWav);
  if (!o.secondaryWav.empty()) c.secondary = loadResponse(o.secondaryWav);
  if (noiseGiven) {
    // Giving a level also switches the noise on, for a preset that has it off.
    c.sensorNoise = true;
    c.noiseDbfs = o.noiseDbfs;
  }
  // Comes after the level, so --no-noise wins when both are given.
  if (o.noNoise) c.sensorNoise = false;
  c.seed = o.seed;
  // Milliseconds to whole frames, rounded to the nearest: at 8 kHz the default 2 ms is 2 * 8000 /
  // 1000 = 16 frames.
  c.headStartFrames = static_cast<int>(std::lround(o.headStartMs * kSampleRate / 1000.0));
  c.driftPpm = o.driftPpm;
  c.failCaptureOpen = o.failCaptureOpen;
  c.failPlaybackOpen = o.failPlaybackOpen;
  // Seconds to frames, with every negative time mapped to -1 for never. The result needs 64 bits:
  // the largest time the options accept, 1e7 s, is 8e10 frames at 8 kHz.
  auto frames = [](double s) { return s < 0.0 ? std::int64_t{-1} : static_cast<std::int64_t>(std::llround(s * kSampleRate)); };
  c.captureDiesAt = frames(o.captureDiesAt);
  c.stallAt = frames(o.stallAt);
  c.stallFrames = frames(o.stallFor < 0.0 ? 0.0 : o.stallFor);
  return c;
}

// Splits a comma-separated text into numbers, in the order given and with duplicates kept. The
// name in what only opens the error message. An item that is not wholly a number, or a text with
// no items, throws std::invalid_argument, which runTool turns into a usage error.
template <typename T>
std::vector<T> parseList(const std::string& text, const char* what) {
  std::vector<T> values;
  std::stringstream all(text);
  std::string item;
  while (std::getline(all, item, ',')) {
    std::size_t used = 0;
    double v = 0.0;
    try {
      // used receives how many characters were consumed. Comparing it with the item's length
      // refuses trailing text: "12x" consumes 2 of 3 characters. Leading blanks count as consumed,
      // so "100, 150" is accepted.
      v = std::stod(item, &used);
    } catch (const std::logic_error&) {
      // Covers both text that is no number and a number too large for a double. With used at 0,
      // the test below refuses any non-empty item, and an empty one is refused by its own check.
      used = 0;
    }
    if (item.empty() || used != item.size()) throw std::invalid_argument(std::string(what) + ": '" + item + "' is not a number");
    values.push_back(static_cast<T>(v));
  }
  if (values.empty()) throw std::invalid_argument(std::string(what) + ": empty list");
  return values;
}

// A progress bar on standard error, redrawn in place. It is called with the fraction done and
// draws only when the whole percentage changes, so frequent calls cost little output.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  void operator()(double done) {
    if (!enabled_) return;
    const int percent = static_cast<int>(done * 100.0);
    if (percent == last_) return;
    last_ = percent;
    // The carriage return moves back to the start of the line, so each bar overwrites the last.
    // The 40 columns are filled in proportion: 50% gives 50 * 40 / 100 = 20 marks.
    std::fprintf(stderr, "\r[%-40s] %3d%%", std::string(static_cast<std::size_t>(percent * 40 / 100), '#').c_str(),
                 percent);
    // Wipes the finished bar so that the next message starts on an empty line. The 60 blanks cover
    // the bar's 47 columns.
    if (percent >= 100) std::fprintf(stderr, "\r%60s\r", "");
  }

 private:
  bool enabled_;
  // Starts at a value no percentage takes, so that 0% is drawn too.
  int last_ = -1;
};

// Runs the whole grid first, then prints the tables on standard output and writes the CSV and the
// plots if their paths are given. Returns 1 at the first file that fails, by which time the tables
// have been printed. Cells are looked up through cellAt by room, direction, presses and frequency
// index, in that order.
int runSweepCommand(const SweepGrid& grid, const std::string& csvPath, const std::string& plotPath) {
  const std::vector<SweepCell> cells = runSweep(grid);
  // Table: per room and direction, one row per frequency, one column per step.
  for (std::size_t roomIndex = 0; roomIndex < grid.rooms.size(); ++roomIndex) {
    const std::string& roomName = grid.rooms[roomIndex];
    std::printf("\n%s room: noise reduction [dB] over the last %.0f s of %.0f s runs\n", roomName.c_str(),
                grid.measureSeconds, grid.seconds);
    std::printf("%7s %-8s", "f[Hz]", "dir");
    for (int n : grid.nPresses) std::printf(" %6s", ("n=" + std::to_string(n)).c_str());
    std::printf("   best setting\n");
    for (std::size_t fi = 0; fi < grid.frequencies.size(); ++fi) {
      // Reset for each frequency but not for each direction, so the best setting is chosen across
      // all the direction rows of that frequency.
      const SweepCell* best = nullptr;
      for (std::size_t d = 0; d < grid.reverse.size(); ++d) {
        std::printf("%7.0f %-8s", grid.frequencies[fi], grid.reverse[d] ? "reverse" : "normal");
        for (std::size_t n = 0; n < grid.nPresses.size(); ++n) {
          const SweepCell& c = cellAt(cells, grid, roomIndex, d, n, fi);
          std::printf(" %6s", fmtNr(c.nrDb).c_str());
          // Only a strictly larger value replaces the best, so on a tie the setting met first
          // stays: the direction listed first, then the press count listed first.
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
  if (!csvPath.empty()) {
    std::ofstream f(csvPath);
    f << "room,frequency_hz,direction,n_presses,step_size,nr_db,best_nr_db,time_to_10db_s,guard_firings\n";
    char line[256];
    for (const SweepCell& c : cells) {
      std::snprintf(line, sizeof line, "%s,%.0f,%s,%d,%.8f,%.2f,%.2f,%.0f,%llu\n", c.room.c_str(), c.frequency,
                    c.reverse ? "reverse" : "normal", c.nPresses, c.stepSize, c.nrDb, c.bestNrDb, c.timeTo10Db,
                    static_cast<unsigned long long>(c.guards));
      f << line;
    }
    if (!f) {
      std::fprintf(stderr, "anc-sim: %s: cannot be written\n", csvPath.c_str());
      return 1;
    }
  }
  if (!plotPath.empty()) {
    for (std::size_t roomIndex = 0; roomIndex < grid.rooms.size(); ++roomIndex) {
      HeatMap map;
      map.title = grid.rooms[roomIndex] + " room";
      map.frequencies = grid.frequencies;
      for (int n : grid.nPresses) {
        char label[32];
        // The label pairs the press count with the step it leads to, 0.8 * 0.9^n: eight presses
        // give 0.8 * 0.430 = 0.344, shown as "8: 0.344". The same formula stands in the help text
        // of --n-presses.
        std::snprintf(label, sizeof label, "%d: %.3g", n, 0.8 * std::pow(0.9, n));
        map.stepLabels.push_back(label);
      }
      // Builds map.value as direction, then press count, then frequency. The panel titles, step
      // labels and frequencies must be added in that same order to match the values.
      for (std::size_t d = 0; d < grid.reverse.size(); ++d) {
        map.panelTitles.push_back(grid.reverse[d] ? "reverse" : "normal");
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
      std::string path = plotPath;
      // Each room gets its own image, so with several rooms the name goes before the extension to
      // keep one from overwriting another: "map.png" becomes "map-desk.png". A single room uses
      // the path as given.
      if (grid.rooms.size() > 1) {
        const auto dot = path.rfind(".png");
        path = (dot == std::string::npos ? path : path.substr(0, dot)) + "-" + grid.rooms[roomIndex] + ".png";
      }
      if (const std::string e = plotHeatMap(path, map); !e.empty()) {
        std::fprintf(stderr, "anc-sim: %s\n", e.c_str());
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

// Declares the options, parses them, and then runs either the sweep or a single scenario. The
// variables bound to options are filled only by app.parse, so nothing may read them before it.
// Returns the exit status and lets exceptions other than std::invalid_argument pass on to main.
static int runTool(int argc, char** argv) {
  CLI::App app{"anc-sim: the ANC station on a simulated room, in virtual time (deterministic).\n"
               "With no options at all it runs a demo; any option means the keys are exactly --keys."};
  app.set_help_all_flag("--help-all", "help for every subcommand");
  RoomOptions room;
  addRoomOptions(app, room);
  double seconds = 60.0;
  std::string keys, wavDir, csv, plot;
  bool quiet = false;
  app.add_option("--seconds", seconds, "station time to run, s; then the operator presses Enter")
      ->check(CLI::Range(0.0, 1e7))->capture_default_str();
  app.add_option("--keys", keys,
                 "key script TIME:KEY,... (default: none) TIME in s of station time; KEY a character, space, enter, esc, up, down, "
                 "left, right, home, end, pgup, pgdn, ins, del, f1..f12, alt+f1..alt+f12 or #N (-128..255)");
  app.add_option("--wav-dir", wavDir, "write mic.wav (captured) and out.wav (played) into this directory")
      ->check(CLI::ExistingDirectory);
  app.add_option("--csv", csv, "write one row per second of station time to this CSV file");
  app.add_option("--plot", plot, "draw microphone level and noise reduction over time into this PNG");
  app.add_flag("--quiet", quiet, "no summary on standard error");
  bool live = false;
  app.add_flag("--live", live,
               "real time: the room follows the wall clock and takes your keys from this terminal; "
               "runs until Enter unless --seconds is given");

  // The subcommand has options of its own, with their own variables, even where a name such as
  // --seconds or --csv also exists for the single run.
  CLI::App* sweep = app.add_subcommand("sweep", "a grid of whole runs: noise reduction per frequency, step, direction");
  std::string sweepRooms = "desk", sweepFreqs = "100,150,200,250,300,350,400,450,500,600,700,800,1000",
              sweepPresses = "0,3,6,9,12,15,18,21,24,27,30", sweepDirs = "normal,reverse", sweepCsv, sweepPlot;
  double sweepSeconds = 40.0, sweepMeasure = 5.0;
  int jobs = 0;
  sweep->add_option("--presets", sweepRooms, "rooms, comma-separated: " + presetNames())->capture_default_str();
  sweep->add_option("--freqs", sweepFreqs, "tone frequencies, Hz, multiples of 50 in 50..3950")->capture_default_str();
  sweep->add_option("--n-presses", sweepPresses, "step sizes as n presses from 0.8 (step = 0.8 * 0.9^n)")
      ->capture_default_str();
  sweep->add_option("--directions", sweepDirs, "normal, reverse or both")->capture_default_str();
  sweep->add_option("--seconds", sweepSeconds, "station time per run, s")->check(CLI::Range(1.0, 1e6))
      ->capture_default_str();
  sweep->add_option("--measure", sweepMeasure, "noise reduction over the last this many s")
      ->check(CLI::Range(1.0, 1e6))->capture_default_str();
  sweep->add_option("--jobs", jobs, "threads (0: all cores)")->check(CLI::Range(0, 1024))->capture_default_str();
  sweep->add_option("--csv", sweepCsv, "write every cell to this CSV file");
  sweep->add_option("--plot", sweepPlot, "draw a heat map of the noise reduction into this PNG");

  // The two help exceptions derive from ParseError in CLI11, so they must be caught first, or
  // asking for help would be reported as a usage error.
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
    if (sweep->parsed()) {
      SweepGrid grid;
      std::stringstream rooms(sweepRooms);
      for (std::string r; std::getline(rooms, r, ',');) {
        if (findPreset(r) == nullptr) throw std::invalid_argument("unknown preset '" + r + "' (one of " + presetNames() + ")");
        grid.rooms.push_back(r);
      }
      grid.frequencies = parseList<double>(sweepFreqs, "--freqs");
      for (double f : grid.frequencies) {
        // For example, 150 passes, while 120 leaves a remainder of 20 and is refused. A "nan"
        // slips past both range comparisons but is caught by the remainder test.
        if (f < 50.0 || f > 3950.0 || std::fmod(f, 50.0) != 0.0) {
          throw std::invalid_argument("--freqs: " + std::to_string(f) + " is not a multiple of 50 in 50..3950");
        }
      }
      grid.nPresses = parseList<int>(sweepPresses, "--n-presses");
      for (int n : grid.nPresses) {
        if (n < 0 || n > 7000) throw std::invalid_argument("--n-presses: counts are 0..7000");
      }
      std::stringstream dirs(sweepDirs);
      for (std::string d; std::getline(dirs, d, ',');) {
        if (d != "normal" && d != "reverse") throw std::invalid_argument("--directions: '" + d + "' is not normal or reverse");
        grid.reverse.push_back(d == "reverse");
      }
      // The two loops over names simply do nothing for an empty text, so that case is caught here.
      // The number lists need no such test, since parseList refuses an empty one itself.
      if (grid.rooms.empty() || grid.reverse.empty()) throw std::invalid_argument("empty --presets or --directions");
      grid.seconds = sweepSeconds;
      // The measured stretch cannot be longer than the run: with --seconds 3 and the default
      // --measure of 5, the whole 3 s are measured.
      grid.measureSeconds = std::min(sweepMeasure, sweepSeconds);
      grid.jobs = jobs;
      return runSweepCommand(grid, sweepCsv, sweepPlot);
    }

    // Any argument at all, even --quiet alone, turns the demo off. The run then has the default
    // room and length but no keys unless --keys gives them.
    const bool demo = argc == 1;
    Scenario scenario;
    scenario.room = buildRoom(room, app.count("--noise-dbfs") > 0);
    scenario.seconds = demo ? kDemoSeconds : seconds;
    // Declared outside the block below because the scenario holds only a raw pointer to it, which
    // must stay valid until runSimulation returns.
    std::unique_ptr<TerminalKeyboard> terminal;
    if (live) {
      // Tested on the value: the default is negative, so 0 or more means that the option was
      // given.
      if (room.stallAt >= 0.0) throw std::invalid_argument("--stall-at cannot be used with --live");
      terminal = std::make_unique<TerminalKeyboard>();
      if (!terminal->hasTerminal()) throw std::invalid_argument("--live needs a terminal to read keys from");
      scenario.liveKeys = terminal.get();
      if (app.count("--seconds") == 0) scenario.seconds = 1e7;  // until Enter
      std::fprintf(stderr, "anc-sim --live: the %s room in real time; press Enter to stop.\n", room.preset.c_str());
    }
    // Also done for a live run, so a script and the terminal can be given together.
    scenario.keys = parseKeyScript(demo ? kDemoKeys : keys);
    scenario.wavDir = wavDir;
    StdoutTextOutput out;
    scenario.stationOutput = &out;
    // The bar is drawn only for runs of at least 600 s with standard error on a terminal, so that
    // redirected output stays free of it. Live runs are excluded explicitly, because their 1e7 s
    // would otherwise pass the length test.
    Progress progress(isatty(STDERR_FILENO) != 0 && scenario.seconds >= 600.0 && !live);
    // Captured by reference so that every call shares the one last_ value. progress must therefore
    // live until the simulation ends.
    scenario.progress = [&progress](double done) { progress(done); };
    if (demo) {
      // The times, step sizes and frequencies in this text are written by hand and not derived
      // from kDemoKeys, so a change to the key script has to be made here as well.
      std::fprintf(stderr,
                   "anc-sim demo: the %s room for %.0f s of station time (see --help for your own scenario).\n"
                   "  0 s: the station starts with step size 0.8, too large for its one second of loop delay;\n"
                   " 10 s: the operator presses n eight times (step 0.344) and the tone is cancelled;\n"
                   " 30 s: z lowers the tone to 150 Hz and the canceller re-adapts; 45 s: x goes back to 200 Hz.\n"
                   "Standard output below is the station's own console.\n",
                   kDemoPreset, kDemoSeconds);
    }
    const SimulationResult r = runSimulation(scenario);
    // Pushes out the station's buffered console text before anything goes to standard error, so
    // that the summary follows it when both share a terminal.
    std::fflush(stdout);
    // A recording that failed ends the tool here, before the summary, the CSV and the plot.
    if (!r.wavError.empty()) {
      std::fprintf(stderr, "anc-sim: %s\n", r.wavError.c_str());
      return 1;
    }
    if (!quiet) printSummary(stderr, demo ? kDemoPreset : room.preset, r);
    // Starts from the station's own status. A CSV or plot that fails replaces it with 1, but a
    // failed CSV does not keep the plot from being tried.
    int status = r.exitStatus;
    if (!csv.empty() && !writeCsv(csv, r)) {
      std::fprintf(stderr, "anc-sim: %s: cannot be written\n", csv.c_str());
      status = 1;
    }
    if (!plot.empty()) {
      if (const std::string e = plotTimeline(plot, (demo ? kDemoPreset : room.preset) + std::string(" room"), r); !e.empty()) {
        std::fprintf(stderr, "anc-sim: %s\n", e.c_str());
        status = 1;
      }
    }
    return status;
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "anc-sim: %s\n", e.what());
    return kUsageError;
  }
}

// Turns every other standard exception into a message and status 1. Catching here also makes sure
// the stack is unwound, so that objects such as the terminal keyboard are destroyed before the
// process ends.
int main(int argc, char** argv) {
  try {
    return runTool(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "anc-sim: %s\n", e.what());
    return 1;
  }
}
