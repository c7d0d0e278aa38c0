// The measuring tools and parsers of the virtual room, checked on inputs
// whose answer is known before anything trusts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <complex>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "platform/room/acoustic_path.h"
#include "platform/room/path_convolver.h"
#include <sndfile.h>
#include <unistd.h>

#include "support/plain_wav.h"
#include "support/temp_folder.h"
#include "tools/lab/sim/key_script.h"
#include "tools/lab/output/output_file.h"
#include "tools/lab/plots/plots.h"
#include "tools/lab/rooms/response_file.h"
#include "tools/lab/rooms/room_options.h"
#include "tools/lab/rooms/presets.h"
#include "tools/lab/sim/shortfall.h"
#include "tools/lab/sim/simulation.h"
#include "tools/lab/output/wav_recorder.h"

namespace anc::sim {

using plots::LegendLine;
using rooms::LoadedResponse;
using output::OutputFile;
namespace {

using Codes = std::vector<int>;

TEST(NoiseReductionMeter, KnownRatios) {
  EXPECT_DOUBLE_EQ(noiseReductionDb(1.0, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(noiseReductionDb(1000.0, 1.0), 30.0);
  EXPECT_DOUBLE_EQ(noiseReductionDb(1.0, 100.0), -20.0);
  EXPECT_EQ(noiseReductionDb(1.0, 0.0), kNrCeiling);  // a silent microphone
  EXPECT_EQ(noiseReductionDb(0.0, 5.0), 0.0);         // nothing to reduce
  // A full-scale sine has RMS 1/sqrt(2): -3.01 dBFS.
  double energy = 0.0;
  for (int n = 0; n < 8000; ++n) {
    const double v = std::sin(2.0 * std::numbers::pi * 200.0 * n / 8000.0);
    energy += v * v;
  }
  EXPECT_NEAR(levelDbfs(energy, 8000), -3.0103, 1e-3);
  EXPECT_EQ(levelDbfs(0.0, 8000), -kNrCeiling);
}

TEST(NoiseReductionMeter, WindowSumsEnergyNotDecibels) {
  std::vector<SecondRow> rows(3);
  rows[0].time = 1.0, rows[0].primaryEnergy = 1.0, rows[0].micEnergy = 1.0;
  rows[1].time = 2.0, rows[1].primaryEnergy = 1.0, rows[1].micEnergy = 0.001;
  rows[2].time = 3.0, rows[2].primaryEnergy = 1.0, rows[2].micEnergy = 0.001;
  EXPECT_NEAR(windowNr(rows, 1.0, 3.0), 30.0, 1e-9);
  EXPECT_NEAR(windowNr(rows, 0.0, 3.0), 10.0 * std::log10(3.0 / 1.002), 1e-9);
}

struct KeyRow {
  const char* text;
  Codes codes;
};

TEST(KeyScript, KeysBecomeTheCodesAKeyboardDelivers) {
  const KeyRow rows[] = {
      {"z", {'z'}},        {"Z", {'Z'}},         {",", {','}},         {"space", {32}},
      {"enter", {13}},     {"Enter", {13}},      {"esc", {27}},        {"up", {0, 72}},
      {"down", {0, 80}},   {"left", {0, 75}},    {"right", {0, 77}},   {"home", {0, 71}},
      {"end", {0, 79}},    {"pgup", {0, 73}},    {"pgdn", {0, 81}},    {"ins", {0, 82}},
      {"del", {0, 83}},    {"f1", {0, 59}},      {"f10", {0, 68}},     {"f11", {0, 133}},
      {"f12", {0, 134}},   {"alt+f1", {0, 104}}, {"alt+f6", {0, 109}}, {"alt+f10", {0, 113}},
      {"alt+f12", {0, 140}}, {"alt+m", {0, 50}}, {"alt+1", {0, 120}}, {"#", {'#'}}, {"#0", {0}},        {"#-128", {-128}},    {"#255", {255}},
  };
  for (const KeyRow& row : rows) EXPECT_EQ(keyCodes(row.text), row.codes) << row.text;
  for (const char* bad : {"", "zz", "f13", "alt+f0", "#256", "#-129", "#1x", "ctrl"}) {
    EXPECT_THROW(keyCodes(bad), std::invalid_argument) << bad;
  }
}

TEST(KeyScript, EventsKeepTheirOrderAndTime) {
  const auto events = parseKeyScript("0:n*2,1.5:up*2,2:,,2::,3:enter,4:*,4:**2");
  const std::vector<std::pair<std::int64_t, int>> want = {
      {0, 'n'},     {0, 'n'},     {12000, 0},   {12000, 72},  {12000, 0},   {12000, 72},  {16000, ','},
      {16000, ':'}, {24000, 13},  {32000, '*'}, {32000, '*'}, {32000, '*'}};
  ASSERT_EQ(events.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i].frame, want[i].first) << i;
    EXPECT_EQ(events[i].code, want[i].second) << i;
  }
  EXPECT_TRUE(parseKeyScript("").empty());
  for (const char* bad : {"z", "1:", "-1:z", "x:z", "1:nope", "nan:z", "1e99:z", "0:n*0", "0:n*10001",
                          "0:n*99999999999", "0:nope*2"}) {
    EXPECT_THROW(parseKeyScript(bad), std::invalid_argument) << bad;
  }
}

TEST(KeyScript, CodesAreDescribedAsTheKeysThatGaveThem) {
  EXPECT_EQ(describeCodes({'n', 'n', 0, 72, 32, 13, 0, 109, 0, 50, -23, 0, 200}), "n n up space enter alt+f6 alt+m #-23 #0+200");
  EXPECT_EQ(describeCodes({0}), "#0");  // a lone 0 with nothing after it
  EXPECT_EQ(describeCodes({}), "");
}

// The marks a picture of a run draws for its presses, from a key script.
TEST(KeyScript, PressesFollowingWithinHalfASecondAreOneMarkLabelledAsAScriptWritesThem) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::pair<double, std::string>> marks;
  };
  const Case cases[] = {
      {"eight n 0.3 s apart read as one run, not four marks of two", "10:n,10.3:n,10.6:n,10.9:n,11.2:n,11.5:n,11.8:n,12.1:n",
       {{10.0, "n*8"}}},
      {"a run pressed at once", "10:n*8", {{10.0, "n*8"}}},
      {"a mixed burst keeps its order, each run counted", "5:n*2,5.1:m,5.2:n", {{5.0, "n*2 m n"}}},
      {"a key without a character is one key, its runs counted", "5:up*2,5.2:x", {{5.0, "up*2 x"}}},
      {"half a second or more apart: two marks", "10:n,10.5:n", {{10.0, "n"}, {10.5, "n"}}},
      {"keys apart by whole seconds", "10:n*8,30:z,45:x", {{10.0, "n*8"}, {30.0, "z"}, {45.0, "x"}}},
      {"the end", "29.9:n,30:enter", {{29.9, "n enter"}}},
      {"no keys", "", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<double, int>> presses;
    for (const room::KeyEvent& e : parseKeyScript(c.script)) {
      presses.emplace_back(static_cast<double>(e.frame) / kSampleRate, e.code);
    }
    std::vector<std::pair<double, std::string>> got;
    for (const PressMark& m : pressMarks(presses)) got.emplace_back(std::round(m.time * 1000.0) / 1000.0, m.label);
    EXPECT_EQ(got, c.marks) << c.name;
  }
}

// The legend beside paths.png's predicted reduction names what the panel
// shows, and only that.
TEST(PathsPicture, LegendNamesOnlyTheSymbolsThePanelShows) {
  constexpr double kClipped = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> nrDb;
    std::vector<int> direction;
    std::vector<std::string> legend;
  };
  const std::vector<std::string> directions = {"normal", "reverse (r)"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), directions.begin(), directions.end());
    return more;
  };
  const Case cases[] = {
      {"every direction the same at every start: no x", {50.0, 30.0}, {1, -1}, directions},
      {"one that varies", {50.0, 30.0}, {1, 0}, with({"x: varies", "the direction differs", "between the starts"})},
      {"the one that varies clipped: drawn as clipped, no x", {50.0, kClipped}, {1, 0}, with({"o: mic clipped"})},
      {"exact silence", {kNrCeiling, 30.0}, {1, 1}, with({"150 dB: the mic", "heard silence"})},
      {"all at once", {kNrCeiling, 20.0, kClipped}, {1, 0, -1},
       with({"x: varies", "the direction differs", "between the starts", "o: mic clipped", "150 dB: the mic",
             "heard silence"})},
  };
  for (const Case& c : cases) {
    plots::PathsFigure figure;
    figure.toneFrequencies = {200.0, 250.0, 300.0};
    figure.toneFrequencies.resize(c.nrDb.size());
    figure.predictedNrDb = c.nrDb;
    figure.predictedDirection = c.direction;
    std::vector<std::string> got;
    for (const LegendLine& line : predictionLegend(figure)) got.push_back(line.text);
    EXPECT_EQ(got, c.legend) << c.name;
  }
}

