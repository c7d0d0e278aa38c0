#include "tools/anc-measure/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>

#include "common/constants.h"
#include "platform/host_audio.h"
#include "tools/lab/cli/finite_range.h"
#include "tools/lab/cli/format.h"
#include "tools/lab/cli/jobs.h"
#include "tools/lab/cli/non_empty.h"
#include "tools/lab/cli/program.h"
#include "tools/lab/output/files_in_use.h"
#include "tools/lab/plots/plots.h"
#include "tools/lab/rooms/response_file.h"

// After CLI11 and program.h: <windows.h> defines near and far.
#if defined(_WIN32)
#include <windows.h>
#include <shlobj.h>
#endif

namespace anc::measure {

namespace {

#if defined(_WIN32)
// A Windows user starts programs from their folder (Explorer, or a Command
// Prompt opened there), which may be Downloads or one they cannot write:
// the files go into their Documents instead, a new folder for each run, so
// that no earlier measurement is overwritten unasked.
std::string newRunFolder() {
  char documents[MAX_PATH] = {};
  // Only S_OK will do: S_FALSE, which the SUCCEEDED macro would accept, means that the folder does
  // not exist.
  if (SHGetFolderPathA(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, documents) != S_OK) {
    throw std::invalid_argument("cannot find your Documents folder: give the folder for the files with --out");
  }
  const std::filesystem::path runs = std::filesystem::path(documents) / "ANC station";
  std::error_code ec;
  // A folder that is already there is no error, so from the second run on this changes nothing.
  // The return value is false then as well as on failure; only ec tells them apart.
  std::filesystem::create_directories(runs, ec);
  if (ec) throw std::invalid_argument("cannot make the folder " + runs.string() + ": " + ec.message());
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "measure-%Y-%m-%d-%H%M%S", &local);
  // create_directory returns true only for a folder this call made, so two runs started in the
  // same second cannot share one. A name already taken gives false without an error, and the next
  // try adds -2, then -3, up to -99.
  for (int n = 1; n < 100; ++n) {
    const std::filesystem::path run = runs / (n == 1 ? std::string(stamp) : stamp + ("-" + std::to_string(n)));
    if (std::filesystem::create_directory(run, ec)) return run.string();
    if (ec) throw std::invalid_argument("cannot make the folder " + run.string() + ": " + ec.message());
  }
  throw std::invalid_argument("cannot make a new folder in " + runs.string() + ": give one with --out");
}
// Joined to the help text of --out, so it has to agree with what parseOptions does when outDir is
// empty.
constexpr const char* kOutDefault =
    "; default: a new folder for each run, measure-DATE-TIME, in the folder ANC station in your Documents "
    "(never the program's own folder)";
#else
// On Linux the current folder, where a shell user runs from and scripts
// expect the files; they are replaced there.
constexpr const char* kOutDefault = "; default: the current folder";
#endif

constexpr int kGoOn = -1;

constexpr const char* kAbout =
    "anc-measure: measures the room as the station sees it, through the station's own ring of buffers.\n"
    "Plays a maximum-length sequence on the left loudspeaker (the noise), then on the right (the anti-noise),\n"
    "and works out both paths to the microphone, loop delay included; writes them as primary.wav and\n"
    "secondary.wav for anc-sim, and predicts for every tone frequency the direction and step that cancel.\n"
    "Runs on the default sound card, or on the virtual room with --preset or any path option.";

// What the command line holds before it is checked and turned into Options.
struct Given {
  rooms::RoomOptions room;
  std::vector<CLI::Option*> roomOptions;  // every room option: any of them means the virtual room
  double level = -20.0;
  int periods = 3;
  double longestLoop = Plan::kDefaultLongestLoopSeconds;
  std::string outDir, plotPath;
};

int refuse(const std::string& why) {
  std::fprintf(stderr, "anc-measure: %s\n", why.c_str());
  return kUsageError;
}

// --preset as in anc-sim; --room, its first name here, still works. Any of
// them means the virtual room: a room option given to the sound card would
// be ignored while the sequence plays aloud.
void addRoomGroup(CLI::App& app, Given& g) {
  g.roomOptions = addRoomOptions(app, g.room, "--preset,--room",
                                 "measure the virtual room with this preset instead of the sound card");
}

void addExcitationGroup(CLI::App& app, Options& o, Given& g) {
  app.add_option("--level", g.level,
                 "level of the excitation, dBFS (every sample of the sequence is at this level; 0 is full scale)")
      ->capture_default_str();
  app.add_option("--repeat", o.repeat, "measurements, with the devices closed and reopened between them")
      ->check(cli::countRange(1, 50))
      ->capture_default_str();
  app.add_option("--longest-loop", g.longestLoop,
                 "the longest loop the measurement must hold, s: the ring's second, the devices' latency and the "
                 "room's reverberation together; sets the sequence's period (4.10 s for the default), and a loop "
                 "found longer is refused")
      ->check(cli::finiteRange(1.2, 16.0))
      ->capture_default_str();
  app.add_option("--periods", g.periods, "periods of the sequence measured per loudspeaker")
      ->check(cli::countRange(2, 30))
      ->capture_default_str();
}

void addOutputGroup(CLI::App& app, Given& g) {
  app.add_option("--out", g.outDir,
                 std::string("folder for primary.wav, secondary.wav, loop.txt and paths") + plots::kPictureExtension +
                     " (created if need be)" + kOutDefault)
      ->type_name("DIR")
      ->check(cli::kNonEmpty);
  app.add_option("--plot", g.plotPath,
                 std::string("the picture's path (") + plots::kPictureFormats + "; default: paths" +
                     plots::kPictureExtension + " in --out)")
      ->check(cli::kNonEmpty);
}

void addPredictionGroup(CLI::App& app, Options& o) {
  app.add_option("--sweep-seconds", o.sweepSeconds,
                 "station time of each predicting run in the virtual room, s; a tone reaches 10 dB only where every "
                 "later second keeps it for 5 s before the run ends")
      ->check(cli::finiteRange(10.0, 600.0))
      ->capture_default_str();
  app.add_flag("--no-sweep", o.noSweep, "no prediction of steps and reduction (the paths and directions only)");
  app.add_option("--jobs", o.jobs, std::string("threads for the prediction (0: all cores; ") + cli::kJobsDefaultText + ")")
      ->check(cli::countRange(0, cli::kMostJobs));
}

// --measured and --this-start: both given, or neither.
void addThisStartGroup(CLI::App& app, Options& o) {
  auto* measuredOpt = app.add_option("--measured", o.measuredDir,
                                     "with --this-start: the folder of an earlier measurement (its --out)")
                          ->type_name("DIR")->check(cli::kNonEmpty);
  auto* thisStartOpt =
      app.add_option("--this-start", o.thisStart,
                     "the keys for one start of the station, from its recording (anc-station --record DIR, still "
                     "running or ended; its first 2.5 s are enough) and the measurement given with --measured: "
                     "the devices' offset moves from start to start, so this start's loop delay is found from the "
                     "tone's onset, and nothing is played")
          ->type_name("DIR")->check(cli::kNonEmpty)->needs(measuredOpt);
  measuredOpt->needs(thisStartOpt);
}

// ANC_JOBS, when --jobs was not given; "" or the refusal.
std::string takeJobsFromEnvironment(const CLI::App& app, Options& o) {
  if (app.count("--jobs") > 0) return {};
  try {
    o.jobs = cli::jobsFromEnvironment();
  } catch (const std::invalid_argument& e) {
    return std::string(e.what()) + " (it sets --jobs)";
  }
  return {};
}

// --this-start plays nothing: an option that shapes what is played is a
// mistake, not something to ignore. "" or the refusal.
std::string measuringOptionWithThisStart(const CLI::App& app, const Given& g) {
  std::vector<const CLI::Option*> measuring(g.roomOptions.begin(), g.roomOptions.end());
  for (const char* name : {"--level", "--repeat", "--longest-loop", "--periods", "--out", "--plot"}) {
    measuring.push_back(app.get_option(name));
  }
  for (const CLI::Option* option : measuring) {
    if (option->count() > 0) {
      const std::string name = option->get_name();
      std::string why = name + " measures; --this-start plays nothing and takes no ";
      why += name;
      return why;
    }
  }
  return {};
}

std::string levelRefusal(double level) {
  if (!std::isfinite(level) || level > 0.0) {
    return cli::formatNumbers("--level %g dBFS is above full scale (0 dBFS is the loudest a sample can be)", level);
  }
  if (level < -60.0) return cli::formatNumbers("--level %g dBFS is below -60 dBFS: too little to measure with", level);
  return {};
}

// Each start runs the room from its own beginning: a change after a start's
// end is never heard.
std::string changeAtRefusal(const rooms::RoomOptions& room, const Plan& plan) {
  const double startSeconds = static_cast<double>(plan.captureFrames()) / kSampleRate;
  if (room.changeAt <= startSeconds) return {};
  return cli::formatNumbers("--change-at %g s comes after the end of each measurement (%.1f s of the room's time)",
                            room.changeAt, startSeconds);
}

// The virtual room the options describe, its notes said on standard error.
// Throws std::invalid_argument saying what is wrong.
void buildVirtualRoom(const CLI::App& app, const Given& g, Options& o) {
  const bool noiseGiven = app.count("--noise-dbfs") > 0;
  std::vector<std::string> notes;
  o.room = rooms::buildRoom(g.room, g.room.preset, noiseGiven, &notes);
  for (const std::string& n : notes) std::fprintf(stderr, "anc-measure: %s\n", n.c_str());
  o.where = "the virtual room (" + rooms::describeRoom(g.room, g.room.preset, noiseGiven) + ")";
}

// The folder the files go into, made if need be. Throws
// std::invalid_argument when it cannot be.
std::string makeOutputFolder(const Given& g, [[maybe_unused]] Options& o) {
  std::string outDir = g.outDir;
  if (outDir.empty()) {
#if defined(_WIN32)
    outDir = newRunFolder();
    o.madeFolder = outDir;
#else
    outDir = ".";
#endif
  }
  std::error_code made;
  std::filesystem::create_directories(outDir, made);
  if (made) throw std::invalid_argument("cannot make the folder " + outDir + ": " + made.message());
  return outDir;
}

// The measurement's files and picture, checked against the room's files it
// may be measuring and against each other before any is made, then opened.
void openOutputs(const Given& g, const std::string& outDir, Options& o) {
  const auto inOut = [&outDir](const std::string& name) { return (std::filesystem::path(outDir) / name).string(); };
  const std::string plotPath = g.plotPath.empty() ? inOut(std::string("paths") + plots::kPictureExtension) : g.plotPath;
  output::FilesInUse files;
  if (!g.room.primaryWav.empty()) files.read(rooms::responseFileName(g.room.primaryWav));
  if (!g.room.secondaryWav.empty()) files.read(rooms::responseFileName(g.room.secondaryWav));
  for (const char* name : {kPrimaryFile, kSecondaryFile, kLoopFile}) files.output("--out", inOut(name));
  files.output("--plot", plotPath);
  o.primaryFile = std::make_unique<output::OutputFile>(inOut(kPrimaryFile));
  o.secondaryFile = std::make_unique<output::OutputFile>(inOut(kSecondaryFile));
  o.loopFile = std::make_unique<output::OutputFile>(inOut(kLoopFile));
  o.plotFile = plots::openPicture(plotPath);
}

// The sound card: no sound server started for it, and its devices named.
void useSoundCard(Options& o) {
#if !defined(_WIN32)
  setenv("JACK_NO_START_SERVER", "1", 1);
#endif
  o.where += ": " + HostWaveAudio::defaultDeviceNames();
}

}  // namespace

