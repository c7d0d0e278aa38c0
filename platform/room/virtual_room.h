// VirtualRoom: a deterministic simulated room behind the wave-audio and
// keyboard interfaces. The left loudspeaker reaches the error microphone
// through the primary path, the right one through the secondary path; the
// microphone adds seeded sensor noise and converts to 16 bits with
// saturation.
//
// Time is virtual, counted in frames of the capture clock from the first
// playback write. It advances only inside kbhit(), and only when the station
// has nothing to do: no key is due and no completed capture buffer is
// waiting. It then jumps to the next buffer completion, scripted key or the
// end of the run, simulating every frame in between; the driver then sees
// the device's changes exactly as it would see a real device's. A stall
// option holds the loop for a while as the devices run on.
//
// Allocates nothing once constructed: queues have fixed capacity.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/constants.h"
#include "platform/keyboard.h"
#include "platform/playback_queue.h"
#include "platform/room/acoustic_path.h"
#include "platform/room/path_convolver.h"
#include "platform/wave_audio.h"

namespace anc::room {

struct KeyEvent {
  std::int64_t frame = 0;  // station time, capture-clock frames
  int code = 0;            // one code; keys without a character are two events
};

// The playback clock's drift the room runs at, at most, either way.
inline constexpr double kMostDriftPpm = 10000.0;

struct RoomConfig {
  AcousticPath primary;
  AcousticPath secondary;
  bool sensorNoise = false;
  double noiseDbfs = -90.0;     // RMS of the sensor noise
  std::uint64_t seed = 1;
  int headStartFrames = 16;     // playback's lead over capture (priming time, 2 ms)
  double driftPpm = 0.0;        // playback clock against capture clock, within kMostDriftPpm
  bool failCaptureOpen = false;
  bool failPlaybackOpen = false;
  std::int64_t captureDiesAt = -1;  // frame after which no buffer completes; -1 never
  std::int64_t stallAt = -1;        // frame at which the loop stalls; -1 never
  std::int64_t stallFrames = 0;
  // The room changes (a microphone moved, a door opened): from this frame on
  // the microphone hears these paths in place of the first ones, as if they
  // had been there all along. -1 never; an empty path keeps the first one.
  std::int64_t changeAt = -1;
  AcousticPath primaryAfter;
  AcousticPath secondaryAfter;
};

struct RoomStats {
  std::int64_t frames = 0;            // station time simulated
  std::int64_t capturedFrames = 0;    // delivered into capture buffers
  std::int64_t buffersCompleted = 0;  // capture buffers marked done
  std::int64_t lostCaptureFrames = 0; // recorded with no buffer queued
  std::int64_t playedFrames = 0;      // taken from the play queue
  std::int64_t underrunFrames = 0;    // silence played with nothing queued
  std::int64_t playbackDropped = 0;   // buffers refused: the play queue was full
  std::int64_t clippedSamples = 0;    // microphone samples saturated at 16 bits
  std::int64_t keysDelivered = 0;
  std::int64_t polls = 0;
};

// What one frame of station time did, for meters and recorders.
struct RoomFrame {
  std::int64_t frame;
  double primary;       // what the primary path alone delivers (full-scale units)
  double secondary;     // and the secondary path
  std::int16_t mic;     // what the microphone converted
  bool clipped;         // the converter saturated on it
};

// The microphone's seeded sensor noise at the room's level: the same
// sequence on every machine, one value per frame.
class SensorNoise {
 public:
  explicit SensorNoise(const RoomConfig& config);
  double next();

 private:
  std::uint64_t rng_ = 0;
  double scale_ = 0.0;
};

// The microphone's converter: the sound at the microphone (full-scale
// units) rounded to 16 bits, saturating; `clipped` tells it saturated.
inline std::int16_t microphoneSample(double sound, bool& clipped) {
  double scaled = std::floor(sound * kFullScale + 0.5);
  clipped = !(scaled >= -32768.0 && scaled <= 32767.0);
  if (clipped) {
    // Saturate; a NaN (which validated paths cannot produce) must not
    // reach the integer conversion either.
    scaled = std::isnan(scaled) ? 0.0 : std::clamp(scaled, -32768.0, 32767.0);
  }
  return static_cast<std::int16_t>(scaled);
}

class RoomObserver {
 public:
  virtual ~RoomObserver() = default;
  virtual void onFrame(const RoomFrame& frame) = 0;
  virtual void onPlayed(std::int16_t left, std::int16_t right) = 0;  // every frame played
  virtual void onCaptured(std::int16_t sample) = 0;  // every sample delivered to the station
  virtual void onKey(std::int64_t frame, int code) = 0;  // every code getch hands out
};

class VirtualRoom final : public WaveAudio, public Keyboard {
 public:
  // keys: in time order (stable for equal times); endFrame: when the
  // simulated operator presses Enter, unless the keys did already.
  VirtualRoom(const RoomConfig& config, std::vector<KeyEvent> keys, std::int64_t endFrame);
  VirtualRoom(const VirtualRoom&) = delete;
  VirtualRoom& operator=(const VirtualRoom&) = delete;

