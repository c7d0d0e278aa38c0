// The loop measurement on rooms whose paths are known: the sequence is a
// true maximum-length one, each preset's paths come back to the frame and
// within a fraction of a dB, the paths written for the room reproduce the
// loop they came from, drift is measured with its sign, and the directions
// and steps predicted are what the station then does.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/room/virtual_room.h"
#include "tools/lab/measure/measurement.h"
#include "tools/lab/sim/key_script.h"
#include "tools/lab/rooms/presets.h"
#include "tools/lab/cli/format.h"
#include "tools/lab/rooms/room_options.h"
#include "tools/lab/sim/shortfall.h"
#include "tools/lab/sim/simulation.h"
#include "tools/lab/sim/sweep.h"

namespace anc::measure {
namespace {

TEST(MaximumLengthSequence, EveryOrderHasTheTwoValuedAutocorrelation) {
  for (int order : {10, 11, 12, 13, 14, 15, 16, 17}) {
    const std::vector<int> s = maximumLengthSequence(order);
    const int n = (1 << order) - 1;
    ASSERT_EQ(static_cast<int>(s.size()), n);
    // N at lag 0, -1 at every other lag (a few spread over the period).
    for (int lag : {0, 1, 2, 3, n / 3, n / 2, n - 1}) {
      long long sum = 0;
      for (int i = 0; i < n; ++i) sum += s[static_cast<std::size_t>(i)] * s[static_cast<std::size_t>((i + lag) % n)];
      EXPECT_EQ(sum, lag == 0 ? n : -1) << "order " << order << ", lag " << lag;
    }
  }
}

StartResult measureRoom(const room::RoomConfig& config, const Plan& plan = Plan{}) {
  room::VirtualRoom room(config, {}, std::int64_t{kSampleRate} * 600);
  const Capture c = runStart(room, plan, [&room](std::int64_t) { return room.kbhit() == 0; });
  EXPECT_TRUE(c.complete);
  return analyse(c, plan);
}

std::vector<double> dense(const room::AcousticPath& p) {
  std::vector<double> h(static_cast<std::size_t>(p.length()), 0.0);
  for (const room::Tap& t : p.taps) h[static_cast<std::size_t>(t.delay)] += t.gain;
  return h;
}

int largest(const std::vector<double>& h) {
  int best = 0;
  for (int k = 0; k < static_cast<int>(h.size()); ++k) {
    if (std::fabs(h[static_cast<std::size_t>(k)]) > std::fabs(h[static_cast<std::size_t>(best)])) best = k;
  }
  return best;
}

struct RoomCase {
  const char* preset;
  int headStart;  // frames
};

class PresetPaths : public ::testing::TestWithParam<RoomCase> {};

TEST_P(PresetPaths, ComeBackToTheFrameAndWithinHalfADecibel) {
  room::RoomConfig config = rooms::findPreset(GetParam().preset)->config();
  config.headStartFrames = GetParam().headStart;
  const StartResult r = measureRoom(config);
  const RoomPaths paths = roomPaths(r);
  EXPECT_EQ(r.clipped, 0);
  for (const auto& [measured, configured, loop, name] :
       {std::tuple{&paths.primary, &config.primary, &r.primary, "primary"},
        std::tuple{&paths.secondary, &config.secondary, &r.secondary, "secondary"}}) {
    const std::vector<double> truth = dense(*configured);
    // The loop's delay: the ring's second, the path, less the head start.
    EXPECT_EQ(loop->delay, kRingDepth * kFramesPerBuffer + largest(truth) - config.headStartFrames) << name;
    // In the room's terms: each configured tap at its delay, the head start as it was.
    EXPECT_EQ(largest(*measured) - paths.headStartFrames, largest(truth) - config.headStartFrames) << name;
    for (double f = 50.0; f <= 3950.0; f += 50.0) {
      // The same delay reference for both: what the room hears at f.
      const double m = std::abs(std::complex<double>(responseAt(*measured, f).re, responseAt(*measured, f).im));
      const double t = std::abs(std::complex<double>(responseAt(truth, f).re, responseAt(truth, f).im));
      EXPECT_NEAR(20.0 * std::log10(m / t), 0.0, 0.5) << name << " at " << f << " Hz";
    }
  }
  EXPECT_NEAR(r.driftPpm, 0.0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Rooms, PresetPaths,
                         ::testing::Values(RoomCase{"duct", 16}, RoomCase{"desk", 16}, RoomCase{"headset", 16},
                                           RoomCase{"desk", 345}, RoomCase{"duct", 0}),
                         [](const ::testing::TestParamInfo<RoomCase>& i) {
                           return std::string(i.param.preset) + "_head_start_" + std::to_string(i.param.headStart);
                         });

TEST(RoomPathsFromAMeasurement, ReproduceTheLoopTheyCameFromToTheFrame) {
  // A loop shorter than the ring, as a sound server makes it: the paths
  // need a head start of their own.
  room::RoomConfig config = rooms::findPreset("desk")->config();
  config.headStartFrames = 345;
  const StartResult first = measureRoom(config);
  const RoomPaths paths = roomPaths(first);
  room::RoomConfig again = config;
  again.primary = room::AcousticPath::fromSamples(paths.primary);
  again.secondary = room::AcousticPath::fromSamples(paths.secondary);
  again.headStartFrames = paths.headStartFrames;
  const StartResult second = measureRoom(again);
  EXPECT_EQ(second.primary.delay, first.primary.delay);
  EXPECT_EQ(second.secondary.delay, first.secondary.delay);
  EXPECT_NEAR(second.secondary.peak, first.secondary.peak, 1e-3);
}

struct LongLoop {
  const char* primary;
  const char* secondary;
  int order;
  int primaryDelay, secondaryDelay;    // the loop's, frames
  int primaryWraps, secondaryWraps;    // periods beyond the circular lag
};

class LoopsLongerThanAPeriod : public ::testing::TestWithParam<LongLoop> {};

// The ring's 7984 frames (one second less the 2 ms head start) plus the room.
TEST_P(LoopsLongerThanAPeriod, AreHeldByALongerSequenceAndSeenWhenTheyWrap) {
  const LongLoop c = GetParam();
  room::RoomConfig config = rooms::findPreset("desk")->config();
  config.primary = room::AcousticPath::parse(c.primary);
  config.secondary = room::AcousticPath::parse(c.secondary);
  Plan plan;
  plan.order = c.order;
  plan.periods = 2;
  const StartResult r = measureRoom(config, plan);
  EXPECT_EQ(r.primary.delay + r.primary.wrappedPeriods * plan.length(), c.primaryDelay);
  EXPECT_EQ(r.secondary.delay + r.secondary.wrappedPeriods * plan.length(), c.secondaryDelay);
  EXPECT_EQ(r.primary.wrappedPeriods, c.primaryWraps);
  EXPECT_EQ(r.secondary.wrappedPeriods, c.secondaryWraps);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, LoopsLongerThanAPeriod,
    ::testing::Values(LongLoop{"9000:0.3", "12:0.4", 15, 16984, 7996, 0, 0},   // 17,000 frames, held
                      LongLoop{"9000:0.3", "12:0.4", 14, 16984, 7996, 1, 0},   // aliased to 601 by order 14
                      LongLoop{"8500:0.3", "12:0.4", 14, 16484, 7996, 1, 0},   // aliased to 101
                      LongLoop{"12:0.4", "9000:0.3", 14, 7996, 16984, 0, 1},   // the right channel's
                      LongLoop{"40:0.3", "12:0.4", 14, 8024, 7996, 0, 0}));    // the desk, as always

TEST(SequenceOrder, IsTheShortestThatHoldsTheLoop) {
  for (const auto& [seconds, order] : {std::pair{1.2, 14}, std::pair{2.0, 14}, std::pair{2.1, 15},
                                       std::pair{Plan::kDefaultLongestLoopSeconds, 15}, std::pair{8.0, 16},
                                       std::pair{16.0, 17}}) {
    EXPECT_EQ(Plan::orderHolding(seconds), order) << seconds;
  }
  EXPECT_THROW(Plan::orderHolding(16.5), std::invalid_argument);
  EXPECT_EQ(maximumLengthSequence(17).size(), 131071U);
}

TEST(ReproductionLine, IsCheckedWithTheSimulatorsOwnOptions) {
  EXPECT_EQ(rooms::roomOptionsRefusal({"--head-start-ms", "2.000", "--primary", "40:0.3"}), "");
  EXPECT_NE(rooms::roomOptionsRefusal({"--head-start-ms", "924.875"}), "");
  EXPECT_NE(rooms::roomOptionsRefusal({"--primary-wav", "/nonexistent/primary.wav"}), "");
}

// What the drift measurement is good to in these rooms. Its error is a bias
// that follows the drift, not noise: largest at +-7 ppm (0.15 to 0.165),
// 0.09 at +-10, at most 0.03 below 5 ppm and from 20 on, in the desk and
// the duct alike; nine noise seeds move it by 0.013 ppm at most. The bound
// leaves 0.085 ppm above the worst, six times what the noise moves it.
constexpr double kDriftErrorPpm = 0.25;

TEST(ClockDrift, IsMeasuredWithTheSignOfTheRoomsDrift) {
  for (double ppm : {50.0, -100.0, 200.0}) {
    room::RoomConfig config = rooms::findPreset("duct")->config();
    config.driftPpm = ppm;
    const StartResult r = measureRoom(config);
    EXPECT_NEAR(r.driftPpm, ppm, kDriftErrorPpm) << ppm;
  }
}

// Every drift a pair of sound cards can have, both ways: measured within a
// quarter of a ppm, and taken for a drift, not for a loop that wrapped or
// lost audio. No drift at all reads as none.
TEST(ClockDrift, IsMeasuredFromAFewPpmToHundredsBothWays) {
  for (double ppm : {0.0, 1.0, -1.0, 5.0, -5.0, 7.0, -7.0, 10.0, -10.0, 20.0, -20.0, 30.0, -30.0, 50.0, -50.0, 70.0,
                     -70.0, 100.0, -100.0, 300.0, -300.0}) {
    room::RoomConfig config = rooms::findPreset("desk")->config();
    config.driftPpm = ppm;
    const StartResult r = measureRoom(config);
    EXPECT_NEAR(r.driftPpm, ppm, kDriftErrorPpm) << ppm;
    EXPECT_LE(r.lagJumpFrames, 1.0) << ppm;
    EXPECT_EQ(r.primary.wrappedPeriods, 0) << ppm;
    EXPECT_EQ(r.secondary.wrappedPeriods, 0) << ppm;
    // The drift taken out: the response is not smeared over the frames the
    // drift moved it through (300 ppm moves it by 10 frames a period, which
    // left 28 dB), and the delay is the one at the measured periods' middle.
    EXPECT_GT(r.primary.snrDb, 50.0) << ppm;
    EXPECT_GT(r.secondary.snrDb, 50.0) << ppm;
    const double middle = r.secondary.periodTime[r.secondary.periodTime.size() / 2];
    const double withinPeriod = std::fabs(ppm) * 1e-6 * Plan{}.length();
    EXPECT_NEAR(r.secondary.delay, 7996 - ppm * 1e-6 * middle, 1.5 + withinPeriod / 2.0) << ppm;
  }
}

// A reverberant path: its early sound arrives well before its loudest tap
// (58 ms), and its tail lasts 0.4 s. The noise comes from where only noise
// is, so the figure follows the level; without noise the whole response is
// kept, and the kept path has the room's gain at every tone.
TEST(ReverberantPath, IsMeasuredWholeAndItsNoiseWhereOnlyNoiseIs) {
  std::vector<double> reverb(3200, 0.0);
  std::uint64_t state = 7;
  for (std::size_t k = 16; k < reverb.size(); ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double u = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    reverb[k] = 0.2 * u * std::exp(-static_cast<double>(k) / 900.0);
  }
  reverb[16] = 0.15;   // the direct sound
  reverb[480] = 0.4;   // the loudest reflection, 58 ms in
  room::RoomConfig config = rooms::findPreset("desk")->config();
  config.primary = room::AcousticPath::fromSamples(reverb);
  std::vector<double> snr;
  for (double level : {-20.0, -40.0}) {
    Plan plan;
    plan.levelDbfs = level;
    snr.push_back(measureRoom(config, plan).primary.snrDb);
  }
  EXPECT_NEAR(snr[0] - snr[1], 20.0, 2.0) << snr[0] << " and " << snr[1] << " dB";

  config.sensorNoise = false;
  const StartResult quiet = measureRoom(config);
  EXPECT_GT(quiet.primary.keptEnergyShare, 0.999);
  const RoomPaths paths = roomPaths(quiet);
  // The room's path runs from its delay 0; the written one from the head start's lag on.
  std::vector<double> truth(paths.primary.size(), 0.0);
  for (std::size_t k = 0; k < reverb.size() && k < truth.size(); ++k) truth[k] = reverb[k];
  for (double f : {100.0, 200.0, 500.0, 1000.0, 2000.0, 3500.0}) {
    EXPECT_NEAR(responseAt(paths.primary, f).gainDb, responseAt(truth, f).gainDb, 0.1) << f << " Hz";
  }
  EXPECT_GE(quiet.primary.keptLast - quiet.primary.keptFirst + 1, 3000);
}

TEST(BadSetUps, ClippingAndSilenceAreSeen) {
  room::RoomConfig loud = rooms::findPreset("duct")->config();
  loud.secondary = room::AcousticPath::parse("16:1.5");
  Plan high;
  high.levelDbfs = -1.0;
  EXPECT_GT(measureRoom(loud, high).clipped, 0);
  EXPECT_EQ(measureRoom(loud).clipped, 0);

  room::RoomConfig deaf = rooms::findPreset("desk")->config();
  deaf.secondary = room::AcousticPath::parse("12:0.00001");
  const StartResult r = measureRoom(deaf);
  EXPECT_LT(r.secondary.snrDb, 20.0);
  EXPECT_GT(r.primary.snrDb, 60.0);

  room::RoomConfig dead = rooms::findPreset("desk")->config();
  dead.captureDiesAt = 3 * kSampleRate;
  room::VirtualRoom room(dead, {}, std::int64_t{kSampleRate} * 600);
  const Capture c = runStart(room, Plan{}, [&room](std::int64_t) { return room.kbhit() == 0; });
  EXPECT_FALSE(c.complete);
  EXPECT_LE(c.mic.size(), std::size_t{3 * kSampleRate});
}

// anc-measure's table, read back: frequency, direction, n presses, NR.
struct Prediction {
  double frequency = 0.0;
  std::string direction;
  int n = -1;
  double nrDb = 0.0;
};

// What `anc-measure --room ROOM --repeat 1 --jobs 2` printed, and the folder
// it wrote. The tests that read one room's report run as processes of their
// own: the first to need it runs anc-measure, under a lock, and the others
// read what it kept (keyed by the program's build, so a rebuild measures
// again). Two threads: the sound-server tests beside it need the machine
// to keep time.
struct Measured {
  std::string report;
  int status = -1;
};

// The same for a room given by its options, kept under NAME.
Measured measuredOnce(const std::string& name, const std::string& options) {
  namespace fs = std::filesystem;
  const fs::path program(ANC_MEASURE_PATH);
  const auto built = fs::last_write_time(program).time_since_epoch().count();
  const fs::path shared = fs::path(ANC_SHARED_DIR) / (name + "-" + std::to_string(built));
  fs::create_directories(shared.parent_path());
  const int lock = ::open((shared.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(lock, 0);
  ::flock(lock, LOCK_EX);
  Measured m;
  const fs::path reportFile = shared / "report.txt", statusFile = shared / "status";
  if (!fs::exists(statusFile)) {
    fs::remove_all(shared);
    fs::create_directories(shared);
    const std::string command = std::string(ANC_MEASURE_PATH) + " " + options + " --jobs 2 --out " +
                                (shared / "out").string() + " >" + reportFile.string() + " 2>/dev/null";
    const int status = std::system(command.c_str());
    std::ofstream(statusFile) << status;  // last: a measurement cut short is made again
  }
  std::ifstream(statusFile) >> m.status;
  std::ifstream in(reportFile);
  m.report.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return m;
}

Measured measuredOnce(const std::string& room) { return measuredOnce(room, "--room " + room + " --repeat 1"); }

// The noise loudspeaker's paths 8:0.8,12:1.2 bring the station's tone to the
// microphone above full scale at 45 tones: two tests read its report.
Measured clippingRoomMeasured() {
  return measuredOnce("clipping-room", "--primary 8:0.8,12:1.2 --secondary 12:0.4 --level -30 --repeat 1 --sweep-seconds 10");
}

std::vector<Prediction> predictionsIn(const std::string& report) {
  std::vector<Prediction> rows;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    Prediction row;
    double gain = 0.0, phase = 0.0;
    std::istringstream fields(line);
    if (!(fields >> row.frequency >> gain >> phase >> row.direction)) continue;
    if (row.direction == "reverse") fields.ignore(5);  // " (r)"
    std::string margin;
    fields >> margin >> row.n;
    double step = 0.0;
    std::string nr;
    fields >> step >> nr;
    row.nrDb = nr == ">=150" ? 150.0 : std::stod(nr);
    rows.push_back(row);
  }
  return rows;
}

// The desk's report the three tests below read, made first: ctest runs it
// as their fixture, so that they do not hold a slot each while it is made.
TEST(DeskReport, IsMeasuredOnceForTheTestsThatReadIt) {
  const Measured desk = measuredOnce("desk");
  ASSERT_EQ(desk.status, 0) << desk.report;
  EXPECT_NE(desk.report.find("  at 200 Hz (the start):"), std::string::npos) << desk.report;
}

TEST(ClippingRoomReport, IsMeasuredOnceForTheTestsThatReadIt) {
  const Measured room = clippingRoomMeasured();
  ASSERT_EQ(room.status, 0) << room.report;
  EXPECT_NE(room.report.find("CLIPPING: "), std::string::npos) << room.report;
}

TEST(Predictions, AreWhatTheStationDoesInThatRoomWithThoseKeys) {
  const Measured desk = measuredOnce("desk");
  const std::string& report = desk.report;
  ASSERT_EQ(desk.status, 0) << report;
  const std::vector<Prediction> rows = predictionsIn(report);
  ASSERT_EQ(rows.size(), 79U) << report;
  for (std::size_t i = 0; i < rows.size(); i += 3) {
    const Prediction& p = rows[i];
    ASSERT_GE(p.n, 0) << report;
    const bool reverse = p.direction == "reverse";
    double nr[2] = {0.0, 0.0};
    for (int flip = 0; flip < 2; ++flip) {
      sim::Scenario s;
      s.room = rooms::findPreset("desk")->config();
      s.room.seed = 7;  // another noise than the measurement's
      s.seconds = 30.0;
      s.keys = sim::settingKeys(p.frequency, p.n, flip == 1 ? !reverse : reverse);
      const sim::SimulationResult r = sim::runSimulation(s);
      nr[flip] = sim::windowNr(r.rows, 28.0, 30.0);
    }
    std::printf("%6.0f Hz %-8s n=%2d: predicted %6.1f dB, the station %6.1f dB, the other direction %6.1f dB\n",
                p.frequency, p.direction.c_str(), p.n, p.nrDb, nr[0], nr[1]);
    EXPECT_NEAR(nr[0], p.nrDb, 3.0) << p.frequency << " Hz";
    // Where the prediction cancels, the direction it names is the one that does.
    if (p.nrDb >= 20.0) {
      EXPECT_GT(nr[0], nr[1] + 10.0) << "the other direction does as well at " << p.frequency << " Hz";
    }
  }
}

// Keys are a promise that the reduction holds: a tone whose runs touch
// 10 dB for a second or two (the desk at 1350 Hz, 10 dB in the run's last
// second) gets none, and is told why, with fixes the room has tried.
TEST(Predictions, KeysOnlyForAReductionThatHoldsAndEveryOtherToneToldWhy) {
  const Measured desk = measuredOnce("desk");
  const std::string& report = desk.report;
  ASSERT_EQ(desk.status, 0) << report;
  const std::vector<Prediction> rows = predictionsIn(report);
  ASSERT_EQ(rows.size(), 79U) << report;
  std::istringstream in(report);
  std::map<double, std::string> keysAt, adviceAt;
  bool table = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(" f[Hz]", 0) == 0) table = true;
    double f = 0.0;
    char unit[4] = "";
    if (table && std::sscanf(line.c_str(), "%lf", &f) == 1 && line.find(" Hz  ") == std::string::npos) {
      keysAt[f] = line.substr(line.find_last_of(' ') + 1);
    }
    if (std::sscanf(line.c_str(), "%lf %3s", &f, unit) == 2 && std::string(unit) == "Hz") adviceAt[f] += line + "\n";
  }
  ASSERT_EQ(keysAt.size(), 79U) << report;
  for (const Prediction& p : rows) {
    const std::string& keys = keysAt[p.frequency];
    if (keys != "-") {
      EXPECT_GE(p.nrDb, 10.0) << p.frequency << " Hz: keys " << keys << " for a reduction that ends below 10 dB";
      EXPECT_EQ(adviceAt.count(p.frequency), 0U) << adviceAt[p.frequency];
      continue;
    }
    const std::string& advice = adviceAt[p.frequency];
    EXPECT_NE(advice.find("why: "), std::string::npos) << p.frequency << " Hz has neither keys nor a reason";
    // A fix says what it gave, or the report says nothing helps.
    const bool fixed = advice.find("fix: ") != std::string::npos && advice.find(" dB at the end (") != std::string::npos;
    EXPECT_TRUE(fixed || advice.find("nothing this tool can change helps") != std::string::npos) << advice;
    // Measured paths cannot be moved.
    EXPECT_EQ(advice.find("move the microphone"), std::string::npos) << advice;
  }
  EXPECT_EQ(keysAt[1350.0], "-") << report;
}

TEST(Answer, TheKeysAsPrintedAreTheKeysThePredictionRan) {
  for (const auto& [f, n, reverse] : {std::tuple{200.0, 8, false}, std::tuple{1000.0, 8, true},
                                      std::tuple{50.0, 0, false}, std::tuple{200.0, 0, false},
                                      std::tuple{3950.0, 28, true}}) {
    const std::vector<room::KeyEvent> want = sim::settingKeys(f, n, reverse);
    const std::vector<room::KeyEvent> got = sim::parseKeyScript(sim::settingKeysText(f, n, reverse));
    ASSERT_EQ(got.size(), want.size()) << sim::settingKeysText(f, n, reverse);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].code, want[i].code);
      EXPECT_EQ(got[i].frame, 0);
    }
  }
  EXPECT_EQ(sim::settingKeysText(1000.0, 8, true), "0:x*16,0:n*8,0:r");
  EXPECT_EQ(sim::settingKeysText(150.0, 1, false), "0:z,0:n");
  EXPECT_EQ(sim::settingKeysText(200.0, 0, false), "");
}