int parseOptions(int argc, char** argv, Options& o) {
  CLI::App app{kAbout};
  cli::setUpProgram(app, "anc-measure");
  Given g;
  addRoomGroup(app, g);
  addExcitationGroup(app, o, g);
  addOutputGroup(app, g);
  addPredictionGroup(app, o);
  addThisStartGroup(app, o);
  if (const int parsed = cli::parseCommandLine(app, argc, argv, "anc-measure", "the options"); parsed >= 0) {
    return parsed;
  }
  if (const std::string why = takeJobsFromEnvironment(app, o); !why.empty()) return refuse(why);
  if (!o.thisStart.empty()) {
    const std::string why = measuringOptionWithThisStart(app, g);
    return why.empty() ? kGoOn : refuse(why);
  }
  o.plan.periods = g.periods;
  o.plan.order = Plan::orderHolding(g.longestLoop);
  o.plan.levelDbfs = g.level;
  if (const std::string why = levelRefusal(g.level); !why.empty()) return refuse(why);
  o.useRoom = std::any_of(g.roomOptions.begin(), g.roomOptions.end(),
                          [](const CLI::Option* option) { return option->count() > 0; });
  if (const std::string why = changeAtRefusal(g.room, o.plan); !why.empty()) return refuse(why);
  o.primaryGainDb = g.room.primaryGainDb;
  o.where = "the default sound card";
  try {
    if (o.useRoom) buildVirtualRoom(app, g, o);
    openOutputs(g, makeOutputFolder(g, o), o);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  if (!o.useRoom) useSoundCard(o);
  return kGoOn;
}

}  // namespace anc::measure