TEST(AcousticPath, ParsesTapsAndRejectsNonsense) {
  const auto path = room::AcousticPath::parse("0:1,24:-0.5,100:0.25");
  ASSERT_EQ(path.taps.size(), 3U);
  EXPECT_EQ(path.taps[1].delay, 24);
  EXPECT_EQ(path.taps[1].gain, -0.5);
  EXPECT_EQ(path.length(), 101);
  for (const char* bad : {"", "1", "a:1", "1:b", "-1:0.5", "1:inf", "1:0.5x", "99999999:1", "1:1000"}) {
    EXPECT_THROW(room::AcousticPath::parse(bad), std::invalid_argument) << bad;
  }
  const auto dense = room::AcousticPath::fromSamples({0.0, 0.5, 0.0, -0.25});
  ASSERT_EQ(dense.taps.size(), 2U);
  EXPECT_EQ(dense.taps[1].delay, 3);
}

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

struct ShortfallCase {
  const char* primary;
  const char* secondary;
  double frequency;
  std::uint64_t guards;
  double bestNr;
  const char* cause;  // what the first reason says
  const char* fix;
};

class Shortfalls : public ::testing::TestWithParam<ShortfallCase> {};

// The loop at 200 Hz turns 9 degrees a frame; the ring's 7984 frames are
// whole periods, so a secondary path of 26 frames puts the phase at -90.
TEST_P(Shortfalls, NameTheCauseAndTheFix) {
  const ShortfallCase c = GetParam();
  room::RoomConfig room = rooms::findPreset("desk")->config();
  room.primary = room::AcousticPath::parse(c.primary);
  room.secondary = room::AcousticPath::parse(c.secondary);
  SweepCell best;
  best.guards = c.guards;
  best.bestNrDb = c.bestNr;
  best.nrDb = c.bestNr;
  const std::vector<Shortfall> why = whyBelow10Db(toneFacts(room, c.frequency), best, 30.0);
  ASSERT_FALSE(why.empty());
  EXPECT_NE(why[0].cause.find(c.cause), std::string::npos) << why[0].cause;
  // The fix to try, before the room has checked it.
  std::string fixes;
  for (const Fix& f : why[0].fixes) fixes += f.text + "; ";
  EXPECT_NE(fixes.find(c.fix), std::string::npos) << fixes;
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, Shortfalls,
    ::testing::Values(
        ShortfallCase{"100:0.5", "12:0.2", 200, 15, 2.6, "would need 2.00 of full scale", "anti-noise loudspeaker louder by 14 dB; make the noise quieter by 14 dB"},
        ShortfallCase{"40:0.3,63:0.12,151:-0.06", "12:0.4,29:0.1", 250, 3, 4.0, "must reach 0.95 of full scale, and the loop's second of delay overshoots it into the divergence guard (3 firings)", "by 8 dB"},
        ShortfallCase{"40:0.3", "26:0.8", 200, 0, 1.0, "lies 0 degrees from +-90", "move the microphone"},
        ShortfallCase{"40:0.3", "12:0.8", 200, 4, 6.0, "the divergence guard fired 4 times", "another step"},
        ShortfallCase{"40:0.0008", "12:0.8", 200, 0, 4.0, "noise lies only 3.1 dB below the tone", "make the noise louder by 27 dB"},
        ShortfallCase{"40:0.3", "12:0.8", 200, 0, 7.7, "too slow: 7.7 dB at the end of the run's 30 s", "a longer run, 60 s"}));