// What anc-sim's summary row says the reduction was at the end.
double simulatedNrEnd(const std::string& command) {
  FILE* p = popen((command + " 2>&1 >/dev/null").c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  const auto at = out.find(" updating ");
  if (at == std::string::npos) {
    ADD_FAILURE() << out;
    return 0.0;
  }
  return std::stod(out.substr(at + 10));
}

class AnswerInARoom : public ::testing::TestWithParam<const char*> {};

TEST_P(AnswerInARoom, PastedIntoTheSimulatorGivesThePredictedFigure) {
  const Measured measured = measuredOnce(GetParam());
  const std::string& report = measured.report;
  ASSERT_EQ(measured.status, 0) << report;
  const auto answer = report.find("  at 200 Hz (the start):");
  const auto line = report.find("  to see it: ");
  ASSERT_NE(answer, std::string::npos) << report;
  ASSERT_NE(line, std::string::npos) << report;
  std::istringstream fields(report.substr(answer + 25));
  std::string keys;
  double predicted = 0.0;
  fields >> keys >> predicted;
  // As printed: the program not on the PATH is named by its path, the keys quoted for the shell.
  const std::string command = report.substr(line + 13, report.find('\n', line) - line - 13);
  ASSERT_EQ(command.rfind(std::string(ANC_SIM_PATH) + " ", 0), 0U) << command;
  ASSERT_NE(command.find("--keys '" + keys + "' "), std::string::npos) << command;
  const double simulated = simulatedNrEnd(command);
  std::printf("%s: keys %s: predicted %.1f dB, anc-sim %.1f dB\n", GetParam(), keys.c_str(), predicted, simulated);
  EXPECT_NEAR(simulated, predicted, 1.5) << command;
}

INSTANTIATE_TEST_SUITE_P(Rooms, AnswerInARoom, ::testing::Values("desk", "headset"));

std::string runText(const std::string& command, int& status) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  status = pclose(p);
  return out;
}

