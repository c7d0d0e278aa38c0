// Responses measured elsewhere, read from WAV at any rate: checked on
// files whose gains and phases are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <sndfile.h>
#include <unistd.h>

#include "support/temp_folder.h"
#include "platform/room/acoustic_path.h"
#include "platform/room/path_convolver.h"
#include "tools/lab/rooms/response_file.h"
#include "tools/lab/rooms/room_options.h"

namespace anc::rooms {
namespace {

std::string writeWav(const char* name, int rate, int channels, const std::vector<double>& samples,
                     int subtype = SF_FORMAT_PCM_16) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("anc-response-" + std::to_string(getpid()) + "-" + name + ".wav")).string();
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  sf_write_double(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
  return path;
}

TEST(ResponseFile, ReadsAnEightKilohertzResponseAsItStands) {
  std::vector<double> response(100, 0.0);
  response[24] = 0.5;
  response[70] = -0.25;
  const auto loaded = rooms::loadResponse(writeWav("good", 8000, 1, response)).path;
  ASSERT_EQ(loaded.taps.size(), 2U);
  EXPECT_EQ(loaded.taps[0].delay, 24);
  EXPECT_EQ(loaded.taps[0].gain, 0.5);
  EXPECT_EQ(loaded.taps[1].delay, 70);
  EXPECT_EQ(loaded.taps[1].gain, -0.25);
  EXPECT_THROW(rooms::loadResponse("/nonexistent/response.wav"), std::invalid_argument);
}

TEST(ResponseFile, TakesTheChannelAskedForAndTheFirstOtherwise) {
  std::vector<double> stereo(200, 0.0);  // channel 1 at delay 10, channel 2 at delay 30
  stereo[2 * 10] = 0.5;
  stereo[2 * 30 + 1] = -0.75;
  const std::string file = writeWav("stereo", 8000, 2, stereo);
  const LoadedResponse first = rooms::loadResponse(file), second = rooms::loadResponse(file + ":2");
  EXPECT_EQ(first.path.taps.at(0).delay, 10);
  EXPECT_EQ(second.path.taps.at(0).delay, 30);
  EXPECT_NEAR(second.path.taps.at(0).gain, -0.75, 1e-4);
  EXPECT_NE(first.summary().find("channel 1 of 2 (the first; " + file + ":N takes channel N)"), std::string::npos)
      << first.summary();
  EXPECT_NE(second.summary().find("channel 2 of 2, 8000 Hz: 0.004 s (31 taps), peak -0.75 at 3.8 ms"),
            std::string::npos)
      << second.summary();
  for (const std::string& bad : {file + ":3", file + ":0", file + ":x"}) {
    EXPECT_THROW(rooms::loadResponse(bad), std::invalid_argument) << bad;
  }
  try {
    rooms::loadResponse(file + ":3");
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), file + " has 2 channels; there is no channel 3");
  }
}

// A room's response as a measurement at `rate` holds it: a direct sound at
// 5.02 ms, two reflections and a decaying tail, all band-limited to 3.9 kHz
// so that 8 kHz can carry them.
std::vector<double> measuredResponse(int rate, double seconds) {
  const auto n = static_cast<std::size_t>(seconds * rate);
  std::vector<double> h(n, 0.0);
  auto pulse = [&](double at, double gain) {  // a windowed sinc, 3.9 kHz wide
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / rate - at;
      if (std::fabs(t) > 0.004) continue;
      const double x = 2.0 * 3900.0 * t;
      const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      h[i] += gain * sinc * 0.5 * (1.0 + std::cos(std::numbers::pi * t / 0.004)) * 2.0 * 3900.0 / rate;
    }
  };
  pulse(0.00502, 0.6);
  pulse(0.0131, -0.25);
  pulse(0.0207, 0.12);
  for (int k = 0; k < 40; ++k) pulse(0.025 + 0.0061 * k, 0.08 * std::exp(-k / 12.0) * (k % 2 == 0 ? 1 : -1));
  return h;
}

std::complex<double> dtft(const std::vector<double>& h, double rate, double frequency) {
  std::complex<double> sum = 0.0;
  for (std::size_t k = 0; k < h.size(); ++k) sum += h[k] * std::polar(1.0, -2.0 * std::numbers::pi * frequency * static_cast<double>(k) / rate);
  return sum;
}

struct FileCase {
  int rate, format, channels, channel;  // format: major | subtype; channel 0: none given
};

class ResampledResponse : public ::testing::TestWithParam<FileCase> {};

