/*
 * Cycles audio through paired capture and playback buffers on two wave devices. start() opens both
 * and queues every header; captureReady() then tells when the capture slot at bufferIndex is
 * filled, and recycle() requeues that slot with its playback partner and steps on. Both directions
 * share bufferIndex, so one index names an input slot and its output slot.
 */
#include "station/wave_ring.h"

namespace anc {

namespace {
constexpr UINT kHeaderSize = sizeof(WAVEHDR);
}

WaveRing::~WaveRing() {
  if (started_) stop();
}

void WaveRing::start() {
  // Set before the devices are opened, so that if a later step throws, the destructor still calls
  // stop().
  started_ = true;
  audio_.waveInOpen(&captureDevice, WAVE_MAPPER, &kCaptureFormat, 0, 0, CALLBACK_NULL);
  audio_.waveOutOpen(&playbackDevice, WAVE_MAPPER, &kPlaybackFormat, 0, 0, CALLBACK_NULL);

  captureSamples.fill(0);
  playbackSamples.fill(0);

  for (int i = 0; i < kRingDepth; ++i) {
    WAVEHDR& in = captureHeaders[i];
    clearHeader(in);
    // Slot i begins i * 200 samples in, so slot 3 starts at sample 600; the matching playback slot
    // starts at 1200, with two samples per frame.
    in.lpData = reinterpret_cast<char*>(&captureSamples[static_cast<std::size_t>(i) * kFramesPerBuffer]);
    in.dwBufferLength = kCaptureBytes;
    audio_.waveInPrepareHeader(captureDevice, &in, kHeaderSize);
    audio_.waveInAddBuffer(captureDevice, &in, kHeaderSize);

    // Playback starts with the first write, while the rest is still queued.
    WAVEHDR& out = playbackHeaders[i];
    clearHeader(out);
    out.lpData = reinterpret_cast<char*>(
        &playbackSamples[static_cast<std::size_t>(i) * kPlaybackSamplesPerBuffer]);
    out.dwBufferLength = kPlaybackBytes;
    audio_.waveOutPrepareHeader(playbackDevice, &out, kHeaderSize);
    audio_.waveOutWrite(playbackDevice, &out, kHeaderSize);
  }

  bufferIndex = 0;
  audio_.waveInStart(captureDevice);
}

bool WaveRing::captureReady() const {
  // Acquire pairs with the device's release store: the samples it wrote
  // before marking the buffer done are visible once the flag reads 3.
  return captureHeaders[bufferIndex].dwFlags.load(std::memory_order_acquire) == kCaptureReadyFlags;
}

void WaveRing::recycle() {
  WAVEHDR& in = captureHeaders[bufferIndex];
  // Release: our reads of the samples happen before the device may refill.
  in.dwFlags.store(0, std::memory_order_release);
  audio_.waveInPrepareHeader(captureDevice, &in, kHeaderSize);
  audio_.waveInAddBuffer(captureDevice, &in, kHeaderSize);

  // Queues the playback slot as it stands, so new samples must be in it before recycle() is
  // called. Its header stays prepared from start().
  audio_.waveOutWrite(playbackDevice, &playbackHeaders[bufferIndex], kHeaderSize);

  bufferIndex = (bufferIndex + 1) % kRingDepth;
}

void WaveRing::stop() {
  // Cleared first, so the destructor does not stop the ring a second time.
  started_ = false;
  audio_.waveInStop(captureDevice);
  audio_.waveOutPause(playbackDevice);
  // Unpreparing takes the device handle, so it comes before the closes.
  for (int i = 0; i < kRingDepth; ++i) {
    audio_.waveInUnprepareHeader(captureDevice, &captureHeaders[i], kHeaderSize);
    audio_.waveOutUnprepareHeader(playbackDevice, &playbackHeaders[i], kHeaderSize);
  }
  audio_.waveInClose(captureDevice);
  audio_.waveOutClose(playbackDevice);
}

std::span<const std::int16_t, kFramesPerBuffer> WaveRing::captureBuffer(int index) const {
  return std::span<const std::int16_t, kFramesPerBuffer>(
      &captureSamples[static_cast<std::size_t>(index) * kFramesPerBuffer], kFramesPerBuffer);
}

std::span<std::int16_t, kPlaybackSamplesPerBuffer> WaveRing::playbackBuffer(int index) {
  return std::span<std::int16_t, kPlaybackSamplesPerBuffer>(
      &playbackSamples[static_cast<std::size_t>(index) * kPlaybackSamplesPerBuffer],
      kPlaybackSamplesPerBuffer);
}

}  // namespace anc