// A later start of the station: the devices' offset has moved (here the
// head start), the room has not. The measurement made at one offset and
// the start's first seconds give the start's own loop delay and its keys.
struct LaterStart {
  const char* measuredRoom;  // anc-measure's room options
  const char* startRoom;     // the station's, recorded by anc-sim
  int shift;                 // frames the start's loop is longer; kRefused: not this room
  bool predict;
};
constexpr int kRefused = 1 << 30;

class KeysForThisStart : public ::testing::TestWithParam<LaterStart> {};

TEST_P(KeysForThisStart, FindItsLoopDelayFromTheTonesOnsetAndPredictWhatItGives) {
  const LaterStart c = GetParam();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("anc-this-start-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  int status = 0;
  std::string out = runText(std::string(ANC_MEASURE_PATH) + " " + c.measuredRoom + " --repeat 1 --no-sweep --out " +
                                (dir / "measured").string(),
                            status);
  ASSERT_EQ(status, 0) << out;
  out = runText(std::string(ANC_SIM_PATH) + " " + c.startRoom + " --seconds 4 --quiet --record " +
                    (dir / "start").string() + " >/dev/null",
                status);
  ASSERT_EQ(status, 0) << out;
  out = runText(std::string(ANC_MEASURE_PATH) + " --measured " + (dir / "measured").string() + " --this-start " +
                    (dir / "start").string() + " --jobs 2 --sweep-seconds 10" + (c.predict ? "" : " --no-sweep"),
                status);
  if (c.shift == kRefused) {
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("does not explain at any delay"), std::string::npos) << out;
    std::filesystem::remove_all(dir);
    return;
  }
  ASSERT_EQ(status, 0) << out;
  const auto at = out.find("(secondary), ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(std::stoi(out.substr(at + 13)), c.shift) << out;
  if (c.predict) {
    // The keys printed for this start give, pasted in its room, what was predicted.
    const auto answer = out.find("  at 200 Hz (the start):");
    ASSERT_NE(answer, std::string::npos) << out;
    std::istringstream fields(out.substr(answer + 25));
    std::string keys;
    double predicted = 0.0;
    fields >> keys >> predicted;
    const double simulated =
        simulatedNrEnd(std::string(ANC_SIM_PATH) + " " + c.startRoom + " --keys " + keys + " --seconds 10");
    std::printf("%s, started as %s: keys %s: predicted %.1f dB, anc-sim %.1f dB\n", c.measuredRoom, c.startRoom,
                keys.c_str(), predicted, simulated);
    EXPECT_NEAR(simulated, predicted, 1.5) << keys;
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, KeysForThisStart,
    ::testing::Values(LaterStart{"--room desk --head-start-ms 30", "--preset desk --head-start-ms 2", 224, true},
                      LaterStart{"--room desk", "--preset desk --head-start-ms 4.5", -20, true},  // half a period at 200 Hz: reverse
                      LaterStart{"--room desk --head-start-ms 5", "--preset desk --head-start-ms 5", 0, false},
                      // 1 s of reverberation: the onset is the direct sound and what follows.
                      LaterStart{"--room lecture --head-start-ms 40", "--preset lecture --head-start-ms 10", 240, false},
                      LaterStart{"--room desk", "--preset duct", kRefused, false}));

// Every room option means the virtual room: given to the sound card it
// would be ignored while the sequence plays aloud. With --this-start, which
// plays nothing, each is refused rather than ignored.
TEST(MeasuringTool, TakesEveryRoomOptionForTheVirtualRoomAndNoneWithThisStart) {
  struct Case {
    const char* args;
    const char* refused;  // the option --this-start names
  };
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("anc-measure-room-options-" + std::to_string(getpid()));
  for (const Case& c : {Case{"--primary-gain-db -3", "--primary-gain-db"},
                        Case{"--secondary-gain-db 7", "--secondary-gain-db"},
                        Case{"--change-at 30 --primary-after 40:0.3", "--change-at"},
                        Case{"--change-at 30 --secondary-after 14:0.4", "--change-at"},
                        Case{"--seed 5", "--seed"}}) {
    int status = 0;
    std::string out = runText(std::string(ANC_MEASURE_PATH) + " " + c.args + " --repeat 1 --no-sweep --out " +
                                  dir.string() + " 2>/dev/null",
                              status);
    EXPECT_EQ(out.rfind("anc-measure: the virtual room (desk room", 0), 0U) << c.args << "\n" << out;
    EXPECT_EQ(out.find("sound card"), std::string::npos) << c.args << "\n" << out;
    out = runText(std::string(ANC_MEASURE_PATH) + " --measured " + dir.string() + " --this-start " + dir.string() +
                      " " + c.args,
                  status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.args << "\n" << out;
    EXPECT_EQ(out, std::string("anc-measure: ") + c.refused + " measures; --this-start plays nothing and takes no " +
                       c.refused + "\n")
        << c.args;
  }
  std::filesystem::remove_all(dir);
}

// primary.wav, secondary.wav and loop.txt are one room: a set that cannot
// be written whole replaces none of the previous one (a new primary path
// beside an old secondary one would load in anc-sim as a room that never
// existed). Each in turn is a link to /dev/full, which refuses every write
// as a full disk does.
// What anc-measure tells of a loop that moved, in the virtual room: a stall
// of any length and at any time is named as the stall it is, a drift is
// measured and the run goes on, and only a loop that is longer than the
// sequence is called one. None is blamed on a sound system.
TEST(MeasuringTool, NamesEachCauseOfAMovedLoopAsItIs) {
  struct Case {
    const char* args;
    int status;
    const char* says;
  };
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("anc-measure-causes-" + std::to_string(getpid()));
  for (const Case& c : {Case{"--preset desk --stall-at 3 --stall-for 1", 1, "the virtual room's loop stalls there"},
                        Case{"--preset desk --stall-at 0.5 --stall-for 5", 1, "the virtual room's loop stalls there"},
                        Case{"--preset duct --stall-at 20 --stall-for 2", 1, "the virtual room's loop stalls there"},
                        Case{"--preset desk --stall-at 9 --stall-for 1.2 --drift-ppm 100", 1,
                             "the virtual room's loop stalls there"},
                        // Shorter than the ring's second: nothing is lost.
                        Case{"--preset desk --stall-at 3 --stall-for 0.5", 0, "clock drift: 0.00 "},
                        Case{"--preset desk --drift-ppm 300", 0, "clock drift: 300.0"},
                        Case{"--preset duct --drift-ppm 50", 0, "clock drift: 50.0"},
                        Case{"--preset desk --drift-ppm -100", 0, "clock drift: -99.9"},
                        Case{"--preset desk --primary 30000:0.5", 1, "--longest-loop 7 or more"},
                        Case{"--preset desk --primary 30000:0.5 --drift-ppm 100", 1, "--longest-loop 7 or more"}}) {
    int status = 0;
    const std::string out = runText(std::string(ANC_MEASURE_PATH) + " " + c.args + " --repeat 1 --no-sweep --out " + dir.string(),
                                    status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
    EXPECT_EQ(out.find("sound system"), std::string::npos) << c.args << "\n" << out;
    if (std::string(c.args).find("stall") != std::string::npos) {
      EXPECT_EQ(out.find("longer than the sequence"), std::string::npos) << c.args << "\n" << out;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(MeasurementFiles, ASetThatCannotBeWrittenWholeReplacesNothing) {
  namespace fs = std::filesystem;
  const std::vector<std::string> set = {"primary.wav", "secondary.wav", "loop.txt"};
  for (const std::string& failing : set) {
    const fs::path dir = fs::temp_directory_path() / ("anc-measure-set-" + std::to_string(getpid()) + "-" + failing);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const std::string& name : set) {
      if (name == failing) {
        fs::create_symlink("/dev/full", dir / name);
      } else {
        std::ofstream(dir / name) << "previous " << name;
      }
    }
    int status = 0;
    const std::string out = runText(std::string(ANC_MEASURE_PATH) + " --preset desk --no-sweep --out " + dir.string(),
                                    status);
    EXPECT_NE(status, 0) << failing;
    EXPECT_NE(out.find(failing + ": "), std::string::npos) << out;
    for (const std::string& name : set) {
      if (name == failing) continue;
      std::ifstream in(dir / name, std::ios::binary);
      const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(held.substr(0, 40), "previous " + name) << name << ", when " << failing << " cannot be written";
    }
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
    }
    fs::remove_all(dir);
  }
}

// The station plays its tone at 0.8 of full scale, whatever level the
// sequence measured at: taps of 0.8 and 1.2 four frames apart bring it to
// the microphone above full scale in three bands (below about 590 Hz, and
// within about 590 Hz of 2000 and of 4000 Hz). Those tones are said first,
// get no keys and no figure (the anti-noise that would cancel them is more
// than the loudspeaker plays, so they clip to the end), and each says by
// how much to turn the noise loudspeaker down; the tones between keep theirs.
TEST(Predictions, AToneThatAloneClipsTheMicrophoneGetsNoKeysAndIsNamedFirst) {
  const Measured measured = clippingRoomMeasured();
  const std::string& out = measured.report;
  ASSERT_EQ(measured.status, 0) << out;
  room::RoomConfig paths;
  paths.primary = room::AcousticPath::parse("8:0.8,12:1.2");
  const auto first = out.find("CLIPPING: at the station's level (its tone is 0.8 of full scale");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_LT(first, out.find("the keys to press")) << out;
  EXPECT_NE(out.find("at 45 of 79 frequencies", first), std::string::npos) << out;
  const auto start = out.find("at 200 Hz (the start):             the microphone clips (the tone alone at +3.");
  ASSERT_NE(start, std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find("peak): ", start), 47), "peak): turn the noise loudspeaker down by 10 dB") << out;
  int clippedRows = 0, figures = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    double f = 0.0, gain = 0.0, phase = 0.0;
    std::string direction;
    if (!(fields >> f >> gain >> phase >> direction) || line.find(" Hz ") != std::string::npos) continue;
    const sim::ToneClip clip = sim::toneClip(paths, f);
    // Within half a dB of full scale the measured path may fall either side.
    if (std::fabs(clip.peakDbfs) < 0.5) continue;
    if (clip.clips) {
      ++clippedRows;
      // No n, no step, no figure, no keys.
      EXPECT_NE(line.find("    -         -    clipped        -  -"), std::string::npos) << line;
      EXPECT_NE(out.find(cli::formatNumbers("%6.0f Hz  why: the tone alone reaches the microphone at %+.1f dBFS peak",
                                            f, clip.peakDbfs)),
                std::string::npos)
          << f << " Hz\n" << out;
    } else if (line.find("clipped") == std::string::npos) {
      ++figures;
    }
  }
  EXPECT_EQ(clippedRows, 45) << out;
  EXPECT_GE(figures, 30) << out;
  // The line to try is for a tone that does not clip.
  const auto tryIt = out.find("to see it: ");
  if (tryIt != std::string::npos) {
    const auto keys = out.find("--keys '0:", tryIt);
    ASSERT_NE(keys, std::string::npos);
    std::vector<room::KeyEvent> events = sim::parseKeyScript(out.substr(keys + 8, out.find('\'', keys + 8) - keys - 8));
    double f = kInitialControl.noiseFrequency;
    for (const room::KeyEvent& k : events) f += k.code == 'x' ? 50.0 : (k.code == 'z' ? -50.0 : 0.0);
    EXPECT_FALSE(sim::toneClip(paths, f).clips) << f << " Hz";
  }
}

// The CLIPPING line's option is the value to give in the room measured:
// the --primary-gain-db already on its primary path less the turn-down.
// Given so, no tone clips the microphone any more.
TEST(Predictions, TheClippingLinesGainIsTheOneToGiveInTheRoomMeasured) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("anc-measure-clip-gain-" + std::to_string(getpid()));
  const std::string measure = std::string(ANC_MEASURE_PATH) +
                              " --primary 8:1.2,12:0.8 --secondary 12:0.4 --level -30 --repeat 1 --no-sweep --out " +
                              dir.string() + " --primary-gain-db ";
  for (const int given : {0, 6, -2}) {
    int status = 0;
    std::string out = runText(measure + std::to_string(given), status);
    ASSERT_EQ(status, 0) << out;
    const auto line = out.find("CLIPPING: ");
    ASSERT_NE(line, std::string::npos) << out;
    const auto down = out.find("turn the noise loudspeaker down by ", line);
    ASSERT_NE(down, std::string::npos) << out;
    int turnDown = 0, option = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + down, "turn the noise loudspeaker down by %d dB (--primary-gain-db %d in the "
                                               "virtual room)", &turnDown, &option), 2)
        << out.substr(down);
    EXPECT_GT(turnDown, 0);
    EXPECT_EQ(option, given - turnDown) << "given " << given << ": " << out.substr(down);
    out = runText(measure + std::to_string(option), status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("CLIPPING"), std::string::npos) << "--primary-gain-db " << option << "\n" << out;
  }
  std::filesystem::remove_all(dir);
}

