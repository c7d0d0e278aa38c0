// WavRecorder: streams what the station captured (mono) and what the
// loudspeakers played (stereo) to 16-bit 8 kHz WAV files, dir/mic.wav and
// dir/out.wav. Both are written under temporary names and put in place by
// finish() only if every write succeeded: a failed run leaves the previous
// pair as it was. Two renames cannot be one: mic.wav goes first, then
// out.wav; should the second fail, the error says that mic.wav is new and
// out.wav old.
#pragma once

#include <sndfile.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/lab/sim/output_file.h"

namespace anc::sim {

class WavRecorder {
 public:
  // Opens both files; throws std::invalid_argument saying why one cannot be.
  explicit WavRecorder(const std::string& dir);
  ~WavRecorder();
  WavRecorder(const WavRecorder&) = delete;
  WavRecorder& operator=(const WavRecorder&) = delete;

  void captured(std::int16_t sample);
  void played(std::int16_t left, std::int16_t right);

  // Writes what is buffered, closes both files and puts them in place.
  // Returns an empty string, or the first error of the whole recording (a
  // write refused, a full disk, a file-size limit), in which case neither
  // file replaces what was there.
  std::string finish();

 private:
  void flush();
  void check(SNDFILE* f, sf_count_t wanted, sf_count_t written, const std::string& path);

  OutputFile micFile_;
  OutputFile outFile_;
  SNDFILE* mic_ = nullptr;
  SNDFILE* out_ = nullptr;
  std::string error_;
  std::array<short, 4096> micBuffer_{};
  std::array<short, 8192> outBuffer_{};
  std::size_t micFill_ = 0;
  std::size_t outFill_ = 0;
};

}  // namespace anc::sim
