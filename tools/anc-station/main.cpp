// anc-station: the station on the default sound card (Windows's wave audio
// there, PortAudio elsewhere) and the terminal or console it runs in. With
// no arguments it is the station: reads no files, prints only its menus and
// status messages, exits 0 after Enter. --help prints its usage; --monitor
// [ADDRESS:]PORT serves a live view of it beside the console; --record DIR
// records the run for replay (then Ctrl+C, SIGTERM and SIGHUP, or on
// Windows Ctrl+C, Ctrl+Break and closing the window, end the station at once
// but complete the recording, and the exit status is 128 + the signal);
// anything else, an empty value included, is refused with status 2 before a
// device opens.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/host_audio.h"
#include "platform/host_console.h"
#include "platform/stdout_text_output.h"
#include "station/station_driver.h"
#include "tools/lab/cli/non_empty.h"
#include "tools/lab/cli/same_everywhere.h"
#include "tools/lab/monitor/delivery_watch.h"
#include "tools/lab/monitor/monitor_server.h"
#include "tools/lab/monitor/station_monitor.h"
#include "tools/lab/record/station_recorder.h"

namespace {

#if defined(_WIN32)
constexpr const char* kWhat =
    "anc-station: the ANC station on the default wave devices, steered from this console.\n";
constexpr const char* kEndedBy = "Ctrl+C, Ctrl+Break or closing the window";
#else
constexpr const char* kWhat = "anc-station: the ANC station on the default sound card, steered from this terminal.\n";
constexpr const char* kEndedBy = "Ctrl+C, SIGTERM or SIGHUP";
#endif

// The back-end's own counts, for the live view: Windows's wave audio says
// nothing of underruns or lost input, only the back-end's refused writes.
class DeviceCounts final : public anc::monitor::CounterSource {
 public:
  explicit DeviceCounts(const anc::HostWaveAudio& audio) : audio_(audio) {}
  anc::monitor::DeviceCounters counters() const override {
#if defined(_WIN32)
    return {false, 0, 0, -1, audio_.droppedPlaybackBuffers()};
#else
    return {true, audio_.underrunFrames(), audio_.lostCaptureFrames(),
            audio_.captureOverflows() + audio_.playbackUnderflows(), audio_.droppedPlaybackBuffers()};
#endif
  }

 private:
  const anc::HostWaveAudio& audio_;
};

// Asked to end (Ctrl+C, SIGTERM, SIGHUP) while recording: the station ends
// at once, as it would by the signal, and the recording is completed.
struct EndRequested {};

}  // namespace

static int runProgram(int argc, char** argv) {
  std::string monitorAt, recordDir;
  if (argc > 1) {
    CLI::App app{std::string(kWhat) +
                 "Plays the noise tone on the left output, the anti-noise on the right, listens to the\n"
                 "default input. Keys: z/x tone down/up, n/m step down/up, r direction, j weights\n"
                 "updating/fixed, space anti-noise on/off, Enter stop."};
    anc::cli::sameOnEverySystem(app);
    app.add_option("--monitor", monitorAt,
                   "serve a live view of the station on [ADDRESS:]PORT (default address 127.0.0.1; the page "
                   "has no password, so give another address only on a network you trust)")
        ->check(anc::cli::kNonEmpty);
    app.add_option("--record", recordDir,
                   std::string("also record the run into this folder (created if need be; it must not hold a "
                               "recording yet): capture.wav, playback.wav, keys.csv, summary.txt, for 'anc-sim replay "
                               "DIR'; ") +
                       kEndedBy + " then end the station and still complete the recording (exit status 128 + the signal)")
        ->check(anc::cli::kNonEmpty);
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
      return app.exit(e);
    } catch (const CLI::ParseError& e) {
      std::fprintf(stderr, "anc-station: %s\nRun with --help for the usage.\n", e.what());
      return 2;
    }
  }

  // The live view binds its port before any device opens: a port in use is
  // refused with status 2 and nothing else happens.
  std::unique_ptr<anc::monitor::StationMonitor> monitor;
  std::unique_ptr<anc::monitor::MonitorServer> server;
  if (!monitorAt.empty()) {
    try {
      monitor = std::make_unique<anc::monitor::StationMonitor>();
      server = std::make_unique<anc::monitor::MonitorServer>(anc::monitor::parseListenAddress(monitorAt), *monitor);
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "anc-station: %s\n", e.what());
      return 2;
    }
    // Standard output is the console's alone; the address goes to standard error.
    std::fprintf(stderr, "anc-station: live view at %s\n", server->url().c_str());
  }

  // The recording's folder is checked, and its files made, before any device opens.
  std::unique_ptr<anc::record::StationRecorder> recorder;
  if (!recordDir.empty()) {
    try {
      recorder = std::make_unique<anc::record::StationRecorder>(recordDir, "anc-station",
                                                                anc::HostWaveAudio::defaultDeviceNames());
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "anc-station: %s\n", e.what());
      return 2;
    }
  }

