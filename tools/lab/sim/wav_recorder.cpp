/*
 * Buffers samples from both directions in two fixed arrays and hands them to libsndfile whenever
 * either fills. The first failure is kept in error_ and stops further writing. finish() must come
 * last: it flushes, closes both handles and only then commits the files, so no commit happens
 * after an error. Without finish(), the destructor merely closes the handles.
 */
#include "tools/lab/sim/wav_recorder.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/constants.h"
#include "tools/lab/record/station_recorder.h"

namespace anc::sim {

namespace {
SNDFILE* openWav(const OutputFile& file, int channels) {
  try {
    return record::openRecordingWav(file.tempPath(), channels, false);
  } catch (const std::invalid_argument&) {
    // With no handle, sf_strerror reports why the latest open failed.
    throw std::invalid_argument(file.path() + ": " + sf_strerror(nullptr));
  }
}
}  // namespace

WavRecorder::WavRecorder(const std::string& dir) : micFile_(dir + "/mic.wav"), outFile_(dir + "/out.wav") {
  mic_ = openWav(micFile_, 1);
  try {
    out_ = openWav(outFile_, 2);
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the first handle is closed here.
    sf_close(mic_);
    throw;
  }
}

WavRecorder::~WavRecorder() {
  if (mic_ != nullptr) sf_close(mic_);
  if (out_ != nullptr) sf_close(out_);
}

void WavRecorder::captured(std::int16_t sample) {
  micBuffer_[micFill_++] = sample;
  if (micFill_ == micBuffer_.size()) flush();
}

void WavRecorder::played(std::int16_t left, std::int16_t right) {
  // Two shorts per call and an even buffer size, so the fill lands exactly on 8192 after 4096
  // frames.
  outBuffer_[outFill_++] = left;
  outBuffer_[outFill_++] = right;
  if (outFill_ == outBuffer_.size()) flush();
}

void WavRecorder::check(SNDFILE* f, sf_count_t wanted, sf_count_t written, const std::string& path) {
  if (written == wanted || !error_.empty()) return;
  // Saved at once, before later calls can overwrite it.
  const int err = errno;
  const char* why = sf_error(f) != SF_ERR_NO_ERROR ? sf_strerror(f) : "";
  error_ = path + ": write failed: " + (err != 0 ? std::strerror(err) : why);
}

void WavRecorder::flush() {
  // After the first failure nothing more is written: the files are lost anyway.
  if (error_.empty() && micFill_ > 0) {
    errno = 0;
    const auto n = static_cast<sf_count_t>(micFill_);
    check(mic_, n, sf_write_short(mic_, micBuffer_.data(), n), micFile_.path());
  }
  if (error_.empty() && outFill_ > 0) {
    errno = 0;
    const auto n = static_cast<sf_count_t>(outFill_);
    check(out_, n, sf_write_short(out_, outBuffer_.data(), n), outFile_.path());
  }
  // Reset even after a failure, or the next sample would index past the array.
  micFill_ = 0;
  outFill_ = 0;
}

std::string WavRecorder::finish() {
  flush();
  // Closing writes the header's lengths: it can fail too.
  for (auto [f, file] : {std::pair{&mic_, &micFile_}, std::pair{&out_, &outFile_}}) {
    // The handle is nulled once closed, which keeps the destructor from closing it twice.
    if (*f == nullptr) continue;
    errno = 0;
    const int closed = sf_close(*f);
    *f = nullptr;
    if (closed != 0 && error_.empty()) error_ = file->path() + ": cannot be completed: " + sf_error_number(closed);
  }
  if (!error_.empty()) return error_ + " (nothing was replaced)";
  if (std::string e = micFile_.commit(); !e.empty()) return e;
  if (std::string e = outFile_.commit(); !e.empty()) return e + " (" + micFile_.path() + " is this run's, the old one is gone)";
  return {};
}

}  // namespace anc::sim