// A loud noise loudspeaker (8:1.3, +0.3 dBFS at the microphone) and a strong
// anti-noise one (12:3): the microphone clips until the anti-noise pulls it
// down, about a second after the tone arrives, and the run then holds 60 dB
// and more at 1000 Hz. That tone gets its keys with the seconds clipped,
// beside the turn-down that spares them, and anc-sim on the measured paths
// gives what each of them printed.
TEST(Predictions, AToneThatClipsOnlyUntilTheAntiNoisePullsItDownGetsKeysWithItsClippedSeconds) {
  int status = 0;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("anc-measure-clip-first-" + std::to_string(getpid()));
  const std::string out = runText(std::string(ANC_MEASURE_PATH) +
                                      " --primary 8:1.3 --secondary 12:3 --level -30 --repeat 1 --jobs 4 "
                                      "--sweep-seconds 20 --out " + dir.string(),
                                  status);
  ASSERT_EQ(status, 0) << out;
  room::RoomConfig paths;
  paths.primary = room::AcousticPath::parse("8:1.3");
  ASSERT_TRUE(sim::toneClip(paths, 1000.0).clips);
  // The CLIPPING line says the microphone shows nothing while it clips, not
  // that the tone can show no reduction: the table gives it keys.
  const auto clipping = out.find("CLIPPING: ");
  ASSERT_NE(clipping, std::string::npos) << out;
  const std::string clippingLine = out.substr(clipping, out.find('\n', clipping) - clipping);
  EXPECT_NE(clippingLine.find("shows no reduction while it does"), std::string::npos) << clippingLine;

  // The table's row: the keys, the figure, and how long it clipped first.
  std::istringstream lines(out);
  std::string row;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  1000 ", 0) == 0 && line.find(" Hz  ") == std::string::npos) row = line;
  }
  ASSERT_FALSE(row.empty()) << out;
  const auto keysAt = row.find("0:x*16,");
  ASSERT_NE(keysAt, std::string::npos) << row;
  const std::string keys = row.substr(keysAt, row.find(' ', keysAt) - keysAt);
  double clippedFor = 0.0;
  ASSERT_NE(row.find("(the microphone clips for its first"), std::string::npos) << row;
  ASSERT_EQ(std::sscanf(row.c_str() + row.find("(the microphone clips for its first"),
                        "(the microphone clips for its first %lf s)", &clippedFor), 1) << row;
  // The tone arrives one ring after the keys; it clips for a while after that, not to the end.
  EXPECT_GT(clippedFor, 1.5) << row;
  EXPECT_LT(clippedFor, 10.0) << row;
  const std::vector<Prediction> rows = predictionsIn(row);
  ASSERT_EQ(rows.size(), 1U) << row;
  const Prediction* at = &rows[0];
  EXPECT_GT(at->nrDb, 40.0) << row;
  // No reason, no "fix: none" for it: it has keys.
  EXPECT_EQ(out.find("  1000 Hz  why: "), std::string::npos) << out;

  // Beside them, the turn-down, with what it gains and costs.
  const auto keysLine = out.find("  1000 Hz  keys: " + keys + " -> ");
  ASSERT_NE(keysLine, std::string::npos) << out;
  EXPECT_NE(out.find(cli::formatNumbers("the microphone clipping for the first %.1f s)", clippedFor), keysLine),
            std::string::npos) << out;
  const auto orLine = out.find("  1000 Hz  or: turn the noise loudspeaker down by ", keysLine);
  ASSERT_NE(orLine, std::string::npos) << out;
  const std::string turnDown = out.substr(orLine, out.find('\n', orLine) - orLine);
  EXPECT_NE(turnDown.find(cli::formatNumbers(": it gains the %.1f s clipped", clippedFor)), std::string::npos) << turnDown;
  EXPECT_NE(turnDown.find(", it costs "), std::string::npos) << turnDown;
  double turnedDown = 0.0;
  ASSERT_EQ(std::sscanf(turnDown.c_str() + turnDown.find(" -> "), " -> %lf dB at the end", &turnedDown), 1) << turnDown;

  // Both as anc-sim gives them on the measured paths: the turn-down as its line to
  // run, the keys as the table printed them in the same room without it.
  const auto seeLine = out.find("  1000 Hz  see: ", orLine);
  ASSERT_NE(seeLine, std::string::npos) << out;
  const std::string see = out.substr(seeLine + 16, out.find('\n', seeLine) - seeLine - 16);
  const auto gain = see.find(" --primary-gain-db -");
  ASSERT_NE(gain, std::string::npos) << see;
  EXPECT_NE(see.find(" --primary-wav " + (dir / "primary.wav").string()), std::string::npos) << see;
  EXPECT_NEAR(simulatedNrEnd(see), turnedDown, 0.051) << see;
  const double kept = simulatedNrEnd(see.substr(0, gain) + " --keys '" + keys + "' --seconds 20");
  EXPECT_NEAR(kept, at->nrDb, 0.051) << keys;
  std::filesystem::remove_all(dir);
}


