// The recorder's hand-over from the station's thread to its writer: what
// the writer cannot take in time is counted as a gap, never lost silently,
// and what it takes stays in order. Also run under ThreadSanitizer.
#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "tools/record/replay.h"
#include "tools/record/station_recorder.h"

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
  SNDFILE* f = sf_open((dir_ / record::kCaptureFile).c_str(), SFM_READ, &info);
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

}  // namespace
}  // namespace anc
