// ScriptedDevice: a wave-audio device and a keyboard in one, driven by the
// test on the station's own thread. It records every call in order, and it
// completes capture buffers, plays playback buffers and delivers key codes
// only when the test says so, from the hook that runs at every kbhit.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/keyboard.h"
#include "platform/wave_audio.h"
#include "station/wave_ring.h"

namespace anc::test {

class ScriptedDevice final : public WaveAudio, public Keyboard {
 public:
  struct Written {
    int index;                        // playback header index in the ring
    std::vector<std::int16_t> samples;  // copy taken at waveOutWrite
  };

  // Names headers by their index in this ring in the call log.
  void nameHeadersOf(const WaveRing& ring) { ring_ = &ring; }

  // Faults.
  bool failCaptureOpen = false;
  bool failPlaybackOpen = false;
  bool failKeyRead = false;  // getch returns -1

  // Called at the start of every kbhit, with the number of the poll (0 first).
  std::function<void(ScriptedDevice&, int poll)> onPoll;
  // Safety net: after this many polls Enter is delivered and pollLimitHit set.
  int pollLimit = 200000;
  bool pollLimitHit = false;

  // Completes the capture buffer at the head of the queue with the given
  // samples (200 of them; fewer are zero-padded). False if none is queued
  // or capture is not running.
  bool completeCapture(const std::vector<std::int16_t>& samples = {});
  void pressKeys(std::initializer_list<int> codes) { keys.insert(keys.end(), codes); }

  std::vector<std::string> calls;   // "waveInAddBuffer in3", "kbhit", ...
  std::vector<Written> written;     // every waveOutWrite on an open device
  std::deque<int> keys;
  int polls = 0;

  std::size_t captureQueued() const { return captureQueue_.size(); }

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

  // What the open calls were given.
  WAVEFORMATEX captureFormat{};
  WAVEFORMATEX playbackFormat{};
  std::vector<std::string> openArguments;  // "WAVE_MAPPER callback=0 instance=0 flags=0"

 private:
  std::string name(const WAVEHDR* header) const;
  int playbackIndex(const WAVEHDR* header) const;
  void log(const std::string& op, const WAVEHDR* header = nullptr);

  const WaveRing* ring_ = nullptr;
  int inToken_ = 0;
  int outToken_ = 0;
  bool captureRunning_ = false;
  std::deque<WAVEHDR*> captureQueue_;
};

}  // namespace anc::test