// What a turn-down costs at the tones that do not clip: only tones whose
// keys lose 1 dB, or 10 dB that held, count; the worst is named with both
// figures, and the n searched again only where its figure differs.
TEST(TurnDownCost, NamesTheWorstLossAndOnlyWhatTheRunsShow) {
  auto cell = [](double f, int n, double nr, double to10) {
    SweepCell c;
    c.frequency = f;
    c.nPresses = n;
    c.nrDb = nr;
    c.timeTo10Db = to10;
    return c;
  };
  const std::string head = "turned down so, the keys of the 3 tone frequencies that do not clip keep their reduction "
                           "(to 1 dB) at ";
  struct Case {
    std::vector<SweepCell> turned, best;
    int worst;
    std::string text;
  };
  TurnDownCost cost;
  cost.turnDown.kind = FixKind::kQuieterNoise;
  cost.turnDown.amount = 10.0;
  cost.kept = {cell(1000, 8, 45.04, 2.0), cell(1800, 12, 65.6, 1.5), cell(2400, 4, 10.6, 20.0)};
  const SweepCell clipped = [&] {
    SweepCell c = cell(1800, 12, 0.0, -1.0);
    c.endClipped = true;
    c.clipped = 400;
    return c;
  }();
  const std::vector<Case> cases = {
      // Within 1 dB and still holding 10 dB: kept, nothing to name.
      {{cell(1000, 8, 44.2, 2.1), cell(1800, 12, 65.0, 1.5), cell(2400, 4, 10.2, 22.0)}, {}, -1, head + "3 of them"},
      // The worst named, the other loss only counted.
      {{cell(1000, 8, 42.7, 2.4), cell(1800, 12, 37.6, 3.0), cell(2400, 4, 10.2, 22.0)},
       {cell(1000, 8, 42.7, 2.4), cell(1800, 16, 37.6, 2.0), cell(2400, 4, 10.2, 22.0)}, 1,
       head + "1 of them; at the others it costs up to 28.0 dB (1800 Hz: 65.6 -> 37.6 dB with its keys)"},
      // The cost as the printed figures differ (45.0 -> 42.7), not 2.38; the n searched again.
      {{cell(1000, 8, 42.66, 2.4), cell(1800, 12, 64.9, 1.5), cell(2400, 4, 10.2, 22.0)},
       {cell(1000, 4, 44.9, 2.0), cell(1800, 12, 64.9, 1.5), cell(2400, 4, 10.2, 22.0)}, 0,
       head + "2 of them; at the others it costs up to 2.3 dB (1000 Hz: 45.0 -> 42.7 dB with its keys; 44.9 dB at n "
              "4, the best turned down)"},
      // Less than 1 dB, but 10 dB no longer holds.
      {{cell(1000, 8, 44.2, 2.1), cell(1800, 12, 65.0, 1.5), cell(2400, 4, 9.9, -1.0)}, {}, 2,
       head + "2 of them; at the others it costs up to 0.7 dB (2400 Hz: 10.6 -> 9.9 dB with its keys, never 10 dB)"},
      {{cell(1000, 8, 44.2, 2.1), clipped, cell(2400, 4, 10.2, 22.0)}, {}, 1,
       head + "2 of them; at the others it costs up to all of it (1800 Hz: 65.6 -> a clipped microphone with its keys, "
              "never 10 dB)"},
  };
  for (const Case& c : cases) {
    cost.turned = c.turned;
    cost.best = c.best.empty() ? c.turned : c.best;
    cost.checked = true;
    int worst = -2;
    EXPECT_EQ(turnDownCostText(cost, &worst), c.text);
    EXPECT_EQ(worst, c.worst) << c.text;
    cost.checked = false;  // a room that could not take the turn-down
    EXPECT_EQ(turnDownCostText(cost, &worst), "");
    EXPECT_EQ(worst, -1);
  }
}

