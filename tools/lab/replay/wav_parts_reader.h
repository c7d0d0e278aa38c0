// WavPartsReader: one of a recording's WAV files and the parts it goes on in
// (capture.wav, capture-2.wav, ...) read as one run of frames, a block at a
// time. However long the recording, the reader holds one block of samples
// and one open file, so a replay needs no more memory for 100 hours than
// for one.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace anc::replay {

class WavPartsReader {
 public:
  // One second of mono frames: large enough for every window the replay's
  // meters ask for at once, small beside any recording.
  static constexpr std::int64_t kBlockFrames = 8000;

  // Opens dir/file and finds its parts; each must be 16-bit PCM at 8000 Hz
  // with `channels` channels. Throws std::invalid_argument saying which file
  // is wrong and how (as loadRecording does).
  WavPartsReader(const std::filesystem::path& dir, const char* file, int channels,
                 std::int64_t blockFrames = kBlockFrames);
  ~WavPartsReader();
  WavPartsReader(const WavPartsReader&) = delete;
  WavPartsReader& operator=(const WavPartsReader&) = delete;

  // Frames in all the parts together.
  std::int64_t frames() const { return frames_; }
  int channels() const { return channels_; }

  // The samples of frames [from, from + count), interleaved; count at most
  // the block and from + count at most frames(). Valid until the next call.
  // Reads a new block, starting at `from`, only when the one held does not
  // cover them. Throws std::runtime_error when a file ends before its
  // header said it would.
  const std::int16_t* at(std::int64_t from, std::int64_t count);

  // The reader's own counters: the samples it has ever held at once (its
  // block; never more) and the blocks it has read.
  std::size_t peakHeldSamples() const { return block_.capacity(); }
  std::int64_t blocksRead() const { return blocksRead_; }
  std::int64_t blockFrames() const { return blockFrames_; }

 private:
  struct Part {
    std::string path;
    std::int64_t first = 0;  // its first frame in the whole run
    std::int64_t frames = 0;
  };
  void load(std::int64_t from);
  void openPart(std::size_t part);

  int channels_;
  std::int64_t blockFrames_;
  std::vector<Part> parts_;
  std::int64_t frames_ = 0;
  std::vector<std::int16_t> block_;  // blockFrames_ frames, reserved once
  std::int64_t blockFirst_ = 0;
  std::int64_t blockLength_ = 0;     // frames held
  std::int64_t blocksRead_ = 0;
  SNDFILE* open_ = nullptr;
  std::size_t openPart_ = 0;
  std::int64_t openAt_ = 0;  // the open part's read position, in its own frames
};

// A short file read whole, parts and all: for the tools that analyse the
// first seconds of a recording.
std::vector<std::int16_t> readWhole(const std::filesystem::path& dir, const char* file, int channels);

}  // namespace anc::replay
