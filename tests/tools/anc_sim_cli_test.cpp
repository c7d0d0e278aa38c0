// anc-sim as a user runs it: what its files hold after a run that fails,
// and that the sweep models the room it is given.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace anc {
namespace {

namespace fs = std::filesystem;

struct SimRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs anc-sim with args; fileSizeLimit > 0 sets RLIMIT_FSIZE (bytes) as
// `ulimit -f` in a shell does, SIGXFSZ left at its default (which ends a
// program that does not ignore it). timeoutSeconds > 0: a program still
// running then is killed and its status is kTimedOut, so that one that
// waits for ever fails its test instead of hanging the suite.
constexpr int kTimedOut = -2;
SimRun runProgram(const char* program, const std::vector<std::string>& args, const fs::path& dir,
                  rlim_t fileSizeLimit = 0, int timeoutSeconds = 0) {
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    if (freopen(out.c_str(), "w", stdout) == nullptr || freopen(err.c_str(), "w", stderr) == nullptr) _exit(126);
    if (fileSizeLimit > 0) {
      signal(SIGXFSZ, SIG_DFL);
      const rlimit limit{fileSizeLimit, fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  int status = 0;
  bool timedOut = false;
  if (timeoutSeconds > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    waitpid(pid, &status, 0);
  }
  SimRun r;
  r.status = timedOut ? kTimedOut : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out);
  r.err = slurp(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

SimRun runSim(const std::vector<std::string>& args, const fs::path& dir, rlim_t fileSizeLimit = 0) {
  return runProgram(ANC_SIM_PATH, args, dir, fileSizeLimit);
}

class AncSimFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a '/': one folder, all of it removed after.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / ("anc-sim-cli-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Files there that a run left under a temporary name.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().find(".partial-") != std::string::npos) names.push_back(e.path().string());
    }
    return names;
  }
  void plant(const char* name, const std::string& content) { std::ofstream(dir_ / name) << content; }
  fs::path dir_;
};

TEST_F(AncSimFiles, AFileSizeLimitMidRunFailsLoudlyAndKeepsThePreviousRecording) {
  plant("mic.wav", "previous mic");
  plant("out.wav", "previous out");
  plant("run.csv", "previous csv");
  const SimRun r = runSim({"--seconds", "60", "--wav-dir", dir_.string(), "--csv", (dir_ / "run.csv").string(),
                        "--quiet"},
                       dir_, 200 * 1024);
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("write failed"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dir_ / "mic.wav"), "previous mic");
  EXPECT_EQ(slurp(dir_ / "out.wav"), "previous out");
  EXPECT_TRUE(leftovers().empty());
}

// PLplot says nothing of a write that failed: a full disk or a file-size
// limit leaves a picture cut short (a PNG without IEND, an SVG without its
// end), which must fail the run and leave the previous picture in place.
TEST_F(AncSimFiles, APictureCutShortByAFileSizeLimitFailsAndKeepsThePreviousOne) {
  ASSERT_EQ(runSim({"--seconds", "2", "--quiet", "--record", (dir_ / "rec").string()}, dir_).status, 0);
  struct Case {
    const char* picture;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"run.png", {"--seconds", "10", "--quiet"}},
      {"run.svg", {"--seconds", "10", "--quiet"}},
      {"sweep.png", {"sweep", "--freqs", "200,250", "--n-presses", "0,12", "--seconds", "5", "--measure", "2"}},
      {"replay.png", {"replay", (dir_ / "rec").string(), "--quiet"}},
  };
  for (const Case& c : cases) {
    plant(c.picture, "previous picture");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--plot", (dir_ / c.picture).string()});
    const SimRun r = runSim(args, dir_, 8192);
    EXPECT_EQ(r.status, 1) << c.picture << ": " << r.err;
    EXPECT_NE(r.err.find(c.picture + std::string(": write failed: the picture stops after 8192 bytes")),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(slurp(dir_ / c.picture) == "previous picture")
        << c.picture << " was replaced by " << fs::file_size(dir_ / c.picture) << " bytes";
    EXPECT_TRUE(leftovers().empty()) << c.picture;
    // Without the limit the same picture is whole, and put in place.
    const SimRun whole = runSim(args, dir_);
    EXPECT_EQ(whole.status, 0) << c.picture << ": " << whole.err;
    EXPECT_GT(fs::file_size(dir_ / c.picture), 8192U) << c.picture;
  }
}

TEST_F(AncSimFiles, AnOutputThatCannotBeOpenedStopsTheRunBeforeItStartsAndDestroysNothing) {
  plant("mic.wav", "previous mic");
  fs::create_directory(dir_ / "out.wav");
  const SimRun r = runSim({"--seconds", "5", "--wav-dir", dir_.string()}, dir_);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("out.wav: is a directory"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "") << "the station ran although an output could not be written";
  EXPECT_EQ(slurp(dir_ / "mic.wav"), "previous mic");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AncSimFiles, APlotWithNothingToDrawLeavesNoFile) {
  const SimRun r = runSim({"--seconds", "0.5", "--plot", (dir_ / "run.png").string(), "--quiet"}, dir_);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("nothing to plot"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "run.png"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AncSimFiles, ACompleteRunPutsEveryFileInPlace) {
  plant("mic.wav", "previous mic");
  const SimRun r = runSim({"--seconds", "3", "--wav-dir", dir_.string(), "--csv", (dir_ / "run.csv").string(), "--plot",
                        (dir_ / "run.png").string(), "--quiet"},
                       dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  // Every frame, in a plain RIFF WAV (RF64 only past 4 GiB).
  for (const auto& [name, frames] : {std::pair{"mic.wav", 3 * 8000 - 16}, std::pair{"out.wav", 3 * 8000}}) {
    SF_INFO info{};
    SNDFILE* f = sf_open((dir_ / name).c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(info.frames, frames) << name;
    EXPECT_NE(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64) << name;
    sf_close(f);
    EXPECT_EQ(slurp(dir_ / name).substr(0, 4), "RIFF") << name;
  }
  EXPECT_GT(fs::file_size(dir_ / "run.png"), 1000U);
  const std::string rows = slurp(dir_ / "run.csv");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 4);
  EXPECT_TRUE(leftovers().empty());
}

// A link is followed (its target gets the file, the link stays); a FIFO is
// written as a shell's redirection would, never replaced.
TEST_F(AncSimFiles, OutputsThroughALinkAndIntoAFifo) {
  plant("target.csv", "previous");
  fs::create_symlink("target.csv", dir_ / "link.csv");
  ASSERT_EQ(mkfifo((dir_ / "fifo.csv").c_str(), 0600), 0);
  std::string fromFifo;
  std::thread reader([&] { fromFifo = slurp(dir_ / "fifo.csv"); });
  const SimRun viaLink = runSim({"--seconds", "3", "--csv", (dir_ / "link.csv").string(), "--quiet"}, dir_);
  const SimRun viaFifo = runSim({"--seconds", "3", "--csv", (dir_ / "fifo.csv").string(), "--quiet"}, dir_);
  reader.join();
  ASSERT_EQ(viaLink.status, 0) << viaLink.err;
  ASSERT_EQ(viaFifo.status, 0) << viaFifo.err;
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.csv"));
  const std::string rows = slurp(dir_ / "target.csv");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 4) << rows;
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo.csv"));
  EXPECT_EQ(fromFifo, rows);
  EXPECT_TRUE(leftovers().empty());
}

// What a shell gives the program: a pipe whose reader leaves, standard
// descriptors closed, /dev/stdout into a pipe, appended to and redirected
// to a file. Run through bash as a user types it, signals as a shell leaves
// them (nothing ignored), anc-sim's own status taken from the pipeline.
struct ShellCase {
  const char* name;
  const char* line;     // $SIM is anc-sim, $D the test's folder
  int status;           // anc-sim's
  const char* file;     // a file in $D ...
  const char* holds;    // ... that holds this
  const char* lacks;    // ... and not this (or null)
};

void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

class AncSimShell : public AncSimFiles, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(AncSimShell, NothingFinishedIsLostToTheStandardDescriptors) {
  const ShellCase& c = GetParam();
  const std::string script = std::string("SIM=") + ANC_SIM_PATH + " D=" + dir_.string() + "; " + c.line +
                             "; exit ${PIPESTATUS[0]}";
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.status) << c.line;
  const std::string content = slurp(dir_ / c.file);
  EXPECT_NE(content.find(c.holds), std::string::npos) << c.file << ":\n" << content;
  if (c.lacks != nullptr) {
    EXPECT_EQ(content.find(c.lacks), std::string::npos) << c.file << ":\n" << content;
  }
  EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Shell, AncSimShell,
    ::testing::Values(
        // The reader of the console leaves after 10 bytes: the run and its files are finished.
        ShellCase{"pipe_reader_leaves", "$SIM --seconds 30 --record $D/rp --csv $D/rp.csv --quiet 2>$D/err | head -c 10 >/dev/null",
                  1, "rp.csv", "\n30,", nullptr},
        ShellCase{"pipe_reader_leaves_recording", "$SIM --seconds 30 --record $D/rp --quiet 2>/dev/null | head -c 10 >/dev/null",
                  1, "rp/summary.txt", "ended: 2", "not yet"},
        // Long enough that the station still writes when the reader has gone, however late it is scheduled.
        ShellCase{"pipe_reader_leaves_said", "$SIM --seconds 600 --quiet 2>$D/err | head -c 10 >/dev/null", 1, "err",
                  "standard output could not be written", nullptr},
        // Closed descriptors: the first file opened must not become the console
        // (the console lost, the run fails: it is said on standard error).
        ShellCase{"stdout_closed", "$SIM --seconds 3 --record $D/R >&-", 1, "R/keys.csv", "buffers_processed,code\n",
                  "Step-Size"},
        ShellCase{"stderr_closed", "$SIM --seconds 3 --record $D/R 2>&- >/dev/null", 0, "R/keys.csv",
                  "buffers_processed,code\n", "station time"},
        // /dev/stdout: into a pipe, appended to a file, redirected to a file.
        ShellCase{"csv_into_a_pipe", "$SIM --seconds 3 --csv /dev/stdout --quiet | cat > $D/out", 0, "out", "\n3,",
                  nullptr},
        ShellCase{"csv_appended", "echo old > $D/log; $SIM --seconds 3 --csv /dev/stdout --quiet >> $D/log", 0, "log",
                  "old\n", nullptr},
        ShellCase{"csv_after_the_console", "$SIM --seconds 3 --csv /dev/stdout --quiet > $D/file", 0, "file",
                  "[Enter] Stop\r\n", nullptr},
        ShellCase{"csv_after_the_console_rows", "$SIM --seconds 3 --csv /dev/stdout --quiet > $D/file", 0, "file",
                  "\n3,", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// A script's unset variable must not become a run that writes nothing and
// says it succeeded.
TEST_F(AncSimFiles, EmptyPathsAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"--seconds", "2", "--record", ""}, {"--seconds", "2", "--csv", ""},  {"--seconds", "2", "--plot", ""},
      {"--seconds", "2", "--wav-dir", ""}, {"--live", "--monitor", ""},    {"sweep", "--csv", ""},
      {"sweep", "--plot", ""},             {"replay", ""},                  {"--primary-wav", ""}};
  for (const auto& args : cases) {
    const SimRun r = runSim(args, dir_);
    EXPECT_EQ(r.status, 2) << args[args.size() - 2] << ": " << r.err;
    EXPECT_NE(r.err.find("empty"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A recording of nothing proves nothing: one of a run that processed no
// buffer, and one cut short at start-up (its summary as the recorder first
// writes it, without an end), fail and say so.
TEST_F(AncSimFiles, ARecordingOfNothingDoesNotReplayAsIdentical) {
  ASSERT_EQ(runSim({"--seconds", "0", "--quiet", "--record", (dir_ / "none").string()}, dir_).status, 0);
  fs::create_directories(dir_ / "cut");
  for (const char* name : {"capture.wav", "playback.wav", "keys.csv"}) {
    fs::copy(dir_ / "none" / name, dir_ / "cut" / name);
  }
  const std::string summary = slurp(dir_ / "none" / "summary.txt");
  std::ofstream(dir_ / "cut" / "summary.txt")
      << summary.substr(0, summary.find("ended: ")) << "ended: not yet (still running, or cut short)\n";
  for (const char* rec : {"none", "cut"}) {
    const SimRun r = runSim({"replay", (dir_ / rec).string(), "--quiet"}, dir_);
    EXPECT_EQ(r.status, 1) << rec << ": " << r.err;
    EXPECT_NE(r.err.find("nothing to compare: the recording holds no buffer"), std::string::npos)
        << rec << ": " << r.err;
    EXPECT_EQ(r.err.find("identical"), std::string::npos) << rec << ": " << r.err;
  }
}

// The summary is written last: a file-size limit (or a full disk) that the
// start's summary passed and the final one does not fails the run, and
// leaves the start's summary, which reads as a recording cut short, in
// place of half of the final one.
TEST_F(AncSimFiles, AFinalSummaryThatCannotBeWrittenFailsAndLeavesTheFirst) {
  const SimRun r = runSim({"--seconds", "0", "--quiet", "--record", (dir_ / "rec").string()}, dir_, 330);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("summary.txt: write failed: File too large (the recording reads as one cut short)"),
            std::string::npos)
      << r.err;
  const std::string summary = slurp(dir_ / "rec" / "summary.txt");
  EXPECT_NE(summary.find("ended: not yet (still running, or cut short)\n"), std::string::npos) << summary;
  EXPECT_EQ(summary.back(), '\n') << summary;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "rec")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"capture.wav", "keys.csv", "playback.wav", "summary.txt"}));
}

// A summary someone edited, or a disk damaged, is named with its line.
TEST_F(AncSimFiles, AMalformedSummaryIsNamedWithItsLine) {
  ASSERT_EQ(runSim({"--seconds", "2", "--quiet", "--record", (dir_ / "rec").string()}, dir_).status, 0);
  const std::string good = slurp(dir_ / "rec" / "summary.txt");
  for (const char* bad : {"replayable buffers: many", "replayable buffers: 99999999999999999999",
                          "replayable buffers: -100", "buffers processed: 12x"}) {
    const std::string key = std::string(bad).substr(0, std::string(bad).find(':') + 1);
    const auto at = good.find(key);
    ASSERT_NE(at, std::string::npos) << good;
    std::string edited = good;
    edited.replace(at, good.find('\n', at) - at, bad);
    std::ofstream(dir_ / "rec" / "summary.txt") << edited;
    const SimRun r = runSim({"replay", (dir_ / "rec").string()}, dir_);
    EXPECT_EQ(r.status, 2) << bad << ": " << r.err;
    EXPECT_NE(r.err.find("summary.txt:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
  }
}

TEST_F(AncSimFiles, TheSweepModelsTheRoomItIsGivenBeforeOrAfterTheSubcommand) {
  const std::vector<std::string> grid = {"--freqs", "200", "--n-presses", "12", "--directions", "normal",
                                         "--seconds", "20", "--measure", "5"};
  auto sweep = [&](std::vector<std::string> before, std::vector<std::string> after) {
    before.push_back("sweep");
    before.insert(before.end(), grid.begin(), grid.end());
    before.insert(before.end(), after.begin(), after.end());
    const SimRun r = runSim(before, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string desk = sweep({}, {});
  const std::string duct = sweep({"--preset", "duct"}, {});
  const std::string ductAfter = sweep({}, {"--preset", "duct"});
  const std::string weak = sweep({}, {"--secondary", "12:0.0001"});
  EXPECT_NE(desk.find("desk room:"), std::string::npos) << desk;
  EXPECT_NE(duct.find("duct room:"), std::string::npos) << duct;
  EXPECT_EQ(duct, ductAfter);
  EXPECT_NE(weak.find("desk room, secondary path 12:0.0001:"), std::string::npos) << weak;
  EXPECT_NE(desk, weak);
}

TEST_F(AncSimFiles, SeveralRoomsMakeOnePicture) {
  const SimRun r = runSim({"sweep", "--presets", "desk,duct", "--freqs", "200,250", "--n-presses", "0,12", "--seconds",
                        "5", "--measure", "2", "--plot", (dir_ / "sweep.png").string()},
                       dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> pngs;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().extension() == ".png") pngs.push_back(e.path().filename().string());
  }
  EXPECT_EQ(pngs, std::vector<std::string>{"sweep.png"});
}

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) fields.push_back(field);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

// A clipping room, the same room turned down as its report asks, and turned
// up first: the option to paste adds the turn-down to the gain given.
struct ClipRoom {
  std::vector<std::string> paths;
  bool clips;
  const char* turnDown;
};
const ClipRoom kClipRooms[] = {
    {{"--primary", "8:2.5", "--secondary", "12:0.4"}, true, "down by 13 dB (--primary-gain-db -13 "},
    {{"--primary", "8:2.5", "--secondary", "12:0.4", "--primary-gain-db", "-13"}, false, ""},
    {{"--primary", "8:2.5", "--secondary", "12:0.4", "--primary-gain-db", "3"}, true, "down by 16 dB (--primary-gain-db -13 "}};

TEST_F(AncSimFiles, ARunSaysFirstThatTheToneClipsAndItsClippedSecondsCarryNoReduction) {
  for (const ClipRoom& room : kClipRooms) {
    std::vector<std::string> args = room.paths;
    const fs::path csv = dir_ / "run.csv";
    args.insert(args.end(), {"--keys", "0:x*4", "--seconds", "8", "--csv", csv.string()});
    const SimRun r = runSim(args, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto clipLine = r.err.find("CLIPPING: the tone alone reaches the microphone at +");
    EXPECT_EQ(clipLine != std::string::npos, room.clips) << r.err;
    if (room.clips) {
      EXPECT_LT(clipLine, r.err.find("from[s]")) << "not said first:\n" << r.err;
      EXPECT_NE(r.err.find(" dBFS peak at 400 Hz"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(room.turnDown), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(" clipped clipped   never "), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("clipped clipped"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("clipped samples 0\n"), std::string::npos) << r.err;
    }
    std::istringstream lines(slurp(csv));
    std::string line;
    std::getline(lines, line);
    const std::vector<std::string> header = splitFields(line);
    ASSERT_EQ(header.size(), 12U) << line;
    ASSERT_EQ(header[2], "nr_db");
    ASSERT_EQ(header[11], "clipped");
    int clippedSeconds = 0, seconds = 0;
    while (std::getline(lines, line)) {
      const std::vector<std::string> f = splitFields(line);
      ASSERT_EQ(f.size(), 12U) << line;
      ++seconds;
      const bool clipped = std::stoll(f[11]) > 0;
      clippedSeconds += clipped ? 1 : 0;
      // A clipped second's reduction is an empty field, every other one a number.
      EXPECT_EQ(f[2].empty(), clipped) << line;
    }
    EXPECT_EQ(seconds, 8);
    EXPECT_EQ(clippedSeconds, room.clips ? 7 : 0);
  }
}

TEST_F(AncSimFiles, ASweepSaysFirstThatTheToneClipsAndItsClippedCellsCarryNoReduction) {
  for (const ClipRoom& room : kClipRooms) {
    std::vector<std::string> args = room.paths;
    const fs::path csv = dir_ / "sweep.csv", png = dir_ / "sweep.png";
    args.insert(args.end(), {"sweep", "--freqs", "200,400", "--n-presses", "0,8", "--seconds", "8", "--measure", "2",
                             "--jobs", "2", "--csv", csv.string(), "--plot", png.string()});
    const SimRun r = runSim(args, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto clipLine = r.out.find("CLIPPING: the tone alone reaches the microphone at or above full scale at 2 of 2");
    EXPECT_EQ(clipLine != std::string::npos, room.clips) << r.out;
    EXPECT_EQ(r.out.find(" clip ") != std::string::npos, room.clips) << r.out;
    if (room.clips) {
      EXPECT_LT(clipLine, r.out.find("f[Hz]")) << r.out;
      EXPECT_NE(r.out.find("best: none, the microphone clipped"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(room.turnDown), std::string::npos) << r.out;
    }
    EXPECT_TRUE(fs::exists(png));
    std::istringstream lines(slurp(csv));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "room,frequency_hz,direction,n_presses,step_size,nr_db,best_nr_db,time_to_10db_s,guard_firings,clipped");
    int cells = 0;
    while (std::getline(lines, line)) {
      // The room's name is quoted and holds commas: the figures follow its closing quote.
      const std::vector<std::string> f = splitFields(line.substr(line.rfind("\",") + 2));
      ASSERT_EQ(f.size(), 9U) << line;
      ++cells;
      EXPECT_EQ(f[4].empty(), room.clips) << line;  // nr_db
      EXPECT_EQ(f[5].empty(), room.clips) << line;  // best_nr_db: every second clipped
      EXPECT_EQ(f[6], "") << line;                  // time_to_10db_s: never, in either room
      EXPECT_EQ(std::stoll(f[8]) > 0, room.clips) << line;
    }
    EXPECT_EQ(cells, 8);
  }
}

// A recording of a clipping room replays with no reduction for its clipped
// seconds, and says first that the tone alone clipped the microphone.
TEST_F(AncSimFiles, AReplaySaysTheToneAloneClippedAndItsClippedSecondsCarryNoReduction) {
  for (const ClipRoom& room : kClipRooms) {
    const fs::path rec = dir_ / "rec", csv = dir_ / "replay.csv";
    fs::remove_all(rec);
    std::vector<std::string> args = room.paths;
    args.insert(args.end(), {"--seconds", "6", "--quiet", "--record", rec.string()});
    ASSERT_EQ(runSim(args, dir_).status, 0);
    const SimRun r = runSim({"replay", rec.string(), "--csv", csv.string()}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto clipLine = r.err.find("CLIPPING: the microphone clipped on the tone alone");
    EXPECT_EQ(clipLine != std::string::npos, room.clips) << r.err;
    EXPECT_EQ(r.err.find("NR none (the microphone clipped) in the last second") != std::string::npos, room.clips)
        << r.err;
    if (room.clips) {
      EXPECT_LT(clipLine, r.err.find(" s recorded;")) << r.err;
    }
    std::istringstream lines(slurp(csv));
    std::string line;
    std::getline(lines, line);
    int clippedSeconds = 0;
    while (std::getline(lines, line)) {
      const std::vector<std::string> f = splitFields(line);
      ASSERT_EQ(f.size(), 12U) << line;
      const bool clipped = std::stoll(f[11]) > 0;
      clippedSeconds += clipped ? 1 : 0;
      EXPECT_EQ(f[2].empty(), clipped) << line;
    }
    EXPECT_EQ(clippedSeconds, room.clips ? 5 : 0);
  }
}

// What the programs say of what they are given, as a user meets it: each
// row a program, its arguments (@ is the case's folder, with the files
// planted below), a fragment its standard error must hold, the exit status,
// and a file a refusal must not leave behind.
struct MessageCase {
  const char* name;
  const char* program;  // "sim" or "measure"
  std::vector<std::string> args;
  const char* said;
  int status;
  const char* notWritten = nullptr;
};

const std::vector<MessageCase>& messageCases() {
  static const std::vector<MessageCase> cases = {
      // A sound file the lab reads, in the lab's words, not the library's.
      {"missing response", "sim", {"--primary-wav", "@/nope.wav"}, "anc-sim: @/nope.wav: no such file\n", 2},
      {"response through a dangling link", "sim", {"--primary-wav", "@/dangling.wav"},
       "@/dangling.wav: a link to nothing (no such file)", 2},
      {"response that is a folder", "sim", {"--primary-wav", "@/folder"}, "@/folder: is a folder, not a sound file", 2},
      {"empty response", "sim", {"--primary-wav", "@/empty.wav"}, "@/empty.wav: is empty, not a sound file", 2},
      {"text named .wav", "sim", {"--secondary-wav", "@/text.wav"},
       "@/text.wav: not a WAV file, nor another sound file format that can be read", 2},
      {"WAV header cut short", "sim", {"--primary-wav", "@/cut.wav"}, "@/cut.wav: a damaged or incomplete WAV file", 2},
      {"missing response, measured", "measure", {"--primary-wav", "@/nope.wav", "--out", "@/out"},
       "anc-measure: @/nope.wav: no such file", 2},
      {"measured path that is text", "sim", {"--live", "--measured", "@/bad-measurement"},
       "@/bad-measurement/primary.wav: not a WAV file", 2},
      // Damaged input is refused, never read as a good one that holds less.
      {"response holding less than its header says", "sim", {"--primary-wav", "@/short.wav"},
       "@/short.wav: a damaged or incomplete WAV file (its header promises 4800 frames, but it holds 500)", 2},
      {"all-zero response", "sim", {"--primary-wav", "@/zero.wav"}, "@/zero.wav: channel 1 is silent", 2},
      {"response far below anything heard", "sim", {"--primary-wav", "@/tiny.wav"},
       "@/tiny.wav: channel 1 is silent (at most -800.0 dB of any signal comes through", 2},
      {"channel below 1", "sim", {"--primary-wav", "@/ir.wav:-1"},
       "@/ir.wav:-1: no channel '-1' of @/ir.wav; channels count from 1", 2},
      {"channel that is no number", "sim", {"--primary-wav", "@/ir.wav:left"},
       "@/ir.wav:left: no channel 'left' of @/ir.wav", 2},
      {"measured path far below anything heard", "sim", {"--live", "--measured", "@/quiet-measurement"},
       "@/quiet-measurement: a measured path is silent", 2},
      {"replay of a capture holding less than its header says", "sim", {"replay", "@/cut-capture"},
       "@/cut-capture/capture.wav: a damaged or incomplete WAV file (its header promises", 2},
      {"replay of empty keys", "sim", {"replay", "@/keys-empty"},
       "@/keys-empty/keys.csv: is empty; a recording's keys start with the line buffers_processed,code", 2},
      {"replay of keys without their header", "sim", {"replay", "@/keys-headless"},
       "@/keys-headless/keys.csv:1: not a recording's keys: its first line is '79,13', not buffers_processed,code", 2},
      {"replay of another CSV over the keys", "sim", {"replay", "@/keys-other"},
       "@/keys-other/keys.csv:1: not a recording's keys: its first line is 'second,", 2},
      {"replay of a key row of three columns", "sim", {"replay", "@/keys-wide"},
       "@/keys-wide/keys.csv:2: not BUFFERS,CODE in order: '79,13,7'", 2},
      {"replay of a key code no key has", "sim", {"replay", "@/keys-code"},
       "@/keys-code/keys.csv:2: key code 99999 is no key's", 2},
      {"replay of keys short of the summary's", "sim", {"replay", "@/keys-lost"},
       "@/keys-lost/keys.csv: holds 0 key codes; summary.txt says 1 were recorded", 2},
      {"replay of another buffer size", "sim", {"replay", "@/summary-frames"},
       "@/summary-frames/summary.txt:6: recorded in another format", 2},
      {"replay of another ring", "sim", {"replay", "@/summary-ring"},
       "@/summary-ring/summary.txt:6: recorded in another format", 2},
      {"replay of another rate", "sim", {"replay", "@/summary-rate"},
       "@/summary-rate/summary.txt:6: recorded in another format", 2},
      {"replay of another summary's version", "sim", {"replay", "@/summary-v9"},
       "@/summary-v9/summary.txt:1: not a summary this program reads: 'ANC station recording v9'", 2},
      {"replay of a summary that contradicts itself", "sim", {"replay", "@/summary-replayable"},
       "@/summary-replayable/summary.txt: replayable buffers: 10 does not fit buffers processed: 79 with no gap", 2},
      // A device of the virtual room that fails is the room's, no sound card's.
      {"measured room whose playback fails", "measure",
       {"--room", "duct", "--fail-playback-open", "--no-sweep", "--out", "@/out"},
       "anc-measure: the virtual room's playback device fails to open (--fail-playback-open)\n", 1},
      // replay on a folder that is no recording says what it is and what a
      // recording holds.
      {"replay of a measurement", "sim", {"replay", "@/measurement"},
       "@/measurement: a measurement (what anc-measure --out writes), not a recording; a recording is the folder "
       "anc-station --record DIR or anc-sim --record DIR wrote, holding capture.wav, playback.wav, keys.csv and "
       "summary.txt",
       2},
      {"replay of no folder", "sim", {"replay", "@/nowhere"}, "@/nowhere: no such folder; a recording is", 2},
      {"replay of an empty folder", "sim", {"replay", "@/folder"}, "@/folder: an empty folder, not a recording;", 2},
      {"replay of a file", "sim", {"replay", "@/text.wav"}, "@/text.wav: a file, not a folder;", 2},
      {"replay of another folder", "sim", {"replay", "@/other"},
       "@/other: not a recording (it holds no capture.wav);", 2},
      {"replay without its keys", "sim", {"replay", "@/no-keys"},
       "@/no-keys: not a whole recording: it has no keys.csv;", 2},
      {"replay of a capture that is text", "sim", {"replay", "@/text-capture"},
       "@/text-capture/capture.wav: not a WAV file", 2},
      {"replay of a capture at 44.1 kHz", "sim", {"replay", "@/fast-capture"},
       "@/fast-capture/capture.wav is not sampled at 8000 Hz", 2},
      // A picture's name says its format; none is refused as .jpg is, and
      // nothing is written.
      {"run picture without extension", "sim", {"--seconds", "2", "--plot", "@/run"},
       "@/run: pictures are PNG (.png) or SVG (.svg)", 2, "run"},
      {"run picture .jpg", "sim", {"--seconds", "2", "--plot", "@/run.jpg"}, "@/run.jpg: pictures are PNG", 2,
       "run.jpg"},
      // An option of a single run is refused by a sweep, not ignored.
      {"sweep with the autopilot", "sim", {"sweep", "--freqs", "200", "--autopilot"},
       "anc-sim: --autopilot belongs to a single run; 'sweep' has no such option\n", 2},
      {"sweep picture without extension", "sim", {"sweep", "--freqs", "200", "--plot", "@/sweep"},
       "@/sweep: pictures are PNG (.png) or SVG (.svg)", 2, "sweep"},
      {"replay picture without extension", "sim", {"replay", "@/recording", "--plot", "@/replay"},
       "@/replay: pictures are PNG (.png) or SVG (.svg)", 2, "replay"},
      {"measure picture without extension", "measure", {"--preset", "desk", "--no-sweep", "--out", "@/out", "--plot",
       "@/paths"}, "@/paths: pictures are PNG (.png) or SVG (.svg)", 2, "paths"},
      // A room of two given paths names the noise and head start it used.
      {"room of given paths, noise and head start given", "sim",
       {"--primary", "40:0.3", "--secondary", "12:0.4", "--noise-dbfs", "-90", "--head-start-ms", "5", "--seconds",
        "1"},
       "primary path 40:0.3, secondary path 12:0.4; sensor noise -90 dBFS (--noise-dbfs), head start 5 ms "
       "(--head-start-ms), ",
       0},
      {"room of given paths in the headset", "sim",
       {"--preset", "headset", "--primary-wav", "@/ir.wav", "--secondary-wav", "@/ir.wav", "--seconds", "1"},
       "secondary path from @/ir.wav; sensor noise -80 dBFS (the headset preset's), head start 2 ms (the default), ",
       0},
      {"room of given paths without noise", "sim",
       {"--primary", "40:0.3", "--secondary", "12:0.4", "--no-noise", "--seconds", "1"},
       "; no sensor noise (--no-noise), head start 2 ms (the default), ", 0},
      {"room of given paths in the duct", "sim", {"--preset", "duct", "--primary", "40:0.3", "--secondary", "12:0.4",
       "--seconds", "1"}, "; no sensor noise (the duct preset's), head start 2 ms (the default), ", 0},
      {"sweep of given paths", "sim",
       {"sweep", "--primary", "40:0.3", "--secondary", "12:0.4", "--noise-dbfs", "-90", "--freqs", "200",
        "--n-presses", "8", "--seconds", "5", "--measure", "2"},
       "", 0},
      {"measured room of given paths", "measure",
       {"--primary", "40:0.3", "--secondary", "12:0.4", "--noise-dbfs", "-90", "--head-start-ms", "5", "--repeat",
        "1", "--no-sweep", "--out", "@/out"},
       "", 0},
      // A room that changes needs the room it changes into, and only a room that changes has one.
      {"change without the room after", "sim", {"--change-at", "5", "--seconds", "6"},
       "anc-sim: --change-at needs the room after it: --primary-after, --secondary-after or both\n", 2},
      {"room after without a change", "sim", {"--secondary-after", "14:0.4", "--seconds", "6"},
       "--secondary-after requires --change-at", 2},
      {"a room that changes", "sim",
       {"--change-at", "2", "--secondary-after", "14:0.4,31:0.1", "--seconds", "4", "--plot", "@/change.png"},
       "\n     2.00       -  the room changes (--change-at)\n", 0},
      // Numbers no room has: nan passes every comparison with a range, and
      // a change after the end is a room nobody hears.
      {"primary gain of nan", "sim", {"--primary-gain-db", "nan", "--seconds", "1"},
       "anc-sim: --primary-gain-db: nan is not a number from -120 to 60\n", 2},
      {"secondary gain of nan, measured", "measure", {"--secondary-gain-db", "nan", "--no-sweep", "--out", "@/out"},
       "anc-measure: --secondary-gain-db: nan is not a number from -120 to 60\n", 2},
      {"change at nan", "sim", {"--change-at", "nan", "--secondary-after", "14:0.4", "--seconds", "4"},
       "anc-sim: --change-at: nan is not a number from 0 to 1e+07\n", 2},
      {"run of nan seconds", "sim", {"--seconds", "nan"}, "anc-sim: --seconds: nan is not a number from 0 to 1e+07\n", 2},
      {"change after the run", "sim", {"--change-at", "30", "--secondary-after", "14:0.4", "--seconds", "10"},
       "anc-sim: --change-at 30 s comes after the end of the run (--seconds 10)\n", 2},
      {"change after the sweep's runs", "sim",
       {"sweep", "--change-at", "30", "--secondary-after", "14:0.4", "--freqs", "200", "--seconds", "10"},
       "anc-sim: --change-at 30 s comes after the end of the runs (--seconds 10)\n", 2},
      {"change after the measurement", "measure",
       {"--preset", "desk", "--change-at", "60", "--secondary-after", "14:0.4", "--no-sweep", "--out", "@/out"},
       "anc-measure: --change-at 60 s comes after the end of each measurement (36.9 s of the room's time)\n", 2},
      // A loop.txt with what anc-measure never writes is a damaged one.
      {"measured head start beyond any int", "sim", {"--live", "--measured", "@/measurement-head-start-1e30"},
       "@/measurement-head-start-1e30/loop.txt: head_start_frames out of range (1e30; 0 to 8000 frames)", 2},
      {"measured head start of half a frame", "sim", {"--live", "--measured", "@/measurement-head-start-16.5"},
       "@/measurement-head-start-16.5/loop.txt: head_start_frames 16.5 is not a whole number of frames", 2},
      {"measured drift of 1e300 ppm", "sim", {"--live", "--measured", "@/measurement-drift-1e300"},
       "@/measurement-drift-1e300/loop.txt: drift_ppm out of range (1e300; -10000 to 10000 ppm)", 2},
      {"measured drift of -1e6 ppm", "sim", {"--live", "--measured", "@/measurement-drift--1e6"},
       "@/measurement-drift--1e6/loop.txt: drift_ppm out of range (-1e6; -10000 to 10000 ppm)", 2},
  };
  return cases;
}

std::string at(std::string text, const std::string& dir) {
  for (std::size_t i = text.find('@'); i != std::string::npos; i = text.find('@', i + dir.size())) {
    text.replace(i, 1, dir);
  }
  return text;
}

void writeWav(const fs::path& path, int rate, int channels, const std::vector<short>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path;
  sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size()) / channels);
  sf_close(f);
}

// A mono response at 8 kHz in 32-bit float, which holds gains far below
// what 16 bits can.
void writeFloatWav(const fs::path& path, const std::vector<double>& gains) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path;
  sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
  sf_writef_double(f, gains.data(), static_cast<sf_count_t>(gains.size()));
  sf_close(f);
}

TEST_F(AncSimFiles, WhatTheProgramsSayOfWhatTheyAreGiven) {
  const std::string d = dir_.string();
  fs::create_directories(dir_ / "folder");
  fs::create_symlink(dir_ / "gone.wav", dir_ / "dangling.wav");
  plant("empty.wav", "");
  plant("text.wav", "not a sound\n");
  writeWav(dir_ / "ir.wav", 8000, 1, {0, 0, 3000, 1000});
  const std::string whole = slurp(dir_ / "ir.wav");
  plant("cut.wav", whole.substr(0, 20));
  fs::create_directories(dir_ / "other");
  std::ofstream(dir_ / "other" / "notes.txt") << "notes\n";
  // A recording, and copies of it with a fault each.
  ASSERT_EQ(runSim({"--seconds", "2", "--quiet", "--record", d + "/recording"}, dir_).status, 0);
  for (const char* copy : {"no-keys", "text-capture", "fast-capture"}) fs::copy(dir_ / "recording", dir_ / copy);
  fs::remove(dir_ / "no-keys" / "keys.csv");
  std::ofstream(dir_ / "text-capture" / "capture.wav") << "not a sound\n";
  writeWav(dir_ / "fast-capture" / "capture.wav", 44100, 1, std::vector<short>(400));
  // A response whose data stops at 500 of the 4800 frames its header gives,
  // one all zero and one far below anything a microphone hears.
  writeWav(dir_ / "long.wav", 8000, 1, std::vector<short>(4800, 1000));
  plant("short.wav", slurp(dir_ / "long.wav").substr(0, 44 + 1000));
  writeWav(dir_ / "zero.wav", 8000, 1, std::vector<short>(100, 0));
  writeFloatWav(dir_ / "tiny.wav", {0.0, 1e-40, 0.0});
  // Damaged copies of the recording: a capture cut short, keys and summaries
  // changed as an editor or another program would.
  const auto damaged = [&](const char* copy, const char* file, const std::string& from, const std::string& to) {
    fs::copy(dir_ / "recording", dir_ / copy);
    std::string text = slurp(dir_ / copy / file);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    std::ofstream(dir_ / copy / file, std::ios::binary) << text.replace(at, from.size(), to);
  };
  ASSERT_EQ(slurp(dir_ / "recording" / "keys.csv"), "buffers_processed,code\n79,13\n");
  damaged("keys-empty", "keys.csv", "buffers_processed,code\n79,13\n", "");
  damaged("keys-headless", "keys.csv", "buffers_processed,code\n", "");
  damaged("keys-other", "keys.csv", "buffers_processed,code\n79,13\n",
          "second,mic_dbfs,nr_db,a,b,c,d,e,f,g,h,i\n1,2,3,4,5,6,7,8,9,10,11,12\n");
  damaged("keys-wide", "keys.csv", "79,13", "79,13,7");
  damaged("keys-code", "keys.csv", "79,13", "79,99999");
  damaged("keys-lost", "keys.csv", "79,13\n", "");
  damaged("summary-frames", "summary.txt", "200 frames per buffer", "256 frames per buffer");
  damaged("summary-ring", "summary.txt", "ring of 40", "ring of 32");
  damaged("summary-rate", "summary.txt", "8000 Hz 16-bit", "16000 Hz 16-bit");
  damaged("summary-v9", "summary.txt", "ANC station recording\n", "ANC station recording v9\n");
  damaged("summary-replayable", "summary.txt", "replayable buffers: 79", "replayable buffers: 10");
  fs::copy(dir_ / "recording", dir_ / "cut-capture");
  fs::resize_file(dir_ / "cut-capture" / "capture.wav", fs::file_size(dir_ / "cut-capture" / "capture.wav") / 2);
  // A measurement, and a copy whose path is text.
  const bool measureBuilt = !std::string(ANC_MEASURE_PATH).empty();
  if (measureBuilt) {
    const SimRun m = runProgram(ANC_MEASURE_PATH, {"--preset", "desk", "--repeat", "1", "--no-sweep", "--out",
                                                   d + "/measurement"}, dir_);
    ASSERT_EQ(m.status, 0) << m.err;
    fs::copy(dir_ / "measurement", dir_ / "bad-measurement");
    std::ofstream(dir_ / "bad-measurement" / "primary.wav") << "not a sound\n";
    // Copies whose loop.txt has one value replaced.
    const std::string loop = slurp(dir_ / "measurement" / "loop.txt");
    for (const auto& [name, value] : {std::pair{"head_start_frames", "1e30"}, std::pair{"head_start_frames", "16.5"},
                                      std::pair{"drift_ppm", "1e300"}, std::pair{"drift_ppm", "-1e6"}}) {
      const fs::path copy = dir_ / (std::string("measurement-") + (name[0] == 'h' ? "head-start-" : "drift-") + value);
      fs::copy(dir_ / "measurement", copy);
      const std::size_t at = loop.find(std::string(name) + " ");
      ASSERT_NE(at, std::string::npos) << loop;
      const std::size_t end = loop.find('\n', at);
      std::ofstream(copy / "loop.txt") << loop.substr(0, at) + name + " " + value + loop.substr(end);
    }
    fs::copy(dir_ / "measurement", dir_ / "quiet-measurement");
    fs::remove(dir_ / "quiet-measurement" / "secondary.wav");
    writeFloatWav(dir_ / "quiet-measurement" / "secondary.wav", {0.0, 1e-40, 0.0});
  }

  for (const MessageCase& c : messageCases()) {
    SCOPED_TRACE(c.name);
    const bool measure = std::string(c.program) == "measure";
    const bool needsMeasurement =
        std::find_if(c.args.begin(), c.args.end(), [](const std::string& a) { return a.find("measurement") != std::string::npos; }) !=
        c.args.end();
    if ((measure || needsMeasurement) && !measureBuilt) continue;
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(at(a, d));
    const SimRun r = runProgram(measure ? ANC_MEASURE_PATH : ANC_SIM_PATH, args, dir_);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(at(c.said, d)), std::string::npos) << "standard error:\n" << r.err;
    // Never the library's words, nor the preset's for what it did not give.
    EXPECT_EQ(r.err.find("System error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("noise and timing"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("noise and timing"), std::string::npos) << r.out;
    if (c.notWritten != nullptr) {
      EXPECT_FALSE(fs::exists(dir_ / c.notWritten)) << c.notWritten << " was written";
    }
  }
}

// A FIFO given where a file is read, which no program writes to: refused
// at once, not waited on. Each run is bounded, so that a program that waits
// fails here instead of hanging the suite.
TEST_F(AncSimFiles, AFifoGivenAsAnInputIsRefusedWithoutWaiting) {
  const std::string d = dir_.string();
  ASSERT_EQ(::mkfifo((dir_ / "fifo.wav").c_str(), 0600), 0);
  ASSERT_EQ(runSim({"--seconds", "2", "--quiet", "--record", d + "/recording"}, dir_).status, 0);
  const auto withFifo = [&](const fs::path& from, const char* copy, const char* file) {
    fs::copy(dir_ / from, dir_ / copy);
    fs::remove(dir_ / copy / file);
    ASSERT_EQ(::mkfifo((dir_ / copy / file).c_str(), 0600), 0);
  };
  withFifo("recording", "fifo-capture", "capture.wav");
  withFifo("recording", "fifo-keys", "keys.csv");
  withFifo("recording", "fifo-summary", "summary.txt");
  const bool measureBuilt = !std::string(ANC_MEASURE_PATH).empty();
  if (measureBuilt) {
    ASSERT_EQ(runProgram(ANC_MEASURE_PATH, {"--preset", "desk", "--repeat", "1", "--no-sweep", "--out",
                                            d + "/measurement"}, dir_).status, 0);
    withFifo("measurement", "fifo-secondary", "secondary.wav");
    withFifo("measurement", "fifo-loop", "loop.txt");
  }
  const std::vector<MessageCase> cases = {
      {"response", "sim", {"--primary-wav", "@/fifo.wav", "--seconds", "1"},
       "anc-sim: @/fifo.wav: not a regular file (a device, a pipe or a socket), not a sound file", 2},
      {"response, measured", "measure", {"--primary-wav", "@/fifo.wav", "--no-sweep", "--out", "@/out"},
       "anc-measure: @/fifo.wav: not a regular file", 2},
      {"replayed capture", "sim", {"replay", "@/fifo-capture"}, "@/fifo-capture/capture.wav: not a regular file", 2},
      {"replayed keys", "sim", {"replay", "@/fifo-keys"}, "@/fifo-keys/keys.csv: not a regular file", 2},
      {"replayed summary", "sim", {"replay", "@/fifo-summary"}, "@/fifo-summary/summary.txt: not a regular file", 2},
      {"measured path", "sim", {"--live", "--measured", "@/fifo-secondary"},
       "@/fifo-secondary/secondary.wav: not a regular file", 2},
      {"measured loop", "sim", {"--live", "--measured", "@/fifo-loop"}, "@/fifo-loop/loop.txt: not a regular file", 2},
      {"measured loop for this start", "measure", {"--measured", "@/fifo-loop", "--this-start", "@/recording"},
       "@/fifo-loop/loop.txt: not a regular file", 1},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool measure = std::string(c.program) == "measure";
    const bool needsMeasurement = c.args.back().find("fifo-secondary") != std::string::npos ||
                                  c.args.back().find("fifo-loop") != std::string::npos;
    if ((measure || needsMeasurement) && !measureBuilt) continue;
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(at(a, d));
    const SimRun r = runProgram(measure ? ANC_MEASURE_PATH : ANC_SIM_PATH, args, dir_, 0, 20);
    ASSERT_NE(r.status, kTimedOut) << "still waiting after 20 s";
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(at(c.said, d)), std::string::npos) << "standard error:\n" << r.err;
  }
}

// An output that is a file the run reads or writes is refused before the
// run, however it is named (through a link, a `..`, a hard link, or a file
// not made yet), and the file stays as it was.
TEST_F(AncSimFiles, AnOutputOverAFileTheRunReadsOrWritesIsRefused) {
  const std::string d = dir_.string();
  ASSERT_EQ(runSim({"--seconds", "2", "--quiet", "--record", d + "/rec"}, dir_).status, 0);
  writeWav(dir_ / "ir.wav", 8000, 1, {0, 0, 3000, 1000});
  fs::create_symlink(dir_ / "rec" / "capture.wav", dir_ / "capture-link.png");
  fs::create_hard_link(dir_ / "rec" / "playback.wav", dir_ / "hard.csv");
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    const char* said;
    const char* kept;  // a file that must keep its bytes
  };
  const std::vector<Case> cases = {
      {"replay's csv over its capture", "sim", {"replay", "@/rec", "--csv", "@/rec/capture.wav"},
       "anc-sim: --csv @/rec/capture.wav: a file of the recording in @/rec, which this run replays", "rec/capture.wav"},
      {"replay's csv over its keys, through ..", "sim", {"replay", "@/rec", "--csv", "@/rec/../rec/keys.csv"},
       "--csv @/rec/../rec/keys.csv: a file of the recording in @/rec", "rec/keys.csv"},
      {"replay's picture through a link", "sim", {"replay", "@/rec", "--plot", "@/capture-link.png"},
       "--plot @/capture-link.png: a file of the recording in @/rec", "rec/capture.wav"},
      {"replay's csv, a hard link", "sim", {"replay", "@/rec", "--csv", "@/hard.csv"},
       "--csv @/hard.csv: a file of the recording in @/rec", "rec/playback.wav"},
      {"a run's csv over the keys it records", "sim", {"--seconds", "1", "--record", "@/new", "--csv", "@/new/keys.csv"},
       "--csv @/new/keys.csv: a file of the recording in @/new, which this run records into", nullptr},
      {"a run's csv over a later part", "sim",
       {"--seconds", "1", "--record", "@/new", "--csv", "@/new/playback-3.wav"}, "a file of the recording in @/new",
       nullptr},
      {"a run's csv over its response", "sim", {"--primary-wav", "@/ir.wav", "--seconds", "1", "--csv", "@/ir.wav"},
       "--csv @/ir.wav: a file this run reads", "ir.wav"},
      {"a run's csv over its microphone's WAV", "sim", {"--seconds", "1", "--wav-dir", "@", "--csv", "@/mic.wav"},
       "--csv @/mic.wav: a file this run writes", nullptr},
      {"two outputs in one file", "sim", {"--seconds", "1", "--csv", "@/both.png", "--plot", "@/both.png"},
       "--plot @/both.png: a file this run also writes (--csv)", nullptr},
      {"a sweep's csv over its response", "sim", {"sweep", "--primary-wav", "@/ir.wav", "--freqs", "200",
       "--n-presses", "8", "--seconds", "5", "--measure", "2", "--csv", "@/./ir.wav"},
       "--csv @/./ir.wav: the same file as @/ir.wav, a file this run reads", "ir.wav"},
      {"a measurement over the response it measures", "measure",
       {"--preset", "desk", "--primary-wav", "@/primary.wav", "--no-sweep", "--repeat", "1", "--out", "@"},
       "--out @/primary.wav: a file this run reads", "primary.wav"},
  };
  fs::copy_file(dir_ / "ir.wav", dir_ / "primary.wav");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool measure = std::string(c.program) == "measure";
    if (measure && std::string(ANC_MEASURE_PATH).empty()) continue;
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(at(a, d));
    const std::string before = c.kept != nullptr ? slurp(dir_ / c.kept) : "";
    const SimRun r = runProgram(measure ? ANC_MEASURE_PATH : ANC_SIM_PATH, args, dir_);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(at(c.said, d)), std::string::npos) << "standard error:\n" << r.err;
    if (c.kept != nullptr) {
      EXPECT_EQ(slurp(dir_ / c.kept), before) << c.kept << " was changed";
    }
    EXPECT_FALSE(fs::exists(dir_ / "new")) << "the recording was begun";
    EXPECT_TRUE(leftovers().empty());
  }
}

}  // namespace
}  // namespace anc
