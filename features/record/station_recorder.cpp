/*
 * Records a station run into a folder: sound as WAV files, key codes as text lines, and a summary.
 * captureProcessed() and playbackWritten() fill the two halves of one slot and keyRead() a slot of
 * its own; both kinds pass through full_ to the writer thread, which writes them and returns the
 * slots through free_. Buffers and keys are both numbered by processed_. finish() joins the
 * writer, closes the files and replaces the summary written at the start.
 */
#include "features/record/station_recorder.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace anc::record {

namespace {

std::string utcNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

}  // namespace

// With io given, path only names the file in the error message. A failed open throws, so the
// caller never gets null; closing the handle is the caller's job.
SNDFILE* openRecordingWav(const std::string& path, int channels, bool headerFollows, SF_VIRTUAL_IO* io,
                          void* user) {
  SF_INFO info{};
  info.samplerate = kSampleRate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = io != nullptr ? sf_open_virtual(io, SFM_WRITE, &info, user) : sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) throw std::invalid_argument(path + ": " + sf_strerror(nullptr));
  // The header following every write means a run cut short (Ctrl+C) still
  // leaves files that say how much they hold.
  if (headerFollows) sf_command(f, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  return f;
}

// The number goes before the last dot: part 2 of a.wav is a-2.wav, while part 1 keeps the plain
// name. Past part 1 the name must hold a dot, or substr() throws.
std::string partFile(const std::string& file, int part) {
  if (part <= 1) return file;
  const std::size_t dot = file.rfind('.');
  return file.substr(0, dot) + "-" + std::to_string(part) + file.substr(dot);
}

std::string summaryFormatLine() {
  return "format: " + std::to_string(kSampleRate) + " Hz 16-bit PCM, " + kCaptureFile + " mono, " + kPlaybackFile +
         " stereo (left tone, right anti-noise), " + std::to_string(kFramesPerBuffer) + " frames per buffer, ring of " +
         std::to_string(kRingDepth);
}

// The end is exclusive, and negative when the gap has none: from 10 to 13 reads "buffers 10-12",
// from 10 to -1 reads "from buffer 10 on".
std::string describeGap(const Gap& gap) {
  if (gap.to < 0) return "from buffer " + std::to_string(gap.from) + " on (" + gap.why + ")";
  return "buffers " + std::to_string(gap.from) + "-" + std::to_string(gap.to - 1) + " (" + gap.why + ")";
}

StationRecorder::StationRecorder(const std::string& dir, std::string program, std::string devices, WhenFull whenFull,
                                 std::int64_t buffersPerPart)
    : dir_(dir),
      program_(std::move(program)),
      devices_(std::move(devices)),
      whenFull_(whenFull),
      buffersPerPart_(std::max<std::int64_t>(1, buffersPerPart)),
      started_(utcNow()) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    throw std::invalid_argument(dir + ": cannot create the recording folder" + (ec ? ": " + ec.message() : ""));
  }
  // A second part left there would be read as this recording's.
  for (const std::string& name : {std::string(kCaptureFile), std::string(kPlaybackFile), std::string(kKeysFile),
                                  std::string(kSummaryFile), partFile(kCaptureFile, 2), partFile(kPlaybackFile, 2)}) {
    if (fs::exists(fs::path(dir) / name)) {
      std::string why = dir;
      why.append(" already holds a recording (").append(name).append("); give an empty or new folder");
      throw std::invalid_argument(why);
    }
  }
  const std::string keysPath = (fs::path(dir) / kKeysFile).string();
  keysFile_ = std::fopen(keysPath.c_str(), "wbx");  // binary: the same bytes on every system
  if (keysFile_ == nullptr) throw std::invalid_argument(keysPath + ": " + std::strerror(errno));
  try {
    capture_ = openRecordingWav((fs::path(dir) / kCaptureFile).string(), 1, true);
    playback_ = openRecordingWav((fs::path(dir) / kPlaybackFile).string(), 2, true);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the failure paths
    // here close by hand what is open.
    if (capture_ != nullptr) sf_close(capture_);
    std::fclose(keysFile_);
    throw;
  }
  std::fprintf(keysFile_, "%s\n", kKeysHeader);
  std::fflush(keysFile_);
  if (const std::string why = writeSummary(false); !why.empty()) {
    sf_close(capture_);
    sf_close(playback_);
    std::fclose(keysFile_);
    throw std::invalid_argument(why);
  }

  // The queues hold pointers into pool_, so it must have its full size before the first push and
  // never be resized afterwards.
  pool_.resize(kSlots);
  for (Slot& s : pool_) free_.push(&s);
  // Reserved now so that dropped() does not allocate on the station's thread.
  dropGaps_.reserve(kMaxDropGaps);
  // Started last: if a later step threw, destroying the still joinable std::thread would end the
  // program.
  writer_ = std::thread([this] { writerLoop(); });
}

StationRecorder::~StationRecorder() {
  if (writer_.joinable()) finish();
}

