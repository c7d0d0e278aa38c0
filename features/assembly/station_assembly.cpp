/*
 * Builds a station by threading two pointers, one for the keyboard and one for the audio, through
 * the optional wrappers: each takes what the pointer names, then the pointer moves to it. The
 * driver gets whatever the two name last, and only then can the features that read the driver be
 * attached. Teardown runs the other way, driver first.
 */
#include "features/assembly/station_assembly.h"

#include "platform/end_requests.h"
#include "features/monitor/delivery_watch.h"
#include "features/monitor/station_monitor.h"
#include "features/record/station_recorder.h"

namespace anc::assembly {

StationAssembly::StationAssembly(const StationParts& parts) : parts_(parts) {
  // With only a pilot and a recorder, for example, the driver reads RecordingKeyboard, which reads
  // AutopilotKeyboard, which reads parts.keys.
  Keyboard* keys = parts.keys;
  if (parts.pilot != nullptr) {
    piloted_ = std::make_unique<autopilot::AutopilotKeyboard>(*keys, *parts.pilot, parts.pilotKeys, parts.pilotLog,
                                                              parts.program);
    keys = piloted_.get();
  }
  if (parts.watchDelivery) {
    delivery_ = std::make_unique<monitor::DeliveryWatch>(*keys);
    keys = delivery_.get();
  }
  if (parts.monitor != nullptr) {
    watched_ = std::make_unique<monitor::MonitoredKeyboard>(*keys, *parts.monitor);
    keys = watched_.get();
  }
  WaveAudio* audio = parts.audio;
  if (parts.recorder != nullptr) {
    recordedAudio_ = std::make_unique<record::RecordingWaveAudio>(*audio, *parts.recorder);
    recordedKeys_ = std::make_unique<record::RecordingKeyboard>(*keys, *parts.recorder);
    audio = recordedAudio_.get();
    keys = recordedKeys_.get();
  }
  // The tap wraps the audio alone, so unlike the recorder it gets no keys.
  if (parts.tap != nullptr) {
    tappedAudio_ = std::make_unique<record::RecordingWaveAudio>(*audio, *parts.tap);
    audio = tappedAudio_.get();
  }
  if (parts.endPoll != nullptr) {
    endable_ = std::make_unique<EndOnRequest<Interrupted>>(*keys, parts.endPoll);
    keys = endable_.get();
  }
  driver_ = std::make_unique<StationDriver>(*audio, *keys, *parts.out, parts.start);

  // Attaching has to wait for the driver: until then AutopilotKeyboard::poll() returns at once,
  // its driver pointer being null.
  if (parts.tap != nullptr) parts.tap->attach(driver_.get());
  if (delivery_) delivery_->attach(*driver_);
  if (piloted_) piloted_->attach(driver_.get());
  if (parts.monitor != nullptr) {
    parts.monitor->setCounters(parts.counters);
    parts.monitor->attach(*driver_);
    if (parts.pilot != nullptr) parts.monitor->setAutopilot(parts.pilot);
  }
}

StationAssembly::~StationAssembly() {
  // The driver first: ended by a request, it closes the devices through the
  // wrappers, which are still there.
  driver_.reset();
  // The tap is the caller's and outlives this object, so it must not keep a pointer to the
  // destroyed driver.
  if (parts_.tap != nullptr) parts_.tap->attach(nullptr);
  if (piloted_) piloted_->attach(nullptr);
  if (parts_.monitor != nullptr) {
    // The live view may serve its page on after the run: nothing it reads
    // may be gone.
    parts_.monitor->setCounters(nullptr);
    parts_.monitor->setAutopilot(nullptr);
  }
}

std::optional<int> StationAssembly::run() {
  try {
    return driver_->run();
  } catch (const Interrupted&) {
    // An empty result keeps an interrupted run distinct from every exit status, 0 included.
    return std::nullopt;
  }
}

std::vector<std::string> StationAssembly::deliveryReport() const {
  return delivery_ ? delivery_->report() : std::vector<std::string>{};
}

bool StationAssembly::deliveredNothing() const { return delivery_ && delivery_->deliveredNothing(); }

}  // namespace anc::assembly
