// StationAssembly: the station driver with the features a program asks for,
// stacked once, in one order, for every program that runs a station
// (anc-station on a sound card, anc-sim's runs in the virtual room, live or
// not, and the replay of a recording).
//
// Each feature is a wrapper around the station's keyboard or its wave
// audio; the driver polls the keyboard on every pass, the outermost first.
// From the devices and keys outwards:
//
//   keyboard: keys -> autopilot -> delivery watch -> live view
//             -> recording (the codes the station reads) -> end requests
//   audio:    audio -> recording -> tap (a reader of the buffers)
//
// The autopilot's keys are keys like the person's: the delivery watch, the
// live view and the recording see them. A request to end is polled first in
// every pass, so that the run stops between two passes. The recording hears
// the buffers before the tap does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/control_state.h"
#include "platform/keyboard.h"
#include "platform/text_output.h"
#include "platform/wave_audio.h"
#include "station/station_driver.h"
#include "features/autopilot/autopilot.h"

namespace anc::monitor {
class CounterSource;
class DeliveryWatch;
class MonitoredKeyboard;
class StationMonitor;
}  // namespace anc::monitor

namespace anc::record {
class LineWriter;
class RecordingKeyboard;
class RecordingWaveAudio;
class StationRecorder;
class StationTap;
}  // namespace anc::record

namespace anc::assembly {

// What a station is assembled from. Everything is the caller's and outlives
// the assembly; a null feature is left out.
struct StationParts {
  WaveAudio* audio = nullptr;  // a sound card's or the virtual room's
  Keyboard* keys = nullptr;    // a terminal's, a console's or the room's
  TextOutput* out = nullptr;   // the console's bytes
  ControlState start = kInitialControl;

  // The automatic operator, beside the keys. Its decisions are said through
  // pilotLog, as "PROGRAM: autopilot ..."; pilotKeys hears each key it presses.
  autopilot::Autopilot* pilot = nullptr;
  autopilot::AutopilotKeyboard::Listener* pilotKeys = nullptr;
  record::LineWriter* pilotLog = nullptr;
  const char* program = "anc-station";

  // Whether the devices kept handing back buffers (real time only: in
  // virtual time they always do).
  bool watchDelivery = false;

  // The live view, and the devices' counts it shows.
  monitor::StationMonitor* monitor = nullptr;
  const monitor::CounterSource* counters = nullptr;

  // A recording of the run, and another reader of its buffers.
  record::StationRecorder* recorder = nullptr;
  record::StationTap* tap = nullptr;

  // A request to end (the signal, 0: none), polled first in every pass: the
  // run then ends at once, as interrupted. Null: never.
  int (*endPoll)() = nullptr;
};

class StationAssembly {
 public:
  // Stacks the wrappers and makes the driver; each feature is attached to it.
  explicit StationAssembly(const StationParts& parts);
  // Each feature is detached from the driver.
  ~StationAssembly();
  StationAssembly(const StationAssembly&) = delete;
  StationAssembly& operator=(const StationAssembly&) = delete;

  // The station's run: its exit status, or nothing when a request to end
  // stopped it (between two passes, the devices still open).
  std::optional<int> run();

  StationDriver& driver() { return *driver_; }
  const StationDriver& driver() const { return *driver_; }
  // After the run, one line for each stretch without a buffer and each stop
  // of the process; none without the delivery watch.
  std::vector<std::string> deliveryReport() const;
  // Whether no buffer came in the whole run (false without the delivery watch).
  bool deliveredNothing() const;

 private:
  struct Interrupted {};

  StationParts parts_;
  std::unique_ptr<autopilot::AutopilotKeyboard> piloted_;
  std::unique_ptr<monitor::DeliveryWatch> delivery_;
  std::unique_ptr<monitor::MonitoredKeyboard> watched_;
  std::unique_ptr<record::RecordingWaveAudio> recordedAudio_;
  std::unique_ptr<record::RecordingKeyboard> recordedKeys_;
  std::unique_ptr<record::RecordingWaveAudio> tappedAudio_;
  std::unique_ptr<Keyboard> endable_;
  std::unique_ptr<StationDriver> driver_;
};

}  // namespace anc::assembly
