#include "tools/lab/replay/replay.h"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tools/lab/cli/input_file.h"
#include "features/record/station_recorder.h"

namespace anc::replay {

namespace {

// Handles stand for the one capture and the one playback device.
int gInDevice = 0;
int gOutDevice = 0;
HWAVEIN inHandle() { return reinterpret_cast<HWAVEIN>(&gInDevice); }
HWAVEOUT outHandle() { return reinterpret_cast<HWAVEOUT>(&gOutDevice); }

// The whole number of buffers a summary line ends with.
std::int64_t countOn(const std::string& line, std::size_t from, const std::string& path, int number) {
  const std::string digits = line.substr(from);
  // 10^12 buffers are 800 years of station time: more is no recording.
  const bool ok = !digits.empty() && digits.size() <= 12 &&
                  digits.find_first_not_of("0123456789") == std::string::npos;
  if (!ok) {
    throw std::invalid_argument(path + ":" + std::to_string(number) + ": not a number of buffers: '" + line + "'");
  }
  return std::stoll(digits);
}

// A folder that is no recording is refused before its files are read,
// saying what it is and what a recording holds.
[[noreturn]] void refuseFolder(const std::string& dir, const std::string& what, const char* more = "") {
  std::string text = dir;
  text.append(": ").append(what).append("; a recording is the folder anc-station --record DIR or anc-sim --record ");
  text.append("DIR wrote, holding ").append(record::kCaptureFile).append(", ").append(record::kPlaybackFile).append(", ");
  text.append(record::kKeysFile).append(" and ").append(record::kSummaryFile).append(more);
  throw std::invalid_argument(text);
}

void checkIsRecording(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path base(dir);
  std::error_code ec;
  if (!fs::exists(base, ec)) refuseFolder(dir, "no such folder");
  if (!fs::is_directory(base, ec)) refuseFolder(dir, "a file, not a folder");
  if (fs::is_empty(base, ec)) refuseFolder(dir, "an empty folder, not a recording");
  const auto has = [&](const char* name) { return fs::exists(base / name, ec); };
  const bool anyOfOurs = has(record::kCaptureFile) || has(record::kPlaybackFile) || has(record::kKeysFile) || has(record::kSummaryFile);
  if (!anyOfOurs && (has("primary.wav") || has("secondary.wav") || has("loop.txt"))) {
    refuseFolder(dir, "a measurement (what anc-measure --out writes), not a recording",
                 ". A measurement is used by anc-station --measured DIR, or run in the virtual room with "
                 "--primary-wav DIR/primary.wav --secondary-wav DIR/secondary.wav");
  }
  if (!anyOfOurs) refuseFolder(dir, std::string("not a recording (it holds no ") + record::kCaptureFile + ")");
  for (const char* name : {record::kCaptureFile, record::kPlaybackFile, record::kKeysFile, record::kSummaryFile}) {
    if (!has(name)) refuseFolder(dir, std::string("not a whole recording: it has no ") + name);
  }
}

// A line of a recording's text file, its line end as Windows writes it
// (an editor, a text-mode stream) taken off too.
bool readLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::string readText(const std::string& path) {
  std::string text, why;
  if (!cli::readTextFile(path, text, why)) throw std::invalid_argument(why);
  return text;
}

// A whole decimal number and nothing else.
template <typename T>
bool wholeNumber(const std::string& text, T& value) {
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && at == end;
}

}  // namespace

Recording loadRecording(const std::string& dir) {
  const std::filesystem::path base(dir);
  checkIsRecording(dir);
  Recording rec;
  rec.dir = dir;
  rec.captureFrames = WavPartsReader(base, record::kCaptureFile, 1).frames();
  rec.playbackFrames = WavPartsReader(base, record::kPlaybackFile, 2).frames();

  // Read through once: a malformed key is refused before anything replays.
  const std::string keysPath = (base / record::kKeysFile).string();
  KeyFileReader keys(keysPath);
  RecordedKey lastKey;
  for (RecordedKey k; keys.next(k); ++rec.keys) lastKey = k;
  std::string line;

  // Whole buffers present in both files, and no further than the first gap.
  const std::int64_t inBoth = std::min(rec.captureFrames, rec.playbackFrames) / kFramesPerBuffer;
  rec.buffers = inBoth;
  const std::string summaryPath = (base / record::kSummaryFile).string();
  std::istringstream summary(readText(summaryPath));
  std::int64_t processed = -1, replayableSaid = -1, keysRecorded = -1;
  std::string firstGap;
  for (int number = 1; readLine(summary, line); ++number) {
    const std::string replayable = "replayable buffers: ";
    const std::string total = "buffers processed: ";
    if (number == 1 && line != record::kSummaryTitle) {
      std::string why = summaryPath;
      why.append(":1: not a summary this program reads: '").append(line).append("', not '").append(record::kSummaryTitle);
      throw std::invalid_argument(why.append("'"));
    }
    if (line.rfind("format: ", 0) == 0) {
      // Another rate, buffer or ring would replay as another station's run.
      if (line != record::summaryFormatLine()) {
        std::string why = summaryPath;
        why.append(":").append(std::to_string(number)).append(": recorded in another format ('").append(line);
        throw std::invalid_argument(why.append("'); this station's is '").append(record::summaryFormatLine()).append("'"));
      }
    }
    if (line.rfind(replayable, 0) == 0) replayableSaid = countOn(line, replayable.size(), summaryPath, number);
    if (line.rfind(total, 0) == 0) processed = countOn(line, total.size(), summaryPath, number);
    if (line.rfind("keys: ", 0) == 0) {
      const std::size_t at = line.find("(recorded ");
      const std::size_t close = line.rfind(')');
      if (at == std::string::npos || close != line.size() - 1 ||
          !wholeNumber(line.substr(at + 10, close - at - 10), keysRecorded)) {
        std::string why = summaryPath;
        why.append(":").append(std::to_string(number)).append(": not KEYS (recorded KEYS): '").append(line);
        throw std::invalid_argument(why.append("'"));
      }
    }
    if (line.rfind("gap: ", 0) == 0 && firstGap.empty()) firstGap = line.substr(5);
  }
  // The summary's figures against each other and against the files: a
  // summary that contradicts itself is damaged, and its figures not used.
  if (processed >= 0 && (replayableSaid > processed || (firstGap.empty() && replayableSaid >= 0 && replayableSaid != processed))) {
    throw std::invalid_argument(summaryPath + ": replayable buffers: " + std::to_string(replayableSaid) +
                                " does not fit buffers processed: " + std::to_string(processed) +
                                (firstGap.empty() ? " with no gap" : ""));
  }
  if (keysRecorded >= 0 && keysRecorded != rec.keys) {
    throw std::invalid_argument(keysPath + ": holds " + std::to_string(rec.keys) + " key codes; " +
                                record::kSummaryFile + " says " + std::to_string(keysRecorded) + " were recorded");
  }
  if (replayableSaid >= 0) rec.buffers = std::min(rec.buffers, replayableSaid);
  if (!firstGap.empty()) {
    rec.limit = "the recording has a gap: " + firstGap;
  } else if (processed < 0) {
    rec.limit = "the recording was cut short (its summary has no end)";
  } else if (rec.buffers < processed) {
    rec.limit = "the files hold " + std::to_string(rec.buffers) + " of " + std::to_string(processed) + " buffers";
  }
  rec.endedByEnter = rec.keys > 0 && (lastKey.code & 0xFF) == 13 && rec.limit.empty();
  return rec;
}

// keys.csv: its header, then BUFFERS,CODE a line, in order. A file without
// its header (emptied, or another CSV written over it) is no recording's:
// replayed, it would only look like a station that lost its determinism.
KeyFileReader::KeyFileReader(const std::string& path) : path_(path) {
  std::string why;
  if (!cli::isRegularFile(path, "a recording's keys", why)) throw std::invalid_argument(why);
  in_.open(path);
  if (!in_) throw std::invalid_argument(path + ": cannot be read");
  std::string header;
  if (!readLine(in_, header)) {
    throw std::invalid_argument(path + ": is empty; a recording's keys start with the line " + record::kKeysHeader);
  }
  if (header != record::kKeysHeader) {
    throw std::invalid_argument(path + ":1: not a recording's keys: its first line is '" + header + "', not " +
                                record::kKeysHeader);
  }
}

bool KeyFileReader::next(RecordedKey& key) {
  std::string line;
  while (readLine(in_, line)) {
    ++number_;
    if (line.empty()) continue;
    const std::size_t comma = line.find(',');
    RecordedKey k;
    const bool ok = comma != std::string::npos && wholeNumber(line.substr(0, comma), k.buffers) &&
                    wholeNumber(line.substr(comma + 1), k.code) && k.buffers >= 0 &&
                    (!any_ || k.buffers >= last_.buffers);
    if (!ok) {
      std::string why = path_;
      why.append(":").append(std::to_string(number_)).append(": not BUFFERS,CODE in order: '").append(line).append("'");
      throw std::invalid_argument(why);
    }
    // What a keyboard's getch gives: a byte, signed or not, or -1.
    if (k.code < -128 || k.code > 255) {
      throw std::invalid_argument(path_ + ":" + std::to_string(number_) + ": key code " + std::to_string(k.code) +
                                  " is no key's (a key code is one byte, -128..255)");
    }
    any_ = true;
    last_ = k;
    key = k;
    return true;
  }
  return false;
}

ReplayAudio::ReplayAudio(const Recording& recording, std::int64_t blockFrames)
    : rec_(recording),
      capture_(recording.dir, record::kCaptureFile, 1, blockFrames),
      playback_(recording.dir, record::kPlaybackFile, 2, blockFrames),
      keyFile_((std::filesystem::path(recording.dir) / record::kKeysFile).string()) {
  readKey();
}

void ReplayAudio::readKey() { haveKey_ = keyFile_.next(nextKey_); }

MMRESULT ReplayAudio::waveInOpen(HWAVEIN* device, UINT, const WAVEFORMATEX*, DWORD_PTR, DWORD_PTR, DWORD) {
  *device = inHandle();
  return MMSYSERR_NOERROR;
}
MMRESULT ReplayAudio::waveInPrepareHeader(HWAVEIN, WAVEHDR* header, UINT) {
  header->dwFlags.fetch_or(WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}
MMRESULT ReplayAudio::waveInAddBuffer(HWAVEIN, WAVEHDR* header, UINT) {
  header->dwFlags.fetch_or(WHDR_INQUEUE);
  queued_.push_back(header);
  return MMSYSERR_NOERROR;
}
MMRESULT ReplayAudio::waveInStart(HWAVEIN) {
  started_ = true;
  return MMSYSERR_NOERROR;
}
MMRESULT ReplayAudio::waveInStop(HWAVEIN) {
  started_ = false;
  return MMSYSERR_NOERROR;
}
MMRESULT ReplayAudio::waveInUnprepareHeader(HWAVEIN, WAVEHDR* header, UINT) {
  header->dwFlags.store(0);
  return MMSYSERR_NOERROR;
}
MMRESULT ReplayAudio::waveInClose(HWAVEIN) { return MMSYSERR_NOERROR; }
MMRESULT ReplayAudio::waveOutOpen(HWAVEOUT* device, UINT, const WAVEFORMATEX*, DWORD_PTR, DWORD_PTR, DWORD) {
  *device = outHandle();
  return MMSYSERR_NOERROR;
}
MMRESULT ReplayAudio::waveOutPrepareHeader(HWAVEOUT, WAVEHDR* header, UINT) {
  header->dwFlags.fetch_or(WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT ReplayAudio::waveOutWrite(HWAVEOUT, WAVEHDR* header, UINT) {
  if (!started_) return MMSYSERR_NOERROR;  // the ring's first second of silence
  const std::int64_t b = processed_++;
  if (b < rec_.buffers) {
    const auto* replayed = reinterpret_cast<const std::int16_t*>(header->lpData);
    const std::int16_t* recorded = playback_.at(b * kFramesPerBuffer, kFramesPerBuffer);
    for (int s = 0; s < kFramesPerBuffer && !differs_; ++s) {
      if (replayed[2 * s] != recorded[2 * s] || replayed[2 * s + 1] != recorded[2 * s + 1]) {
        differs_ = true;
        first_ = {b, s, recorded[2 * s], recorded[2 * s + 1], replayed[2 * s], replayed[2 * s + 1]};
      }
    }
    if (!differs_) ++compared_;
  }
  if (onBuffer_) onBuffer_(b);
  return MMSYSERR_NOERROR;
}
MMRESULT ReplayAudio::waveOutPause(HWAVEOUT) { return MMSYSERR_NOERROR; }
MMRESULT ReplayAudio::waveOutUnprepareHeader(HWAVEOUT, WAVEHDR* header, UINT) {
  header->dwFlags.store(0);
  return MMSYSERR_NOERROR;
}
MMRESULT ReplayAudio::waveOutClose(HWAVEOUT) { return MMSYSERR_NOERROR; }

bool ReplayAudio::keyDue() const {
  return haveKey_ && nextKey_.buffers == processed_ && processed_ <= rec_.buffers;
}

int ReplayAudio::kbhit() {
  if (ended_) return 0;
  if (keyDue()) return 1;
  // The next capture, once the station has processed the one before.
  if (started_ && completed_ == processed_ && completed_ < rec_.buffers && !queued_.empty()) {
    WAVEHDR* h = queued_.front();
    queued_.pop_front();
    std::memcpy(h->lpData, capture_.at(completed_ * kFramesPerBuffer, kFramesPerBuffer),
                kFramesPerBuffer * sizeof(std::int16_t));
    h->dwBytesRecorded = kFramesPerBuffer * sizeof(std::int16_t);
    h->dwFlags.store(WHDR_DONE | WHDR_PREPARED, std::memory_order_release);
    ++completed_;
    return 0;
  }
  // All replayed and no key left at this count: the operator's Enter.
  return completed_ == processed_ && processed_ >= rec_.buffers ? 1 : 0;
}

int ReplayAudio::getch() {
  if (keyDue()) {
    const int code = nextKey_.code;
    readKey();
    return code;
  }
  suppliedEnter_ = true;
  ended_ = true;
  return 13;
}

}  // namespace anc::replay
