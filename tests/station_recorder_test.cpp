// The recorder's hand-over from the station's thread to its writer: what
// the writer cannot take in time is counted as a gap, never lost silently,
// and what it takes stays in order. Also run under ThreadSanitizer.
#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "tools/lab/record/replay.h"
#include "tools/lab/record/station_recorder.h"

namespace anc {
namespace {

namespace fs = std::filesystem;

using test::slurp;

class Recordings : public test::TempFolderTest {
 protected:
  Recordings() : TempFolderTest("anc-recorder-") {}
};

// The writer cannot keep up with a producer that hands it thousands of
// buffers at once: whatever it drops is a gap in the summary, and every
// buffer is either recorded or counted in one.
TEST_F(Recordings, BuffersTheWriterCouldNotTakeAreCountedAsGaps) {
  std::vector<record::Gap> gaps;
  constexpr int kBuffers = 6000;
  {
    record::StationRecorder recorder(dir_.string(), "test", "none");
    std::vector<std::int16_t> capture(kFramesPerBuffer), playback(kPlaybackSamplesPerBuffer);
    for (int b = 0; b < kBuffers; ++b) {
      capture[0] = static_cast<std::int16_t>(b);
      playback[0] = static_cast<std::int16_t>(b);
      recorder.captureProcessed(capture.data());
      recorder.playbackWritten(playback.data());
      if (b == 3000) recorder.keyRead('x');
    }
    gaps = recorder.finish();
  }
  const std::string summary = slurp(dir_ / record::kSummaryFile);
  std::int64_t recorded = -1, notRecorded = -1;
  std::istringstream in(summary);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("buffers recorded: ", 0) == 0) recorded = std::stoll(line.substr(18));
    if (line.rfind("buffers not recorded: ", 0) == 0) notRecorded = std::stoll(line.substr(22));
  }
  EXPECT_EQ(recorded + notRecorded, kBuffers) << summary;
  std::int64_t inGaps = 0;
  for (const record::Gap& g : gaps) {
    if (g.why.find("key") == std::string::npos) inGaps += g.to - g.from;
  }
  EXPECT_EQ(inGaps, notRecorded) << summary;
  // What was recorded is in order: the first sample of each buffer is its number.
  SF_INFO info{};
  SNDFILE* f = sf_open((dir_ / record::kCaptureFile).string().c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.frames, recorded * kFramesPerBuffer);
  std::vector<short> all(static_cast<std::size_t>(info.frames));
  sf_readf_short(f, all.data(), info.frames);
  sf_close(f);
  int last = -1;
  bool ordered = true;
  for (std::size_t i = 0; i < all.size(); i += kFramesPerBuffer) {
    ordered = ordered && all[i] > last;
    last = all[i];
  }
  EXPECT_TRUE(ordered);
  std::printf("the writer took %lld of %d buffers\n", static_cast<long long>(recorded), kBuffers);
  if (notRecorded > 0) {
    EXPECT_NE(summary.find("gap: buffers "), std::string::npos) << summary;
    EXPECT_EQ(record::loadRecording(dir_.string()).buffers, gaps.front().from);
  }
}


// A file that keeps only its first bytes and its length: enough to watch a
// recording's header past 4 GiB without writing 4 GiB.
struct HeaderOnlyFile {
  static constexpr sf_count_t kKept = 4096;
  std::vector<char> head = std::vector<char>(kKept, 0);
  sf_count_t position = 0, length = 0;

  static sf_count_t size(void* self) { return static_cast<HeaderOnlyFile*>(self)->length; }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto* f = static_cast<HeaderOnlyFile*>(self);
    f->position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f->position + offset : f->length + offset;
    return f->position;
  }
  static sf_count_t read(void* out, sf_count_t count, void* self) {
    auto* f = static_cast<HeaderOnlyFile*>(self);
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, f->length - f->position));
    for (sf_count_t i = 0; i < n; ++i) {
      static_cast<char*>(out)[i] = f->position + i < kKept ? f->head[static_cast<std::size_t>(f->position + i)] : 0;
    }
    f->position += n;
    return n;
  }
  static sf_count_t write(const void* in, sf_count_t count, void* self) {
    auto* f = static_cast<HeaderOnlyFile*>(self);
    for (sf_count_t i = 0; i < count && f->position + i < kKept; ++i) {
      f->head[static_cast<std::size_t>(f->position + i)] = static_cast<const char*>(in)[i];
    }
    f->position += count;
    f->length = std::max(f->length, f->position);
    return count;
  }
  static sf_count_t tell(void* self) { return static_cast<HeaderOnlyFile*>(self)->position; }
  std::string magic() const { return std::string(head.data(), 4); }
};

