// WavRecorder: streams what the station captured (mono) and what the
// loudspeakers played (stereo) to 16-bit 8 kHz WAV files, dir/mic.wav and
// dir/out.wav. Both are written under temporary names and put in place by
// finish() only if every write succeeded: a failed run leaves the previous
// pair as it was. Two renames cannot be one: mic.wav goes first, then
// out.wav; should the second fail, the error says that mic.wav is new and
// out.wav old.
//
// Both are plain PCM WAV (format 1, a 16-byte fmt chunk), which every reader
// opens, as long as they are below 4 GiB; a plain WAV's lengths are 32 bits.
// A file about to pass that (out.wav after 37 h) is copied once into an RF64
// file, whose lengths are 64 bits, and goes on there: for that moment it
// needs its size again in free space. A FIFO or a device stays plain (it
// cannot be read back; a stream's header holds no lengths anyway).
#pragma once

#include <sndfile.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/lab/output/output_file.h"

namespace anc::output {

class WavRecorder {
 public:
  // The most samples a plain WAV file can hold, in bytes: its RIFF length
  // (36 bytes more) must fit in 32 bits.
  static constexpr std::int64_t kPlainWavDataLimit = std::int64_t{0xFFFFFFFF} - 36;

  // Opens both files; throws std::invalid_argument saying why one cannot be.
  // plainDataLimit: where a file turns RF64 (tests give small ones).
  explicit WavRecorder(const std::string& dir, std::int64_t plainDataLimit = kPlainWavDataLimit);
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
  struct Track {
    std::unique_ptr<OutputFile> file;
    int channels = 1;
    SNDFILE* wav = nullptr;
    std::int64_t bytes = 0;  // of samples written
    bool rf64 = false;
  };
  void flush();
  void write(Track& track, const short* samples, std::size_t count);
  std::string switchToRf64(Track& track);

  std::int64_t plainDataLimit_;
  Track mic_;
  Track out_;
  std::string error_;
  std::array<short, 4096> micBuffer_{};
  std::array<short, 8192> outBuffer_{};
  std::size_t micFill_ = 0;
  std::size_t outFill_ = 0;
};

}  // namespace anc::output