// The search goes past the grid only where the step still needs it, and
// stops where the reduction stops growing.
TEST(StepSearch, GoesOnWhileTheGuardFiresAndStopsWhenTheReductionStopsGrowing) {
  struct Case {
    const char* what;
    const char* secondary;
    bool wrongDirection;
    int bestAtLeast, bestAtMost;  // the best n
    bool holds;
  };
  const std::vector<int> grid = {0, 4, 8, 12, 16, 20, 24, 28};
  for (const Case& c : {Case{"a loud anti-noise path needs a small step", "12:6", false, 32, 44, true},
                        Case{"the grid holds the best", "12:0.8", false, 0, 28, true},
                        Case{"the wrong direction never converges", "12:0.8", true, 0, kMostPresses, false}}) {
    room::RoomConfig room = rooms::findPreset("desk")->config();
    room.primary = room::AcousticPath::parse("40:0.5");
    room.secondary = room::AcousticPath::parse(c.secondary);
    std::vector<StepSearch> searches(1);
    StepSearch& s = searches[0];
    s.room = &room;
    s.frequency = 200;
    s.reverse = toneFacts(room, 200).reverse != c.wrongDirection;
    s.seconds = 30;
    searchSteps(searches, grid, 2.0, 4);
    const SweepCell& best = bestSetting(s.tried);
    EXPECT_GE(best.nPresses, c.bestAtLeast) << c.what;
    EXPECT_LE(best.nPresses, c.bestAtMost) << c.what;
    EXPECT_EQ(best.timeTo10Db >= 0.0, c.holds) << c.what;
    ASSERT_GE(s.tried.size(), grid.size()) << c.what;
    // Every kPressStride presses in n order, and then at most the two n
    // between them either side of the best on the stride.
    std::vector<int> stride, between;
    for (std::size_t i = 0; i < s.tried.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(s.tried[i - 1].nPresses, s.tried[i].nPresses) << c.what;
      }
      (s.tried[i].nPresses % kPressStride == 0 ? stride : between).push_back(s.tried[i].nPresses);
    }
    int beyond = 0;
    for (std::size_t i = 0; i < stride.size(); ++i) {
      EXPECT_EQ(stride[i], kPressStride * static_cast<int>(i)) << c.what;
    }
    std::vector<SweepCell> onStride;
    for (const SweepCell& cell : s.tried) {
      if (cell.nPresses % kPressStride == 0) onStride.push_back(cell);
    }
    const SweepCell& bestOnStride = bestSetting(onStride);
    const int strideBest = bestOnStride.nPresses;
    for (int n : stride) beyond += n > std::max(strideBest, grid.back()) ? 1 : 0;
    EXPECT_LE(between.size(), 2u) << c.what;
    for (int n : between) EXPECT_EQ(std::abs(n - strideBest), kPressStride / 2) << c.what;
    EXPECT_LE(s.tried.back().nPresses, kMostPresses) << c.what;
    // No more than two past the best: the reduction stopped growing there.
    EXPECT_LE(beyond, 2) << c.what;
    if (bestOnStride.guards == 0 && strideBest < grid.back()) {
      EXPECT_EQ(stride.size(), grid.size()) << c.what << ": searched past a grid that held the best";
    }
  }
}

