// WaveRing: the ring of 40 capture and 40 playback buffers through which all
// of the station's audio passes, with the two device handles.
//
// The devices hold the addresses of the headers and of the sample memory,
// so a WaveRing never moves: it is neither copied nor moved.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/constants.h"
#include "platform/wave_audio.h"

namespace anc {

inline constexpr WAVEFORMATEX kCaptureFormat{WAVE_FORMAT_PCM, 1, kSampleRate, 16000, 2, 16, 0};
inline constexpr WAVEFORMATEX kPlaybackFormat{WAVE_FORMAT_PCM, 2, kSampleRate, 32000, 4, 16, 0};

class WaveRing {
 public:
  static constexpr DWORD kCaptureBytes = kFramesPerBuffer * 2;    // 400
  static constexpr DWORD kPlaybackBytes = kFramesPerBuffer * 4;   // 800
  static constexpr DWORD kCaptureReadyFlags = WHDR_DONE | WHDR_PREPARED;  // 3

  explicit WaveRing(WaveAudio& audio) : audio_(audio) {}
  // A ring still running (its run left by an exception) is stopped first:
  // the devices write into its headers and samples until they are closed.
  ~WaveRing();
  WaveRing(const WaveRing&) = delete;
  WaveRing& operator=(const WaveRing&) = delete;

  // Opens both devices, zeroes the sample memory, prepares and queues all
  // capture buffers and writes all playback buffers (one second of silence),
  // sets bufferIndex to 0 and starts capture. No result is examined.
  void start();

  // True when dwFlags of the capture header at bufferIndex is exactly 3
  // (done and prepared, no other bit). Reads the flag afresh every call.
  bool captureReady() const;

  // Hands capture buffer bufferIndex back to the device, queues playback
  // buffer bufferIndex and advances bufferIndex modulo 40.
  void recycle();

  // Stops capture, pauses playback, unprepares every header and closes both
  // devices, whatever state the buffers are in. Once per start.
  void stop();

  std::span<const std::int16_t, kFramesPerBuffer> captureBuffer(int index) const;
  std::span<std::int16_t, kPlaybackSamplesPerBuffer> playbackBuffer(int index);

  HWAVEIN captureDevice = nullptr;
  HWAVEOUT playbackDevice = nullptr;
  std::array<WAVEHDR, kRingDepth> captureHeaders;
  std::array<WAVEHDR, kRingDepth> playbackHeaders;
  std::array<std::int16_t, kRingDepth * kFramesPerBuffer> captureSamples{};
  std::array<std::int16_t, kRingDepth * kPlaybackSamplesPerBuffer> playbackSamples{};
  int bufferIndex = 0;

 private:
  WaveAudio& audio_;
  bool started_ = false;
};

}  // namespace anc
