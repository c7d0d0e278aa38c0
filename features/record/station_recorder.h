// StationRecorder: records a station run as it happens, into a folder:
//   capture.wav   every capture buffer the station processed, in order (mono)
//   playback.wav  every playback buffer it wrote after start, in order (stereo)
//   keys.csv      every key code, with the number of buffers processed before
//   it summary.txt   start and end, devices, counts, and every gap
//
// The WAV files are plain 16-bit PCM WAV, which every reader opens, and
// their headers follow every write, so a recording can be read while it
// grows. A plain WAV's lengths are 32 bits: before playback.wav reaches
// 4 GiB (after 37 h) both files go on in a new part each, capture-2.wav and
// playback-2.wav, then -3 and so on, every part holding the same buffers of
// both.
//
// The station's thread only copies into slots of a fixed pool and hands them
// over through lock-free queues; a writer thread of the recorder's own does
// every file operation. When the pool is empty (the writer fell behind) or a
// write fails (a full disk, a file-size limit), the station runs on exactly
// as before and the buffers not recorded are counted as a gap.
//
// It sits between the station and its devices as two thin wrappers,
// RecordingWaveAudio and RecordingKeyboard, which pass every call through
// unchanged.
#pragma once

#include <sndfile.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "platform/keyboard.h"
#include "platform/spsc_queue.h"
#include "platform/wave_audio.h"
#include "features/record/station_tap.h"

namespace anc::record {

inline constexpr const char* kCaptureFile = "capture.wav";
inline constexpr const char* kPlaybackFile = "playback.wav";
inline constexpr const char* kKeysFile = "keys.csv";
inline constexpr const char* kSummaryFile = "summary.txt";

// The first lines the reader checks: keys.csv's header, summary.txt's
// title, and its line of the format the files are in.
inline constexpr const char* kKeysHeader = "buffers_processed,code";
inline constexpr const char* kSummaryTitle = "ANC station recording";
std::string summaryFormatLine();

// Buffers in each part of the WAV files: 36 hours, which keeps playback.wav's
// RIFF length (36 + 800 bytes a buffer) below 2^32.
inline constexpr std::int64_t kBuffersPerPart = std::int64_t{36} * 3600 * kSampleRate / kFramesPerBuffer;
static_assert(36 + kBuffersPerPart * kPlaybackSamplesPerBuffer * 2 <= 0xFFFFFFFF);

// The name of a WAV file's part: part 1 is the file itself (capture.wav),
// part 2 capture-2.wav, and so on.
std::string partFile(const std::string& file, int part);

// Buffers not recorded: [from, to) in buffers processed; to == -1 up to the
// end.
struct Gap {
  std::int64_t from = 0;
  std::int64_t to = -1;
  std::string why;
};

class StationRecorder final : public StationTap {
 public:
  enum class WhenFull { kGap, kWait };

  // Creates dir if need be and the four files in it. Refuses (throws
  // std::invalid_argument saying why) a folder that cannot be created or
  // written, or that already holds a recording. `program` and `devices`
  // go into the summary. kWait: a full pool makes the producer wait for
  // the writer (for runs in virtual time, which has no deadline).
  // buffersPerPart: where the WAV files go on in their next part (tests
  // give small ones).
  StationRecorder(const std::string& dir, std::string program, std::string devices, WhenFull whenFull = WhenFull::kGap,
                  std::int64_t buffersPerPart = kBuffersPerPart);
  ~StationRecorder();
  StationRecorder(const StationRecorder&) = delete;
  StationRecorder& operator=(const StationRecorder&) = delete;

  // Station thread. A buffer pair: the capture samples the station just
  // processed, then the playback samples it wrote from them.
  void captureProcessed(const std::int16_t* samples) override;
  void playbackWritten(const std::int16_t* samples) override;
  void keyRead(int code);

  // Lines for the final summary, as they are (what the devices did).
  void addToSummary(std::vector<std::string> lines) { notes_ = std::move(lines); }

  // Lets the writer drain the pool, closes every file and writes the final
  // summary. Returns the gaps (empty: everything was recorded).
  std::vector<Gap> finish();
  // After finish: why the final summary could not be written, or empty. The
  // summary is then the one written at the start, and the recording reads
  // as one cut short.
  const std::string& summaryFailure() const { return summaryFailure_; }
  // Buffers the station processed (station thread, or once it has stopped).
  std::int64_t buffersProcessed() const { return processed_; }

 private:
  enum class Kind : std::uint8_t { kBuffer, kKey };
  struct Slot {
    Kind kind = Kind::kBuffer;
    std::int64_t index = 0;  // buffers processed before it
    int code = 0;
    std::array<std::int16_t, kFramesPerBuffer> capture{};
    std::array<std::int16_t, kPlaybackSamplesPerBuffer> playback{};
  };
  static constexpr std::size_t kSlots = 1024;  // 25 s of buffers

  Slot* takeSlot();
  void dropped(std::int64_t index, bool key);
  void writerLoop();
  void write(const Slot& slot);
  void writeFailed(std::int64_t index, const std::string& why);
  bool startNextPart(std::int64_t index);
  std::vector<Gap> gaps() const;  // after the writer has stopped
  // An empty string, or why summary.txt could not be written.
  std::string writeSummary(bool final);

