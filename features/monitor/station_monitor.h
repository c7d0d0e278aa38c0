// StationMonitor: what a live view shows of the running station, taken on
// the station's own thread once per buffer and handed to a server thread
// through a TripleBuffer: no lock, no allocation, no system call in the loop.
//
// It sits between the station driver and its keyboard (MonitoredKeyboard):
// the driver calls kbhit() on every pass of its loop, so the monitor sees
// each buffer as soon as it is processed, and every key code on its way to
// the console. It only reads the station; nothing in it changes what the
// station does.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/control_state.h"
#include "platform/keyboard.h"
#include "station/station_driver.h"
#include "features/monitor/triple_buffer.h"

namespace anc::autopilot {
class Autopilot;
}  // namespace anc::autopilot

namespace anc::monitor {

// What the device side knows of its own trouble; a back-end that counts
// nothing leaves known false.
struct DeviceCounters {
  bool known = false;
  std::int64_t underrunFrames = 0;
  std::int64_t lostCaptureFrames = 0;
  std::int64_t systemXruns = -1;  // the sound system's own overflows and underflows; -1 not known
  std::int64_t droppedPlayback = -1;  // playback buffers refused by a full play queue; -1 not known
};

class CounterSource {
 public:
  virtual ~CounterSource() = default;
  virtual DeviceCounters counters() const = 0;  // called on the station's thread
};

enum class ReferenceKind : int {
  None = 0,           // nothing yet to measure the reduction against
  AntiNoiseOff = 1,   // the level heard while space had the anti-noise off
  BeforeUpdates = 2,  // the level heard while the anti-noise that reached the microphone was 40 dB below the tone
};

struct KeyEvent {
  double seconds = 0.0;  // station time: buffers processed x 25 ms
  int code = 0;
};

struct Snapshot {
  std::uint64_t buffers = 0;  // processed so far
  double seconds = 0.0;       // station time
  double micDbfs = -150.0;    // the microphone over the last 128 frames
  ReferenceKind referenceKind = ReferenceKind::None;
  double referenceDbfs = -150.0;
  double referenceAt = 0.0;  // station time of the last second that went into it
  ControlState control;
  std::uint64_t updates = 0;
  std::uint64_t guards = 0;
  std::array<double, kTaps> weights{};
  double gainDb = -150.0;  // the filter's response at the tone frequency
  double phaseDeg = 0.0;
  DeviceCounters devices;
  // The microphone at full scale: what it heard is less than the room sent,
  // so no reduction can be read from it.
  int clippedNow = 0;            // samples at full scale in the last 128 frames
  std::uint64_t clippedBuffers = 0;  // buffers so far with any
  double clippedAt = -1.0;       // station time of the last of them; -1 none
  // Known beforehand from the room's paths (the virtual room): the tone
  // alone at the microphone, and the dB to turn the noise loudspeaker down
  // for it to clip no more (0: it does not clip).
  bool toneKnown = false;
  double tonePeakDbfs = 0.0;
  double toneTurnDownDb = 0.0;
  // The automatic operator, when one runs: what it is doing, in words.
  bool autopilot = false;
  std::array<char, 512> autopilotLine{};
  std::uint64_t keyCount = 0;            // codes seen so far
  std::array<KeyEvent, 32> keys{};       // the last ones, keys[(keyCount - 1 - i) % 32] the i-th newest
};

class StationMonitor {
 public:
  explicit StationMonitor(const CounterSource* counters = nullptr) : counters_(counters) {}
  // Station thread, before the run (and after it, to let go).
  void attach(const StationDriver& driver) { driver_ = &driver; }
  void setCounters(const CounterSource* counters) { counters_ = counters; }
  // Station thread, before the run: the autopilot whose state the page shows.
  void setAutopilot(const autopilot::Autopilot* pilot) { autopilot_ = pilot; }

  // Station thread: once per pass; publishes when a buffer has been processed.
  void poll();
  // Station thread: a key code on its way to the console.
  void key(int code);

  // Before the run, when the room's paths are known: per tone frequency
  // (50, 100, ... 3950 Hz) the tone alone's peak at the microphone and the
  // dB to turn the noise loudspeaker down (0 where it does not clip).
  struct TonePeak {
    double peakDbfs = 0.0;
    double turnDownDb = 0.0;
  };
  static constexpr std::size_t kToneFrequencies = 79;
  void setTonePeaks(const std::array<TonePeak, kToneFrequencies>& peaks);

  // The one reader thread.
  const Snapshot* read() { return out_.read(); }

  // Any thread but the station's (it changes rarely, so a lock): what was
  // found of this start's keys, a line each, for the page.
  void setStartKeys(std::vector<std::string> lines);
  std::vector<std::string> startKeys() const;

 private:
  void publish();

  const CounterSource* counters_;
  const autopilot::Autopilot* autopilot_ = nullptr;
  const StationDriver* driver_ = nullptr;
  int lastIndex_ = 0;
  std::uint64_t buffers_ = 0;
  std::uint64_t keyCount_ = 0;
  std::array<KeyEvent, 32> keys_{};
  std::uint64_t clippedBuffers_ = 0;
  double clippedAt_ = -1.0;
  bool tonesKnown_ = false;
  std::array<TonePeak, kToneFrequencies> tonePeaks_{};
  // Whether the anti-noise written with each of the last buffers was quiet
  // (its energy at most kQuietAntiNoise of the tone's): what the microphone
  // hears now was written a ring (40 buffers) ago.
  static constexpr double kQuietAntiNoise = 1e-4;  // -40 dB
  std::array<bool, kRingDepth> quietOut_{};
  std::array<bool, kRingDepth> ancOffThen_{};
  // Energies of the buffers heard with quiet anti-noise, for the reference.
  static constexpr std::size_t kReferenceBuffers = 80;  // 2 s
  std::array<double, kReferenceBuffers> referenceEnergy_{};
  std::size_t referenceCount_ = 0;
  ReferenceKind referenceKind_ = ReferenceKind::None;
  double referenceAt_ = 0.0;
  TripleBuffer<Snapshot> out_;
  mutable std::mutex startKeysLock_;
  std::vector<std::string> startKeys_;
};

// The keyboard the station driver is given: the real one, watched.
class MonitoredKeyboard final : public Keyboard {
 public:
  MonitoredKeyboard(Keyboard& keys, StationMonitor& monitor) : keys_(keys), monitor_(monitor) {}
  int kbhit() override {
    monitor_.poll();
    return keys_.kbhit();
  }
  int getch() override {
    const int code = keys_.getch();
    monitor_.key(StationDriver::keyCode(code));
    return code;
  }

 private:
  Keyboard& keys_;
  StationMonitor& monitor_;
};

}  // namespace anc::monitor