  void setObserver(RoomObserver* observer) { observer_ = observer; }

  // Live mode: the room's clock follows the wall clock from now on, and the
  // operator's keys come from `keys` (a real keyboard) as well as from the
  // script. The only use of a wall clock in the room.
  void setLive(Keyboard* keys);
  const RoomStats& stats() const { return stats_; }
  std::int64_t now() const { return now_; }
  // Completed capture buffers the station has not handed back yet.
  int completedWaiting() const { return completed_.size(); }

  MMRESULT waveInOpen(HWAVEIN* device, UINT deviceId, const WAVEFORMATEX* format,
                      DWORD_PTR callback, DWORD_PTR instance, DWORD flags) override;
  MMRESULT waveInPrepareHeader(HWAVEIN device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveInAddBuffer(HWAVEIN device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveInStart(HWAVEIN device) override;
  MMRESULT waveInStop(HWAVEIN device) override;
  MMRESULT waveInUnprepareHeader(HWAVEIN device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveInClose(HWAVEIN device) override;
  MMRESULT waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format,
                       DWORD_PTR callback, DWORD_PTR instance, DWORD flags) override;
  MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveOutPause(HWAVEOUT device) override;
  MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveOutClose(HWAVEOUT device) override;

  int kbhit() override;
  int getch() override;

 private:
  // A FIFO of headers with fixed capacity (the station queues 40).
  class HeaderQueue {
   public:
    bool push(WAVEHDR* h);
    WAVEHDR* pop();
    bool empty() const { return size_ == 0; }
    int size() const { return size_; }
    void remove(const WAVEHDR* h);
    void clear() { head_ = size_ = 0; }

   private:
    static constexpr int kCapacity = 64;
    std::array<WAVEHDR*, kCapacity> items_{};
    int head_ = 0;
    int size_ = 0;
  };

  struct Device {
    bool open = false;
  };

  bool keyDue() const;
  std::int64_t nextKeyOrEnd() const;
  std::int64_t nextEvent() const;
  void advanceTo(std::int64_t target);
  void simulateFrame();
  void playOneFrame(std::int16_t& left, std::int16_t& right);

  std::int64_t wallFrame() const;

  RoomConfig config_;
  PathConvolver primaryPath_;    // the left loudspeaker to the microphone
  PathConvolver secondaryPath_;  // the right one
  // After the change, fed the same loudspeakers from the start.
  std::unique_ptr<PathConvolver> primaryAfter_;
  std::unique_ptr<PathConvolver> secondaryAfter_;
  Keyboard* liveKeys_ = nullptr;
  std::int64_t liveStartNs_ = 0;
  std::vector<KeyEvent> keys_;
  std::size_t nextKey_ = 0;
  RoomObserver* observer_ = nullptr;
  RoomStats stats_;

  Device in_;
  Device out_;
  std::int64_t now_ = 0;

  // Capture side.
  bool capturing_ = false;
  std::int64_t captureStart_ = 0;
  HeaderQueue captureQueue_;
  WAVEHDR* filling_ = nullptr;   // buffer being filled, or null
  int fillPos_ = 0;
  HeaderQueue completed_;        // done buffers the station has not handed back
  int addsSincePoll_ = 0;
  bool stallDone_ = false;

  // Playback side: a copy of every buffer written, as a real device's
  // driver keeps, so a slow playback clock queues late buffers behind the
  // earlier ones rather than losing them.
  bool playing_ = false;
  PlaybackQueue playQueue_;
  std::int64_t clockPpb_ = 0;      // playback clock phase, in 1e-9 frames
  std::int64_t stepPpb_ = 1000000000;
  std::int16_t heldLeft_ = 0;
  std::int16_t heldRight_ = 0;
  std::int16_t nextLeft_ = 0;  // with drift: the frame after the held one
  std::int16_t nextRight_ = 0;
  bool aheadRead_ = false;

  SensorNoise noise_;
};

}  // namespace anc::room
