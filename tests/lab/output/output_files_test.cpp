// Output files made whole or not at all: a WAV pair past the plain
// format's limit, a set renamed into place.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <sndfile.h>
#include <unistd.h>

#include "support/plain_wav.h"
#include "support/temp_folder.h"
#include "tools/lab/output/output_file.h"
#include "tools/lab/output/wav_recorder.h"

namespace anc::output {
namespace {

class WavPair : public test::TempFolderTest {
 protected:
  WavPair() : TempFolderTest("anc-wav-pair-") {}
};

// A plain WAV's lengths are 32 bits. Up to the limit a file stays plain (the
// form every reader takes); the one that would pass it turns RF64, holding
// every sample in order, and leaves no temporary file behind.
TEST_F(WavPair, AFileStaysPlainUpToTheLimitAndTurnsRf64PastIt) {
  std::filesystem::create_directories(dir_);
  constexpr std::int64_t kLimit = 40000;     // bytes of samples; several flushes of each file
  constexpr int kMicSamples = kLimit / 2;    // exactly at the limit
  constexpr int kOutFrames = kLimit / 4 + 2000;  // past it, after two flushes went to the plain file
  {
    output::WavRecorder wav(dir_.string(), kLimit);
    for (int i = 0; i < kMicSamples; ++i) wav.captured(static_cast<std::int16_t>(i));
    for (int i = 0; i < kOutFrames; ++i) wav.played(static_cast<std::int16_t>(i), static_cast<std::int16_t>(-i));
    ASSERT_EQ(wav.finish(), "");
  }
  const auto mic = dir_ / "mic.wav", out = dir_ / "out.wav";
  EXPECT_EQ(test::plainWavHeaderProblem(mic), "");
#if defined(ANC_PLAIN_WAV_CHECK)
  EXPECT_EQ(test::pythonWaveReads({mic}), mic.string() + " 1 " + std::to_string(kMicSamples) + "\n");
#endif
  EXPECT_EQ(test::slurp(out).substr(0, 4), "RF64");
  for (const auto& [path, channels, frames] : {std::tuple{mic, 1, kMicSamples}, std::tuple{out, 2, kOutFrames}}) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.string().c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(info.frames, frames) << path;
    ASSERT_EQ(info.channels, channels) << path;
    std::vector<short> samples(static_cast<std::size_t>(frames * channels));
    sf_readf_short(f, samples.data(), frames);
    sf_close(f);
    bool inOrder = true;
    for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
      const auto want = static_cast<short>(i);
      inOrder = inOrder && samples[i * static_cast<std::size_t>(channels)] == want &&
                (channels == 1 || samples[2 * i + 1] == -want);
    }
    EXPECT_TRUE(inOrder) << path;
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"mic.wav", "out.wav"}));
}

class FileSet : public test::TempFolderTest {
 protected:
  FileSet() : TempFolderTest("anc-file-set-") {}
  void write(const OutputFile& f, const std::string& text) { std::ofstream(f.tempPath(), std::ios::binary) << text; }
};

// A set is put in place whole or not at all: a rename that fails after
// others succeeded gives those back their previous files (or none, where
// there was none), and leaves no temporary file behind.
TEST_F(FileSet, ARenameThatFailsPutsBackTheFilesAlreadyRenamed) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_);
  std::ofstream(dir_ / "a.txt") << "previous a";
  {
    output::OutputFile a((dir_ / "a.txt").string()), b((dir_ / "b.txt").string()), c((dir_ / "c.txt").string());
    write(a, "new a");
    write(b, "new b");
    write(c, "new c");
    // c's place taken by a folder after it was opened: its rename fails, last.
    fs::remove(dir_ / "c.txt");
    fs::create_directories(dir_ / "c.txt" / "inside");
    const std::string e = output::commitTogether({&a, &b, &c});
    EXPECT_NE(e.find("c.txt: cannot be put in place"), std::string::npos) << e;
    EXPECT_NE(e.find("(nothing was replaced)"), std::string::npos) << e;
    EXPECT_EQ(test::slurp(dir_ / "a.txt"), "previous a");
    EXPECT_FALSE(fs::exists(dir_ / "b.txt")) << "b.txt was not there before";
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "c.txt"})) << "a temporary or a kept file was left";
}

}  // namespace
}  // namespace anc::output
