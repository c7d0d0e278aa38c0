// Replay: a recorded station run fed back into the same StationDriver.
//
// ReplayAudio completes the station's capture buffers with the recorded
// captures, one at a time and only once the station has processed the one
// before, and hands over every recorded key code exactly after as many
// buffers as in the recorded run. What the station writes is compared with
// the recorded playback, sample for sample.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/constants.h"
#include "platform/keyboard.h"
#include "platform/wave_audio.h"

namespace anc::record {

struct RecordedKey {
  std::int64_t buffers = 0;  // processed before it
  int code = 0;
};

struct Recording {
  std::vector<std::int16_t> capture;   // mono frames, buffer after buffer
  std::vector<std::int16_t> playback;  // stereo samples, left first
  std::vector<RecordedKey> keys;
  std::int64_t buffers = 0;   // whole buffers that can be replayed
  std::string limit;          // why that is fewer than the run processed; empty when it is all
  bool endedByEnter = false;  // the last key code is Enter
};

// Reads dir's capture.wav, playback.wav (and the parts they go on in,
// capture-2.wav and so on), keys.csv and summary.txt. Throws
// std::invalid_argument saying what is missing or malformed.
Recording loadRecording(const std::string& dir);

struct ReplayDifference {
  std::int64_t buffer = 0;
  int frame = 0;
  std::int16_t recordedLeft = 0, recordedRight = 0;
  std::int16_t replayedLeft = 0, replayedRight = 0;
};

class ReplayAudio final : public WaveAudio, public Keyboard {
 public:
  explicit ReplayAudio(const Recording& recording) : rec_(recording) {}

  // Called after each buffer the station processed, with its index.
  void setOnBuffer(std::function<void(std::int64_t)> f) { onBuffer_ = std::move(f); }

  std::int64_t compared() const { return compared_; }
  bool identical() const { return !differs_; }
  const ReplayDifference& firstDifference() const { return first_; }
  // An Enter was supplied because the recording has none at its end.
  bool suppliedEnter() const { return suppliedEnter_; }

  MMRESULT waveInOpen(HWAVEIN* device, UINT, const WAVEFORMATEX*, DWORD_PTR, DWORD_PTR, DWORD) override;
  MMRESULT waveInPrepareHeader(HWAVEIN device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveInAddBuffer(HWAVEIN device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveInStart(HWAVEIN device) override;
  MMRESULT waveInStop(HWAVEIN device) override;
  MMRESULT waveInUnprepareHeader(HWAVEIN device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveInClose(HWAVEIN device) override;
  MMRESULT waveOutOpen(HWAVEOUT* device, UINT, const WAVEFORMATEX*, DWORD_PTR, DWORD_PTR, DWORD) override;
  MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveOutPause(HWAVEOUT device) override;
  MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveOutClose(HWAVEOUT device) override;

  int kbhit() override;
  int getch() override;

 private:
  bool keyDue() const;

  const Recording& rec_;
  std::function<void(std::int64_t)> onBuffer_;
  std::vector<WAVEHDR*> queued_;  // capture headers handed to the device, in order
  std::size_t queueHead_ = 0;
  bool started_ = false;
  std::int64_t completed_ = 0;  // capture buffers filled
  std::int64_t processed_ = 0;  // playback buffers written after start
  std::size_t nextKey_ = 0;
  bool suppliedEnter_ = false;
  bool ended_ = false;
  std::int64_t compared_ = 0;
  bool differs_ = false;
  ReplayDifference first_;
};

}  // namespace anc::record