// A cell the sweep, a step search and a fix all ask for runs once in a
// process: asked again (in a copy of the room, or by a search over the
// same grid), its figures are the first run's; another room runs anew.
TEST(CellsRunOnce, TheSameRoomToneKeysAndLengthRunOnceAndGiveTheSameFigures) {
  SweepGrid grid;
  grid.rooms = {{"desk", rooms::findPreset("desk")->config(), ""}};
  grid.rooms[0].config.seed = 4242;  // a room no other test here runs
  grid.frequencies = {200, 400};
  grid.nPresses = {0, 8};
  grid.reverse = {false, true};
  grid.seconds = 6;
  grid.measureSeconds = 2;
  grid.jobs = 2;
  const auto same = [](const SweepCell& a, const SweepCell& b) {
    return a.nrDb == b.nrDb && a.bestNrDb == b.bestNrDb && a.guards == b.guards && a.timeTo10Db == b.timeTo10Db &&
           a.clipped == b.clipped && a.stepSize == b.stepSize && a.clippedUntil == b.clippedUntil;
  };
  std::uint64_t before = cellsRun();
  const std::vector<SweepCell> first = runSweep(grid);
  EXPECT_EQ(cellsRun() - before, first.size());

  // Again, in another copy of the same room: nothing runs.
  SweepGrid again = grid;
  before = cellsRun();
  const std::vector<SweepCell> second = runSweep(again);
  EXPECT_EQ(cellsRun() - before, 0U);
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_TRUE(same(first[i], second[i])) << i;
  // And what the cache gives is the cell run alone.
  SweepCell alone = first[3];
  runCell(grid.rooms[0].config, grid.seconds, grid.measureSeconds, alone);
  EXPECT_TRUE(same(alone, first[3]));

  // A search from the same grid runs only the cells past it.
  std::vector<StepSearch> searches(1);
  searches[0].room = &again.rooms[0].config;
  searches[0].roomName = "desk";
  searches[0].frequency = 400;
  searches[0].reverse = first[1].reverse;
  searches[0].seconds = grid.seconds;
  before = cellsRun();
  searchSteps(searches, grid.nPresses, grid.measureSeconds, 2);
  ASSERT_GE(searches[0].tried.size(), 2U);
  EXPECT_EQ(cellsRun() - before, searches[0].tried.size() - 2);
  EXPECT_TRUE(same(searches[0].tried[0], cellAt(first, grid, 0, 0, 0, 1)));

  // Another room (another seed of its noise, a tap moved) runs anew.
  for (auto change : {+[](room::RoomConfig& r) { r.seed += 1; },
                      +[](room::RoomConfig& r) { r.secondary.taps[0].delay += 1; }}) {
    SweepGrid other = grid;
    change(other.rooms[0].config);
    before = cellsRun();
    runSweep(other);
    EXPECT_EQ(cellsRun() - before, first.size());
  }
}