#if !defined(_WIN32)
  // The station prints no diagnostics: the sound system's own chatter on
  // standard error (ALSA, JACK probing) is kept off the console for good.
  // No JACK server is started on the station's behalf.
  setenv("JACK_NO_START_SERVER", "1", 1);
#endif
  int status = 0;
  std::vector<std::string> deviceNotes;
  {
#if !defined(_WIN32)
    anc::QuietStderr quiet;
#endif

    anc::StdoutTextOutput out;
    anc::HostKeyboard terminal;
    anc::HostWaveAudio audio;
    DeviceCounts counters(audio);
    std::unique_ptr<anc::monitor::MonitoredKeyboard> watched;
    anc::Keyboard* keyboard = &terminal;
    std::unique_ptr<anc::EndOnRequest<EndRequested>> endable;
    if (recorder) {
      anc::deferEndRequests();
      endable = std::make_unique<anc::EndOnRequest<EndRequested>>(terminal);
      keyboard = endable.get();
    }
    anc::monitor::DeliveryWatch delivery(*keyboard);
    keyboard = &delivery;
    if (monitor) {
      monitor->setCounters(&counters);
      watched = std::make_unique<anc::monitor::MonitoredKeyboard>(*keyboard, *monitor);
      keyboard = watched.get();
    }
    anc::WaveAudio* stationAudio = &audio;
    std::unique_ptr<anc::record::RecordingWaveAudio> recordedAudio;
    std::unique_ptr<anc::record::RecordingKeyboard> recordedKeys;
    if (recorder) {
      recordedAudio = std::make_unique<anc::record::RecordingWaveAudio>(audio, *recorder);
      recordedKeys = std::make_unique<anc::record::RecordingKeyboard>(*keyboard, *recorder);
      stationAudio = recordedAudio.get();
      keyboard = recordedKeys.get();
    }
    auto driver = std::make_unique<anc::StationDriver>(*stationAudio, *keyboard, out);
    delivery.attach(*driver);
    if (monitor) {
      monitor->attach(*driver);
      server->start();
    }
    try {
      status = driver->run();
    } catch (const EndRequested&) {
      status = 128 + anc::endRequest();
    }
    deviceNotes = delivery.report();
    if (const std::int64_t dropped = audio.droppedPlaybackBuffers(); dropped > 0) {
      deviceNotes.push_back(std::to_string(dropped) + " playback buffers dropped (the play queue was full)");
    }
  }

  // What the devices did, for whoever watched or recorded the run; the bare
  // station prints only its console.
  if (monitor || recorder) {
    for (const std::string& line : deviceNotes) std::fprintf(stderr, "anc-station: %s\n", line.c_str());
  }
  if (recorder) recorder->addToSummary(deviceNotes);

  // After the run, with standard error back: what the recording missed.
  if (recorder) {
    for (const anc::record::Gap& g : recorder->finish()) {
      std::fprintf(stderr, "anc-station: %s: not recorded: %s\n", recordDir.c_str(),
                   anc::record::describeGap(g).c_str());
      if (status == 0) status = 1;
    }
  }
  return status;
}

int main(int argc, char** argv) {
  anc::keepRunningPastFileSizeLimits();
  // Nothing may escape main: what cannot be handled is said, with status 1.
  try {
    return runProgram(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", "anc-station", e.what());
    return 1;
  }
}
