// Replay: a recorded station run fed back into the same StationDriver.
//
// ReplayAudio completes the station's capture buffers with the recorded
// captures, one at a time and only once the station has processed the one
// before, and hands over every recorded key code exactly after as many
// buffers as in the recorded run. What the station writes is compared with
// the recorded playback, sample for sample. The files are read as the
// replay goes, a block at a time (WavPartsReader, KeyFileReader): a replay
// holds no more of a long recording than of a short one.
#pragma once

#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/constants.h"
#include "platform/keyboard.h"
#include "platform/wave_audio.h"
#include "tools/lab/replay/wav_parts_reader.h"

namespace anc::replay {

struct RecordedKey {
  std::int64_t buffers = 0;  // processed before it
  int code = 0;
};

// keys.csv read line by line: BUFFERS,CODE after a header line, in order.
class KeyFileReader {
 public:
  // Throws std::invalid_argument when the file cannot be read.
  explicit KeyFileReader(const std::string& path);
  // The next key; false at the end. Throws std::invalid_argument at a line
  // that is no key or out of order.
  bool next(RecordedKey& key);

 private:
  std::string path_;
  std::ifstream in_;
  int number_ = 1;  // of the line last read
  bool any_ = false;
  RecordedKey last_;
};

// What a recording holds, found by reading it through once; its samples and
// keys stay in the files until a replay reads them.
struct Recording {
  std::string dir;
  std::int64_t captureFrames = 0;   // mono frames in capture.wav and its parts
  std::int64_t playbackFrames = 0;  // stereo frames in playback.wav and its parts
  std::int64_t keys = 0;            // key codes in keys.csv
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
  // blockFrames: how much of each WAV file is read at a time.
  explicit ReplayAudio(const Recording& recording, std::int64_t blockFrames = WavPartsReader::kBlockFrames);

  // Called after each buffer the station processed, with its index.
  void setOnBuffer(std::function<void(std::int64_t)> f) { onBuffer_ = std::move(f); }
  // The recorded capture of buffer b, the last one handed to the station
  // (as from within the callback above): kFramesPerBuffer frames.
  const std::int16_t* capturedBuffer(std::int64_t b) {
    return capture_.at(b * kFramesPerBuffer, kFramesPerBuffer);
  }
  const WavPartsReader& captureReader() const { return capture_; }
  const WavPartsReader& playbackReader() const { return playback_; }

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

  void readKey();

  const Recording& rec_;
  WavPartsReader capture_;
  WavPartsReader playback_;
  KeyFileReader keyFile_;
  std::function<void(std::int64_t)> onBuffer_;
  std::deque<WAVEHDR*> queued_;  // capture headers handed to the device, in order, not yet filled
  bool started_ = false;
  std::int64_t completed_ = 0;  // capture buffers filled
  std::int64_t processed_ = 0;  // playback buffers written after start
  bool haveKey_ = false;        // nextKey_ is a key still to hand over
  RecordedKey nextKey_;
  bool suppliedEnter_ = false;
  bool ended_ = false;
  std::int64_t compared_ = 0;
  bool differs_ = false;
  ReplayDifference first_;
};

}  // namespace anc::replay