// A search goes on as soon as its own cells have run: a quick one (short
// runs, a step past the grid) is not held back by a slow one's cells.
struct Watched {
  double frequency;
  int nPresses;
  bool done;
};
std::mutex watchedLock;
std::vector<Watched> watched;

TEST(StepSearch, GoesOnWithoutWaitingForTheOthersCells) {
  room::RoomConfig room = rooms::findPreset("desk")->config();
  room.primary = room::AcousticPath::parse("40:0.5");
  room.secondary = room::AcousticPath::parse("12:6");  // loud: the step goes past the grid
  room.seed = 4343;
  std::vector<StepSearch> searches(2);
  for (std::size_t i = 0; i < 2; ++i) {
    searches[i].room = &room;
    searches[i].frequency = i == 0 ? 250 : 200;
    searches[i].reverse = toneFacts(room, searches[i].frequency).reverse;
    searches[i].seconds = i == 0 ? 120 : 4;  // the first slow, the second quick
  }
  watched.clear();
  setCellWatch([](const SweepCell& c, bool done) {
    const std::lock_guard hold(watchedLock);
    watched.push_back({c.frequency, c.nPresses, done});
  });
  searchSteps(searches, {0, 28}, 2.0, 2);
  setCellWatch(nullptr);
  ASSERT_GT(searches[1].tried.size(), 3U) << "the quick search goes past the grid";
  // Its first cell past the grid began before the slow search's grid cells had run.
  auto at = [](auto match) {
    return std::find_if(watched.begin(), watched.end(), match) - watched.begin();
  };
  const auto quickPast = at([](const Watched& w) { return w.frequency == 200 && w.nPresses > 28 && !w.done; });
  const auto slowGrid = at([](const Watched& w) { return w.frequency == 250 && w.done; });
  ASSERT_LT(quickPast, static_cast<std::ptrdiff_t>(watched.size()));
  EXPECT_LT(quickPast, slowGrid);
}

// Long dense paths bound the lanes in flight: at 2 threads 25 lanes fit,
// 12 a thread. A batch of 12 took lanes 16 wide, and the second thread
// waited for room until the first batch had run.
std::mutex cellEventsLock;
std::condition_variable cellEventAdded;
std::vector<std::pair<std::thread::id, bool>> cellEvents;

TEST(CellPool, LongPathsRunOnEveryThreadFromTheStart) {
  room::RoomConfig room = rooms::findPreset("desk")->config();
  auto dense = [](double gain, int frames) {
    room::AcousticPath p;
    for (int n = 0; n < frames; ++n) p.taps.push_back({n, gain * std::exp(-n / 2000.0) * (n % 2 == 0 ? 1 : -1)});
    return p;
  };
  room.primary = dense(0.3, 20000);
  room.secondary = dense(0.2, 20000);
  room.seed = 9191;  // no cell of another test's
  std::vector<SweepCell> cells;
  for (int n = 0; n <= 60; n += 2) {
    SweepCell c;
    c.frequency = 300;
    c.nPresses = n;
    cells.push_back(c);
  }
  cellEvents.clear();
  setCellWatch([](const SweepCell&, bool done) {
    std::unique_lock hold(cellEventsLock);
    const auto me = std::this_thread::get_id();
    cellEvents.emplace_back(me, done);
    cellEventAdded.notify_all();
    // The first batch waits, however busy the machine, for the other
    // thread to begin one, or for 10 s when it cannot.
    if (!done && cellEvents.size() == 1) {
      cellEventAdded.wait_for(hold, std::chrono::seconds(10), [me] {
        return std::any_of(cellEvents.begin(), cellEvents.end(), [me](const auto& e) { return e.first != me; });
      });
    }
  });
  runSettings(room, 2.0, 1.0, cells, 2);
  setCellWatch(nullptr);
  ASSERT_FALSE(cellEvents.empty());
  const auto firstDone = std::find_if(cellEvents.begin(), cellEvents.end(), [](const auto& e) { return e.second; });
  const auto otherThread = std::find_if(cellEvents.begin(), cellEvents.end(),
                                        [&](const auto& e) { return e.first != cellEvents.front().first; });
  EXPECT_LT(otherThread - cellEvents.begin(), firstDone - cellEvents.begin()) << "the second thread began after the first batch had run";
  for (const SweepCell& c : cells) EXPECT_GT(c.stepSize, 0.0) << c.nPresses;
}

