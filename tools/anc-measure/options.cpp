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
  if (SHGetFolderPathA(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, documents) != S_OK) {
    throw std::invalid_argument("cannot find your Documents folder: give the folder for the files with --out");
  }
  const std::filesystem::path runs = std::filesystem::path(documents) / "ANC station";
  std::error_code ec;
  std::filesystem::create_directories(runs, ec);
  if (ec) throw std::invalid_argument("cannot make the folder " + runs.string() + ": " + ec.message());
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "measure-%Y-%m-%d-%H%M%S", &local);
  for (int n = 1; n < 100; ++n) {
    const std::filesystem::path run = runs / (n == 1 ? std::string(stamp) : stamp + ("-" + std::to_string(n)));
    if (std::filesystem::create_directory(run, ec)) return run.string();
    if (ec) throw std::invalid_argument("cannot make the folder " + run.string() + ": " + ec.message());
  }
  throw std::invalid_argument("cannot make a new folder in " + runs.string() + ": give one with --out");
}
constexpr const char* kOutDefault =
    "; default: a new folder for each run, measure-DATE-TIME, in the folder ANC station in your Documents "
    "(never the program's own folder)";
#else
// On Linux the current folder, where a shell user runs from and scripts
// expect the files; they are replaced there.
constexpr const char* kOutDefault = "; default: the current folder";
#endif

}  // namespace

