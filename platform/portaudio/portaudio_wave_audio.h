// PortAudioWaveAudio: the wave-audio interface on a real sound card through
// PortAudio (ALSA, and through it PulseAudio or PipeWire, on Linux; Core
// Audio on macOS; WASAPI/MME on Windows).
//
// Capture and playback are two independent PortAudio streams on the default
// input and output devices, so either can fail without the other. The
// library's callback thread plays the part of the device: it fills queued
// capture buffers completely and in order and marks each done only when all
// of its frames are in; it plays queued playback buffers back to back and
// plays silence when none is queued. waveOutWrite copies the buffer into a
// queue the back-end owns (PlaybackQueue), so the callback never reads the
// station's memory. The callbacks take no lock, allocate nothing and do no
// I/O: buffers travel through SpscQueue, PlaybackQueue and atomics.
//
// Beyond the common contract: unpreparing a header that is still queued on
// a running device fails with WAVERR_STILLPLAYING and changes nothing (the
// device still owns it); close stops the stream first, so after close the
// device touches no header and no sample again.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/playback_queue.h"
#include "platform/spsc_queue.h"
#include "platform/wave_audio.h"

namespace anc {

class PortAudioWaveAudio final : public WaveAudio {
 public:
  PortAudioWaveAudio() = default;
  ~PortAudioWaveAudio() override;
  PortAudioWaveAudio(const PortAudioWaveAudio&) = delete;
  PortAudioWaveAudio& operator=(const PortAudioWaveAudio&) = delete;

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

  // Frames that arrived with no capture buffer queued, and frames of
  // silence played with no playback buffer queued (diagnostics).
  std::int64_t lostCaptureFrames() const { return in_.lostFrames.load(std::memory_order_relaxed); }
  std::int64_t underrunFrames() const { return out_.underrunFrames.load(std::memory_order_relaxed); }
  // Times the sound system itself lost capture data or played a gap: each
  // moves the loop's delay.
  std::int64_t captureOverflows() const { return in_.xruns.load(std::memory_order_relaxed); }
  std::int64_t playbackUnderflows() const { return out_.xruns.load(std::memory_order_relaxed); }
  // Playback buffers refused because the device's own queue was full.
  std::int64_t droppedPlaybackBuffers() const { return playback_.dropped(); }
  // Playback buffers written and not yet played (the loop's share of delay).
  std::size_t queuedPlaybackBuffers() const { return playback_.queued(); }

  // Opens (and closes) the default device of one direction for a format,
  // the way the station does; returns PortAudio's error text, or null.
  static const char* tryDefault(bool capture, const WAVEFORMATEX& format);
  // "capture NAME (HOST API), playback NAME (HOST API)": the default devices.
  static std::string defaultDeviceNames();

 private:
  static constexpr std::size_t kQueueDepth = 64;  // the station queues 40

  struct Direction {
    PaStream* stream = nullptr;
    bool open = false;
    bool started = false;
    int channels = 0;
    SpscQueue<WAVEHDR, kQueueDepth> queue;
    // Callback-thread state.
    WAVEHDR* current = nullptr;
    std::uint32_t position = 0;  // samples into current
    std::atomic<bool> silenced{false};
    std::atomic<std::int64_t> lostFrames{0};
    std::atomic<std::int64_t> underrunFrames{0};
    std::atomic<std::int64_t> xruns{0};  // the system's own overflows (capture) or underflows (playback)
  };

  static int captureCallback(const void* input, void* output, unsigned long frames,
                             const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags status, void* self);
  static int playbackCallback(const void* input, void* output, unsigned long frames,
                              const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags status, void* self);

  MMRESULT open(Direction& d, bool capture, const WAVEFORMATEX* format);
  void close(Direction& d);
  // Unprepare: refused for a header still queued on a running stream.
  static MMRESULT unprepare(Direction& d, WAVEHDR* header);
  bool valid(HWAVEIN device) const { return device == reinterpret_cast<HWAVEIN>(const_cast<Direction*>(&in_)) && in_.open; }
  bool valid(HWAVEOUT device) const {
    return device == reinterpret_cast<HWAVEOUT>(const_cast<Direction*>(&out_)) && out_.open;
  }

  Direction in_;
  Direction out_;
  PlaybackQueue playback_;  // out_'s queue: copies of what was written
  int initialised_ = 0;  // Pa_Initialize calls to balance
};

// Redirects standard error to /dev/null while it lives, so that the sound
// system's own chatter (ALSA, JACK probing) stays off the station's console.
class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace anc
