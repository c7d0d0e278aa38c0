// The recorder's hand-over from the station's thread to its writer: what
// the writer cannot take in time is counted as a gap, never lost silently,
// and what it takes stays in order. Also run under ThreadSanitizer.
#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/plain_wav.h"
#include "support/temp_folder.h"
#include "tools/lab/replay/replay.h"
#include "features/record/station_recorder.h"

namespace anc {
namespace {

namespace fs = std::filesystem;

using test::slurp;

// Each test plays the station: for every buffer it hands over one capture and one playback block,
// then calls finish, which returns the gaps. The results are judged from outside, by the summary,
// the WAV files and what a replay loads from them. Where order matters the samples carry their
// buffer's number, so a lost or swapped buffer shows as a wrong value. Files are read after
// finish, except where a test first waits for the size it expects. The header of a full part is
// checked without a recorder, through a file held in memory.
class Recordings : public test::TempFolderTest {
 protected:
  Recordings() : TempFolderTest("anc-recorder-") {}
};

// The writer cannot keep up with a producer that hands it thousands of
// buffers at once: whatever it drops is a gap in the summary, and every
// buffer is either recorded or counted in one.
TEST_F(Recordings, BuffersTheWriterCouldNotTakeAreCountedAsGaps) {
  std::vector<record::Gap> gaps;
  // Stays under 32768, so a buffer's number fits a 16-bit sample without wrapping; the order check
  // below depends on that.
  constexpr int kBuffers = 6000;
  {
    record::StationRecorder recorder(dir_.string(), "test", "none");
    std::vector<std::int16_t> capture(kFramesPerBuffer), playback(kPlaybackSamplesPerBuffer);
    for (int b = 0; b < kBuffers; ++b) {
      capture[0] = static_cast<std::int16_t>(b);
      playback[0] = static_cast<std::int16_t>(b);
      recorder.captureProcessed(capture.data());
      recorder.playbackWritten(playback.data());
      // A key in the middle of the burst. A gap whose reason mentions a key covers no buffers, so
      // the sum over the gaps below leaves it out.
      if (b == 3000) recorder.keyRead('x');
    }
    gaps = recorder.finish();
  }
  const std::string summary = slurp(dir_ / record::kSummaryFile);
  // Starting at -1 makes a missing summary line fail the sum: 6000 recorded with no second line
  // gives 5999.
  std::int64_t recorded = -1, notRecorded = -1;
  std::istringstream in(summary);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 matches only at the start of the line, so the two labels cannot be
    // mistaken for each other; 18 and 22 are their lengths.
    if (line.rfind("buffers recorded: ", 0) == 0) recorded = std::stoll(line.substr(18));
    if (line.rfind("buffers not recorded: ", 0) == 0) notRecorded = std::stoll(line.substr(22));
  }
  EXPECT_EQ(recorded + notRecorded, kBuffers) << summary;
  std::int64_t inGaps = 0;
  for (const record::Gap& g : gaps) {
    // The range is half open: a gap from 10 to 15 stands for the five buffers 10 to 14.
    if (g.why.find("key") == std::string::npos) inGaps += g.to - g.from;
  }
  EXPECT_EQ(inGaps, notRecorded) << summary;
  // What was recorded is in order: the first sample of each buffer is its number.
  SF_INFO info{};
  SNDFILE* f = sf_open((dir_ / record::kCaptureFile).string().c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  // A gap leaves no silence in the file: its length follows the buffers recorded, not the buffers
  // handed over.
  EXPECT_EQ(info.frames, recorded * kFramesPerBuffer);
  std::vector<short> all(static_cast<std::size_t>(info.frames));
  sf_readf_short(f, all.data(), info.frames);
  sf_close(f);
  // Below the first possible number, so buffer 0 passes. The comparison is strict: 0, 1, 5 is in
  // order with a gap, while 1, 1 would be a buffer written twice.
  int last = -1;
  bool ordered = true;
  for (std::size_t i = 0; i < all.size(); i += kFramesPerBuffer) {
    ordered = ordered && all[i] > last;
    last = all[i];
  }
  EXPECT_TRUE(ordered);
  std::printf("the writer took %lld of %d buffers\n", static_cast<long long>(recorded), kBuffers);
  // Whether the writer falls behind depends on the machine, so these checks apply only when
  // something was dropped.
  if (notRecorded > 0) {
    EXPECT_NE(summary.find("gap: buffers "), std::string::npos) << summary;
    // A replay ends where the first gap begins: if that gap starts at buffer 120, it loads 120
    // buffers, even when later ones were recorded.
    EXPECT_EQ(replay::loadRecording(dir_.string()).buffers, gaps.front().from);
  }
}


// A file that keeps only its first bytes and its length: enough to watch a
// recording's header past 4 GiB without writing 4 GiB.
struct HeaderOnlyFile {
  static constexpr sf_count_t kKept = 4096;
  std::vector<char> head = std::vector<char>(kKept, 0);
  // These follow the file as if every byte were stored, in 64 bits, though only the first kKept
  // bytes are.
  sf_count_t position = 0, length = 0;