// Noise loudspeaker paths 8:0.8,12:1.2 clip the microphone at 45 tones; the
// CLIPPING line's turn-down (enough for the loudest of them) leaves the
// tones between, which do not clip, nearer the microphone's noise, and at
// one of them the keys found lose reduction. The line after it says so,
// and each of its figures is what anc-sim gives on the measured paths with
// those keys, with and without that turn-down.
TEST(Predictions, TheClippingLinesTurnDownSaysWhatItCostsWhereNoToneClips) {
  const Measured measured = clippingRoomMeasured();
  const std::string& out = measured.report;
  ASSERT_EQ(measured.status, 0) << out;
  const auto clipping = out.find("\nCLIPPING: ");
  ASSERT_NE(clipping, std::string::npos) << out;
  const auto down = out.find("turn the noise loudspeaker down by ", clipping);
  int turnDown = 0, option = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + down, "turn the noise loudspeaker down by %d dB (--primary-gain-db %d in the "
                                             "virtual room)", &turnDown, &option), 2) << out.substr(clipping);
  ASSERT_GT(turnDown, 0);
  // Right after it.
  const auto cost = out.find("\n  turned down so, ", clipping) + 1;
  ASSERT_NE(cost, 0U) << out;
  EXPECT_LT(cost, out.find("the keys to press")) << out;
  const std::string line = out.substr(cost, out.find('\n', cost) - cost);
  int tones = 0, keep = 0;
  double most = 0.0, frequency = 0.0, was = 0.0, is = 0.0;
  ASSERT_EQ(std::sscanf(line.c_str(), "  turned down so, the keys of the %d tone frequencies that do not clip keep "
                                      "their reduction (to 1 dB) at %d of them; at the others it costs up to %lf dB "
                                      "(%lf Hz: %lf -> %lf dB with its keys", &tones, &keep, &most, &frequency, &was, &is),
            6) << line;
  // Every tone with keys here is one that does not clip, and one of them loses.
  int keyed = 0;
  std::string row;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    std::istringstream fields(l);
    double f = 0.0, gain = 0.0, phase = 0.0;
    if (!(fields >> f >> gain >> phase) || l.find(" Hz ") != std::string::npos) continue;
    if (l.find("0:") != std::string::npos) ++keyed;
    if (f == frequency) row = l;
  }
  EXPECT_EQ(tones, keyed) << out;
  EXPECT_LT(keep, tones) << line;
  EXPECT_NEAR(most, was - is, 1e-9) << line;
  EXPECT_GE(most, 1.0) << line;
  // The tone's keys and figure are the table's.
  ASSERT_FALSE(row.empty()) << out;
  const std::vector<Prediction> rows = predictionsIn(row);
  ASSERT_EQ(rows.size(), 1U) << row;
  EXPECT_NEAR(rows[0].nrDb, was, 0.051) << row;
  const auto keysAt = row.find("0:");
  const std::string keys = row.substr(keysAt, row.find(' ', keysAt) - keysAt);

  // The line to see it runs those keys turned down; without the turn-down, the table's figure.
  const std::string seeAt = cli::formatNumbers("  to see it at %.0f Hz: ", frequency);
  const auto see = out.find(seeAt, cost);
  ASSERT_EQ(see, out.find('\n', cost) + 1) << out.substr(cost, 2000);
  const std::string command = out.substr(see + seeAt.size(), out.find('\n', see) - see - seeAt.size());
  const auto gain = command.find(cli::formatNumbers(" --primary-gain-db %.0f --keys '", -turnDown) + keys + "' ");
  ASSERT_NE(gain, std::string::npos) << command << "\n" << keys;
  EXPECT_NEAR(simulatedNrEnd(command), is, 0.051) << command;
  EXPECT_NEAR(simulatedNrEnd(command.substr(0, gain) + " --keys '" + keys + "' --seconds 10"), was, 0.051) << command;
}

}  // namespace
}  // namespace anc::measure
