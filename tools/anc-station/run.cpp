#include "tools/anc-station/run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/end_requests.h"
#include "platform/host_audio.h"
#include "platform/host_console.h"
#include "platform/stdout_text_output.h"
#include "features/assembly/station_assembly.h"
#include "features/autopilot/autopilot.h"
#include "tools/lab/cli/no_device.h"
#include "features/live_view/monitor_server.h"
#include "features/monitor/station_monitor.h"
#include "features/record/line_writer.h"
#include "features/record/station_recorder.h"
#if defined(ANC_STATION_KEYS)
#include "tools/lab/measure/start_keys.h"
#endif
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace anc::stationtool {

namespace {

// The back-end's own counts, for the live view: Windows's wave audio says
// nothing of underruns or lost input, only the back-end's refused writes.
class DeviceCounts final : public monitor::CounterSource {
 public:
  explicit DeviceCounts(const HostWaveAudio& audio) : audio_(audio) {}
  monitor::DeviceCounters counters() const override {
#if defined(_WIN32)
    return {false, 0, 0, -1, audio_.droppedPlaybackBuffers()};
#else
    return {true, audio_.underrunFrames(), audio_.lostCaptureFrames(),
            audio_.captureOverflows() + audio_.playbackUnderflows(), audio_.droppedPlaybackBuffers()};
#endif
  }

 private:
  const HostWaveAudio& audio_;
};

// The devices' opens as the station makes them, said at start when one
// fails: the station runs on without the device, as it must, and the user
// learns why it hears nothing. The opens come first in the station's start,
// the start of capture last: the notice goes out there, once, before the
// polling loop begins. Everything else passes straight through.
class OpenNotice final : public ForwardingWaveAudio {
 public:
  OpenNotice(WaveAudio& inner, record::LineWriter& notices) : ForwardingWaveAudio(inner), notices_(notices) {}

  bool failed() const { return capture_ != MMSYSERR_NOERROR || playback_ != MMSYSERR_NOERROR; }

  MMRESULT waveInOpen(HWAVEIN* d, UINT id, const WAVEFORMATEX* f, DWORD_PTR cb, DWORD_PTR inst, DWORD fl) override {
    return capture_ = inner_.waveInOpen(d, id, f, cb, inst, fl);
  }
  MMRESULT waveInStart(HWAVEIN d) override {
    const MMRESULT r = inner_.waveInStart(d);
    if (failed() && !said_) {
      said_ = true;
      for (const bool capture : {true, false}) {
        const MMRESULT result = capture ? capture_ : playback_;
        if (result != MMSYSERR_NOERROR) notices_.say("anc-station: %s", cli::openFailure(capture, result).c_str());
      }
      notices_.say("anc-station: %s; %s",
                   cli::runsWithout(capture_ != MMSYSERR_NOERROR, playback_ != MMSYSERR_NOERROR).c_str(),
                   cli::whatToTry(cli::kThenRunDevices).c_str());
      // Still before the loop: the notice goes out before the menu, whose
      // lines it would split on a terminal; a standard error that takes
      // nothing holds the start a quarter of the ring at most.
      notices_.waitWritten(std::chrono::milliseconds(250));
    }
    return r;
  }
  MMRESULT waveOutOpen(HWAVEOUT* d, UINT id, const WAVEFORMATEX* f, DWORD_PTR cb, DWORD_PTR inst, DWORD fl) override {
    return playback_ = inner_.waveOutOpen(d, id, f, cb, inst, fl);
  }

 private:
  record::LineWriter& notices_;
  MMRESULT capture_ = MMSYSERR_NOERROR;
  MMRESULT playback_ = MMSYSERR_NOERROR;
  bool said_ = false;
};

// Standard error, also while the sound system's chatter is kept off it
// (QuietStderr during the run): a stream of its own on a copy of it.
std::FILE* noticesStream() {
#if !defined(_WIN32)
  if (const int fd = dup(STDERR_FILENO); fd >= 0) {
    if (std::FILE* f = fdopen(fd, "w"); f != nullptr) return f;
    close(fd);
  }
#endif
  return stderr;
}

// What a run leaves for the words after it.
struct RunResult {
  int status = 0;
  std::vector<std::string> deviceNotes;  // what the devices did
  std::string autopilotSummary;          // empty without the autopilot
  bool nothingCame = false;              // no buffer in the whole run
};

// The features made before any device opens, and what they need.
struct Features {
  std::unique_ptr<monitor::StationMonitor> monitor;
  std::unique_ptr<live_view::MonitorServer> server;
  std::unique_ptr<record::StationRecorder> recorder;
  record::StationTap* tap = nullptr;  // the keys finder, when there is one
};

// The run itself: the terminal, the devices and the station assembled with
// its features, the sound system's chatter kept off standard error.
RunResult runOnDevices(const Options& options, Features& features, autopilot::Autopilot& pilot,
                       std::FILE* notices, record::LineWriter& noticeLines) {
#if !defined(_WIN32)
  // The station prints no diagnostics: the sound system's own chatter on
  // standard error (ALSA, JACK probing) is kept off the console for good.
  // No JACK server is started on the station's behalf.
  setenv("JACK_NO_START_SERVER", "1", 1);
  QuietStderr quiet;
#endif
  RunResult result;
  StdoutTextOutput out;
  HostKeyboard terminal;
  if (!hasKeys(terminal)) {
    // Started from a service, `ssh -T` or without a terminal at all: the
    // menu below still offers keys nobody can press.
#if defined(_WIN32)
    std::fprintf(notices, "anc-station: no console found: keys cannot be read (Enter neither); end the station "
                          "with Ctrl+C or Ctrl+Break\n");
#else
    std::fprintf(notices, "anc-station: no terminal found: keys cannot be read (Enter neither); end the station "
                          "with Ctrl+C or SIGTERM (kill %ld)\n", static_cast<long>(getpid()));
#endif
    std::fflush(notices);
  }
  HostWaveAudio audio;
  OpenNotice opens(audio, noticeLines);
  DeviceCounts counters(audio);
  assembly::StationParts parts;
  // Over the opens, not the device: a device that did not open is said at
  // start in a recording too.
  parts.audio = &opens;
  parts.keys = &terminal;
  parts.out = &out;
  if (options.autopilot) {
    parts.pilot = &pilot;
    parts.pilotLog = &noticeLines;
  }
  parts.watchDelivery = true;
  parts.monitor = features.monitor.get();
  parts.counters = &counters;
  parts.recorder = features.recorder.get();
  parts.tap = features.tap;
  if (features.recorder) {
    deferEndRequests();
    parts.endPoll = &endRequest;
  }
  assembly::StationAssembly station(parts);
  if (features.server) features.server->start();
  const std::optional<int> ended = station.run();
  result.status = ended ? *ended : 128 + endRequest();
  if (options.autopilot) result.autopilotSummary = autopilot::summaryLine(pilot);
  result.deviceNotes = station.deliveryReport();
  result.nothingCame = opens.failed() || station.deliveredNothing();
  if (const std::int64_t dropped = audio.droppedPlaybackBuffers(); dropped > 0) {
    result.deviceNotes.push_back(std::to_string(dropped) + " playback buffers dropped (the play queue was full)");
  }
  return result;
}

// After the run, with standard error back: what the devices did and the
// autopilot's summary.
void reportAfterRun(const Features& features, const RunResult& run) {
  // What the devices did, for whoever watched or recorded the run; the bare
  // station prints only its console, unless no buffer came at all: then it
  // says so, and what to try.
  if (features.monitor || features.recorder || run.nothingCame) {
    for (const std::string& line : run.deviceNotes) std::fprintf(stderr, "anc-station: %s\n", line.c_str());
  }
  if (run.nothingCame) {
    std::fprintf(stderr, "anc-station: the station processed no buffer; %s\n",
                 cli::whatToTry(cli::kThenRunDevices).c_str());
  }
  record::StationRecorder* const recorder = features.recorder.get();
  if (recorder != nullptr) recorder->addToSummary(run.deviceNotes);
  if (!run.autopilotSummary.empty()) std::fprintf(stderr, "anc-station: %s\n", run.autopilotSummary.c_str());
}

// What the recording missed, after the run: the status it leaves.
int reportRecording(const Options& options, record::StationRecorder& recorder, int status,
                    const std::vector<std::string>& deviceNotes) {
  for (const record::Gap& g : recorder.finish()) {
    std::fprintf(stderr, "anc-station: %s: not recorded: %s\n", options.recordDir.c_str(),
                 record::describeGap(g).c_str());
    status = 1;  // also after a signal: 128 + it would say the files are complete
  }
  if (!recorder.summaryFailure().empty()) {
    std::fprintf(stderr, "anc-station: %s (the recording reads as one cut short)\n",
                 recorder.summaryFailure().c_str());
    status = 1;
  }
  // A recording of nothing is no result: say so, and not with status 0.
  if (recorder.buffersProcessed() == 0) {
    std::fprintf(stderr, "anc-station: %s: nothing was recorded: the station processed no buffer (%s)\n",
                 options.recordDir.c_str(),
                 deviceNotes.empty() ? "the run ended before the first" : deviceNotes.front().c_str());
    if (status == 0) status = 1;
  }
  return status;
}

}  // namespace

int runStation(const Options& options) {
#if defined(ANC_STATION_KEYS)
  // A measurement that cannot be read is refused before anything else.
  measure::MeasuredStart measured;
  if (!options.measuredDir.empty()) {
    try {
      measured = measure::loadMeasurement(options.measuredDir);
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "anc-station: --measured: %s\n", e.what());
      return 2;
    }
  }
#endif

  Features features;
  // The live view binds its port before any device opens: a port in use is
  // refused with status 2 and nothing else happens.
  if (!options.monitorAt.empty()) {
    try {
      features.monitor = std::make_unique<monitor::StationMonitor>();
      features.server =
          std::make_unique<live_view::MonitorServer>(live_view::parseListenAddress(options.monitorAt), *features.monitor);
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "anc-station: %s\n", e.what());
      return 2;
    }
    // Standard output is the console's alone; the address goes to standard error.
    std::fprintf(stderr, "anc-station: live view at %s\n", features.server->url().c_str());
  }

  // The recording's folder is checked, and its files made, before any device
  // opens; from before the first file, a request to end completes them, and
  // so does a reader of the console that goes away.
  if (!options.recordDir.empty()) {
    deferEndRequests();
    keepRunningPastBrokenPipes();
    try {
      features.recorder = std::make_unique<record::StationRecorder>(options.recordDir, "anc-station",
                                                                    HostWaveAudio::defaultDeviceNames());
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "anc-station: %s\n", e.what());
      return 2;
    }
  }

  // The keys for this start: the measurement is read before any device
  // opens; the keys go to standard error (the console's own stream stays as
  // it is) as soon as they are known, which is during the run, where the
  // sound system's chatter is kept off standard error: they are written,
  // as a device that did not open is said, through a stream of their own.
  std::FILE* const notices = noticesStream();
  // What the station's own thread has to say during the run (a device that
  // did not open, the autopilot's decisions) is written by a thread of its
  // own: a standard error that takes nothing must not stop the station.
  record::LineWriter noticeLines(notices);
  // Declared before the finder, which may hand it this start's keys.
  autopilot::Autopilot pilot;