TEST_P(ResampledResponse, HasTheSourcesGainAndPhaseAtEveryToneFrequency) {
  const FileCase c = GetParam();
  const std::vector<double> h = measuredResponse(c.rate, 0.3);
  std::vector<double> interleaved(h.size() * static_cast<std::size_t>(c.channels), 0.0);
  const int taken = c.channel == 0 ? 1 : c.channel;
  for (std::size_t i = 0; i < h.size(); ++i) {
    for (int ch = 0; ch < c.channels; ++ch) {
      interleaved[i * static_cast<std::size_t>(c.channels) + static_cast<std::size_t>(ch)] = ch + 1 == taken ? h[i] : -0.3 * h[i];
    }
  }
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("anc-response-" + std::to_string(getpid()) + "-" + std::to_string(c.rate) + ".wav")).string();
  SF_INFO info{};
  info.samplerate = c.rate;
  info.channels = c.channels;
  info.format = c.format;
  SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_double(f, interleaved.data(), static_cast<sf_count_t>(h.size()));
  sf_close(f);
  // What the file holds, as read back: the source the resampled path must reproduce.
  info = {};
  f = sf_open(file.c_str(), SFM_READ, &info);
  std::vector<double> stored(interleaved.size());
  sf_readf_double(f, stored.data(), info.frames);
  sf_close(f);
  std::vector<double> source(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) source[i] = stored[i * static_cast<std::size_t>(c.channels) + static_cast<std::size_t>(taken - 1)];

  const LoadedResponse r = rooms::loadResponse(c.channel == 0 ? file : file + ":" + std::to_string(c.channel));
  std::filesystem::remove(file);
  std::vector<double> at8k(static_cast<std::size_t>(r.path.length()), 0.0);
  for (const room::Tap& t : r.path.taps) at8k[static_cast<std::size_t>(t.delay)] = t.gain;
  std::size_t last = source.size() - 1;
  while (source[last] == 0.0) --last;
  // As long as the source's last sound, and the resampler's ringing after it.
  EXPECT_GE(r.path.length() / 8000.0, static_cast<double>(last) / c.rate - 0.001);
  EXPECT_LE(r.path.length() / 8000.0, static_cast<double>(last) / c.rate + 0.02);
  double worstDb = 0.0, worstDeg = 0.0;
  for (double frequency : {100.0, 200.0, 500.0, 1000.0, 2000.0, 3500.0}) {
    const std::complex<double> want = dtft(source, c.rate, frequency), got = dtft(at8k, 8000.0, frequency);
    const double db = 20.0 * std::log10(std::abs(got) / std::abs(want));
    const double deg = std::remainder(std::arg(got / want) * 180.0 / std::numbers::pi, 360.0);
    EXPECT_NEAR(db, 0.0, 0.1) << frequency << " Hz";
    EXPECT_NEAR(deg, 0.0, 1.0) << frequency << " Hz";
    worstDb = std::max(worstDb, std::fabs(db));
    worstDeg = std::max(worstDeg, std::fabs(deg));
  }
  std::printf("%s: largest difference from the source at 100..3500 Hz: %.4f dB, %.4f degrees\n",
              r.summary().c_str(), worstDb, worstDeg);

  // And a 200 Hz tone through the room's convolution of the path: the
  // steady state's amplitude and phase against the source's response.
  room::PathConvolver conv(r.path);
  double sinSum = 0.0, cosSum = 0.0;
  const double w = 2.0 * std::numbers::pi * 200.0 / 8000.0;
  for (int n = 0; n < 8000; ++n) {
    const double y = conv.next(std::sin(w * n));
    if (n >= 4000) {
      sinSum += y * std::sin(w * n) / 2000.0;
      cosSum += y * std::cos(w * n) / 2000.0;
    }
  }
  const std::complex<double> tone(sinSum, cosSum), want = dtft(source, c.rate, 200.0);
  EXPECT_NEAR(20.0 * std::log10(std::abs(tone) / std::abs(want)), 0.0, 0.1);
  EXPECT_NEAR(std::remainder(std::arg(tone / want) * 180.0 / std::numbers::pi, 360.0), 0.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    AsPeopleHaveThem, ResampledResponse,
    ::testing::Values(FileCase{44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 0},
                      FileCase{48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 0},
                      FileCase{48000, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 2, 2},
                      FileCase{96000, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 4, 3},
                      FileCase{22050, SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1, 1},
                      FileCase{16000, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 0}),
    [](const ::testing::TestParamInfo<FileCase>& i) {
      return std::to_string(i.param.rate) + "Hz_" + std::to_string(i.param.channels) + "ch_" + std::to_string(i.index);
    });

