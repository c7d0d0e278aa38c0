/*
 * Buffers samples for two tracks and writes them through libsndfile into the temporary files of
 * two OutputFile objects. captured and played fill the buffers; when either is full, flush hands
 * both to write, which moves a track to RF64 before it would outgrow a plain WAV. The first error
 * is kept in error_, which both tracks share, and stops further writing; finish reports it or
 * commits both files. No samples may be given after finish, as the handles are then closed and
 * null.
 */
#include "tools/lab/output/wav_recorder.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/constants.h"
#include "features/record/station_recorder.h"

namespace anc::output {

namespace {

SNDFILE* openWav(const OutputFile& file, int channels) {
  try {
    return record::openRecordingWav(file.tempPath(), channels, false);
  } catch (const std::invalid_argument&) {
    // The error names the final path, since the temporary name would mean nothing to the user;
    // libsndfile keeps a failed open's reason under a null handle.
    throw std::invalid_argument(file.path() + ": " + sf_strerror(nullptr));
  }
}

// The system's words for a refused write ("No space left on device"),
// libsndfile's where it has none.
std::string why(SNDFILE* f, int err) {
  if (err != 0) return std::strerror(err);
  return sf_error(f) != SF_ERR_NO_ERROR ? sf_strerror(f) : "";
}

}  // namespace

WavRecorder::WavRecorder(const std::string& dir, std::int64_t plainDataLimit) : plainDataLimit_(plainDataLimit) {
  mic_.file = std::make_unique<OutputFile>(dir + "/mic.wav");
  mic_.channels = 1;
  out_.file = std::make_unique<OutputFile>(dir + "/out.wav");
  out_.channels = 2;
  mic_.wav = openWav(*mic_.file, 1);
  try {
    out_.wav = openWav(*out_.file, 2);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the handle already open is closed
    // here; the OutputFile members clean up by themselves.
    sf_close(mic_.wav);
    throw;
  }
}

// The handles close before the members are destroyed, so an uncommitted temporary file is no
// longer open when its OutputFile removes it.
WavRecorder::~WavRecorder() {
  if (mic_.wav != nullptr) sf_close(mic_.wav);
  if (out_.wav != nullptr) sf_close(out_.wav);
}

void WavRecorder::captured(std::int16_t sample) {
  micBuffer_[micFill_++] = sample;
  if (micFill_ == micBuffer_.size()) flush();
}

void WavRecorder::played(std::int16_t left, std::int16_t right) {
  outBuffer_[outFill_++] = left;
  outBuffer_[outFill_++] = right;
  // The buffer's size is even and samples go in by pairs, so the fill meets it exactly and a flush
  // never splits a frame.
  if (outFill_ == outBuffer_.size()) flush();
}

std::string WavRecorder::switchToRf64(Track& t) {
  // A reference into t.file: it must not be used once t.file is replaced below.
  const std::string& path = t.file->path();
  // Closing writes the plain file's final lengths, which the copy reads.
  errno = 0;
  const int closed = sf_close(t.wav);
  // Null before any return, so that neither finish nor the destructor closes it twice.
  t.wav = nullptr;
  if (closed != 0) return path + ": cannot be completed: " + sf_error_number(closed);
  std::unique_ptr<OutputFile> wide;
  try {
    wide = std::make_unique<OutputFile>(path);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  SF_INFO in{};
  SNDFILE* from = sf_open(t.file->tempPath().c_str(), SFM_READ, &in);
  if (from == nullptr) return path + ": cannot be read back: " + sf_strerror(nullptr);
  SF_INFO info{};
  info.samplerate = kSampleRate;
  info.channels = t.channels;
  info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
  SNDFILE* to = sf_open(wide->tempPath().c_str(), SFM_WRITE, &info);
  if (to == nullptr) {
    sf_close(from);
    return path + ": " + sf_strerror(nullptr);
  }
  std::vector<short> chunk(std::size_t{1} << 16);
  // Frames, not samples: 65536 for mono, 32768 for stereo.
  const auto frames = static_cast<sf_count_t>(chunk.size()) / t.channels;
  std::string error;
  std::int64_t copied = 0;  // bytes of samples
  for (;;) {
    const sf_count_t got = sf_readf_short(from, chunk.data(), frames);
    if (got <= 0) break;
    errno = 0;
    if (sf_writef_short(to, chunk.data(), got) != got) {
      error = path + ": write failed: " + why(to, errno);
      break;
    }
    copied += got * t.channels * static_cast<std::int64_t>(sizeof(short));
  }
  sf_close(from);
  // A read error ends the loop just as the end of the file does; the byte count tells them apart.
  if (error.empty() && copied != t.bytes) {
    error = path + ": cannot be read back: the copy holds fewer samples than were written";
  }
  if (!error.empty()) {
    sf_close(to);
    return error;
  }
  t.file = std::move(wide);  // the plain file's temporary name goes with the old one
  t.wav = to;
  t.rf64 = true;
  return {};
}

void WavRecorder::write(Track& t, const short* samples, std::size_t count) {
  // After the first failure nothing more is written: the files are lost anyway.
  if (!error_.empty() || count == 0) return;
  const auto bytes = static_cast<std::int64_t>(count * sizeof(short));
  // Checked before writing. With full stereo blocks of 16384 bytes and the default limit of
  // 4294967259, 262143 blocks fit; the next would make 4294967296, so the track switches first.
  if (!t.rf64 && !t.file->writtenDirectly() && t.bytes + bytes > plainDataLimit_) {
    error_ = switchToRf64(t);
    if (!error_.empty()) return;
  }
  errno = 0;
  const auto n = static_cast<sf_count_t>(count);
  // Counts single samples, so a stereo frame is two.
  if (sf_write_short(t.wav, samples, n) != n) {
    error_ = t.file->path() + ": write failed: " + why(t.wav, errno);
    return;
  }
  t.bytes += bytes;
}

void WavRecorder::flush() {
  write(mic_, micBuffer_.data(), micFill_);
  write(out_, outBuffer_.data(), outFill_);
  // Emptied even after an error, or the next sample would be stored past the buffer's end.
  micFill_ = 0;
  outFill_ = 0;
}

std::string WavRecorder::finish() {
  flush();
  // Closing writes the header's lengths: it can fail too.
  for (Track* t : {&mic_, &out_}) {
    // A failed switch to RF64 leaves its track without a handle.
    if (t->wav == nullptr) continue;
    errno = 0;
    const int closed = sf_close(t->wav);
    t->wav = nullptr;
    if (closed != 0 && error_.empty()) error_ = t->file->path() + ": cannot be completed: " + sf_error_number(closed);
  }
  if (!error_.empty()) return error_ + " (nothing was replaced)";
  // If this fails, out.wav is not committed either, and the old pair stays.
  if (std::string e = mic_.file->commit(); !e.empty()) return e;
  if (std::string e = out_.file->commit(); !e.empty()) {
    return e + " (" + mic_.file->path() + " is this run's, the old one is gone)";
  }
  return {};
}

}  // namespace anc::output
