/*
 * Collects samples in two fixed buffers and writes them to the WAV files in blocks. Whichever
 * buffer fills first triggers flush, which empties both; the destructor flushes the rest before
 * closing.
 */
#include "tools/sim/wav_recorder.h"

#include "common/constants.h"

namespace anc::sim {

namespace {
SNDFILE* openWav(const std::string& path, int channels, std::string& error) {
  SF_INFO info{};
  info.samplerate = kSampleRate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // Keeps the first failure only, since both files are tried. With no handle, sf_strerror
  // describes the failed open.
  if (f == nullptr && error.empty()) error = path + ": " + sf_strerror(nullptr);
  return f;
}
}  // namespace

WavRecorder::WavRecorder(const std::string& dir) {
  mic_ = openWav(dir + "/mic.wav", 1, error_);
  out_ = openWav(dir + "/out.wav", 2, error_);
}

WavRecorder::~WavRecorder() {
  flush();
  if (mic_ != nullptr) sf_close(mic_);
  if (out_ != nullptr) sf_close(out_);
}

void WavRecorder::captured(std::int16_t sample) {
  micBuffer_[micFill_++] = sample;
  if (micFill_ == micBuffer_.size()) flush();
}

void WavRecorder::played(std::int16_t left, std::int16_t right) {
  outBuffer_[outFill_++] = left;
  outBuffer_[outFill_++] = right;
  if (outFill_ == outBuffer_.size()) flush();
}

// Counts are single samples, not stereo frames. The fill counts return to 0 even without an open
// file, so the buffers cannot overrun.
void WavRecorder::flush() {
  if (mic_ != nullptr && micFill_ > 0) sf_write_short(mic_, micBuffer_.data(), static_cast<sf_count_t>(micFill_));
  if (out_ != nullptr && outFill_ > 0) sf_write_short(out_, outBuffer_.data(), static_cast<sf_count_t>(outFill_));
  micFill_ = 0;
  outFill_ = 0;
}

}  // namespace anc::sim