StationRecorder::Slot* StationRecorder::takeSlot() {
  Slot* s = free_.pop();
  while (s == nullptr && whenFull_ == WhenFull::kWait) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    s = free_.pop();
  }
  return s;
}

void StationRecorder::dropped(std::int64_t index, bool key) {
  if (key) {
    ++droppedKeys_;
  } else {
    ++droppedBuffers_;
  }
  // A gap is a half-open range of one kind: buffers 7 and 8 dropped in turn give 7 to 8, then 7 to
  // 9. A dropped key in between starts a gap of its own.
  if (!dropGaps_.empty() && dropGaps_.back().key == key && dropGaps_.back().to == index) {
    dropGaps_.back().to = index + 1;
  } else if (dropGaps_.size() < kMaxDropGaps) {
    dropGaps_.push_back({index, index + 1, key});
  } else {
    // With the list full, the last gap is stretched up to this loss, whatever its kind, so it may
    // also cover buffers that were recorded.
    dropGaps_.back().to = std::max(dropGaps_.back().to, index + 1);
  }
}

void StationRecorder::captureProcessed(const std::int16_t* samples) {
  // The station hands back a capture buffer and then writes its playback
  // buffer; a slot still pending here is simply reused.
  if (pending_ == nullptr) pending_ = takeSlot();
  // No slot, so this buffer is not recorded; playbackWritten() finds pending_ null and counts the
  // loss once for both halves.
  if (pending_ == nullptr) return;
  pending_->kind = Kind::kBuffer;
  pending_->index = processed_;
  std::memcpy(pending_->capture.data(), samples, sizeof pending_->capture);
}

void StationRecorder::playbackWritten(const std::int16_t* samples) {
  if (pending_ != nullptr) {
    std::memcpy(pending_->playback.data(), samples, sizeof pending_->playback);
    full_.push(pending_);
    pending_ = nullptr;
  } else {
    dropped(processed_, false);
  }
  // Dropped buffers count too, so that later indexes stay in step with the station.
  ++processed_;
}

void StationRecorder::keyRead(int code) {
  ++keys_;
  Slot* s = takeSlot();
  if (s == nullptr) {
    dropped(processed_, true);
    return;
  }
  s->kind = Kind::kKey;
  // The number of buffers completed before the key: 5 after buffers 0 to 4.
  s->index = processed_;
  s->code = code;
  full_.push(s);
}