// A fix is applied to the room as the path options would: every tap scaled,
// or the secondary path moved; what no path can hold is refused, not clamped.
TEST(FixInTheRoom, ScalesOrMovesThePathsAndRefusesWhatNoPathHolds) {
  room::RoomConfig room = rooms::findPreset("desk")->config();
  room.primary = room::AcousticPath::parse("40:0.5,60:-0.25");
  room.secondary = room::AcousticPath::parse("2:0.5,12:0.25");
  auto fix = [](FixKind kind, double amount) {
    Fix f;
    f.kind = kind;
    f.amount = amount;
    return f;
  };
  const room::RoomConfig louder = withFix(room, fix(FixKind::kLouderAntiNoise, 20.0));
  EXPECT_NEAR(louder.secondary.taps[0].gain, 5.0, 1e-12);
  EXPECT_NEAR(louder.secondary.taps[1].gain, 2.5, 1e-12);
  EXPECT_EQ(louder.primary.taps[1].gain, -0.25);
  const room::RoomConfig quieter = withFix(room, fix(FixKind::kQuieterNoise, 20.0));
  EXPECT_NEAR(quieter.primary.taps[1].gain, -0.025, 1e-12);
  EXPECT_EQ(quieter.secondary.taps[0].gain, 0.5);
  EXPECT_EQ(withFix(room, fix(FixKind::kQuieterMicrophone, 6.0)).noiseDbfs, room.noiseDbfs - 6.0);
  const room::RoomConfig moved = withFix(room, fix(FixKind::kMoveMicrophone, -2.0));
  EXPECT_EQ(moved.secondary.taps[0].delay, 0);
  EXPECT_EQ(moved.secondary.taps[1].delay, 10);
  EXPECT_EQ(moved.primary.taps[0].delay, 40);
  // 0.5 x 46 dB is 99.8, x 47 dB is 112: past what a tap holds.
  EXPECT_NO_THROW(withFix(room, fix(FixKind::kLouderAntiNoise, 46.0)));
  EXPECT_THROW(withFix(room, fix(FixKind::kLouderAntiNoise, 47.0)), std::invalid_argument);
  EXPECT_THROW(withFix(room, fix(FixKind::kLouderNoise, 47.0)), std::invalid_argument);
  EXPECT_THROW(withFix(room, fix(FixKind::kMoveMicrophone, -3.0)), std::invalid_argument);
}

// Rooms that fall short for one reason each. Every fix offered must be what
// the room gives with it applied, at the setting it names, and better than
// the best the room gave without it; the fixes that cannot work (a file
// room's microphone, a louder noise that clips) are not offered.
struct FixRoomCase {
  const char* name;
  const char* primary;
  const char* secondary;
  double noiseDbfs;  // NAN: the desk preset's
  double frequency;
  double seconds;
  std::vector<int> grid;  // the n the best without a fix comes from
  bool fileRoom;
  std::vector<FixKind> offered;
  std::vector<FixKind> absent;
};

void PrintTo(const FixRoomCase& c, std::ostream* os) { *os << c.name; }

class FixRooms : public ::testing::TestWithParam<FixRoomCase> {};