// Plain RIFF lengths are 32 bits: past 4 GiB they wrap and the file reads
// back as a fraction of itself. A recording is plain WAV while it is small
// and turns RF64 on the way past 4 GiB (playback.wav does after 37 h).
TEST(RecordingFormat, PlainWavWhileSmallRf64PastFourGibibytes) {
  HeaderOnlyFile file;
  SF_VIRTUAL_IO io{&HeaderOnlyFile::size, &HeaderOnlyFile::seek, &HeaderOnlyFile::read, &HeaderOnlyFile::write,
                   &HeaderOnlyFile::tell};
  SNDFILE* f = record::openRecordingWav("playback.wav", 2, true, &io, &file);
  std::vector<std::int16_t> chunk(2 * (1 << 20), 1);  // 4 MiB of stereo frames
  ASSERT_EQ(sf_writef_short(f, chunk.data(), 1 << 20), 1 << 20);
  sf_count_t frames = 1 << 20;
  EXPECT_EQ(file.magic(), "RIFF");
  constexpr sf_count_t kFourGib = sf_count_t{1} << 32;
  while (file.length < kFourGib + (sf_count_t{64} << 20)) {
    ASSERT_EQ(sf_writef_short(f, chunk.data(), 1 << 20), 1 << 20);
    frames += 1 << 20;
  }
  EXPECT_EQ(file.magic(), "RF64") << "after " << file.length << " bytes";
  ASSERT_EQ(sf_close(f), 0);
  EXPECT_EQ(file.magic(), "RF64");
  // The header says how much it holds, in 64 bits (the ds64 chunk).
  HeaderOnlyFile copy = file;
  copy.position = 0;
  SF_INFO info{};
  SNDFILE* back = sf_open_virtual(&io, SFM_READ, &info, &copy);
  ASSERT_NE(back, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.frames, frames) << "the header's frame count";
  EXPECT_GT(info.frames, kFourGib / 4);
  sf_close(back);
}

// A recording written as RF64 (one that grew past 4 GiB) is replayed like a
// plain one.
TEST_F(Recordings, AnRf64RecordingIsReplayed) {
  {
    record::StationRecorder recorder(dir_.string(), "test", "none");
    std::vector<std::int16_t> capture(kFramesPerBuffer, 7), playback(kPlaybackSamplesPerBuffer, 9);
    for (int b = 0; b < 5; ++b) {
      recorder.captureProcessed(capture.data());
      recorder.playbackWritten(playback.data());
    }
    EXPECT_TRUE(recorder.finish().empty());
  }
  // The same samples, rewritten as RF64 proper (no downgrade).
  for (const auto& [name, channels] : {std::pair{record::kCaptureFile, 1}, std::pair{record::kPlaybackFile, 2}}) {
    const std::string path = (dir_ / name).string();
    SF_INFO in{};
    SNDFILE* r = sf_open(path.c_str(), SFM_READ, &in);
    ASSERT_NE(r, nullptr);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(in.frames * channels));
    sf_readf_short(r, samples.data(), in.frames);
    sf_close(r);
    SF_INFO out{};
    out.samplerate = kSampleRate;
    out.channels = channels;
    out.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
    SNDFILE* w = sf_open(path.c_str(), SFM_WRITE, &out);
    ASSERT_NE(w, nullptr);
    sf_writef_short(w, samples.data(), in.frames);
    sf_close(w);
    std::ifstream check(path, std::ios::binary);
    char magic[5] = {};
    check.read(magic, 4);
    ASSERT_EQ(std::string(magic), "RF64");
  }
  const record::Recording rec = record::loadRecording(dir_.string());
  EXPECT_EQ(rec.buffers, 5);
  EXPECT_EQ(rec.capture.front(), 7);
  EXPECT_EQ(rec.playback.back(), 9);
}

}  // namespace
}  // namespace anc