  static sf_count_t size(void* self) { return static_cast<HeaderOnlyFile*>(self)->length; }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto* f = static_cast<HeaderOnlyFile*>(self);
    f->position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f->position + offset : f->length + offset;
    return f->position;
  }
  // Reads no further than length and gives 0 at or past it. Bytes beyond kKept come back as zeros:
  // at position 9000 of 10000, a request for 4096 yields 1000 zeros.
  static sf_count_t read(void* out, sf_count_t count, void* self) {
    auto* f = static_cast<HeaderOnlyFile*>(self);
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, f->length - f->position));
    for (sf_count_t i = 0; i < n; ++i) {
      static_cast<char*>(out)[i] = f->position + i < kKept ? f->head[static_cast<std::size_t>(f->position + i)] : 0;
    }
    f->position += n;
    return n;
  }
  // Reports the whole count as written even when the bytes are thrown away, since a short count
  // would look like a failed write to libsndfile. Taking the maximum for length lets the header be
  // rewritten at position 0 without shrinking the file.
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
// back as a fraction of itself. A full part of playback.wav (36 h) keeps
// them exact, in a header every reader takes.
TEST(RecordingFormat, AFullPartIsPlainWavWithExactLengths) {
  HeaderOnlyFile file;
  // The callbacks stand in the order SF_VIRTUAL_IO declares them: length, seek, read, write, tell.
  // Each gets &file back as its last argument.
  SF_VIRTUAL_IO io{&HeaderOnlyFile::size, &HeaderOnlyFile::seek, &HeaderOnlyFile::read, &HeaderOnlyFile::write,
                   &HeaderOnlyFile::tell};
  SNDFILE* f = record::openRecordingWav("playback.wav", 2, true, &io, &file);
  ASSERT_NE(f, nullptr);
  constexpr sf_count_t kChunk = 4000 * kFramesPerBuffer;  // whole buffers, and kBuffersPerPart is whole chunks
  static_assert(record::kBuffersPerPart * kFramesPerBuffer % kChunk == 0);
  // Two samples a frame, interleaved, while sf_writef_short counts frames; hence twice kChunk here
  // and kChunk in the call.
  const std::vector<std::int16_t> chunk(2 * kChunk, 1);
  for (sf_count_t frames = 0; frames < record::kBuffersPerPart * kFramesPerBuffer; frames += kChunk) {
    ASSERT_EQ(sf_writef_short(f, chunk.data(), kChunk), kChunk);
  }
  // The header is looked at only after the close, by which time libsndfile has put the final
  // lengths in it.
  ASSERT_EQ(sf_close(f), 0);
  // Widened to 64 bits on return, so that comparing with file.length cannot wrap.
  const auto u32 = [&file](int at) {
    std::uint32_t v = 0;
    std::memcpy(&v, &file.head[static_cast<std::size_t>(at)], 4);
    return sf_count_t{v};
  };
  EXPECT_EQ(file.magic(), "RIFF");
  EXPECT_EQ(std::string(&file.head[8], 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16) << "the fmt chunk's length";
  // The field is 16 bits wide and the channel count follows it: with two channels the four bytes
  // read 0x00020001, and the mask leaves 1.
  EXPECT_EQ(u32(20) & 0xFFFF, 1) << "format 1, plain PCM";
  EXPECT_EQ(std::string(&file.head[36], 4), "data");
  EXPECT_EQ(u32(40), record::kBuffersPerPart * kPlaybackSamplesPerBuffer * 2);
  // A RIFF length leaves out the first 8 bytes, the four letters and the length itself.
  EXPECT_EQ(u32(4), file.length - 8) << "the RIFF length, after " << file.length << " bytes";
  EXPECT_GT(file.length, sf_count_t{15} << 28) << "a part is nearly 4 GiB (3.75 GiB and more), not a fraction of it";
  // The callbacks work on whichever object they are handed. The copy takes over the position left
  // by the writing, so it is set back to the start before reading.
  HeaderOnlyFile copy = file;
  copy.position = 0;
  SF_INFO info{};
  SNDFILE* back = sf_open_virtual(&io, SFM_READ, &info, &copy);
  ASSERT_NE(back, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.frames, record::kBuffersPerPart * kFramesPerBuffer) << "the header's frame count";
  sf_close(back);
}

// buffers must be the sum of partBuffers, and each part but the last must hold the test's
// kPerPart, 3.
struct PartsCase {
  const char* name;
  int buffers;
  std::vector<int> partBuffers;  // buffers in capture.wav, capture-2.wav, ...
};

// Found by GoogleTest through the argument's namespace; failures then show the case's name instead
// of its raw bytes.
void PrintTo(const PartsCase& c, std::ostream* os) { *os << c.name; }

class RecordingParts : public Recordings, public ::testing::WithParamInterface<PartsCase> {};

// Every part is a plain WAV file, readable while the recording grows and
// after; a replay reads them all, in order, as one recording.
TEST_P(RecordingParts, HoldEveryBufferInOrderEachAPlainWav) {
  const PartsCase& c = GetParam();
  constexpr int kPerPart = 3;
  std::vector<fs::path> files;
  // Capture and playback alternate, so files[i] belongs to part i / 2 and is mono when i is even:
  // files[3] is the second part's playback.
  for (std::size_t p = 0; p < c.partBuffers.size(); ++p) {
    for (const char* name : {record::kCaptureFile, record::kPlaybackFile}) {
      files.push_back(dir_ / record::partFile(name, static_cast<int>(p) + 1));
    }
  }
  const auto check = [&](const char* when) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const int channels = i % 2 == 0 ? 1 : 2;
      const auto frames = static_cast<std::uintmax_t>(c.partBuffers[i / 2]) * kFramesPerBuffer;
      EXPECT_EQ(test::plainWavHeaderProblem(files[i]), "") << when;
      // 44 bytes of header, then 2 bytes for each sample of each channel.
      EXPECT_EQ(fs::file_size(files[i]), 44 + frames * 2 * static_cast<std::uintmax_t>(channels)) << when;
    }
#if defined(ANC_PLAIN_WAV_CHECK)
    std::string expected;
    for (std::size_t i = 0; i < files.size(); ++i) {
      expected += files[i].string() + " " + (i % 2 == 0 ? "1 " : "2 ") +
                  std::to_string(c.partBuffers[i / 2] * kFramesPerBuffer) + "\n";
    }
    EXPECT_EQ(test::pythonWaveReads(files), expected) << when;
#endif
    // Six buffers fill two parts exactly; a third file may appear only with a seventh buffer.
    EXPECT_FALSE(fs::exists(dir_ / record::partFile(record::kCaptureFile, static_cast<int>(c.partBuffers.size()) + 1)))
        << when << ": an empty part after the last";
  };
  {
    // With kWait a full queue holds the producer up instead of dropping, which is why finish must
    // report no gaps.
    record::StationRecorder recorder(dir_.string(), "test", "none", record::StationRecorder::WhenFull::kWait,
                                     kPerPart);
    std::vector<std::int16_t> capture(kFramesPerBuffer), playback(kPlaybackSamplesPerBuffer);
    for (int b = 0; b < c.buffers; ++b) {
      std::fill(capture.begin(), capture.end(), static_cast<std::int16_t>(b));
      for (int s = 0; s < kFramesPerBuffer; ++s) {
        playback[2 * s] = static_cast<std::int16_t>(b);
        // The right channel is the negative of the left, so swapped channels show in every buffer
        // but 0.
        playback[2 * s + 1] = static_cast<std::int16_t>(-b);
      }
      recorder.captureProcessed(capture.data());
      recorder.playbackWritten(playback.data());
    }
    // While it is still being written: once the writer has caught up.
    const fs::path last = files.back();
    const auto full = 44 + static_cast<std::uintmax_t>(c.partBuffers.back()) * kPlaybackSamplesPerBuffer * 2;
    // Gives the writer up to 500 waits of 10 ms, about 5 s. After that the check runs anyway and
    // reports the sizes it finds.
    for (int waited = 0; waited < 500 && !(fs::exists(last) && fs::file_size(last) == full); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    check("in progress");
    EXPECT_TRUE(recorder.finish().empty());
  }
  check("finished");
  const std::string summary = slurp(dir_ / record::kSummaryFile);
  EXPECT_EQ(summary.find("parts: ") != std::string::npos, c.partBuffers.size() > 1) << summary;
  const replay::Recording rec = replay::loadRecording(dir_.string());
  EXPECT_TRUE(rec.limit.empty()) << rec.limit;
  ASSERT_EQ(rec.buffers, c.buffers);
  // Read in blocks that straddle the parts' ends.
  replay::WavPartsReader capture(dir_, record::kCaptureFile, 1, 250);
  replay::WavPartsReader playback(dir_, record::kPlaybackFile, 2, 250);
  ASSERT_EQ(capture.frames(), c.buffers * kFramesPerBuffer);
  ASSERT_EQ(playback.frames(), c.buffers * kFramesPerBuffer);
  for (int b = 0; b < c.buffers; ++b) {
    const std::int64_t at = std::int64_t{b} * kFramesPerBuffer;
    // Asks from frame 50 to the buffer's end and looks at the last frame of that span, so the read
    // need not start on a buffer's edge.
    EXPECT_EQ(capture.at(at + 50, kFramesPerBuffer - 50)[kFramesPerBuffer - 51], b) << "buffer " << b;
    EXPECT_EQ(playback.at(at + 50, 1)[1], -b) << "buffer " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, RecordingParts,
    ::testing::Values(PartsCase{"ShorterThanAPart", 2, {2}}, PartsCase{"EndingWithAPart", 6, {3, 3}},
                      PartsCase{"EndingInAPart", 8, {3, 3, 2}}),
    [](const ::testing::TestParamInfo<PartsCase>& i) { return std::string(i.param.name); });

TEST_F(Recordings, AFolderWithASecondPartIsRefused) {
  fs::create_directories(dir_);
  // Only a second playback part, with no first one: the refusal must not depend on finding
  // capture.wav. The temporary stream closes at the end of this statement, before the recorder
  // looks.
  std::ofstream(dir_ / record::partFile(record::kPlaybackFile, 2)) << "an old part";
  try {
    record::StationRecorder recorder(dir_.string(), "test", "none");
    ADD_FAILURE() << "a folder holding a part of a recording was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("already holds a recording (playback-2.wav)"), std::string::npos)
        << e.what();
  }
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
    // Opening for writing empties the file, so the samples were all read and the reader closed
    // first.
    SNDFILE* w = sf_open(path.c_str(), SFM_WRITE, &out);
    ASSERT_NE(w, nullptr);
    sf_writef_short(w, samples.data(), in.frames);
    sf_close(w);
    std::ifstream check(path, std::ios::binary);
    char magic[5] = {};
    check.read(magic, 4);
    // Proves the rewrite took effect; with a plain file left in place the replay below would pass
    // without testing RF64.
    ASSERT_EQ(std::string(magic), "RF64");
  }
  const replay::Recording rec = replay::loadRecording(dir_.string());
  EXPECT_EQ(rec.buffers, 5);
  EXPECT_EQ(replay::readWhole(dir_, record::kCaptureFile, 1).front(), 7);
  EXPECT_EQ(replay::readWhole(dir_, record::kPlaybackFile, 2).back(), 9);
}

}  // namespace
}  // namespace anc
