// anc-station as a user meets it: on a pseudo-terminal, through a real
// sound server (a private PulseAudio whose null sink's monitor is the
// microphone: a linear, noiseless loopback of (L+R)/2). Run inside
// tests/pulse/pulse-session.sh; the NoSoundServer tests run outside it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/terminal/terminal_keyboard.h"
#include "support/pty_process.h"
#include "support/temp_folder.h"

namespace anc {
namespace {

using test::PtyProcess;
using namespace std::chrono_literals;

const std::string kStartMenu =
    "\r\n[z] Noise Freq Down, [x] Noise Freq Up\r\n[n] Step-Size  Down, [m] Step-Size  Up\r\n"
    "[j] ANC Update <=> Fix\r\n[r] Update Direction normal/reverse\r\n[space] ANC on/off\r\n[Enter] Stop\r\n\r\n";
const std::string kKeyMenu =
    "\r\n\r\n[z] Noise Freq Down, [x] Noise Freq Up\r\n[n] Step-Size  Down, [m] Step-Size  Up\r\n"
    "[j] ANC Update <=> Fix\r\n[space] ANC on/off\r\n[Enter] Stop\r\n\r\n";

bool inPulseSession() { return std::getenv("ANC_PULSE_SERVER_PID") != nullptr; }

// How many times a test that repeats a start starts the station: its own
// number, or fewer where ANC_TEST_STARTS says so. A sanitizer's suite sets
// 1: each repeat runs the same code again, and what repeats check (every
// start's own loop, its own keys) is the plain suite's to show.
int startsOf(int wanted) {
  const char* cap = std::getenv("ANC_TEST_STARTS");
  const int n = cap != nullptr ? std::atoi(cap) : 0;
  return n > 0 ? std::min(n, wanted) : wanted;
}

// Records the sink's monitor, as the station's microphone hears it.
class MonitorRecording {
 public:
  explicit MonitorRecording(std::string path) : path_(std::move(path)) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, STDOUT_FILENO);
      execlp("parec", "parec", "--latency-msec=20", "--rate=8000", "--channels=1", "--format=s16le", "--raw",
             "-d", "anc.monitor", static_cast<char*>(nullptr));
      _exit(127);
    }
    started_ = std::chrono::steady_clock::now();
  }
  ~MonitorRecording() { stop(); }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::vector<short> samples() const { return test::readRawSamples(path_); }
  // Samples recorded so far; waits until the recording is live.
  std::size_t liveSamples() const {
    for (int i = 0; i < 200; ++i) {
      const std::size_t n = samples().size();
      if (n > 800) return n;
      std::this_thread::sleep_for(25ms);
    }
    return samples().size();
  }
  double secondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
};

double rms(const std::vector<short>& s, std::size_t from, std::size_t count) {
  double e = 0.0;
  std::size_t n = 0;
  for (std::size_t i = from; i < from + count && i < s.size(); ++i, ++n) e += double(s[i]) * s[i];
  return n == 0 ? 0.0 : std::sqrt(e / static_cast<double>(n)) / 32768.0;
}

std::size_t onset(const std::vector<short>& s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (std::abs(int{s[i]}) > 1000) return i;
  }
  return s.size();
}

// A free port on the loopback, for a live view.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The station's live view's event stream, read until it holds `until` or
// `seconds` pass.
std::string liveEvents(int port, const std::string& until, int seconds) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (write(fd, request.data(), request.size()) > 0) {
      timeval t{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      char buf[8192];
      while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  return got;
}

// One event of the station's live view: what its back-end counted.
std::string liveCounters(int port) {
  const std::string got = liveEvents(port, "\"xruns\"", 3);
  std::string out;
  for (const char* key : {"\"buffers\"", "\"underrun\"", "\"lost\"", "\"xruns\""}) {
    const auto at = got.rfind(key);
    if (at != std::string::npos) out += got.substr(at, got.find(',', at) - at) + " ";
  }
  return out.empty() ? "(the live view did not answer)" : out;
}

std::string tempPath(const char* name) { return "/tmp/anc-e2e-" + std::to_string(getpid()) + "-" + name; }

TEST(StationOnSoundServer, ConsoleBytesSilenceThenToneAndEnterEndsWithZero) {
  ASSERT_TRUE(inPulseSession()) << "run inside tests/pulse/pulse-session.sh";
  MonitorRecording monitor(tempPath("tone.raw"));
  const std::size_t launch = monitor.liveSamples();
  PtyProcess station({ANC_STATION_PATH});
  ASSERT_TRUE(station.readUntil(kStartMenu, 10000)) << station.read(0);
  // Anti-noise off before the first update (frame 1000): the monitor then
  // carries the left channel alone, L/2.
  station.type(" ");
  ASSERT_TRUE(station.readUntil("ANC off\r\n", 5000));
  const termios running = station.mode();
  EXPECT_EQ(running.c_lflag & (ICANON | ECHO), 0U);  // raw while it runs
  EXPECT_NE(running.c_lflag & ISIG, 0U);             // signal keys kept

  std::this_thread::sleep_for(3s);
  station.type("x");
  ASSERT_TRUE(station.readUntil("Ferquency =   250[Hz]\r\n", 5000));
  station.type("\r");
  const int status = station.wait(10000);
  monitor.stop();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Exactly the menus and the message, nothing else.
  EXPECT_EQ(station.read(200),
            kStartMenu + kKeyMenu + "ANC off\r\n" + kKeyMenu + "Ferquency =   250[Hz]\r\n" + kKeyMenu);
  const termios after = station.mode();
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), ICANON | ECHO);

  // One second of primed silence, then the 200 Hz tone at 0.8 of full scale
  // on the left: (L+R)/2 = 0.4 at the monitor with the right silent.
  const std::vector<short> s = monitor.samples();
  const std::size_t start = onset(s, launch);
  ASSERT_LT(start, s.size());
  const double silence = (static_cast<double>(start) - static_cast<double>(launch)) / 8000.0;
  // At least the primed second; the rest is start-up and the server's latency.
  EXPECT_GT(silence, 0.95);
  EXPECT_LT(silence, 3.0);
  std::printf("silence before the tone: %.3f s\n", silence);
  int peak = 0;
  std::vector<std::size_t> crossings;
  for (std::size_t i = start + 800; i < start + 7200 && i < s.size(); ++i) {
    peak = std::max(peak, std::abs(int{s[i]}));
    if ((s[i - 1] < 0) != (s[i] < 0)) crossings.push_back(i);
  }
  EXPECT_NEAR(peak, 13107, 3);  // 0.4 x 32768
  // 200 Hz: a period is 40 frames. The median of the periods between every
  // other zero crossing (a sample at exactly 0 makes the half periods 19
  // and 21), so that a few milliseconds the server drops on a starved
  // machine do not read as another frequency.
  ASSERT_GT(crossings.size(), 100U);
  std::vector<std::size_t> periods;
  for (std::size_t k = 2; k < crossings.size(); ++k) periods.push_back(crossings[k] - crossings[k - 2]);
  std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
  EXPECT_EQ(periods[periods.size() / 2], 40U);
}

// The loopback's delay (the ring's second plus the server's latency) changes
// from one start to the next by a few tens of frames, so the phase of the
// anti-noise path at the tone, and with it the direction that converges,
// differs between starts: at 200 Hz 32 frames turn it by 288 degrees, and
// where it lies near 90 degrees neither direction cancels. Each 50 Hz turns
// it by an amount that depends on the delay too (45 degrees for 7700 frames,
// none at all for 8000), so no fixed list of tries is sure to hold a good
// one. What an operator does at the loopback: a small step, then both
// directions at 200 Hz and up, each kept at once if the tone falls fast
// (within about 35 degrees of the best phase it falls by 1.6 dB a second or
// more) and otherwise left after 5 s; if none falls fast, back to the one
// that fell fastest; a kept try that stops falling starts the search
// again. (The virtual room with the loopback's paths,
// anc-sim sweep --primary 0:0.5 --secondary 0:0.5 --no-noise, shows the same.)
struct CancelOutcome {
  bool reached = false;
  double best = 0.0;       // dB, the lowest second against the reference
  double reference = 0.0;  // RMS of the tone before anything is cancelled
  double reachedAt = -1.0; // s after launch
  std::size_t tries = 0;
  std::string log;         // the levels second by second, and the keys
};

// The keys that move the station from one (frequency, direction) to another.
std::string keysBetween(int fromHz, bool fromReverse, int toHz, bool toReverse) {
  std::string keys(static_cast<std::size_t>(std::abs(toHz - fromHz) / 50), toHz > fromHz ? 'x' : 'z');
  if (fromReverse != toReverse) keys += 'r';
  return keys;
}

CancelOutcome cancelOnTheLoopback(PtyProcess& station, const MonitorRecording& monitor, double launchedAt,
                                  double withinSeconds, double targetDb) {
  // A second of loop delay wants a small step: 16 presses of n (0.148).
  station.type(std::string(16, 'n'));
  struct Try {
    int hz;
    bool reverse;
  };
  const Try kTries[] = {{200, false}, {200, true}, {250, false}, {250, true}, {300, false},
                        {300, true},  {350, false}, {350, true}, {400, false}, {400, true}};
  constexpr double kFast = -1.6;   // dB a second: a try this good is kept
  constexpr double kStall = -0.5;  // dB a second: a kept try this slow is left
  std::size_t tryIndex = 0, steepest = 0;
  double steepestSlope = 0.0;
  bool settled = false;  // on a try for good, while it keeps falling
  double tryStart = -1.0, levelAtTwo = 0.0;
  double checkedAt = 0.0, levelChecked = 0.0;  // where a kept try was last seen falling
  CancelOutcome o;
  const auto moveTo = [&](std::size_t next, double slope, double t) {
    const std::string keys =
        keysBetween(kTries[tryIndex].hz, kTries[tryIndex].reverse, kTries[next].hz, kTries[next].reverse);
    char tried[96];
    std::snprintf(tried, sizeof tried, "  %.1f dB/s; to %d Hz %s: keys %s\n", slope, kTries[next].hz,
                  kTries[next].reverse ? "reverse" : "normal", keys.empty() ? "(none)" : keys.c_str());
    o.log += tried;
    if (!keys.empty()) station.type(keys);
    tryIndex = next;
    tryStart = t;
    ++o.tries;
  };
  while (monitor.secondsSinceStart() - launchedAt < withinSeconds && !o.reached) {
    std::this_thread::sleep_for(1s);
    const std::vector<short> s = monitor.samples();
    const std::size_t start = onset(s, static_cast<std::size_t>(launchedAt * 8000));
    if (start + 8000 > s.size()) continue;
    o.reference = rms(s, start + 800, 6400);  // the tone before anything is cancelled (0.4 / sqrt 2)
    const double now = rms(s, s.size() - 8000, 8000);
    const double db = 20.0 * std::log10(std::max(now, 1e-9) / o.reference);
    const double t = monitor.secondsSinceStart() - launchedAt;
    o.best = std::min(o.best, db);
    o.reached = db <= targetDb;
    if (o.reached) o.reachedAt = t;
    char line[96];
    std::snprintf(line, sizeof line, "  %5.1f s: %7.1f dB, %.1f s of sound recorded\n", t, db,
                  static_cast<double>(s.size()) / 8000.0);
    o.log += line;
    if (tryStart < 0.0) tryStart = t;
    if (o.reached) continue;
    if (settled) {
      // A sound server that drops or inserts sound on a loaded machine moves
      // the loop's delay, and the kept try may stop cancelling: when it no
      // longer falls, the search starts again from the first try.
      if (std::isnan(levelChecked)) {
        // Moved to this try: its level counts once the ring's second is past.
        if (t >= checkedAt) {
          checkedAt = t;
          levelChecked = db;
        }
        continue;
      }
      if (t - checkedAt < 5.0) continue;
      const double slope = (db - levelChecked) / (t - checkedAt);
      checkedAt = t;
      levelChecked = db;
      if (slope <= kStall) continue;
      settled = false;
      steepestSlope = 0.0;
      steepest = 0;
      moveTo(0, slope, t);
      continue;
    }
    // A try is heard after the ring's second; its first second of level
    // still holds the try before.
    if (t - tryStart < 2.5) levelAtTwo = db;
    if (t - tryStart < 5.0) continue;
    const double slope = (db - levelAtTwo) / (t - tryStart - 2.0);
    if (slope < steepestSlope) {
      steepestSlope = slope;
      steepest = tryIndex;
    }
    // Kept when it falls fast, or when it fell fastest of all the tries.
    const bool last = tryIndex + 1 >= std::size(kTries);
    if (slope <= kFast || (last && steepest == tryIndex)) {
      settled = true;
      checkedAt = t;
      levelChecked = db;
    } else {
      moveTo(last ? steepest : tryIndex + 1, slope, t);
      settled = last;
      checkedAt = t + 2.0;
      levelChecked = std::nan("");
    }
  }
  o.tries += 1;
  return o;
}

