// The measuring tools and parsers of the virtual room, checked on inputs
// whose answer is known before anything trusts them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/room/acoustic_path.h"
#include <sndfile.h>
#include <unistd.h>

#include "tools/lab/sim/key_script.h"
#include "tools/lab/sim/response_file.h"
#include "tools/lab/sim/simulation.h"

namespace anc::sim {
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

TEST(ResponseFile, ReadsAMeasuredResponseAndRejectsTheWrongKind) {
  std::vector<double> response(100, 0.0);
  response[24] = 0.5;
  response[70] = -0.25;
  const auto loaded = loadResponse(writeWav("good", 8000, 1, response));
  ASSERT_EQ(loaded.taps.size(), 2U);
  EXPECT_EQ(loaded.taps[0].delay, 24);
  EXPECT_NEAR(loaded.taps[0].gain, 0.5, 1e-4);
  EXPECT_EQ(loaded.taps[1].delay, 70);
  EXPECT_NEAR(loaded.taps[1].gain, -0.25, 1e-4);
  EXPECT_THROW(loadResponse(writeWav("stereo", 8000, 2, response)), std::invalid_argument);
  EXPECT_THROW(loadResponse(writeWav("rate", 44100, 1, response)), std::invalid_argument);
  EXPECT_THROW(loadResponse("/nonexistent/response.wav"), std::invalid_argument);
}

TEST(ResponseFile, RefusesTheGainsTheTextFormRefuses) {
  // The same rule for both forms: a value that is not finite or beyond 100
  // would carry NaN or overflow to the microphone's 16-bit conversion.
  for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e30, -100.5}) {
    std::vector<double> response(12, 0.0);
    response[10] = bad;
    response[11] = 0.5;
    EXPECT_THROW(loadResponse(writeWav("bad", 8000, 1, response, SF_FORMAT_FLOAT)), std::invalid_argument) << bad;
    EXPECT_THROW(room::AcousticPath::fromSamples(response), std::invalid_argument) << bad;
  }
  std::vector<double> loud(12, 0.0);
  loud[3] = 100.0;
  EXPECT_EQ(loadResponse(writeWav("loud", 8000, 1, loud, SF_FORMAT_FLOAT)).taps.at(0).gain, 100.0);
}

}  // namespace
}  // namespace anc::sim