#if defined(ANC_STATION_KEYS)
  std::unique_ptr<measure::StartKeysFinder> finder;
  if (!options.measuredDir.empty()) {
    finder = std::make_unique<measure::StartKeysFinder>(
        std::move(measured), measure::KeySearch{},
        [notices, watched = features.monitor.get(), pilot = options.autopilot ? &pilot : nullptr](
            const measure::StartKeys& keys) {
          // The autopilot starts from them, whether or not standard error takes the words yet.
          if (pilot != nullptr && keys.found) {
            pilot->suggest((keys.cell.reverse ? -1.0 : 1.0) * keys.cell.stepSize, keys.cell.frequency);
          }
          const std::vector<std::string> lines = measure::describeStartKeys(keys, measure::KeySearch{}.seconds);
          if (watched != nullptr) watched->setStartKeys(lines);
          for (const std::string& line : lines) std::fprintf(notices, "anc-station: %s\n", line.c_str());
          std::fflush(notices);
        });
    features.tap = finder.get();
  }
#endif

  const RunResult run = runOnDevices(options, features, pilot, notices, noticeLines);

  // Said during the run, before anything said after it.
  noticeLines.finish();
  if (noticeLines.dropped() > 0) {
    std::fprintf(stderr, "anc-station: %llu lines were not said during the run: standard error took none for a while\n",
                 static_cast<unsigned long long>(noticeLines.dropped()));
  }
  reportAfterRun(features, run);
  int status = run.status;
#if defined(ANC_STATION_KEYS)
  // Said again at the end, for whoever reads standard error only then.
  if (finder) {
    const measure::StartKeys keys = finder->finish();
    for (const std::string& line : measure::describeStartKeys(keys, measure::KeySearch{}.seconds)) {
      std::fprintf(stderr, "anc-station: %s\n", line.c_str());
    }
  }
#endif
  if (features.recorder) status = reportRecording(options, *features.recorder, status, run.deviceNotes);
  if (notices != stderr) std::fclose(notices);
  return features.recorder ? checkStandardOutput("anc-station", status) : status;
}

}  // namespace anc::stationtool
