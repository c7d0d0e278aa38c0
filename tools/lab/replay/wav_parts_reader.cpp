#include "tools/lab/replay/wav_parts_reader.h"

#include <algorithm>
#include <stdexcept>

#include "common/constants.h"
#include "tools/lab/cli/sound_file.h"
#include "features/record/station_recorder.h"

namespace anc::replay {

namespace {

// Opens a part and checks that it is what the recorder writes.
SNDFILE* openChecked(const std::string& path, int channels, SF_INFO& info) {
  SNDFILE* f = cli::openSoundFile(path, info);
  std::string problem;
  if (info.channels != channels) problem = channels == 1 ? "is not mono" : "is not stereo";
  if (info.samplerate != kSampleRate) problem = "is not sampled at 8000 Hz";
  if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) problem = "is not 16-bit PCM";
  if (!problem.empty()) {
    sf_close(f);
    throw std::invalid_argument(path + " " + problem);
  }
  return f;
}

}  // namespace

WavPartsReader::WavPartsReader(const std::filesystem::path& dir, const char* file, int channels,
                               std::int64_t blockFrames)
    : channels_(channels), blockFrames_(std::max<std::int64_t>(blockFrames, 1)) {
  for (int part = 1;; ++part) {
    const std::filesystem::path path = dir / (part == 1 ? std::string(file) : record::partFile(file, part));
    if (part > 1 && !std::filesystem::exists(path)) break;
    SF_INFO info{};
    SNDFILE* f = openChecked(path.string(), channels, info);
    sf_close(f);
    parts_.push_back({path.string(), frames_, static_cast<std::int64_t>(info.frames)});
    frames_ += info.frames;
  }
  block_.reserve(static_cast<std::size_t>(blockFrames_) * static_cast<std::size_t>(channels_));
}

WavPartsReader::~WavPartsReader() {
  if (open_ != nullptr) sf_close(open_);
}

void WavPartsReader::openPart(std::size_t part) {
  if (open_ != nullptr && openPart_ == part) return;
  if (open_ != nullptr) sf_close(open_);
  open_ = nullptr;
  SF_INFO info{};
  open_ = openChecked(parts_[part].path, channels_, info);
  openPart_ = part;
  openAt_ = 0;
}

void WavPartsReader::load(std::int64_t from) {
  blockFirst_ = from;
  blockLength_ = std::min(blockFrames_, frames_ - from);
  block_.resize(static_cast<std::size_t>(blockLength_) * static_cast<std::size_t>(channels_));
  std::int64_t done = 0;
  for (std::size_t p = 0; p < parts_.size() && done < blockLength_; ++p) {
    const Part& part = parts_[p];
    const std::int64_t at = from + done - part.first;  // within this part
    if (at < 0 || at >= part.frames) continue;
    openPart(p);
    if (openAt_ != at) {
      if (sf_seek(open_, at, SEEK_SET) < 0) throw std::runtime_error(part.path + ": cannot be read at frame " + std::to_string(at));
      openAt_ = at;
    }
    const std::int64_t want = std::min(blockLength_ - done, part.frames - at);
    const sf_count_t got = sf_readf_short(open_, &block_[static_cast<std::size_t>(done * channels_)], want);
    if (got != want) {
      throw std::runtime_error(part.path + ": ends at frame " + std::to_string(at + std::max<sf_count_t>(got, 0)) +
                               " of the " + std::to_string(part.frames) + " its header gives");
    }
    openAt_ += got;
    done += got;
  }
  ++blocksRead_;
}

const std::int16_t* WavPartsReader::at(std::int64_t from, std::int64_t count) {
  if (from < 0 || count < 0 || count > blockFrames_ || from + count > frames_) {
    throw std::out_of_range("frames " + std::to_string(from) + "+" + std::to_string(count) + " of " +
                            std::to_string(frames_) + " asked in blocks of " + std::to_string(blockFrames_));
  }
  if (from < blockFirst_ || from + count > blockFirst_ + blockLength_) load(from);
  return &block_[static_cast<std::size_t>((from - blockFirst_) * channels_)];
}

std::vector<std::int16_t> readWhole(const std::filesystem::path& dir, const char* file, int channels) {
  WavPartsReader probe(dir, file, channels, 1);
  WavPartsReader reader(dir, file, channels, std::max<std::int64_t>(probe.frames(), 1));
  if (reader.frames() == 0) return {};
  const std::int16_t* s = reader.at(0, reader.frames());
  // The vector copies the samples, while the reader holds them still.
  // cppcheck-suppress returnDanglingLifetime
  return {s, s + reader.frames() * channels};
}

}  // namespace anc::replay