TEST(StationOnSoundServer, OperatorsKeysCancelTheToneByFortyDb) {
  ASSERT_TRUE(inPulseSession()) << "run inside tests/pulse/pulse-session.sh";
  MonitorRecording monitor(tempPath("cancel.raw"));
  monitor.liveSamples();  // the recorder is running before the station starts
  const double launchedAt = monitor.secondsSinceStart();
  // The live view tells, should the tone not fall, whether the sound system
  // lost or inserted sound on the way (each moves the loop's delay).
  const int port = freePort();
  PtyProcess station({ANC_STATION_PATH, "--monitor", "127.0.0.1:" + std::to_string(port)});
  // A loaded machine may take a while to start it.
  ASSERT_TRUE(station.readUntil(kStartMenu, 30000)) << station.read(0);
  const CancelOutcome o = cancelOnTheLoopback(station, monitor, launchedAt, 190.0, -40.0);
  const std::string counters = liveCounters(port);
  station.type("\r");
  const int status = station.wait(10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(o.reached) << "best reduction " << o.best << " dB against a reference of " << o.reference
                         << "; the back-end counted: " << counters << "; the longest pause between typed keys "
                         << station.longestPauseMs() << " ms (20 asked)\nthe levels:\n" << o.log
                         << "the station printed:\n" << station.read(0);
  EXPECT_GT(o.reference, 0.2) << o.log;
  std::printf("reduction reached %.1f dB after %zu tries; the back-end counted: %s\nthe levels:\n%s", o.best,
              o.tries, counters.c_str(), o.log.c_str());
}

// The station tuned by its autopilot alone, five starts: no key from the
// test but the Enter that ends each. The level is the microphone's over the
// last 2 s against the tone's as first heard.
TEST(StationOnSoundServer, TheAutopilotBringsTheToneFortyDbDownWithinFortySeconds) {
  ASSERT_TRUE(inPulseSession()) << "run inside tests/pulse/pulse-session.sh";
  MonitorRecording monitor(tempPath("autopilot.raw"));
  monitor.liveSamples();
  int startedAgain = 0;
  for (int start = 1; start <= startsOf(5); ++start) {
    const double launchedAt = monitor.secondsSinceStart();
    // The live view tells, should the tone not fall, whether the station or
    // the sound system was starved.
    const int port = freePort();
    PtyProcess station({ANC_STATION_PATH, "--autopilot", "--monitor", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(station.readUntil(kStartMenu, 30000)) << station.read(0);
    double reachedAt = -1.0, best = 0.0;
    std::string log;
    while (monitor.secondsSinceStart() - launchedAt < 40.0 && reachedAt < 0.0) {
      std::this_thread::sleep_for(500ms);
      const std::vector<short> s = monitor.samples();
      const std::size_t heard = onset(s, static_cast<std::size_t>(launchedAt * 8000));
      if (heard + 3 * 8000 > s.size()) continue;
      const double reference = rms(s, heard + 800, 6400);
      const double db = 20.0 * std::log10(std::max(rms(s, s.size() - 16000, 16000), 1e-9) / reference);
      best = std::min(best, db);
      if (db <= -40.0) reachedAt = monitor.secondsSinceStart() - launchedAt;
      char line[64];
      std::snprintf(line, sizeof line, " %.1f", db);
      log += line;
    }
    const std::string counters = reachedAt < 0.0 ? liveCounters(port) : "";
    station.type("\r");
    const int status = station.wait(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string said = station.read(0);
    // A start in which the autopilot never heard the tone through the
    // station's microphone (it says "nothing heard"), while the loudspeaker
    // played it, is the sound server's capture failing, not the autopilot:
    // a starved two-core machine saw it once in five starts. It is started
    // again, twice at most in the test.
    if (reachedAt < 0.0 && !log.empty() && said.find("nothing heard at the end") != std::string::npos &&
        startedAgain < 2) {
      ++startedAgain;
      std::printf("start %d: the station's microphone heard no tone (the back-end counted: %s; the levels:%s): "
                  "started again\n", start, counters.c_str(), log.c_str());
      --start;
      continue;
    }
    EXPECT_GE(reachedAt, 0.0) << "start " << start << ": best " << best << " dB; the back-end counted: " << counters
                              << "; the levels:" << log << "\nthe station said:\n" << said;
    // What the autopilot said it did, for the log.
    std::string pressed;
    for (std::size_t at = said.find("autopilot at "); at != std::string::npos; at = said.find("autopilot at ", at + 1)) {
      pressed += "    " + said.substr(at, said.find_first_of("\r\n", at) - at) + "\n";
    }
    std::printf("start %d: 40 dB %s (best %.1f dB)\n%s", start,
                reachedAt < 0.0 ? "not reached in 40 s" : ("after " + std::to_string(reachedAt).substr(0, 4) + " s").c_str(),
                best, pressed.c_str());
  }
}

// Runs a command; its exit status and standard output.
std::pair<int, std::string> runCommand(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs anc-sim replay on a recording: its exit status and standard error.
std::pair<int, std::string> replay(const std::string& dir) {
  return runCommand(std::string(ANC_SIM_PATH) + " replay " + dir + " 2>&1 >/dev/null");
}


class StationRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(ANC_SIM_PATH).empty()) GTEST_SKIP() << "anc-sim not built";
    ASSERT_TRUE(inPulseSession()) << "run inside tests/pulse/pulse-session.sh";
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  const std::string dir_ = tempPath("recording");
};

TEST_F(StationRecording, ASixtySecondRunWithKeysReplaysIdentically) {
  PtyProcess station({ANC_STATION_PATH, "--record", dir_});
  ASSERT_TRUE(station.readUntil(kStartMenu, 30000)) << station.read(0);
  // An operator's minute: steps, both directions, frequencies, the anti-noise
  // off and on, weights fixed, keys without a character.
  const std::pair<double, const char*> keys[] = {{1, "nnnnnnnnnnnnnnnn"}, {12, "r"}, {20, "x"}, {28, "\x1b[A"},
                                                 {33, "z"},  {40, " "},  {44, " "},  {50, "j"},
                                                 {54, "m"},  {60, "\r"}};
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [at, text] : keys) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(at));
    station.type(text);
  }
  const int status = station.wait(10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << station.read(0);
  const std::string summary = test::slurp(dir_ + "/summary.txt");
  EXPECT_NE(summary.find("gaps: 0"), std::string::npos) << summary;
  const auto [rc, err] = replay(dir_);
  EXPECT_EQ(rc, 0) << err;
  const auto at = err.find("identical: ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_GE(std::stol(err.substr(at + 11)), 2200) << err;  // a minute is 2400 buffers
  std::printf("%s\n%s", summary.c_str(), err.c_str());
}

TEST_F(StationRecording, AFileSizeLimitMidRunStopsTheRecordingButNotTheStation) {
  MonitorRecording monitor(tempPath("limit.raw"));
  monitor.liveSamples();
  const double launchedAt = monitor.secondsSinceStart();
  // playback.wav reaches the limit first (800 bytes a buffer): after about 20 s.
  constexpr rlim_t kLimit = 44 + 800 * 800;
  // As `ulimit -f` in a shell: SIGXFSZ at its default, which ends a process
  // that does not ignore it.
  const int port = freePort();
  PtyProcess station({ANC_STATION_PATH, "--record", dir_, "--monitor", "127.0.0.1:" + std::to_string(port)}, [] {
    const rlimit limit{kLimit, kLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  ASSERT_TRUE(station.readUntil(kStartMenu, 30000)) << station.read(0);
  const CancelOutcome o = cancelOnTheLoopback(station, monitor, launchedAt, 190.0, -40.0);
  EXPECT_TRUE(o.reached) << "the back-end counted: " << liveCounters(port) << "; the longest pause between typed keys "
                         << station.longestPauseMs() << " ms (20 asked)\n" << o.log;
  EXPECT_GT(o.reachedAt, 20.0) << "the limit was not yet reached: " << o.log;
  // The console still answers.
  station.type("j");
  EXPECT_TRUE(station.readUntil("ANC is fixed.\r\n", 5000)) << station.read(0);
  station.type("\r");
  const int status = station.wait(10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "a recording with a gap is not a success: " << status;
  EXPECT_EQ(station.mode().c_lflag & (ICANON | ECHO), ICANON | ECHO);

  const std::string summary = test::slurp(dir_ + "/summary.txt");
  EXPECT_EQ(summary.find("ended: not yet"), std::string::npos) << summary;
  const auto gap = summary.find("gap: from buffer ");
  ASSERT_NE(gap, std::string::npos) << summary;
  EXPECT_NE(summary.find("playback.wav: write failed: File too large"), std::string::npos) << summary;
  const long gapAt = std::stol(summary.substr(gap + 17));
  EXPECT_NEAR(gapAt, 800, 1) << summary;
  const auto [rc, err] = replay(dir_);
  EXPECT_EQ(rc, 0) << err;
  EXPECT_NE(err.find("identical: " + std::to_string(gapAt) + " buffers"), std::string::npos) << err;
  std::printf("%s\n%s", summary.c_str(), err.c_str());
}

// A recording that stopped at a file-size limit, then a SIGTERM: the
// failure's status, not the signal's, which would say the files are whole.
TEST_F(StationRecording, AFailedWriteThenASignalEndsWithTheFailuresStatus) {
  constexpr rlim_t kLimit = 44 + 800 * 40;  // playback.wav: a second of buffers
  PtyProcess station({ANC_STATION_PATH, "--record", dir_}, [] {
    const rlimit limit{kLimit, kLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  ASSERT_TRUE(station.readUntil(kStartMenu, 30000)) << station.read(0);
  std::this_thread::sleep_for(4s);
  station.signal(SIGTERM);
  const int status = station.wait(15000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << station.read(0);
  EXPECT_NE(station.read(0).find("not recorded: from buffer "), std::string::npos) << station.read(0);
  const std::string summary = test::slurp(dir_ + "/summary.txt");
  EXPECT_NE(summary.find("playback.wav: write failed: File too large"), std::string::npos) << summary;
}

// One row of anc-measure's table.
// The gain in dB of a mono WAV response at f Hz.
double wavGainDb(const std::string& path, double f) {
  const auto [rc, dat] = runCommand("sox " + path + " -t dat - 2>/dev/null");
  std::istringstream in(dat);
  std::complex<double> sum = 0.0;
  int k = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == ';') continue;
    double t = 0.0, v = 0.0;
    std::istringstream(line) >> t >> v;
    sum += v * std::polar(1.0, -2.0 * M_PI * f * k / 8000.0);
    ++k;
  }
  return 20.0 * std::log10(std::max(std::abs(sum), 1e-12));
}

// Frames of the capture a recording in progress holds (its header is kept
// up to date as it is written).
long long capturedFrames(const std::string& dir) {
  SF_INFO info{};
  SNDFILE* f = sf_open((dir + "/capture.wav").c_str(), SFM_READ, &info);
  if (f == nullptr) return 0;
  sf_close(f);
  return info.frames;
}

// The keys in an anc-sim --keys script from the start ("0:x*16,0:n*8,0:r"), as typed.
std::string typedKeys(const std::string& script) {
  std::string keys;
  for (std::size_t at = 0; at < script.size();) {
    const std::size_t end = std::min(script.find(',', at), script.size());
    const std::string press = script.substr(at, end - at);
    const std::size_t star = press.find('*');
    keys += std::string(star == std::string::npos ? 1 : std::stoul(press.substr(star + 1)), press[2]);
    at = end + 1;
  }
  return keys;
}

enum class StartOutcome { kReached, kLoopMoved, kFailed };

// Where the loopback's delay moved in a finished recording, from station
// frame `after` on: the capture is the mean of the two played channels,
// `delay` frames later, to the sample. (A tone's whole periods away cannot
// be told apart, and do not matter.) Returns the first move, or -1.
std::vector<short> wavSamples(const std::string& path, int channels) {
  SF_INFO info{};
  std::vector<short> v;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr || info.channels != channels) return v;
  v.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(channels));
  v.resize(static_cast<std::size_t>(sf_readf_short(f, v.data(), info.frames)) * static_cast<std::size_t>(channels));
  sf_close(f);
  return v;
}

// Whether the capture's 200 frames from `at` are the mean of the two played
// channels `delay` frames earlier, to the sample. Before the recording's
// first frame the station played silence.
bool delayExplains(const std::vector<short>& capture, const std::vector<short>& playback, std::size_t delay,
                   std::size_t at) {
  double error = 0.0, tone = 1.0;
  for (std::size_t m = at; m < at + 200; ++m) {
    const double left = m < delay ? 0.0 : playback[2 * (m - delay)] / 2.0;
    const double played = m < delay ? 0.0 : left + playback[2 * (m - delay) + 1] / 2.0;
    error += (capture[m] - played) * (capture[m] - played);
    tone += left * left;
  }
  return error <= 1e-5 * tone;
}

double loopMovedAt(const std::string& runDir, int delay, long long after) {
  const std::vector<short> capture = wavSamples(runDir + "/capture.wav", 1),
                           playback = wavSamples(runDir + "/playback.wav", 2);
  const auto frames = static_cast<long long>(std::min(capture.size(), playback.size() / 2 + static_cast<std::size_t>(delay)));
  for (long long at = std::max(after, static_cast<long long>(delay) + 800); at + 200 < frames; at += 4000) {
    // Against the tone alone, not what was heard: a cancelled tone leaves
    // little beside the server's rounding. A frame's move leaves about
    // -16 dB of the tone at 200 Hz; -50 dB is none.
    if (!delayExplains(capture, playback, static_cast<std::size_t>(delay), static_cast<std::size_t>(at))) {
      return static_cast<double>(at) / 8000.0;
    }
  }
  return -1.0;
}

// Whether one loop delay explains a finished recording from its first
// tone on: the capture is the mean of the two played channels, that many
// frames later, to the sample, and stays so. False when no delay up to 2 s
// explains the 200 frames around the tone's onset at the microphone, or
// the one that does moved later: the server dropped or moved audio.
bool oneLoopThroughout(const std::string& runDir) {
  const std::vector<short> capture = wavSamples(runDir + "/capture.wav", 1),
                           playback = wavSamples(runDir + "/playback.wav", 2);
  std::size_t first = 0;  // the first frame the tone is played
  while (2 * first < playback.size() && playback[2 * first] == 0) ++first;
  // Across the tone's onset: a delay whole periods of the tone away would
  // explain the steady tone as well.
  for (std::size_t delay = 100; delay <= 16000; ++delay) {
    const std::size_t at = first + delay - 100;
    if (at + 200 > capture.size() || 2 * (at + 200 - delay) > playback.size()) break;
    if (delayExplains(capture, playback, delay, at)) return loopMovedAt(runDir, static_cast<int>(delay), 0) < 0.0;
  }
  return false;
}

// The loopback measured into dir. It mixes both channels at 0.5: -6 dB,
// flat, one delay for both. A busy machine's server may move the loop while
// it is measured, which mixes two loops, or break the sequence up so badly
// that anc-measure refuses it as buried in noise: an operator who sees
// either measures again.
void measureTheLoopback(const std::string& dir) {
  std::string report;
  for (int attempt = 1;; ++attempt) {
    const auto [rc, out] = runCommand(std::string(ANC_MEASURE_PATH) +
                                      " --repeat 1 --longest-loop 2 --no-sweep --jobs 2 --out " + dir + " 2>&1");
    report = out;
    if (rc != 0 && out.find("hears nothing above its noise") != std::string::npos) {
      std::printf("measurement %d refused as buried in noise: measuring again\n%s", attempt, out.c_str());
      ASSERT_LT(attempt, 3) << "three measurements, each refused:\n" << report;
      continue;
    }
    ASSERT_EQ(rc, 0) << out;
    int flat = 0;
    for (const char* path : {"primary.wav", "secondary.wav"}) {
      for (double f = 100.0; f <= 3800.0; f += 50.0) flat += std::fabs(wavGainDb(dir + "/" + path, f) + 6.02) <= 0.5;
    }
    int primary = -1, secondary = -2;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
      int start = 0, p = 0, q = 0;
      char unit[16];
      if (std::sscanf(line.c_str(), " %d %d frames %d %15s", &start, &p, &q, unit) == 4) {
        primary = p;
        secondary = q;
      }
    }
    if (flat == 2 * 75 && primary == secondary) break;
    std::printf("measurement %d disturbed (delays %d and %d frames, %d of 150 gains flat): measuring again\n", attempt,
                primary, secondary, flat);
    ASSERT_LT(attempt, 3) << "three measurements, each disturbed:\n" << report;
  }
  std::printf("%s", report.c_str());
}

// The microphone over its last two seconds against the tone alone, heard
// from `heard` on before any anti-noise arrives, in dB.
double lastTwoSecondsDb(const std::vector<short>& s, std::size_t heard) {
  const double reference = rms(s, heard + 40, 800);
  return 20.0 * std::log10(std::max(rms(s, s.size() - 16000, 16000), 1e-9) / reference);
}

// One start of the station with the keys anc-measure --this-start gives it.
StartOutcome startWithItsKeys(MonitorRecording& monitor, const std::string& dir, const std::string& runDir, int start) {
  std::filesystem::remove_all(runDir);
  const double launchedAt = monitor.secondsSinceStart();
  PtyProcess station({ANC_STATION_PATH, "--record", runDir});
  if (!station.readUntil(kStartMenu, 30000)) {
    ADD_FAILURE() << station.read(0);
    return StartOutcome::kFailed;
  }
  while (capturedFrames(runDir) < 3 * 8000 && monitor.secondsSinceStart() - launchedAt < 20.0) {
    std::this_thread::sleep_for(100ms);
  }
  const auto [keysRc, forStart] = runCommand(std::string(ANC_MEASURE_PATH) + " --measured " + dir + " --this-start " +
                                             runDir + " --sweep-seconds 20 --jobs 2 2>&1");
  if (keysRc != 0) {
    ADD_FAILURE() << forStart;
    return StartOutcome::kFailed;
  }
  // The start frequency when it is predicted to cancel by 40 dB, else the widest margin.
  std::string script, what;
  double predicted = 0.0, floorDb = 0.0;
  {
    std::istringstream in(forStart);
    for (std::string line; std::getline(in, line);) {
      const auto explained = line.find("heard at the tone's onset to ");
      if (explained != std::string::npos) floorDb = -std::stod(line.substr(explained + 29));
      if (line.rfind("  at ", 0) != 0 || line.find(" dB at the end") == std::string::npos) continue;
      std::istringstream fields(line.substr(line.find("):") + 2));
      std::string k, nr;
      fields >> k >> nr;
      const double db = nr == ">=150" ? 150.0 : std::stod(nr);
      if (script.empty() || (predicted < 40.0 && db >= 40.0)) {
        script = k;
        predicted = db;
        what = line.substr(5, line.find("):") - 4);
      }
    }
  }
  if (script.empty()) {
    ADD_FAILURE() << forStart;
    return StartOutcome::kFailed;
  }
  station.type(typedKeys(script));
  const double typedAt = monitor.secondsSinceStart();
  // No canceller takes away more of the tone than the loop's linear
  // response explains of what the microphone heard: 40 dB, or 6 dB short of
  // that floor where it is shallower, held over the last two seconds.
  const double want = std::min(40.0, floorDb - 6.0);
  const std::size_t heard = onset(monitor.samples(), static_cast<std::size_t>(launchedAt * 8000));
  double best = 0.0, reachedAfter = -1.0;
  while (reachedAfter < 0.0 && monitor.secondsSinceStart() - typedAt < 30.0) {
    std::this_thread::sleep_for(1s);
    const std::vector<short> s = monitor.samples();
    if (heard + 16000 > s.size()) continue;
    const double db = lastTwoSecondsDb(s, heard);
    best = std::min(best, db);
    if (db <= -want) reachedAfter = monitor.secondsSinceStart() - typedAt;
  }
  station.type("\r");
  const int status = station.wait(10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::size_t line = forStart.find("this start's loop delay");
  if (line == std::string::npos) {
    ADD_FAILURE() << forStart;
    return StartOutcome::kFailed;
  }
  const std::string reached = reachedAfter < 0.0 ? std::string("not reached in 30 s")
                                                 : "reached " + std::to_string(std::lround(reachedAfter)) + " s after the keys";
  std::printf("start %d: %s\nkeys %s (%s), predicted %.1f dB; the loop's floor %.1f dB; best %.1f dB; %.1f dB %s\n",
              start, forStart.substr(line, forStart.find('\n', forStart.find('\n', line) + 1) - line).c_str(), script.c_str(),
              what.c_str(), predicted, floorDb, -best, want, reached.c_str());
  if (reachedAfter >= 0.0) {
    std::filesystem::remove_all(runDir);
    return StartOutcome::kReached;
  }
  const int delay = std::stoi(forStart.substr(line + 24));
  const double moved = loopMovedAt(runDir, delay, 3 * 8000);
  std::filesystem::remove_all(runDir);
  if (moved >= 0.0) {
    std::printf("start %d: the loop moved %.1f s into the run, after its keys were found: starting again\n", start, moved);
    return StartOutcome::kLoopMoved;
  }
  ADD_FAILURE() << "the keys for this start did not reach " << want << " dB in 30 s, the loop where it was:\n" << forStart;
  return StartOutcome::kFailed;
}

// The loop measured as the station will find the server: the recorder of
// the monitor already running (another client changes which start delays
// come up).
class StationMeasured : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inPulseSession()) << "run inside tests/pulse/pulse-session.sh";
    if (std::string(ANC_MEASURE_PATH).empty()) GTEST_SKIP() << "anc-measure not built";
  }
  void measure(const std::string& name) {
    dir = tempPath(name.c_str());
    std::filesystem::remove_all(dir);
    monitor = std::make_unique<MonitorRecording>(tempPath((name + ".raw").c_str()));
    monitor->liveSamples();
    ASSERT_NO_FATAL_FAILURE(measureTheLoopback(dir));
  }
  std::string dir;
  std::unique_ptr<MonitorRecording> monitor;
};

// The loop measured, then the station started as a user starts it, with the
// keys for its own start: this sound server's loop delay takes one of a few
// values at each start, so keys measured at one start can be wrong at the
// next; from the start's first seconds anc-measure --this-start finds its
// loop delay and gives its keys.
TEST_F(StationMeasured, TheKeysForThisStartCancelByFortyDbWithinThirtySeconds) {
  ASSERT_NO_FATAL_FAILURE(measure("measured"));

  // Keys hold while the loop stays where the start put it; a busy machine's
  // server may move it while the station runs: a start whose loop moved
  // after its keys were found is started again, as an operator would.
  for (int start = 1; start <= 3; ++start) {
    const StartOutcome outcome = startWithItsKeys(*monitor, dir, tempPath("measured-run"), start);
    if (outcome == StartOutcome::kReached) break;
    ASSERT_EQ(outcome, StartOutcome::kLoopMoved);
    ASSERT_LT(start, 3) << "three starts, and the loop moved after the keys were found in each";
  }
  monitor->stop();
  std::filesystem::remove_all(dir);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct OwnKeysStart {
  StartOutcome outcome = StartOutcome::kFailed;
  int delay = 0;         // the loop delay the station found, frames
  double reducedDb = 0;  // the best reduction after the keys
  double after = -1.0;   // seconds from the keys to the reduction wanted
};

// One start of anc-station --measured, standard error apart from the
// console: the keys it says for its own start are typed, and the tone must
// come down by 40 dB (or 6 dB short of the loop's floor) within 20 s.
OwnKeysStart startWithItsOwnKeys(MonitorRecording& monitor, const std::string& dir, const std::string& runDir,
                                 int start) {
  OwnKeysStart result;
  std::filesystem::remove_all(runDir);
  const std::string errors = runDir + ".stderr";
  const double launchedAt = monitor.secondsSinceStart();
  PtyProcess station({ANC_STATION_PATH, "--record", runDir, "--measured", dir}, [&errors] {
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  });
  if (!station.readUntil(kStartMenu, 30000)) {
    ADD_FAILURE() << station.read(0);
    return result;
  }
  const std::string keysSaid = "keys for this start at ";
  std::string said;
  while (monitor.secondsSinceStart() - launchedAt < 30.0) {
    said = fileText(errors);
    if (said.find(keysSaid) != std::string::npos || said.find("no keys for this start") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  const double foundAfter = monitor.secondsSinceStart() - launchedAt;
  const std::size_t delayAt = said.find("this start's loop delay: ");
  const std::size_t explainedAt = said.find("the tone's onset to ");
  const std::size_t keysAt = said.find(keysSaid);
  if (delayAt == std::string::npos || explainedAt == std::string::npos || keysAt == std::string::npos) {
    station.type("\r");
    station.wait(10000);
    // A busy machine's server may drop or move audio while the station
    // listens to the tone's onset, which then fits the measured loop at no
    // delay: the station says so, and an operator starts it again. Only
    // when the recording shows the loop moved; one loop throughout that
    // the station could not explain is its fault.
    if (said.find("does not explain at any delay") != std::string::npos && !oneLoopThroughout(runDir)) {
      std::printf("start %d: no keys, and the recording shows the loop did not stay where it was: starting "
                  "again\n%s", start, said.c_str());
      std::filesystem::remove_all(runDir);
      result.outcome = StartOutcome::kLoopMoved;
      return result;
    }
    ADD_FAILURE() << "start " << start << ": no keys in 30 s:\n" << fileText(errors);
    return result;
  }
  result.delay = std::stoi(said.substr(delayAt + 25));
  const double floorDb = -std::stod(said.substr(explainedAt + 20));
  std::istringstream fields(said.substr(keysAt + keysSaid.size()));
  std::string hz, unit, script;
  fields >> hz >> unit >> script;  // "200 Hz: 0:n*12 (..."
  const std::size_t predictedAt = said.find("predicted ", keysAt);
  const std::string predicted = said.substr(predictedAt + 10, said.find(' ', predictedAt + 10) - predictedAt - 10);
  if (script != "none") station.type(typedKeys(script));
  const double typedAt = monitor.secondsSinceStart();
  const double want = std::min(40.0, floorDb - 6.0);
  const std::size_t heard = onset(monitor.samples(), static_cast<std::size_t>(launchedAt * 8000));
  double best = 0.0;
  while (result.after < 0.0 && monitor.secondsSinceStart() - typedAt < 20.0) {
    std::this_thread::sleep_for(1s);
    const std::vector<short> s = monitor.samples();
    if (heard + 16000 > s.size()) continue;
    const double db = lastTwoSecondsDb(s, heard);
    best = std::min(best, db);
    if (db <= -want) result.after = monitor.secondsSinceStart() - typedAt;
  }
  result.reducedDb = -best;
  station.type("\r");
  const int status = station.wait(10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The console is the station's own: the keys went to standard error only,
  // once when found and once at the end.
  const std::string console = station.read(0);
  EXPECT_EQ(console.find("anc-station"), std::string::npos) << console;
  const std::string all = fileText(errors);
  EXPECT_NE(all.find(keysSaid, all.find(keysSaid) + 1), std::string::npos) << all;
  std::printf("start %d: loop delay %d frames, keys %s at %s Hz said %.1f s after the launch, predicted %s dB; the "
              "loop's floor %.1f dB; best %.1f dB; %.1f dB %s\n",
              start, result.delay, script.c_str(), hz.c_str(), foundAfter, predicted.c_str(), floorDb, -best, want,
              result.after < 0.0 ? "not reached in 20 s"
                                 : ("reached " + std::to_string(std::lround(result.after)) + " s after the keys").c_str());
  std::filesystem::remove(errors);
  if (result.after >= 0.0) {
    std::filesystem::remove_all(runDir);
    result.outcome = StartOutcome::kReached;
    return result;
  }
  const double moved = loopMovedAt(runDir, result.delay, 3 * 8000);
  std::filesystem::remove_all(runDir);
  if (moved >= 0.0) {
    std::printf("start %d: the loop moved %.1f s into the run, after its keys were found: starting again\n", start,
                moved);
    result.outcome = StartOutcome::kLoopMoved;
    return result;
  }
  ADD_FAILURE() << "start " << start << ": the keys it found did not reach " << want
                << " dB in 20 s, the loop where it was:\n" << all;
  return result;
}

// Ten starts of the station given the measurement, each pressing the keys
// the station itself finds for its start from the tone's onset: no other
// program is asked, and no start may miss.
TEST_F(StationMeasured, TenStartsEachWithTheKeysItFindsForItselfCancelByFortyDbWithinTwentySeconds) {
  ASSERT_NO_FATAL_FAILURE(measure("measured-own"));
  std::vector<OwnKeysStart> starts;
  for (int start = 1; start <= startsOf(10); ++start) {
    // Keys hold while the loop stays where the start put it: a start whose
    // loop moved after its keys were found is started again.
    for (int attempt = 1;; ++attempt) {
      const OwnKeysStart s = startWithItsOwnKeys(*monitor, dir, tempPath("measured-own-run"), start);
      if (s.outcome == StartOutcome::kReached) {
        starts.push_back(s);
        break;
      }
      ASSERT_EQ(s.outcome, StartOutcome::kLoopMoved);
      ASSERT_LT(attempt, 5) << "start " << start << ": five times, and the loop moved each time";
    }
  }
  monitor->stop();
  std::filesystem::remove_all(dir);
  int lowest = starts.front().delay, highest = lowest;
  std::string delays, reductions, afters;
  for (const OwnKeysStart& s : starts) {
    lowest = std::min(lowest, s.delay);
    highest = std::max(highest, s.delay);
    delays += (delays.empty() ? "" : ", ") + std::to_string(s.delay);
    char text[32];
    std::snprintf(text, sizeof text, "%s%.1f", reductions.empty() ? "" : ", ", s.reducedDb);
    reductions += text;
    std::snprintf(text, sizeof text, "%s%.0f", afters.empty() ? "" : ", ", s.after);
    afters += text;
  }
  std::printf("%zu starts with their own keys: loop delays %s (%d..%d frames, spread %d); reductions %s dB, the "
              "first held, %s s after the keys\n",
              starts.size(), delays.c_str(), lowest, highest, highest - lowest, reductions.c_str(), afters.c_str());
}

struct SignalCase {
  const char* name;
  const char* typed;  // a key the terminal turns into the signal, or null
  int sig;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class StationSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StationSignals, EndByTheSignalWithTheTerminalModeRestored) {
  ASSERT_TRUE(inPulseSession()) << "run inside tests/pulse/pulse-session.sh";
  const SignalCase& c = GetParam();
  PtyProcess station({ANC_STATION_PATH});
  ASSERT_TRUE(station.readUntil(kStartMenu, 10000));
  ASSERT_EQ(station.mode().c_lflag & ICANON, 0U);
  if (c.typed != nullptr) {
    station.type(c.typed);
  } else {
    station.signal(c.sig);
  }
  const int status = station.wait(10000);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), c.sig);
  EXPECT_EQ(station.mode().c_lflag & (ICANON | ECHO), ICANON | ECHO);
  // Ended at once: no shut-down, nothing printed after the menu.
  EXPECT_EQ(station.read(100), kStartMenu);
}

INSTANTIATE_TEST_SUITE_P(Station, StationSignals,
                         ::testing::Values(SignalCase{"ctrl_c", "\x03", SIGINT},
                                           SignalCase{"ctrl_backslash", "\x1c", SIGQUIT},
                                           SignalCase{"sigterm", nullptr, SIGTERM},
                                           SignalCase{"sighup", nullptr, SIGHUP}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(StationOnSoundServer, TerminalGoingAwayEndsItAndLeavesNothingRunning) {
  ASSERT_TRUE(inPulseSession()) << "run inside tests/pulse/pulse-session.sh";
  PtyProcess station({ANC_STATION_PATH});
  ASSERT_TRUE(station.readUntil(kStartMenu, 10000));
  std::this_thread::sleep_for(1s);
  station.hangUp();
  const int status = station.wait(10000);
  ASSERT_NE(status, -1) << "still running after its terminal went away";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
  // Its process group is gone: no thread or child of it lives on.
  EXPECT_EQ(kill(-station.pid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(SoundServerDies, StationKeepsPollingKeysStillWorkAndEnterEndsWithZero) {
  ASSERT_TRUE(inPulseSession()) << "run inside tests/pulse/pulse-session.sh";
  const pid_t server = static_cast<pid_t>(std::atoi(std::getenv("ANC_PULSE_SERVER_PID")));
  PtyProcess station({ANC_STATION_PATH});
  ASSERT_TRUE(station.readUntil(kStartMenu, 10000));
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(kill(server, SIGKILL), 0);
  std::this_thread::sleep_for(2s);
  station.type("x");
  EXPECT_TRUE(station.readUntil("Ferquency =   250[Hz]\r\n", 5000)) << station.read(0);
  station.type("j");
  EXPECT_TRUE(station.readUntil("ANC is fixed.\r\n", 5000));
  station.type("\r");
  const int status = station.wait(15000);
  ASSERT_NE(status, -1) << "hung after the sound server died";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Seen from outside, a dead server is a station that stopped hearing: the
// live view and the end of the run say so, and for how long.
TEST(SoundServerDies, TheLiveViewAndTheRecordingSayTheDevicesStopped) {
  ASSERT_TRUE(inPulseSession()) << "run inside tests/pulse/pulse-session.sh";
  const pid_t server = static_cast<pid_t>(std::atoi(std::getenv("ANC_PULSE_SERVER_PID")));
  const std::string dir = tempPath("dead-server");
  std::filesystem::remove_all(dir);
  const int port = freePort();
  PtyProcess station({ANC_STATION_PATH, "--record", dir, "--monitor", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(station.readUntil(kStartMenu, 30000)) << station.read(0);
  std::this_thread::sleep_for(3s);
  const std::string before = liveEvents(port, "\"stalled\":null", 5);
  EXPECT_NE(before.find("\"stalled\":null"), std::string::npos) << before;
  ASSERT_EQ(kill(server, SIGKILL), 0);
  const std::string after = liveEvents(port, "\"stalled\":3", 10);
  EXPECT_NE(after.find("\"stalled\":3"), std::string::npos) << "no stall shown after 3 s:\n" << after;
  station.type("\r");
  const int status = station.wait(15000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << station.read(0);
  const std::string& out = station.read(100);
  EXPECT_NE(out.find("anc-station: the devices delivered nothing for "), std::string::npos) << out;
  EXPECT_NE(out.find(", until the end"), std::string::npos) << out;
  const std::string summary = test::slurp(dir + "/summary.txt");
  EXPECT_NE(summary.find("the devices delivered nothing for "), std::string::npos) << summary;
  std::printf("%s", summary.c_str());
  std::filesystem::remove_all(dir);
}

// Asked to end from outside (a service manager's SIGTERM, a closed
// terminal's SIGHUP) or by Ctrl+C, a run that writes files completes them
// and exits with 128 + the signal; nothing half-written stays behind.
struct EndCase {
  const char* name;
  bool station;       // anc-station --record, else anc-sim --live with every output
  const char* typed;  // a key the terminal turns into the signal, or null
  int sig;
  bool twice = false;  // sent again at once, as a terminal that goes away does
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndRequests : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndRequests, CompleteTheFilesAndExitWithTheSignalsStatus) {
  const EndCase& c = GetParam();
  if (!c.station && std::string(ANC_SIM_PATH).empty()) GTEST_SKIP() << "anc-sim not built";
  const std::string dir = tempPath(c.name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string recording = dir + "/recording", csv = dir + "/live.csv", plot = dir + "/live.png";
  std::vector<std::string> argv = {ANC_STATION_PATH, "--record", recording};
  if (!c.station) {
    argv = {ANC_SIM_PATH, "--live", "--preset", "duct", "--csv", csv, "--plot", plot, "--record", recording,
            "--monitor", "127.0.0.1:" + std::to_string(freePort())};
  }
  PtyProcess run(argv);
  ASSERT_TRUE(run.readUntil(kStartMenu, 30000)) << run.read(0);
  std::this_thread::sleep_for(2500ms);
  if (c.typed != nullptr) {
    run.type(c.typed);
  } else {
    run.signal(c.sig);
    if (c.twice) run.signal(c.sig);
  }
  const int status = run.wait(15000);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself: " << status << "\n" << run.read(0);
  EXPECT_EQ(WEXITSTATUS(status), 128 + c.sig);
  EXPECT_EQ(run.mode().c_lflag & (ICANON | ECHO), ICANON | ECHO);
  const std::string summary = test::slurp(recording + "/summary.txt");
  EXPECT_NE(summary.find("ended: 2"), std::string::npos) << summary;
  EXPECT_NE(summary.find("buffers processed: "), std::string::npos) << summary;
  if (!c.station) {
    EXPECT_GT(std::filesystem::file_size(plot), 1000U);
    std::ifstream rows(csv);
    int count = 0;
    for (std::string line; std::getline(rows, line);) ++count;
    EXPECT_GE(count, 3) << "header and at least two seconds";
    const auto [rc, err] = runCommand(std::string(ANC_SIM_PATH) + " replay " + recording + " 2>&1 >/dev/null");
    EXPECT_EQ(rc, 0) << err;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Runs, EndRequests,
                         ::testing::Values(EndCase{"sim_sigterm", false, nullptr, SIGTERM},
                                           EndCase{"sim_sighup", false, nullptr, SIGHUP},
                                           EndCase{"sim_ctrl_c", false, "\x03", SIGINT},
                                           EndCase{"station_sigterm", true, nullptr, SIGTERM},
                                           EndCase{"station_sighup", true, nullptr, SIGHUP},
                                           EndCase{"station_sighup_twice", true, nullptr, SIGHUP, true},
                                           EndCase{"station_ctrl_c", true, "\x03", SIGINT}),
                         [](const auto& p) { return std::string(p.param.name); });

// Asked to end in the first milliseconds, while the files are being made:
// either the program had not yet made any (the folder is absent) or it
// completes them; never a half-made folder that the next --record refuses.
TEST(EarlyEndRequests, InTheFirstMillisecondsLeaveNoHalfMadeRecording) {
  const bool haveSim = !std::string(ANC_SIM_PATH).empty();
  int completed = 0, before = 0;
  for (int run = 0; run < 40; ++run) {
    const bool station = !haveSim || run % 2 == 0;
    const std::string dir = tempPath("early") + "-" + std::to_string(run);
    std::filesystem::remove_all(dir);
    std::vector<std::string> argv = {ANC_STATION_PATH, "--record", dir};
    if (!station) argv = {ANC_SIM_PATH, "--live", "--preset", "duct", "--record", dir};
    PtyProcess p(argv);
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (run / 2)));
    p.signal(SIGTERM);
    const int status = p.wait(15000);
    ASSERT_NE(status, -1) << argv[0] << " did not end";
    if (!std::filesystem::exists(dir)) {
      ++before;
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM)
        << argv[0] << " after " << run / 2 * 0.5 << " ms: status " << status << "\n" << p.read(0);
    const std::string summary = test::slurp(dir + "/summary.txt");
    EXPECT_EQ(summary.find("not yet"), std::string::npos)
        << argv[0] << " after " << run / 2 * 0.5 << " ms left a half-made recording:\n" << summary;
    EXPECT_EQ(test::slurp(dir + "/keys.csv").rfind("buffers_processed,code\n", 0), 0U) << argv[0];
    ++completed;
    std::filesystem::remove_all(dir);
  }
  std::printf("40 runs signalled 0 to 10 ms after start: %d ended before making a file, %d completed them\n", before,
              completed);
}

// Started with standard output closed (>&-), the recording station's first
// file must not take descriptor 1 and get the console's bytes.
TEST(NoSoundServer, AStationWithItsOutputClosedRecordsIntoItsOwnFiles) {
  const std::string dir = tempPath("closed-stdout");
  std::filesystem::remove_all(dir);
  PtyProcess station({"/bin/sh", "-c", std::string("exec ") + ANC_STATION_PATH + " --record " + dir + " >&-"});
  std::this_thread::sleep_for(1500ms);
  station.type("\r");
  const int status = station.wait(15000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  const std::string keys = test::slurp(dir + "/keys.csv");
  EXPECT_EQ(keys.rfind("buffers_processed,code\n", 0), 0U) << keys;
  EXPECT_EQ(keys.find("Step-Size"), std::string::npos) << keys;
  EXPECT_NE(test::slurp(dir + "/summary.txt").find("ended: 2"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// The console and the exit are the station's as ever; standard error (to a
// file, as a shell's 2> puts it) says at start that neither device opened,
// and at the end that no buffer came, each time with what to try.
TEST(NoSoundServer, StationShowsItsMenusTakesKeysAndEndsWithZeroAndSaysItHasNoDevice) {
  ASSERT_FALSE(inPulseSession());
  const std::string errors = tempPath("no-device.stderr");
  PtyProcess station({"/bin/sh", "-c", std::string("exec ") + ANC_STATION_PATH + " 2>" + errors});
  ASSERT_TRUE(station.readUntil(kStartMenu, 10000)) << station.read(0);
  const std::string atStart = test::slurp(errors);
  const std::string noDevice = "(no sound card found, and no sound server such as PulseAudio or PipeWire answering)\n";
  const std::string toTry = "connect a sound card, or start the sound server (PulseAudio or PipeWire), then run "
                            "anc-devices to see what the station finds\n";
  EXPECT_EQ(atStart, "anc-station: there is no capture device to open " + noDevice +
                         "anc-station: there is no playback device to open " + noDevice +
                         "anc-station: the station runs without either device: it starts, shows its menus and takes "
                         "keys, but processes no buffer; " + toTry);
  station.type("zj");
  ASSERT_TRUE(station.readUntil("ANC is fixed.\r\n", 5000)) << station.read(0);
  std::this_thread::sleep_for(1500ms);  // longer than the wait for a first buffer may take
  station.type("\r");
  const int status = station.wait(10000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(station.read(100),
            kStartMenu + kKeyMenu + "Frequency =   150[Hz]\r\n" + kKeyMenu + "ANC is fixed.\r\n" + kKeyMenu);
  const std::string atEnd = test::slurp(errors).substr(atStart.size());
  EXPECT_EQ(atEnd.rfind("anc-station: the devices delivered no buffer at all (", 0), 0U) << atEnd;
  EXPECT_NE(atEnd.find(" s)\nanc-station: the station processed no buffer; " + toTry), std::string::npos) << atEnd;
  std::filesystem::remove(errors);
}

// Recording, the station says at start that no device opened, as it does
// without --record, before any key; at the end, that nothing was recorded.
TEST(NoSoundServer, ARecordingOfNothingSaysAtStartThatNoDeviceOpenedAndEndsWithOne) {
  ASSERT_FALSE(inPulseSession());
  const std::string dir = tempPath("recorded-nothing");
  const std::string errors = tempPath("recorded-nothing.stderr");
  std::filesystem::remove_all(dir);
  PtyProcess station({"/bin/sh", "-c", std::string("exec ") + ANC_STATION_PATH + " --record " + dir + " 2>" + errors});
  ASSERT_TRUE(station.readUntil(kStartMenu, 10000)) << station.read(0);
  const std::string atStart = test::slurp(errors);
  EXPECT_EQ(atStart.rfind("anc-station: there is no capture device to open (no sound card found", 0), 0U) << atStart;
  EXPECT_NE(atStart.find("\nanc-station: the station runs without either device: it starts, shows its menus and "
                         "takes keys, but processes no buffer; "),
            std::string::npos)
      << atStart;
  station.type("\r");
  const int status = station.wait(10000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string atEnd = test::slurp(errors).substr(atStart.size());
  EXPECT_NE(atEnd.find(dir + ": nothing was recorded: the station processed no buffer"), std::string::npos) << atEnd;
  // Said once: at start, not again at the end.
  EXPECT_EQ(atEnd.find("there is no capture device to open"), std::string::npos) << atEnd;
  std::filesystem::remove_all(dir);
  std::filesystem::remove(errors);
}

TEST(NoSoundServer, TheLiveViewSaysNoBufferHasCome) {
  ASSERT_FALSE(inPulseSession());
  const int port = freePort();
  PtyProcess station({ANC_STATION_PATH, "--monitor", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(station.readUntil(kStartMenu, 10000)) << station.read(0);
  const std::string events = liveEvents(port, "\"seconds\":2", 6);
  EXPECT_NE(events.find("event: waiting\ndata: {\"seconds\":"), std::string::npos) << events;
  station.type("\r");
  station.wait(10000);
}

// Without a terminal (a service, `ssh -T`) no key can be read, Enter
// included: the station says so at start, and how to end it, and keeps its
// menu as it is.
TEST(NoSoundServer, WithoutATerminalNoKeyIsEverReportedAndNothingCrashes) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal: /dev/tty cannot be opened
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    execl(ANC_STATION_PATH, ANC_STATION_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  std::this_thread::sleep_for(2s);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended without a key";
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  const auto drain = [](int fd) {
    std::string printed;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) printed.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return printed;
  };
  EXPECT_EQ(drain(out[0]), kStartMenu);  // to a pipe, CR LF by the station itself
  const std::string said = drain(err[0]);
  EXPECT_EQ(said.rfind("anc-station: no terminal found: keys cannot be read (Enter neither); end the station with "
                       "Ctrl+C or SIGTERM (kill " + std::to_string(pid) + ")\n", 0),
            0U)
      << said;
}

TEST(NoSoundServer, LiveRoomTakesKeysFromTheTerminalInRealTime) {
  PtyProcess sim({ANC_SIM_PATH, "--live", "--preset", "duct"});
  ASSERT_TRUE(sim.readUntil(kStartMenu, 10000)) << sim.read(0);
  std::this_thread::sleep_for(1500ms);
  sim.type("x");
  ASSERT_TRUE(sim.readUntil("Ferquency =   250[Hz]\r\n", 5000)) << sim.read(0);
  sim.type("\x1b[A");  // Up: two key menus, no message
  // Up again, split as a slow link splits it: still Up, not Esc, [ and A.
  ASSERT_TRUE(sim.readUntil("Ferquency =   250[Hz]\r\n" + kKeyMenu + kKeyMenu, 5000)) << sim.read(0);
  const std::size_t beforeSplit = sim.read(0).size();
  sim.write("\x1b");
  const auto pausedAt = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(150ms);
  sim.write("[A");
  const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pausedAt);
  std::this_thread::sleep_for(1000ms);
  const std::string afterSplit = sim.read(0).substr(beforeSplit);
  EXPECT_EQ(afterSplit, kKeyMenu + kKeyMenu) << "the sequence's halves came " << paused.count()
                                             << " ms apart (150 asked, "
                                             << TerminalKeyboard::kEscapeTimeoutMs << " waited for)";
  sim.type("\r");
  const int status = sim.wait(10000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string& out = sim.read(100);
  // Paced to the wall clock: about as much station time as went by.
  const auto at = out.find("duct room, ");
  ASSERT_NE(at, std::string::npos) << out;
  const double seconds = std::atof(out.c_str() + at + 11);
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 15.0);
  // x's phase at 250 Hz; the two Ups come in it, or (on a slow machine, more
  // than half a second later) in a phase of their own.
  EXPECT_TRUE(std::regex_search(out, std::regex(" x( up){0,2} +250 "))) << out;
}

// The virtual room live, started with another devices' offset than it was
// measured with, different at every run of the test (it is printed): the
// keys anc-sim --live --measured finds for the start, typed into it, give
// 40 dB within 20 s.
TEST(LiveRoomStarts, EachWithTheKeysItFindsForItsHeadStartCancelByFortyDb) {
  const std::string dir = tempPath("live-measured");
  std::filesystem::remove_all(dir);
  const auto [rc, out] =
      runCommand(std::string(ANC_MEASURE_PATH) + " --preset duct --repeat 1 --no-sweep --out " + dir + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
  const std::size_t table = out.find("\n    1 ");
  ASSERT_NE(table, std::string::npos) << out;
  int primary = 0, measured = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + table, " 1 %d frames %d", &primary, &measured), 2) << out;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> headStarts(0, 800);  // frames: up to 100 ms
  for (int start = 1; start <= startsOf(3); ++start) {
    const int headStart = headStarts(pick);
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.3f", headStart / 8.0);
    const int port = freePort();
    PtyProcess sim({ANC_SIM_PATH, "--live", "--preset", "duct", "--head-start-ms", ms, "--measured", dir, "--monitor",
                    "127.0.0.1:" + std::to_string(port)});
    const std::string keysSaid = "keys for this start at ";
    ASSERT_TRUE(sim.readUntil(keysSaid, 20000)) << "head start " << ms << " ms:\n" << sim.read(0);
    ASSERT_TRUE(sim.readUntil(" s\r\n", 2000)) << sim.read(0);
    const std::string said = sim.read(0);
    const std::size_t delayAt = said.find("this start's loop delay: ");
    ASSERT_NE(delayAt, std::string::npos) << said;
    // The live view shows the same lines.
    const std::string delayLine = said.substr(delayAt, said.find('\r', delayAt) - delayAt);
    const std::string events = liveEvents(port, delayLine, 5);
    EXPECT_NE(events.find("\"startKeys\":[\"" + delayLine + "\",\""), std::string::npos) << delayLine << "\n"
                                                                                       << events.substr(0, 2000);
    // The room's own head start is 16 frames; each frame more brings the
    // microphone's frames one earlier.
    EXPECT_EQ(std::stoi(said.substr(delayAt + 25)), measured + 16 - headStart) << said;
    std::istringstream fields(said.substr(said.find(keysSaid) + keysSaid.size()));
    std::string hz, unit, script;
    fields >> hz >> unit >> script;  // "200 Hz: 0:n*12 (..."
    if (script != "none") sim.type(typedKeys(script));
    std::this_thread::sleep_for(20s);
    sim.type("\r");
    const int status = sim.wait(10000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The summary's last phase, the one after the keys: its NR at the end.
    const std::string& all = sim.read(100);
    const std::size_t legend = all.find("  NR: noise reduction");
    ASSERT_NE(legend, std::string::npos) << all;
    const std::size_t row = all.rfind("\n", all.rfind("\n", legend) - 1) + 1;
    std::istringstream cells(all.substr(row, legend - row));
    std::vector<std::string> words;
    for (std::string w; cells >> w;) words.push_back(w);
    ASSERT_GE(words.size(), 5U) << all;
    const std::string nrEnd = words[words.size() - 4];
    const double nr = nrEnd == ">=150" ? 150.0 : std::stod(nrEnd);
    std::printf("head start %s ms: loop delay %d frames (measured %d); keys %s at %s Hz; NR at the end %.1f dB\n",
                ms, measured + 16 - headStart, measured, script.c_str(), hz.c_str(), nr);
    EXPECT_GE(nr, 40.0) << all;
  }
  std::filesystem::remove_all(dir);
}

// The state letter of a process (R, S, T, ...), or '?' once it is gone.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '?';
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// The one child of a process, or -1.
pid_t onlyChild(pid_t parent) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  long pid = -1;
  if (!(children >> pid)) return -1;
  return static_cast<pid_t>(pid);
}

struct SuspendCase {
  const char* name;
  std::string command;
};

void PrintTo(const SuspendCase& c, std::ostream* os) { *os << c.name; }

class SuspendFromAShell : public ::testing::TestWithParam<SuspendCase> {};

// Ctrl+Z from an interactive shell: the program stops with the terminal in
// its usual mode, fg brings it back raw, it takes keys again and Enter ends
// it with status 0.
TEST_P(SuspendFromAShell, CtrlZStopsItAndFgResumesIt) {
  ASSERT_FALSE(inPulseSession());
  if (GetParam().command.empty()) GTEST_SKIP() << "not built";
  PtyProcess shell({"/usr/bin/env", "PS1=$ ", "/bin/bash", "--norc", "--noprofile", "--noediting", "-i"});
  ASSERT_TRUE(shell.readUntil("$ ", 10000)) << shell.read(0);
  shell.write(GetParam().command + "\r");  // a command line comes in one write, as pasted
  ASSERT_TRUE(shell.readUntil(kStartMenu, 10000)) << shell.read(0);
  const pid_t program = onlyChild(shell.pid());
  ASSERT_GT(program, 0);
  std::this_thread::sleep_for(500ms);

  shell.type("\x1a");  // Ctrl+Z
  ASSERT_TRUE(shell.readUntil("Stopped", 5000)) << "the shell never reported the job stopped; state "
                                                << processState(program) << "\n" << shell.read(0);
  EXPECT_EQ(processState(program), 'T');
  shell.type("stty -a\r");
  ASSERT_TRUE(shell.readUntil("icanon", 5000)) << shell.read(0);
  ASSERT_TRUE(shell.readUntil("$ ", 5000));
  const std::string& stty = shell.read(100);
  EXPECT_EQ(stty.find("-icanon"), std::string::npos) << "left in raw mode:\n" << stty;
  EXPECT_EQ(stty.find("-echo "), std::string::npos) << "left without echo:\n" << stty;

  shell.type("fg\r");
  std::this_thread::sleep_for(1s);
  EXPECT_NE(processState(program), 'T');
  EXPECT_EQ(shell.mode().c_lflag & (ICANON | ECHO), 0U) << "not raw again after fg";
  shell.type("x");
  EXPECT_TRUE(shell.readUntil("Ferquency =   250[Hz]\r\n", 5000)) << shell.read(0);
  shell.type("\r");
  // A stopped job leaves the rest of its command line; fg's status is the job's.
  std::this_thread::sleep_for(1s);
  shell.type("echo \"rc=$?\"\r");
  EXPECT_TRUE(shell.readUntil("rc=0\r\n", 10000)) << shell.read(0);
  shell.type("exit\r");
  shell.wait(5000);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SuspendFromAShell,
    ::testing::Values(SuspendCase{"station", ANC_STATION_PATH},
                      SuspendCase{"live_room", std::string(ANC_SIM_PATH).empty()
                                                   ? std::string()
                                                   : std::string(ANC_SIM_PATH) + " --live --preset duct"}),
    [](const auto& p) { return std::string(p.param.name); });

// Ctrl+Z stops the devices' callbacks with the rest of the station: the end
// of the run says the station was stopped, and for how long, and does not
// blame the devices for it.
// Runs `line` in an interactive shell on a terminal of its own, lets it run
// `running`, stops it with Ctrl+Z for `stopped`, brings it back with fg and
// ends it with Enter: what the shell showed, the line's status 0 checked.
void suspendInAShell(const std::string& line, std::chrono::seconds running, std::chrono::seconds stopped,
                     int menuMs, std::string& out) {
  PtyProcess shell({"/usr/bin/env", "PS1=$ ", "/bin/bash", "--norc", "--noprofile", "--noediting", "-i"});
  ASSERT_TRUE(shell.readUntil("$ ", 10000)) << shell.read(0);
  shell.write(line + "\r");
  ASSERT_TRUE(shell.readUntil(kStartMenu, menuMs)) << shell.read(0);
  std::this_thread::sleep_for(running);
  shell.type("\x1a");
  ASSERT_TRUE(shell.readUntil("Stopped", 5000)) << shell.read(0);
  std::this_thread::sleep_for(stopped);
  shell.type("fg\r");
  std::this_thread::sleep_for(running);
  shell.type("\r");
  std::this_thread::sleep_for(1s);
  shell.type("echo \"rc=$?\"\r");
  ASSERT_TRUE(shell.readUntil("rc=0\r\n", 15000)) << shell.read(0);
  out = shell.read(100);
  shell.type("exit\r");
  shell.wait(5000);
}

// How long `program` said the station was stopped, or -1.
double stoppedSecondsSaid(const std::string& out, const std::string& program) {
  const std::string said = program + ": the station was stopped for ";
  const auto at = out.find(said);
  return at == std::string::npos ? -1.0 : std::atof(out.c_str() + at + said.size());
}

TEST(StationOnSoundServer, CtrlZIsSaidToBeAStopOfTheStationNotOfTheDevices) {
  ASSERT_TRUE(inPulseSession()) << "run inside tests/pulse/pulse-session.sh";
  const std::string dir = tempPath("suspended");
  std::filesystem::remove_all(dir);
  std::string out;
  // Two seconds first: the devices are delivering.
  ASSERT_NO_FATAL_FAILURE(suspendInAShell(std::string(ANC_STATION_PATH) + " --record " + dir, 2s, 3s, 30000, out));
  const double seconds = stoppedSecondsSaid(out, "anc-station");
  EXPECT_GE(seconds, 2.9) << out;
  EXPECT_LT(seconds, 6.0) << out;
  EXPECT_EQ(out.find("delivered nothing"), std::string::npos) << out;
  const std::string summary = test::slurp(dir + "/summary.txt");
  EXPECT_NE(summary.find("the station was stopped for "), std::string::npos) << summary;
  EXPECT_EQ(summary.find("delivered nothing"), std::string::npos) << summary;
  std::filesystem::remove_all(dir);
}

// The live room runs on while the station is stopped: its recording says
// so as the station's own does, and so does standard error.
TEST(NoSoundServer, CtrlZInTheLiveRoomIsSaidInItsRecordingsSummary) {
  if (std::string(ANC_SIM_PATH).empty()) GTEST_SKIP() << "anc-sim not built";
  const std::string dir = tempPath("live-suspended");
  std::filesystem::remove_all(dir);
  std::string out;
  ASSERT_NO_FATAL_FAILURE(
      suspendInAShell(std::string(ANC_SIM_PATH) + " --live --preset duct --quiet --record " + dir, 1s, 2s, 10000, out));
  const double seconds = stoppedSecondsSaid(out, "anc-sim");
  EXPECT_GE(seconds, 1.9) << out;
  EXPECT_LT(seconds, 5.0) << out;
  const std::string summary = test::slurp(dir + "/summary.txt");
  EXPECT_NE(summary.find("the station was stopped for "), std::string::npos) << summary;
  EXPECT_EQ(summary.find("delivered nothing"), std::string::npos) << summary;
  std::filesystem::remove_all(dir);
}

TEST(NoSoundServer, CtrlCInTheLiveRoomStillWritesWhatWasSimulated) {
  const std::string csv = tempPath("live.csv");
  std::remove(csv.c_str());
  PtyProcess sim({ANC_SIM_PATH, "--live", "--preset", "duct", "--csv", csv});
  ASSERT_TRUE(sim.readUntil(kStartMenu, 10000)) << sim.read(0);
  std::this_thread::sleep_for(2500ms);
  sim.type("\x03");  // Ctrl+C
  const int status = sim.wait(10000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::string& out = sim.read(100);
  EXPECT_NE(out.find("interrupted; writing what was simulated"), std::string::npos) << out;
  EXPECT_NE(out.find("duct room, "), std::string::npos) << out;
  std::ifstream rows(csv);
  std::string line;
  int count = 0;
  while (std::getline(rows, line)) ++count;
  EXPECT_GE(count, 3) << "header and at least two seconds";
  EXPECT_EQ(sim.mode().c_lflag & (ICANON | ECHO), ICANON | ECHO);
  std::remove(csv.c_str());
}

TEST(NoSoundServer, DevicesSaysWhyItCannotOpen) {
  ASSERT_FALSE(inPulseSession());
  PtyProcess devices({ANC_DEVICES_PATH});
  const int status = devices.wait(20000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  const std::string& out = devices.read(100);
  // In the station's words, the same as the station's own at start.
  const std::string noDevice = "device to open (no sound card found, and no sound server such as PulseAudio or "
                               "PipeWire answering)\r\n";
  EXPECT_NE(out.find("capture, mono 16-bit 8000 Hz:    FAILS: there is no capture " + noDevice), std::string::npos)
      << out;
  EXPECT_NE(out.find("playback, stereo 16-bit 8000 Hz: FAILS: there is no playback " + noDevice), std::string::npos)
      << out;
  EXPECT_NE(out.find("\r\nThe station runs without either device: it starts, shows its menus and takes keys, but "
                     "processes no buffer.\r\nConnect a sound card, or start the sound server (PulseAudio or "
                     "PipeWire), then run anc-devices again.\r\n"),
            std::string::npos)
      << out;
}

TEST(NoSoundServer, MeasureSaysWhyItCannotAndWritesNothing) {
  ASSERT_FALSE(inPulseSession());
  if (std::string(ANC_MEASURE_PATH).empty()) GTEST_SKIP() << "anc-measure not built";
  const std::string dir = tempPath("no-device");
  std::filesystem::remove_all(dir);
  const auto [rc, out] = runCommand(std::string(ANC_MEASURE_PATH) + " --out " + dir + " 2>&1");
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("anc-measure: the capture device did not open"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "files were left in " << dir;
  std::filesystem::remove_all(dir);
}

// A measurement whose file is a FIFO (or a device) is refused at once: its
// open would otherwise wait for a writer, before the menu, with Enter unread.
TEST(NoSoundServer, AMeasurementWithAFifoInsideIsRefusedAtOnce) {
  ASSERT_FALSE(inPulseSession());
  if (std::string(ANC_MEASURE_PATH).empty()) GTEST_SKIP() << "anc-measure not built";
  const std::string dir = tempPath("fifo-measured");
  std::filesystem::remove_all(dir);
  const auto [made, said] =
      runCommand(std::string(ANC_MEASURE_PATH) + " --preset desk --repeat 1 --no-sweep --out " + dir + " 2>&1");
  ASSERT_EQ(made, 0) << said;
  for (const char* file : {"secondary.wav", "loop.txt"}) {
    const std::string copy = dir + "-" + file;
    std::filesystem::remove_all(copy);
    std::filesystem::copy(dir, copy);
    std::filesystem::remove(copy + "/" + file);
    ASSERT_EQ(::mkfifo((copy + "/" + file).c_str(), 0600), 0);
    // timeout: on a station that waits, the test fails, not the suite.
    const auto [rc, out] =
        runCommand("timeout 20 " + std::string(ANC_STATION_PATH) + " --measured " + copy + " </dev/null 2>&1");
    EXPECT_EQ(rc, 2) << file << ": " << out;
    EXPECT_NE(out.find(copy + "/" + file + ": not a regular file"), std::string::npos) << out;
    std::filesystem::remove_all(copy);
  }
  std::filesystem::remove_all(dir);
}


// The tools whose answer is on standard output, that output taken away as a
// shell takes it: closed (>&-) or full. Either is said on standard error and
// fails the run; an output that takes everything is no failure.
struct TakenAwayCase {
  const char* name;
  const char* line;     // $SIM, $MEASURE, $DEVICES, $D the test's folder, $REC a recording in it
  int status;
  const char* warning;  // on standard error, or null: nothing said of standard output
};

void PrintTo(const TakenAwayCase& c, std::ostream* os) { *os << c.name; }

class StandardOutputTakenAway : public ::testing::TestWithParam<TakenAwayCase> {};

constexpr const char* kClosedWarning = "standard output was closed (>&-): what it shows was lost";
constexpr const char* kFullWarning = "standard output could not be written";

// A shell's line on a terminal of its own, every signal at its default:
// its exit status, and what it wrote into $D/err.
struct ShellRun {
  int status = -1;
  std::string err;
};

std::string toolsVariables(const std::string& dir) {
  return std::string("SIM=") + ANC_SIM_PATH + " MEASURE=" + ANC_MEASURE_PATH + " DEVICES=" + ANC_DEVICES_PATH +
         " D=" + dir + " REC=" + dir + "/rec; ";
}

TEST_P(StandardOutputTakenAway, IsSaidAndFailsTheRun) {
  const TakenAwayCase& c = GetParam();
  if (std::string(ANC_SIM_PATH).empty()) GTEST_SKIP() << "anc-sim not built";
  const std::string dir = tempPath(c.name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ASSERT_EQ(runCommand(std::string(ANC_SIM_PATH) + " --seconds 2 --quiet --record " + dir + "/rec >/dev/null 2>&1").first, 0);
  PtyProcess shell({"/bin/bash", "-c", toolsVariables(dir) + c.line + " 2>$D/err"});
  const int status = shell.wait(120000);
  ASSERT_TRUE(WIFEXITED(status)) << c.line << ": " << status;
  EXPECT_EQ(WEXITSTATUS(status), c.status) << c.line;
  const std::string err = test::slurp(dir + "/err");
  if (c.warning != nullptr) {
    EXPECT_NE(err.find(c.warning), std::string::npos) << c.line << ":\n" << err;
  } else {
    EXPECT_EQ(err.find("standard output"), std::string::npos) << c.line << ":\n" << err;
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, StandardOutputTakenAway,
    ::testing::Values(
        TakenAwayCase{"sim_closed", "$SIM --seconds 3 --quiet >&-", 1, kClosedWarning},
        TakenAwayCase{"sim_full", "$SIM --seconds 3 --quiet >/dev/full", 1, kFullWarning},
        TakenAwayCase{"sim_null", "$SIM --seconds 3 --quiet >/dev/null", 0, nullptr},
        TakenAwayCase{"replay_closed", "$SIM replay $REC --quiet >&-", 1, kClosedWarning},
        TakenAwayCase{"sweep_closed", "$SIM sweep --freqs 200 --n-presses 0 --seconds 5 --measure 2 >&-", 1,
                      kClosedWarning},
        TakenAwayCase{"measure_closed", "$MEASURE --preset desk --no-sweep --out $D/m >&-", 1, kClosedWarning},
        TakenAwayCase{"measure_null", "$MEASURE --preset desk --no-sweep --out $D/m >/dev/null", 0, nullptr},
        TakenAwayCase{"devices_usage_closed", "$DEVICES --help >&-", 1, kClosedWarning},
        TakenAwayCase{"devices_usage_full", "$DEVICES --help >/dev/full", 1, kFullWarning},
        TakenAwayCase{"devices_usage_null", "$DEVICES --help >/dev/null", 0, nullptr},
        // Whether the devices open or not, the list is lost and it is said.
        TakenAwayCase{"devices_closed", "$DEVICES >&-", 1, kClosedWarning},
        TakenAwayCase{"devices_full", "$DEVICES >/dev/full", 1, kFullWarning}),
    [](const auto& p) { return std::string(p.param.name); });

// The tools that are not live, asked to end by a user at an interactive
// shell (Ctrl+C typed, SIGTERM or SIGHUP sent): a run ends at once with its
// files complete up to then; a sweep, a replay or a measurement not yet
// made leaves no file and says that nothing was written; a measurement
// made and being predicted on is kept. The status is 128 + the signal, but
// 1 where a write had failed before. Nothing is left under a temporary name.
struct ToolEndCase {
  const char* name;
  const char* line;    // as in StandardOutputTakenAway; standard error goes to $D/err
  const char* waitFor; // in $D/err before the request, or null: a second after the start
  int sig;             // SIGINT: Ctrl+C typed
  int status;
  const char* said;    // on standard error
  std::vector<const char*> files;   // in $D, complete
  std::vector<const char*> absent;  // in $D, not written
};

void PrintTo(const ToolEndCase& c, std::ostream* os) { *os << c.name; }

class ToolSignals : public ::testing::TestWithParam<ToolEndCase> {};

TEST_P(ToolSignals, EndWithTheirFilesCompleteOrNone) {
  const ToolEndCase& c = GetParam();
  if (std::string(ANC_SIM_PATH).empty()) GTEST_SKIP() << "anc-sim not built";
  const std::string dir = tempPath(c.name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (std::string(c.line).find("$REC") != std::string::npos) {
    // Long enough that its replay runs for seconds.
    ASSERT_EQ(runCommand(std::string(ANC_SIM_PATH) + " --seconds 2400 --quiet --record " + dir + "/rec >/dev/null 2>&1").first,
              0);
  }
  PtyProcess shell({"/usr/bin/env", "PS1=$ ", "/bin/bash", "--norc", "--noprofile", "--noediting", "-i"});
  ASSERT_TRUE(shell.readUntil("$ ", 10000)) << shell.read(0);
  // The command lines in one write each, as pasted: typed key by key they
  // would take seconds.
  shell.write(toolsVariables(dir) + "\r");
  shell.write(std::string(c.line) + " 2>$D/err; echo \"status=$?\"\r");
  pid_t program = -1;
  for (int i = 0; i < 200 && program <= 0; ++i) {
    std::this_thread::sleep_for(25ms);
    program = onlyChild(shell.pid());
  }
  ASSERT_GT(program, 0) << shell.read(0);
  if (c.waitFor != nullptr) {
    for (int i = 0; i < 600 && test::slurp(dir + "/err").find(c.waitFor) == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(test::slurp(dir + "/err").find(c.waitFor), std::string::npos) << test::slurp(dir + "/err");
  } else {
    std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(onlyChild(shell.pid()), program) << "ended before it was asked to: " << test::slurp(dir + "/err");
  if (c.sig == SIGINT) {
    shell.type("\x03");
  } else {
    kill(program, c.sig);
  }
  // Not the echo of the typed line, whose status is "$?".
  const std::regex said("status=([0-9]+)\r\n");
  std::smatch m;
  std::string out;
  for (int i = 0; i < 600 && !std::regex_search(out, m, said); ++i) out = shell.read(50);
  ASSERT_FALSE(m.empty()) << out;
  EXPECT_EQ(std::stoi(m[1]), c.status) << c.line;
  const std::string err = test::slurp(dir + "/err");
  EXPECT_NE(err.find(c.said), std::string::npos) << err;
  for (const char* f : c.files) {
    const std::string path = dir + "/" + f;
    EXPECT_TRUE(std::filesystem::exists(path)) << f;
    if (std::filesystem::path(path).filename() == "summary.txt") {
      EXPECT_EQ(test::slurp(path).find("ended: not yet"), std::string::npos) << test::slurp(path);
    } else if (std::filesystem::exists(path)) {
      EXPECT_GT(std::filesystem::file_size(path), 100U) << f;
    }
  }
  for (const char* f : c.absent) EXPECT_FALSE(std::filesystem::exists(dir + "/" + f)) << f;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
  }
  shell.type("exit\r");
  shell.wait(5000);
  std::filesystem::remove_all(dir);
}

const std::vector<const char*> kRunFiles = {"run/summary.txt", "run/capture.wav", "run.csv", "run.png"};
const std::vector<const char*> kMeasureFiles = {"m/primary.wav", "m/secondary.wav", "m/loop.txt", "m/paths.png"};

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolSignals,
    ::testing::Values(
        ToolEndCase{"run_sigterm", "$SIM --seconds 36000 --quiet --record $D/run --csv $D/run.csv --plot $D/run.png",
                    nullptr, SIGTERM, 128 + SIGTERM, "interrupted; writing what was simulated", kRunFiles, {}},
        ToolEndCase{"run_ctrl_c", "$SIM --seconds 36000 --quiet --record $D/run --csv $D/run.csv --plot $D/run.png",
                    nullptr, SIGINT, 128 + SIGINT, "interrupted; writing what was simulated", kRunFiles, {}},
        ToolEndCase{"run_sighup", "$SIM --seconds 36000 --quiet --record $D/run --csv $D/run.csv --plot $D/run.png",
                    nullptr, SIGHUP, 128 + SIGHUP, "interrupted; writing what was simulated", kRunFiles, {}},
        // The recording stopped at the file-size limit: the failure's status, not the signal's.
        ToolEndCase{"run_failed_then_sigterm", "(ulimit -f 100; exec $SIM --seconds 36000 --quiet --record $D/run)",
                    nullptr, SIGTERM, 1, "not recorded: from buffer ", {"run/summary.txt"}, {}},
        ToolEndCase{"sweep_sigterm", "$SIM sweep --seconds 60 --jobs 2 --csv $D/s.csv --plot $D/s.png", nullptr,
                    SIGTERM, 128 + SIGTERM, "ended by SIGTERM before the sweep was done: nothing was written", {},
                    {"s.csv", "s.png"}},
        ToolEndCase{"replay_ctrl_c", "$SIM replay $REC --quiet --csv $D/r.csv --plot $D/r.png", nullptr, SIGINT,
                    128 + SIGINT, "ended by SIGINT (Ctrl+C) before the replay was done: nothing was written", {},
                    {"r.csv", "r.png"}},
        ToolEndCase{"measuring_sighup", "$MEASURE --preset desk --repeat 10 --periods 30 --jobs 2 --out $D/m", nullptr,
                    SIGHUP, 128 + SIGHUP, "ended by SIGHUP before the measurement was done: nothing was written", {},
                    kMeasureFiles},
        ToolEndCase{"predicting_sigterm", "$MEASURE --preset desk --jobs 2 --out $D/m", "predicting", SIGTERM,
                    128 + SIGTERM, "ended by SIGTERM while predicting: the measurement is kept", kMeasureFiles, {}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace anc
