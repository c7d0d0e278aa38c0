// WavRecorder: streams what the station captured (mono) and what the
// loudspeakers played (stereo) to 16-bit 8 kHz WAV files.
#pragma once

#include <sndfile.h>

#include <array>
#include <cstdint>
#include <string>

namespace anc::sim {

class WavRecorder {
 public:
  // Opens dir/mic.wav and dir/out.wav; ok() tells whether both opened.
  explicit WavRecorder(const std::string& dir);
  ~WavRecorder();
  WavRecorder(const WavRecorder&) = delete;
  WavRecorder& operator=(const WavRecorder&) = delete;

  bool ok() const { return mic_ != nullptr && out_ != nullptr; }
  const std::string& error() const { return error_; }

  void captured(std::int16_t sample);
  void played(std::int16_t left, std::int16_t right);
  void flush();

 private:
  SNDFILE* mic_ = nullptr;
  SNDFILE* out_ = nullptr;
  std::string error_;
  std::array<short, 4096> micBuffer_{};
  std::array<short, 8192> outBuffer_{};
  std::size_t micFill_ = 0;
  std::size_t outFill_ = 0;
};

}  // namespace anc::sim