  std::string dir_;
  std::string program_;
  std::string devices_;
  WhenFull whenFull_;
  std::int64_t buffersPerPart_;
  std::string started_;
  std::vector<std::string> notes_;
  std::string summaryFailure_;

  std::vector<Slot> pool_;
  SpscQueue<Slot, kSlots> free_;
  SpscQueue<Slot, kSlots> full_;
  std::atomic<bool> stopping_{false};
  std::thread writer_;

  // Station thread.
  Slot* pending_ = nullptr;  // capture copied, playback to come
  std::int64_t processed_ = 0;
  std::int64_t keys_ = 0;
  // Counted on the station thread when the pool is empty; read after finish.
  struct Dropped {
    std::int64_t from;
    std::int64_t to;
    bool key;  // a key code, not a buffer, found the pool empty
  };
  static constexpr std::size_t kMaxDropGaps = 256;  // then the last one grows
  std::int64_t droppedBuffers_ = 0;
  std::int64_t droppedKeys_ = 0;
  std::vector<Dropped> dropGaps_;  // reserved ahead: no allocation on the station thread

  // Writer thread (and finish, after it joined).
  SNDFILE* capture_ = nullptr;
  SNDFILE* playback_ = nullptr;
  std::FILE* keysFile_ = nullptr;
  bool failed_ = false;
  Gap failure_;
  std::int64_t written_ = 0;
  std::int64_t keysWritten_ = 0;
  int part_ = 1;  // of the WAV files being written
};

// The wave-audio wrapper: every call goes to `inner` unchanged. After
// capture starts, each capture buffer handed back and each playback buffer
// written is a buffer the station processed: those go to the recorder (or
// another tap).
class RecordingWaveAudio final : public ForwardingWaveAudio {
 public:
  RecordingWaveAudio(WaveAudio& inner, StationTap& recorder) : ForwardingWaveAudio(inner), recorder_(recorder) {}

  MMRESULT waveInAddBuffer(HWAVEIN d, WAVEHDR* h, UINT s) override {
    // The samples are still what the station processed: the device gets
    // the buffer back only with this call.
    if (started_ && h != nullptr && h->lpData != nullptr) {
      recorder_.captureProcessed(reinterpret_cast<const std::int16_t*>(h->lpData));
    }
    return inner_.waveInAddBuffer(d, h, s);
  }
  MMRESULT waveInOpen(HWAVEIN* d, UINT id, const WAVEFORMATEX* f, DWORD_PTR cb, DWORD_PTR inst, DWORD fl) override {
    return captureOpen_ = inner_.waveInOpen(d, id, f, cb, inst, fl);
  }
  MMRESULT waveOutOpen(HWAVEOUT* d, UINT id, const WAVEFORMATEX* f, DWORD_PTR cb, DWORD_PTR inst, DWORD fl) override {
    return playbackOpen_ = inner_.waveOutOpen(d, id, f, cb, inst, fl);
  }
  MMRESULT waveInStart(HWAVEIN d) override {
    // The station opens both devices, then starts capture: once per start.
    recorder_.devicesOpened(captureOpen_ == MMSYSERR_NOERROR, playbackOpen_ == MMSYSERR_NOERROR);
    started_ = true;
    return inner_.waveInStart(d);
  }
  MMRESULT waveInStop(HWAVEIN d) override {
    started_ = false;
    return inner_.waveInStop(d);
  }
  MMRESULT waveOutWrite(HWAVEOUT d, WAVEHDR* h, UINT s) override {
    if (started_ && h != nullptr && h->lpData != nullptr) {
      recorder_.playbackWritten(reinterpret_cast<const std::int16_t*>(h->lpData));
    }
    return inner_.waveOutWrite(d, h, s);
  }

 private:
  StationTap& recorder_;
  bool started_ = false;
  MMRESULT captureOpen_ = MMSYSERR_NOERROR, playbackOpen_ = MMSYSERR_NOERROR;
};

// The keyboard wrapper: every code getch hands the station is recorded.
class RecordingKeyboard final : public Keyboard {
 public:
  RecordingKeyboard(Keyboard& inner, StationRecorder& recorder) : inner_(inner), recorder_(recorder) {}
  int kbhit() override { return inner_.kbhit(); }
  int getch() override {
    const int code = inner_.getch();
    recorder_.keyRead(code);
    return code;
  }

 private:
  Keyboard& inner_;
  StationRecorder& recorder_;
};

// Opens a plain 16-bit 8 kHz WAV file (format 1, a 16-byte fmt chunk, the
// samples from byte 44) for writing: path, or the virtual I/O when io is
// given. Its lengths are 32 bits: the caller keeps it below 4 GiB.
// headerFollows: the header is rewritten with every write. Throws
// std::invalid_argument saying why it cannot be opened.
SNDFILE* openRecordingWav(const std::string& path, int channels, bool headerFollows, SF_VIRTUAL_IO* io = nullptr,
                          void* user = nullptr);

// "buffers 120-183 (why)", "from buffer 1800 on (why)".
std::string describeGap(const Gap& gap);

}  // namespace anc::record