int parseOptions(int argc, char** argv, Options& o) {
  CLI::App app{
      "anc-measure: measures the room as the station sees it, through the station's own ring of buffers.\n"
      "Plays a maximum-length sequence on the left loudspeaker (the noise), then on the right (the anti-noise),\n"
      "and works out both paths to the microphone, loop delay included; writes them as primary.wav and\n"
      "secondary.wav for anc-sim, and predicts for every tone frequency the direction and step that cancel.\n"
      "Runs on the default sound card, or on the virtual room with --preset or any path option."};
  cli::setUpProgram(app, "anc-measure");
  rooms::RoomOptions roomOptions;
  // --preset as in anc-sim; --room, its first name here, still works.
  // Any of them means the virtual room: a room option given to the sound
  // card would be ignored while the sequence plays aloud.
  const std::vector<CLI::Option*> room = addRoomOptions(app, roomOptions, "--preset,--room",
                                                        "measure the virtual room with this preset instead of the sound card");
  double level = -20.0;
  int periods = 3;
  std::string outDir, plotPath;
  app.add_option("--level", level,
                 "level of the excitation, dBFS (every sample of the sequence is at this level; 0 is full scale)")
      ->capture_default_str();
  app.add_option("--repeat", o.repeat, "measurements, with the devices closed and reopened between them")
      ->check(cli::countRange(1, 50))
      ->capture_default_str();
  double longestLoop = Plan::kDefaultLongestLoopSeconds;
  app.add_option("--longest-loop", longestLoop,
                 "the longest loop the measurement must hold, s: the ring's second, the devices' latency and the "
                 "room's reverberation together; sets the sequence's period (4.10 s for the default), and a loop "
                 "found longer is refused")
      ->check(cli::finiteRange(1.2, 16.0))
      ->capture_default_str();
  app.add_option("--periods", periods, "periods of the sequence measured per loudspeaker")
      ->check(cli::countRange(2, 30))
      ->capture_default_str();
  app.add_option("--out", outDir,
                 std::string("folder for primary.wav, secondary.wav, loop.txt and paths") + plots::kPictureExtension +
                     " (created if need be)" + kOutDefault)
      ->type_name("DIR")
      ->check(cli::kNonEmpty);
  app.add_option("--plot", plotPath,
                 std::string("the picture's path (") + plots::kPictureFormats + "; default: paths" +
                     plots::kPictureExtension + " in --out)")
      ->check(cli::kNonEmpty);
  app.add_option("--sweep-seconds", o.sweepSeconds,
                 "station time of each predicting run in the virtual room, s; a tone reaches 10 dB only where every "
                 "later second keeps it for 5 s before the run ends")
      ->check(cli::finiteRange(10.0, 600.0))
      ->capture_default_str();
  app.add_flag("--no-sweep", o.noSweep, "no prediction of steps and reduction (the paths and directions only)");
  app.add_option("--jobs", o.jobs, std::string("threads for the prediction (0: all cores; ") + cli::kJobsDefaultText + ")")
      ->check(cli::countRange(0, cli::kMostJobs));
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
  if (const int parsed = cli::parseCommandLine(app, argc, argv, "anc-measure", "the options"); parsed >= 0) {
    return parsed;
  }
  if (app.count("--jobs") == 0) {
    try {
      o.jobs = cli::jobsFromEnvironment();
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "anc-measure: %s (it sets --jobs)\n", e.what());
      return kUsageError;
    }
  }

  if (!o.thisStart.empty()) {
    std::vector<const CLI::Option*> measuring(room.begin(), room.end());
    for (const char* name : {"--level", "--repeat", "--longest-loop", "--periods", "--out", "--plot"}) {
      measuring.push_back(app.get_option(name));
    }
    for (const CLI::Option* option : measuring) {
      if (option->count() > 0) {
        const std::string name = option->get_name();
        std::fprintf(stderr, "anc-measure: %s measures; --this-start plays nothing and takes no %s\n", name.c_str(),
                     name.c_str());
        return kUsageError;
      }
    }
    return -1;
  }
  o.plan.periods = periods;
  o.plan.order = Plan::orderHolding(longestLoop);
  o.plan.levelDbfs = level;
  if (!std::isfinite(level) || level > 0.0) {
    std::fprintf(stderr, "anc-measure: --level %g dBFS is above full scale (0 dBFS is the loudest a sample can be)\n",
                 level);
    return kUsageError;
  }
  if (level < -60.0) {
    std::fprintf(stderr, "anc-measure: --level %g dBFS is below -60 dBFS: too little to measure with\n", level);
    return kUsageError;
  }
  o.useRoom = std::any_of(room.begin(), room.end(), [](const CLI::Option* option) { return option->count() > 0; });
  // Each start runs the room from its own beginning: a change after a
  // start's end is never heard.
  if (const double startSeconds = static_cast<double>(o.plan.captureFrames()) / kSampleRate;
      roomOptions.changeAt > startSeconds) {
    std::fprintf(stderr,
                 "anc-measure: --change-at %g s comes after the end of each measurement (%.1f s of the room's time)\n",
                 roomOptions.changeAt, startSeconds);
    return kUsageError;
  }
  o.primaryGainDb = roomOptions.primaryGainDb;
  o.where = "the default sound card";
  try {
    if (o.useRoom) {
      std::vector<std::string> notes;
      o.room = rooms::buildRoom(roomOptions, roomOptions.preset, app.count("--noise-dbfs") > 0, &notes);
      for (const std::string& n : notes) std::fprintf(stderr, "anc-measure: %s\n", n.c_str());
      o.where = "the virtual room (" + rooms::describeRoom(roomOptions, roomOptions.preset, app.count("--noise-dbfs") > 0) + ")";
    }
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
    // The measurement's files and picture, against the room's files it
    // may be measuring and each other, before any is made.
    output::FilesInUse files;
    if (!roomOptions.primaryWav.empty()) files.read(rooms::responseFileName(roomOptions.primaryWav));
    if (!roomOptions.secondaryWav.empty()) files.read(rooms::responseFileName(roomOptions.secondaryWav));
    for (const char* name : {kPrimaryFile, kSecondaryFile, kLoopFile}) {
      files.output("--out", (std::filesystem::path(outDir) / name).string());
    }
    files.output("--plot", plotPath.empty() ? (std::filesystem::path(outDir) / (std::string("paths") + plots::kPictureExtension)).string() : plotPath);
    o.primaryFile = std::make_unique<output::OutputFile>((std::filesystem::path(outDir) / kPrimaryFile).string());
    o.secondaryFile = std::make_unique<output::OutputFile>((std::filesystem::path(outDir) / kSecondaryFile).string());
    o.loopFile = std::make_unique<output::OutputFile>((std::filesystem::path(outDir) / kLoopFile).string());
    o.plotFile = plots::openPicture(
        plotPath.empty() ? (std::filesystem::path(outDir) / (std::string("paths") + plots::kPictureExtension)).string()
                         : plotPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "anc-measure: %s\n", e.what());
    return kUsageError;
  }
  if (!o.useRoom) {
#if !defined(_WIN32)
    setenv("JACK_NO_START_SERVER", "1", 1);
#endif
    o.where += ": " + HostWaveAudio::defaultDeviceNames();
  }
  return -1;
}

}  // namespace anc::measure