void StationRecorder::writerLoop() {
  for (;;) {
    Slot* s = full_.pop();
    if (s == nullptr) {
      // The acquire pairs with the release in finish(). If the second pop finds a slot, the loop
      // goes on until full_ is empty, so nothing queued before the stop is left unwritten.
      if (stopping_.load(std::memory_order_acquire)) {
        s = full_.pop();  // what came before the stop
        if (s == nullptr) return;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
    }
    write(*s);
    free_.push(s);
  }
}

void StationRecorder::writeFailed(std::int64_t index, const std::string& why) {
  // Only the first failure is kept: a later one would move the start of the gap past buffers
  // already missing.
  if (failed_) return;
  failed_ = true;
  failure_ = {index, -1, why};
}

void StationRecorder::write(const Slot& slot) {
  if (slot.kind == Kind::kKey) {
    // Flushed key by key, so a run cut short keeps those written so far. This branch comes before
    // the failed_ test: keys are still written after the sound files have stopped, while a failed
    // key write stops the sound files.
    if (keysFile_ != nullptr &&
        std::fprintf(keysFile_, "%lld,%d\n", static_cast<long long>(slot.index), slot.code) > 0 &&
        std::fflush(keysFile_) == 0) {
      ++keysWritten_;
    } else {
      writeFailed(slot.index, std::string(kKeysFile) + ": write failed: " + std::strerror(errno));
    }
    return;
  }
  if (failed_) return;  // the files end where the first write failed
  // A full part: both files go on in the next.
  if (written_ == buffersPerPart_ * part_ && !startNextPart(slot.index)) return;
  // The system's own words for a refused write ("File too large", "No
  // space left on device"), libsndfile's where it has none.
  const auto why = [](SNDFILE* f) { return errno != 0 ? std::string(std::strerror(errno)) : sf_strerror(f); };
  // Cleared so that why() cannot report an error number left by an earlier call.
  errno = 0;
  if (sf_writef_short(capture_, slot.capture.data(), kFramesPerBuffer) != kFramesPerBuffer) {
    writeFailed(slot.index, std::string(kCaptureFile) + ": write failed: " + why(capture_));
    return;
  }
  if (sf_writef_short(playback_, slot.playback.data(), kFramesPerBuffer) != kFramesPerBuffer) {
    writeFailed(slot.index, std::string(kPlaybackFile) + ": write failed: " + why(playback_));
    return;
  }
  ++written_;
}

// With 100 buffers a part, the 101st buffer to be written opens part 2 and the 201st part 3;
// dropped ones do not count. On false the failure is already noted, and write() skips the buffers
// that follow.
bool StationRecorder::startNextPart(std::int64_t index) {
  namespace fs = std::filesystem;
  sf_close(capture_);
  sf_close(playback_);
  // Nulled before the opens, so that a failed one leaves finish() no handle that is already
  // closed.
  capture_ = playback_ = nullptr;
  ++part_;
  try {
    capture_ = openRecordingWav((fs::path(dir_) / partFile(kCaptureFile, part_)).string(), 1, true);
    playback_ = openRecordingWav((fs::path(dir_) / partFile(kPlaybackFile, part_)).string(), 2, true);
  } catch (const std::invalid_argument& e) {
    writeFailed(index, e.what());
    return false;
  }
  return true;
}

std::vector<Gap> StationRecorder::finish() {
  stopping_.store(true, std::memory_order_release);
  if (writer_.joinable()) writer_.join();
  // After the join, the writer's counters and its failure can be read without a lock.
  sf_close(capture_);
  sf_close(playback_);
  if (keysFile_ != nullptr) std::fclose(keysFile_);
  capture_ = playback_ = nullptr;
  keysFile_ = nullptr;
  summaryFailure_ = writeSummary(true);
  return gaps();
}

// Drops come first, in the order they happened, then the write failure, which may start at an
// earlier buffer.
std::vector<Gap> StationRecorder::gaps() const {
  std::vector<Gap> all;
  for (const Dropped& d : dropGaps_) {
    all.push_back({d.from, d.to, d.key ? "key codes not recorded: the writer fell behind"
                                       : "not recorded: the writer fell behind"});
  }
  if (failed_) all.push_back(failure_);
  return all;
}

std::string StationRecorder::writeSummary(bool final) {
  namespace fs = std::filesystem;
  const std::string path = (fs::path(dir_) / kSummaryFile).string();
  // Written beside and then renamed over the one before: a write that fails
  // (a full disk) leaves the summary written at the start, not half of one.
  const std::string temp = path + ".partial";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return path + ": " + std::strerror(errno);
  bool ok = true;
  int err = 0;
  // Keeps the errno of the first failure, which later calls may overwrite. The calls themselves
  // still run, so the file is closed in any case.
  const auto check = [&](bool done) {
    if (ok && !done) {
      ok = false;
      err = errno;
    }
  };
  check(std::fprintf(f, "%s\n", kSummaryTitle) >= 0);
  check(std::fprintf(f, "program: %s\n", program_.c_str()) >= 0);
  check(std::fprintf(f, "started: %s\n", started_.c_str()) >= 0);
  check(std::fprintf(f, "ended: %s\n", final ? utcNow().c_str() : "not yet (still running, or cut short)") >= 0);
  check(std::fprintf(f, "devices: %s\n", devices_.c_str()) >= 0);
  check(std::fprintf(f, "%s\n", summaryFormatLine().c_str()) >= 0);
  if (final) {
    const std::vector<Gap> missing = gaps();
    std::int64_t replayable = processed_;
    // Ends at the earliest gap, a lost key's included: with 1000 processed and gaps from 400 and
    // 250, it is 250.
    for (const Gap& g : missing) replayable = std::min(replayable, g.from);
    check(std::fprintf(f, "buffers processed: %lld\n", static_cast<long long>(processed_)) >= 0);
    check(std::fprintf(f, "buffers recorded: %lld\n", static_cast<long long>(written_)) >= 0);
    check(std::fprintf(f, "buffers not recorded: %lld\n", static_cast<long long>(processed_ - written_)) >= 0);
    check(std::fprintf(f, "keys: %lld (recorded %lld)\n", static_cast<long long>(keys_),
                       static_cast<long long>(keysWritten_)) >= 0);
    check(std::fprintf(f, "replayable buffers: %lld\n", static_cast<long long>(replayable)) >= 0);
    if (part_ > 1) {
      check(std::fprintf(f, "parts: %d, of %lld buffers each but the last: %s and %s, then %s and %s, and so on\n",
                         part_, static_cast<long long>(buffersPerPart_), kCaptureFile, kPlaybackFile,
                         partFile(kCaptureFile, 2).c_str(), partFile(kPlaybackFile, 2).c_str()) >= 0);
    }
    check(std::fprintf(f, "gaps: %zu\n", missing.size()) >= 0);
    for (const Gap& g : missing) check(std::fprintf(f, "gap: %s\n", describeGap(g).c_str()) >= 0);
    for (const std::string& note : notes_) check(std::fprintf(f, "%s\n", note.c_str()) >= 0);
  }
  check(std::fflush(f) == 0);  // buffered lines meet a full disk only here
  check(std::fclose(f) == 0);
  std::error_code ec;
  if (ok) fs::rename(temp, path, ec);
  if (ok && !ec) return {};
  // Taken before the remove below, which overwrites ec.
  const std::string why = ok ? ec.message() : std::string(std::strerror(err));
  fs::remove(temp, ec);
  return path + ": write failed: " + why;
}

}  // namespace anc::record