TEST(ResponseFile, RefusesTheGainsTheTextFormRefuses) {
  // The same rule for both forms: a value that is not finite or beyond 100
  // would carry NaN or overflow to the microphone's 16-bit conversion.
  for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e30, -100.5}) {
    std::vector<double> response(12, 0.0);
    response[10] = bad;
    response[11] = 0.5;
    EXPECT_THROW(rooms::loadResponse(writeWav("bad", 8000, 1, response, SF_FORMAT_FLOAT)), std::invalid_argument) << bad;
    // At 48 kHz too, though there a single sample just beyond 100 spreads
    // over its neighbours and becomes a gain the room takes.
    if (std::fabs(bad) > 1000.0) {
      EXPECT_THROW(rooms::loadResponse(writeWav("bad48", 48000, 1, response, SF_FORMAT_FLOAT)), std::invalid_argument) << bad;
    }
    EXPECT_THROW(room::AcousticPath::fromSamples(response), std::invalid_argument) << bad;
  }
  std::vector<double> loud(12, 0.0);
  loud[3] = 100.0;
  EXPECT_EQ(rooms::loadResponse(writeWav("loud", 8000, 1, loud, SF_FORMAT_FLOAT)).path.taps.at(0).gain, 100.0);
}

// One tap of 0.5 in a file at another rate: its gain at a tone must not
// depend on where in the file the tap lies, nor on how short the file is
// (the resampler's filter rings either side of a tap, and a file's edges
// must not cut that off).
TEST(ResampledResponse, KeepsAOneTapFilesGainWhereverTheTapLies) {
  struct Case {
    const char* name;
    int rate, frames, at;
  };
  for (const Case c : {Case{"first", 44100, 4410, 0}, Case{"middle", 44100, 4410, 2205}, Case{"last", 44100, 4410, 4409},
                       Case{"last48", 48000, 1000, 999}, Case{"one", 44100, 1, 0}, Case{"two_first", 44100, 2, 0},
                       Case{"two_last", 44100, 2, 1}, Case{"first16", 16000, 1600, 0}}) {
    std::vector<double> response(static_cast<std::size_t>(c.frames), 0.0);
    response[static_cast<std::size_t>(c.at)] = 0.5;
    const LoadedResponse r = rooms::loadResponse(writeWav(c.name, c.rate, 1, response, SF_FORMAT_FLOAT));
    std::vector<double> at8k(static_cast<std::size_t>(r.path.length()), 0.0);
    for (const room::Tap& t : r.path.taps) at8k[static_cast<std::size_t>(t.delay)] = t.gain;
    for (double frequency : {200.0, 500.0}) {
      const std::complex<double> got = dtft(at8k, 8000.0, frequency);
      EXPECT_NEAR(20.0 * std::log10(std::abs(got) / 0.5), 0.0, 0.1) << c.name << " at " << frequency << " Hz";
      // And at the tap's own delay: the phase is that of c.at / rate seconds.
      const double deg = std::remainder(
          (std::arg(got) + 2.0 * std::numbers::pi * frequency * c.at / c.rate) * 180.0 / std::numbers::pi, 360.0);
      EXPECT_NEAR(deg, 0.0, 1.0) << c.name << " at " << frequency << " Hz";
    }
  }
}

// One limit for a path, in whichever form it comes: the longest tap list
// the room takes is as long as the longest file it takes.
TEST(AcousticPath, BothFormsHaveTheSameLongestPath) {
  EXPECT_EQ(room::AcousticPath::parse(std::to_string(room::kLongestDelayFrames) + ":0.5").length(),
            room::kLongestPathFrames);
  EXPECT_THROW(room::AcousticPath::parse(std::to_string(room::kLongestDelayFrames + 1) + ":0.5"), std::invalid_argument);
  for (const int rate : {8000, 44100}) {
    const auto frames = static_cast<std::size_t>(std::ceil(room::kLongestPathFrames * (rate / 8000.0)));
    std::vector<double> longest(frames, 0.0);
    longest.back() = 0.5;
    const LoadedResponse r = rooms::loadResponse(writeWav("longest", rate, 1, longest, SF_FORMAT_FLOAT));
    EXPECT_LE(r.path.length(), room::kLongestPathFrames) << rate;
    EXPECT_GE(r.path.length(), room::kLongestPathFrames - 1) << rate;
    longest.push_back(0.0);
    EXPECT_THROW(rooms::loadResponse(writeWav("too_long", rate, 1, longest, SF_FORMAT_FLOAT)), std::invalid_argument) << rate;
  }
  // anc-measure checks its reproduction line with the same options.
  const std::vector<double> longest(static_cast<std::size_t>(room::kLongestPathFrames), 0.25);
  EXPECT_EQ(rooms::roomOptionsRefusal({"--primary-wav", writeWav("line", 8000, 1, longest, SF_FORMAT_FLOAT)}), "");
}

}  // namespace
}  // namespace anc::rooms
