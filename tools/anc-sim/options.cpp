#include "tools/anc-sim/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "common/constants.h"
#include "tools/anc-sim/report.h"
#include "tools/lab/cli/finite_range.h"
#include "tools/lab/cli/jobs.h"
#include "tools/lab/cli/non_empty.h"
#include "tools/lab/cli/program.h"
#include "tools/lab/sim/key_script.h"
#include "tools/lab/rooms/presets.h"
#include "tools/lab/rooms/response_file.h"
#include "tools/lab/rooms/room_options.h"
#include "tools/lab/output/files_in_use.h"

namespace anc::simtool {

using namespace anc::sim;
using namespace anc::rooms;
using namespace anc::output;

namespace {

constexpr const char* kDemoKeys = "10:n,10:n,10:n,10:n,10:n,10:n,10:n,10:n,30:z,45:x";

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

constexpr const char* kTerms =
    "\nTerms:\n"
    "  NR (noise reduction): the energy the primary path alone brings to the microphone over the energy the\n"
    "    microphone hears, in dB; >= 150 dB means the microphone heard exact silence.\n"
    "  -150 dBFS: the level of exact silence (nothing below it is shown).\n"
    "  guard: the canceller's divergence guard, which clears all weights when the anti-noise reaches full scale;\n"
    "    guard firings count how often it did.\n"
    "  clipped: the microphone reached full scale; it heard less than the room sent, so no NR is given for that\n"
    "    second, window or cell (the CSVs leave nr_db empty; their clipped column counts the samples).\n"
    "  weight_norm (CSV): the length (root of the sum of squares) of the 128 filter weights.\n"
    "  Phases (summary): from one key press (keys within 0.5 s are one press) to the next. A key is heard at\n"
    "    the microphone one second after it is pressed (the ring of 40 buffers), so each phase's figures are\n"
    "    measured from one second after its key to one second after the next key (or the end of the run):\n"
    "    NR end over the last 2 s of that (all of it if shorter); NR best, the best 1 s of it; to10dB, the time\n"
    "    from the key press after which every 1 s of the phase keeps NR at 10 dB or more, for at least 5 s\n"
    "    before what is heard of the phase ends ('never' if it does not); '-' where nothing of the phase was\n"
    "    heard before the run ended.\n"
    "  Sweep: 'best' is the deepest NR at the end (over the last --measure s); where it does not hold\n"
    "    10 dB, each fix is tried in the same room, at its best n, and printed with the NR it gives.\n";

// What the command line gives, as CLI11 reads it in: checked and made into
// Options after parsing.
struct RunLine {
  double seconds = 60.0, step = kInitialControl.stepSize;
  std::string keys, wavDir, csv, plot, monitorAt, measuredDir, recordDir;
  bool quiet = false, live = false, autopilot = false;
};

struct SweepLine {
  std::string presets = "desk", freqs = "100,150,200,250,300,350,400,450,500,600,700,800,1000",
              presses = "0,3,6,9,12,15,18,21,24,27,30", directions = "both", csv, plot;
  double seconds = 40.0, measure = 5.0;
  int jobs = 0;
};

struct ReplayLine {
  std::string dir, csv, plot;
  bool quiet = false;
};

struct CommandLine {
  RoomOptions room;
  bool listPresets = false;
  RunLine run;
  SweepLine sweep;
  ReplayLine replay;
};

void addRunOptions(CLI::App& app, RunLine& run, bool& listPresets) {
  app.add_option("--seconds", run.seconds, "station time to run, s; then the operator presses Enter")
      ->check(cli::finiteRange(0.0, 1e7))->capture_default_str();
  app.add_option("--keys", run.keys,
                 "key script TIME:KEY,... (default: none) TIME in s of station time; KEY a character, space, enter, "
                 "esc, up, down, left, right, home, end, pgup, pgdn, ins, del, f1..f12, alt+f1..alt+f12, alt+a..alt+z, "
                 "alt+0..alt+9 or #N (-128..255); KEY*N presses it N times (0:n*8)");
  app.add_option("--step", run.step, "the step size the station starts with (the real station always starts at 0.8)")
      ->check(cli::finiteRange(-1e6, 1e6))->capture_default_str();
  app.add_option("--wav-dir", run.wavDir, "write mic.wav (captured) and out.wav (played) into this directory")
      ->check(cli::kNonEmpty)->check(CLI::ExistingDirectory);
  app.add_option("--csv", run.csv,
                 "write one row per second of station time to this CSV file (time_s: the end of "
                 "that second; mic_dbfs and nr_db over it, nr_db empty where it clipped)")
      ->check(cli::kNonEmpty);
  app.add_option("--plot", run.plot, std::string("draw microphone level and noise reduction over time into this picture (") + plots::kPictureFormats + ")")
      ->check(cli::kNonEmpty);
  app.add_flag("--quiet", run.quiet, "no summary on standard error");
  app.add_flag("--list-presets", listPresets, "list the room presets with their paths, then exit");
}

void addLiveOptions(CLI::App& app, RunLine& run) {
  auto* monitorOpt = app.add_option("--monitor", run.monitorAt,
                                    "with --live: serve a live view on [ADDRESS:]PORT (default address 127.0.0.1; "
                                    "the page has no password)")
                        ->check(cli::kNonEmpty);
  auto* liveOpt = app.add_flag("--live", run.live,
               "real time: the room follows the wall clock and takes your keys from this terminal; "
               "runs until Enter unless --seconds is given; Ctrl+C, SIGTERM or SIGHUP end it and still write the results");
  monitorOpt->needs(liveOpt);
  app.add_flag("--autopilot", run.autopilot,
               "an automatic operator beside you (and --keys): it presses n, m and r (z or x when no step brings "
               "the tone 40 dB down), through the station's own keyboard, from what the station shows after every buffer; your keys go first, z and x give it a new "
               "tone to tune, while space or j is in force it waits; Enter stays yours; what it pressed and why "
               "goes to standard error");
  app.add_option("--measured", run.measuredDir,
                 "with --live: a measurement's folder (anc-measure --out): from the tone's onset at the microphone, "
                 "this start's loop delay and its keys (direction, n, and another tone if this one cannot be "
                 "brought 40 dB down), on standard error as soon as they are known and at the end, and in the live view")
      ->check(cli::kNonEmpty)
      ->needs(liveOpt);
  app.add_option("--record", run.recordDir,
                 "record the run into this folder for 'anc-sim replay' (capture.wav, playback.wav, "
                 "keys.csv, summary.txt; the folder must not hold a recording yet)")
      ->check(cli::kNonEmpty);
}

void addSweep(CLI::App& app, SweepLine& line) {
  CLI::App* sweep = app.add_subcommand(
      "sweep", "a grid of whole runs: noise reduction per frequency, step, direction; takes every room option");
  sweep->fallthrough();  // the room options, given before or after 'sweep', shape every run
  sweep->add_option("--presets", line.presets, "rooms, comma-separated: " + presetNames())->capture_default_str();
  sweep->add_option("--freqs", line.freqs, "tone frequencies, Hz, multiples of 50 in 50..3950")->capture_default_str();
  sweep->add_option("--n-presses", line.presses, "step sizes as whole numbers of n presses from 0.8 (step = 0.8 * 0.9^n)")
      ->capture_default_str();
  sweep->add_option("--directions", line.directions, "normal, reverse or both")->capture_default_str();
  sweep->add_option("--seconds", line.seconds, "station time per run, s")->check(cli::finiteRange(1.0, 1e6))
      ->capture_default_str();
  sweep->add_option("--measure", line.measure, "noise reduction over the last this many s (at most --seconds)")
      ->check(cli::finiteRange(1.0, 1e6))->capture_default_str();
  sweep->add_option("--jobs", line.jobs, std::string("threads (0: all cores; ") + cli::kJobsDefaultText + ")")
      ->check(cli::countRange(0, cli::kMostJobs));
  sweep->add_option("--csv", line.csv,
                    "write every cell to this CSV file (time_to_10db_s empty where 10 dB was never reached)")
      ->check(cli::kNonEmpty);
  sweep->add_option("--plot", line.plot, std::string("draw a heat map of the noise reduction into this picture (") + plots::kPictureFormats + "; one file, every room)")
      ->check(cli::kNonEmpty);
}

void addReplay(CLI::App& app, ReplayLine& line) {
  CLI::App* replay = app.add_subcommand(
      "replay", "feed a recording (anc-station --record, anc-sim --record) through the station again and compare "
                "what it writes with what was recorded: 'identical: N buffers' and status 0, or the first "
                "difference and status 1");
  replay->add_option("DIR", line.dir, "the recording's folder")->required()->check(cli::kNonEmpty);
  replay->add_option("--csv", line.csv, "write one row per second of the recording to this CSV file")
      ->check(cli::kNonEmpty);
  replay->add_option("--plot", line.plot,
                     std::string("draw the recorded microphone level and the noise reduction against the tone alone into "
                                 "this picture (") + plots::kPictureFormats + "), keys marked")
      ->check(cli::kNonEmpty);
  replay->add_flag("--quiet", line.quiet, "only the verdict on standard error");
}

void defineOptions(CLI::App& app, CommandLine& line) {
  cli::setUpProgram(app, "anc-sim");
  app.set_help_all_flag("--help-all", "help for every subcommand");
  app.footer(kTerms);
  addRoomOptions(app, line.room);
  addRunOptions(app, line.run, line.listPresets);
  addLiveOptions(app, line.run);
  addSweep(app, line.sweep);
  addReplay(app, line.replay);
}

// What each response file gave, once (a sweep reads them for every room).
void tellResponses(std::vector<std::string> notes) {
  std::sort(notes.begin(), notes.end());
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
  for (const std::string& n : notes) std::fprintf(stderr, "anc-sim: %s\n", n.c_str());
}

// The room's files, which a run reads; outputs are checked against them.
void readsRoomFiles(const RoomOptions& room, FilesInUse& files) {
  if (!room.primaryWav.empty()) files.read(responseFileName(room.primaryWav));
  if (!room.secondaryWav.empty()) files.read(responseFileName(room.secondaryWav));
}

// Each output given, against what the run reads and writes and the outputs
// before it: refused before any file is made.
void checkOutputs(FilesInUse& files, const std::string& csv, const std::string& plot) {
  if (!csv.empty()) files.output("--csv", csv);
  if (!plot.empty()) files.output("--plot", plot);
}

// A replay takes everything from the recording: no room, no keys.
ReplayOptions replayOptions(const CLI::App& app, const ReplayLine& line) {
  for (const CLI::Option* o : app.get_options()) {
    if (o->count() > 0) throw std::invalid_argument(o->get_name() + " has no meaning with 'replay'");
  }
  FilesInUse files;
  files.recording(line.dir, true);
  checkOutputs(files, line.csv, line.plot);
  return {line.dir, line.csv, line.plot, line.quiet};
}

// Options of a single run have no meaning in a sweep: refuse rather than ignore.
void refuseSingleRunOptions(const CLI::App& app) {
  for (const std::string name : {"--seconds", "--keys", "--step", "--wav-dir", "--csv", "--plot", "--quiet", "--live",
                                 "--monitor", "--record", "--autopilot"}) {
    if (app.count(name) == 0) continue;
    const bool ownInSweep = name == "--seconds" || name == "--csv" || name == "--plot";
    throw std::invalid_argument(name + " belongs to a single run; 'sweep' has " +
                                (ownInSweep ? "its own, given after 'sweep'" : "no such option"));
  }
}

// Reads each room of a sweep: its preset and the response files given,
// what each file gave said once.
std::vector<SweepRoom> readSweepRooms(const CLI::App& app, const RoomOptions& room, const std::string& presets) {
  const bool noiseGiven = app.count("--noise-dbfs") > 0;
  const std::string roomList = app.count("--preset") > 0 ? room.preset : presets;
  std::vector<SweepRoom> rooms;
  std::vector<std::string> notes;
  for (const std::string& name : splitList(roomList, "--presets")) {
    rooms.push_back(
        {describeRoom(room, name, noiseGiven), buildRoom(room, name, noiseGiven, &notes), shortRoomName(room, name),
         !room.primaryWav.empty() || !room.secondaryWav.empty(), room.primaryGainDb});
  }
  tellResponses(notes);
  return rooms;
}

std::vector<double> sweepFrequencies(const std::string& text) {
  std::vector<double> frequencies = parseNumbers(text, "--freqs");
  for (double f : frequencies) {
    if (f < 50.0 || f > 3950.0 || std::fmod(f, 50.0) != 0.0) {
      throw std::invalid_argument("--freqs: " + fmtNumber(f) + " is not a multiple of 50 in 50..3950");
    }
  }
  return frequencies;
}

// false: normal, true: reverse.
std::vector<bool> sweepDirections(const std::string& text) {
  std::vector<bool> reverse;
  for (const std::string& d : splitList(text, "--directions")) {
    if (d == "both") {
      reverse.push_back(false);
      reverse.push_back(true);
    } else if (d == "normal" || d == "reverse") {
      reverse.push_back(d == "reverse");
    } else {
      throw std::invalid_argument("--directions: '" + d + "' is not normal, reverse or both");
    }
  }
  return reverse;
}

void checkSweepTimes(const RoomOptions& room, const SweepLine& line) {
  if (room.changeAt > line.seconds) {
    throw std::invalid_argument("--change-at " + fmtSeconds(room.changeAt) +
                                " comes after the end of the runs (--seconds " + fmtNumber(line.seconds) + ")");
  }
  if (line.measure > line.seconds) {
    throw std::invalid_argument("--measure " + fmtNumber(line.measure) + " s is longer than the runs (--seconds " +
                                fmtNumber(line.seconds) + ")");
  }
}

// --jobs, else ANC_JOBS, else all cores.
int sweepJobs(const CLI::App& sweep, int jobs) {
  if (sweep.count("--jobs") > 0) return jobs;
  try {
    return cli::jobsFromEnvironment();
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(e.what()) + " (it sets --jobs)");
  }
}

SweepOptions sweepOptions(const CLI::App& app, const CommandLine& line) {
  const CLI::App& sweep = *app.get_subcommand("sweep");
  refuseSingleRunOptions(app);
  if (app.count("--preset") > 0 && sweep.count("--presets") > 0) {
    throw std::invalid_argument("give --preset or --presets, not both");
  }
  SweepGrid grid;
  grid.rooms = readSweepRooms(app, line.room, line.sweep.presets);
  grid.frequencies = sweepFrequencies(line.sweep.freqs);
  grid.nPresses = parseCounts(line.sweep.presses, "--n-presses", 0, 7000);
  grid.reverse = sweepDirections(line.sweep.directions);
  checkSweepTimes(line.room, line.sweep);
  grid.seconds = line.sweep.seconds;
  grid.measureSeconds = line.sweep.measure;
  grid.jobs = sweepJobs(sweep, line.sweep.jobs);
  FilesInUse files;
  readsRoomFiles(line.room, files);
  checkOutputs(files, line.sweep.csv, line.sweep.plot);
  return {grid, line.sweep.csv, line.sweep.plot};
}

// Reads the room of a single run: its preset and the response files given,
// what each file gave said.
room::RoomConfig readRunRoom(const CLI::App& app, const RoomOptions& room) {
  std::vector<std::string> notes;
  room::RoomConfig config = buildRoom(room, room.preset, app.count("--noise-dbfs") > 0, &notes);
  tellResponses(notes);
  return config;
}

// Every key within the run, and the room's change too: a change after the
// end would be a room nobody hears.
void checkWithinRun(const Scenario& scenario, const RoomOptions& room) {
  const auto endFrame = static_cast<std::int64_t>(std::llround(scenario.seconds * kSampleRate));
  for (const room::KeyEvent& k : scenario.keys) {
    if (k.frame > endFrame) {
      throw std::invalid_argument("--keys: a key at " + fmtNumber(static_cast<double>(k.frame) / kSampleRate) +
                                  " s comes after the end of the run (--seconds " + fmtNumber(scenario.seconds) +
                                  ")");
    }
  }
  if (room.changeAt > scenario.seconds) {
    throw std::invalid_argument("--change-at " + fmtSeconds(room.changeAt) + " comes after the end of the run (--seconds " +
                                fmtNumber(scenario.seconds) + ")");
  }
}

// The demo, or the run as the options say: room, time, start and keys.
Scenario scenarioOf(const CLI::App& app, const CommandLine& line, bool demo) {
  const RunLine& run = line.run;
  Scenario scenario;
  scenario.room = readRunRoom(app, line.room);
  scenario.seconds = demo ? kDemoSeconds : run.seconds;
  scenario.start.stepSize = run.step;
  if (run.step == 0.0) throw std::invalid_argument("--step 0 would never adapt; the console never reaches 0 either");
  if (run.live) {
    if (line.room.stallAt >= 0.0) throw std::invalid_argument("--stall-at cannot be used with --live");
    if (app.count("--seconds") == 0) scenario.seconds = 1e7;  // until Enter
  }
  scenario.keys = parseKeyScript(demo ? kDemoKeys : run.keys);
  checkWithinRun(scenario, line.room);
  // The station's start is the recording's only unknown to a replay; the
  // replay starts as the station always does.
  if (app.count("--record") > 0 && run.step != kInitialControl.stepSize) {
    throw std::invalid_argument("--record needs the station's own start (no --step): a replay starts there");
  }
  return scenario;
}

// What a single run reads and writes, and its outputs against them.
void checkRunFiles(const RoomOptions& room, const RunLine& run) {
  FilesInUse files;
  readsRoomFiles(room, files);
  if (!run.measuredDir.empty()) {
    for (const char* name : {"loop.txt", "primary.wav", "secondary.wav"}) files.read(run.measuredDir + "/" + name);
  }
  if (!run.recordDir.empty()) files.recording(run.recordDir, false);
  if (!run.wavDir.empty()) {
    files.written(run.wavDir + "/mic.wav");
    files.written(run.wavDir + "/out.wav");
  }
  checkOutputs(files, run.csv, run.plot);
}

RunOptions runOptions(const CLI::App& app, const CommandLine& line, bool demo) {
  const RunLine& run = line.run;
  RunOptions options;
  options.demo = demo;
  options.scenario = scenarioOf(app, line, demo);
  options.primaryGainDb = line.room.primaryGainDb;
  options.roomText = demo ? std::string(kDemoPreset) + " room"
                          : describeRoom(line.room, line.room.preset, app.count("--noise-dbfs") > 0);
  options.live = run.live;
  options.autopilot = run.autopilot;
  options.quiet = run.quiet;
  options.monitorAt = run.monitorAt;
  options.measuredDir = run.measuredDir;
  options.recordDir = run.recordDir;
  options.wavDir = run.wavDir;
  options.csv = run.csv;
  options.plot = run.plot;
  checkRunFiles(line.room, run);
  return options;
}

Options optionsFrom(const CLI::App& app, const CommandLine& line, bool demo) {
  Options options;
  if (line.listPresets) {
    options.command = Command::kListPresets;
  } else if (app.got_subcommand("replay")) {
    options.command = Command::kReplay;
    options.replay = replayOptions(app, line.replay);
  } else if (app.got_subcommand("sweep")) {
    options.command = Command::kSweep;
    options.sweep = sweepOptions(app, line);
  } else {
    options.command = Command::kRun;
    options.run = runOptions(app, line, demo);
  }
  return options;
}

}  // namespace

int parseOptions(int argc, char** argv, Options& options) {
  CLI::App app{"anc-sim: the ANC station on a simulated room, in virtual time (deterministic).\n"
               "With no options at all it runs a demo; any option means the keys are exactly --keys."};
  CommandLine line;
  defineOptions(app, line);
  if (const int parsed = cli::parseCommandLine(app, argc, argv, "anc-sim", "the options"); parsed >= 0) {
    return parsed;
  }
  try {
    options = optionsFrom(app, line, argc == 1);
    return -1;
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "anc-sim: %s\n", e.what());
    return kUsageError;
  }
}

}  // namespace anc::simtool