TEST_P(FixRooms, EachFixOfferedRaisesTheFigureItNames) {
  const FixRoomCase& c = GetParam();
  constexpr double kMeasure = 2.0;
  room::RoomConfig room = rooms::findPreset("desk")->config();
  room.primary = room::AcousticPath::parse(c.primary);
  room.secondary = room::AcousticPath::parse(c.secondary);
  if (!std::isnan(c.noiseDbfs)) room.noiseDbfs = c.noiseDbfs;
  ToneAdvice tone;
  tone.facts = toneFacts(room, c.frequency);
  std::vector<SweepCell> cells;
  for (int n : c.grid) {
    SweepCell cell;
    cell.frequency = c.frequency;
    cell.nPresses = n;
    cell.reverse = tone.facts.reverse;
    runCell(room, c.seconds, kMeasure, cell);
    cells.push_back(cell);
  }
  tone.best = bestSetting(cells);
  ASSERT_LT(tone.best.timeTo10Db, 0.0) << "the room holds 10 dB without a fix";
  tone.why = whyBelow10Db(tone.facts, tone.best, c.seconds);
  std::vector<ToneAdvice> tones = {tone};
  FixCheck check;
  check.room = &room;
  check.fileRoom = c.fileRoom;
  check.seconds = c.seconds;
  check.measureSeconds = kMeasure;
  check.presses = {0, 4, 8, 12, 16, 20, 24, 28};
  check.jobs = 4;
  checkFixes(check, tones);

  std::vector<FixKind> kinds;
  std::string printed;
  for (const auto& [label, text] : adviceLines(tones[0])) printed += label + ": " + text + "\n";
  for (const Shortfall& why : tones[0].why) {
    for (const Fix& f : why.fixes) {
      kinds.push_back(f.kind);
      // The figure printed is what the room gives at the setting printed.
      SweepCell again = f.result;
      runCell(withFix(room, f), f.seconds, kMeasure, again);
      EXPECT_NEAR(again.nrDb, f.result.nrDb, 1e-9) << f.text;
      EXPECT_EQ(again.timeTo10Db, f.result.timeTo10Db) << f.text;
      // Clipped, if at all, only until the anti-noise pulled the microphone down to a reduction that holds.
      EXPECT_TRUE(again.clipped == 0u || (again.timeTo10Db >= 0.0 && !again.endClipped)) << f.text;
      EXPECT_TRUE(f.result.timeTo10Db >= 0.0 || f.result.nrDb >= tone.best.nrDb + 1.0)
          << f.text << ": " << f.result.nrDb << " dB against " << tone.best.nrDb << " dB without it";
      EXPECT_NE(printed.find(fixLine(f)), std::string::npos) << printed;
    }
    for (std::size_t i = 1; i < why.fixes.size(); ++i) {
      EXPECT_GE(why.fixes[i - 1].result.nrDb, why.fixes[i].result.nrDb) << "the better first:\n" << printed;
    }
  }
  for (FixKind k : c.offered) EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << printed;
  for (FixKind k : c.absent) EXPECT_EQ(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << printed;
  if (kinds.empty()) {
    EXPECT_NE(printed.find("nothing this tool can change helps"), std::string::npos) << printed;
  }
  std::printf("%s at %.0f Hz, %.1f dB without a fix:\n%s", c.name, c.frequency, tone.best.nrDb, printed.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, FixRooms,
    ::testing::Values(
        FixRoomCase{"loud anti-noise", "100:0.5", "12:0.2", NAN, 200, 20, {0, 12}, false,
                    {FixKind::kLouderAntiNoise, FixKind::kQuieterNoise}, {}},
        FixRoomCase{"guard, a step too large", "40:0.5", "12:6", NAN, 200, 30, {0, 8, 16}, false, {FixKind::kStep}, {}},
        FixRoomCase{"narrow phase margin", "40:0.3", "26:0.8", NAN, 200, 30, {0, 8, 16}, false,
                    {FixKind::kMoveMicrophone}, {}},
        FixRoomCase{"narrow phase margin, paths from files", "40:0.3", "26:0.8", NAN, 200, 30, {0, 8, 16}, true, {},
                    {FixKind::kMoveMicrophone}},
        FixRoomCase{"microphone noise floor", "40:0.0008", "12:0.8", NAN, 200, 30, {8}, false,
                    {FixKind::kQuieterMicrophone, FixKind::kLouderNoise}, {}},
        FixRoomCase{"noise floor, a louder noise would clip", "40:0.9", "12:0.8", -15.0, 200, 30, {8}, false,
                    {FixKind::kQuieterMicrophone}, {FixKind::kLouderNoise}},
        FixRoomCase{"too slow", "40:0.3", "12:0.8", NAN, 200, 8, {8}, false, {FixKind::kLongerRun}, {}}));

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
}  // namespace anc::sim
