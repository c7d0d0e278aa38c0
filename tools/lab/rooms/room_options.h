// The room options every tool on the virtual room takes: a preset, paths
// given as taps or as measured WAV responses, sensor noise, timing and
// device faults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/room/virtual_room.h"

// Only the option-reading files pay for CLI11's headers.
namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace anc::rooms {

inline constexpr const char* kDefaultPreset = "desk";

struct RoomOptions {
  std::string preset = kDefaultPreset;
  std::string primary, secondary, primaryWav, secondaryWav;
  double primaryGainDb = 0.0, secondaryGainDb = 0.0;  // on the path in force, whatever its form
  double noiseDbfs = 0.0;
  bool noNoise = false;
  std::uint64_t seed = 1;
  double headStartMs = 2.0;
  double driftPpm = 0.0;
  bool failCaptureOpen = false, failPlaybackOpen = false;
  double captureDiesAt = -1.0, stallAt = -1.0, stallFor = 0.0;
  double changeAt = -1.0;                    // s; the paths after, as taps ("" keeps the path)
  std::string primaryAfter, secondaryAfter;
};

// presetOption: the preset option's names ("--preset", "--preset,--room");
// presetHelp: its help in place of the default's, which then is not shown.
// Returns every option it added: a program that asks "was the room given?"
// asks these, and so never misses one added later.
std::vector<CLI::Option*> addRoomOptions(CLI::App& app, RoomOptions& o, const std::string& presetOption = "--preset",
                                         const std::string& presetHelp = "");

// The room the options describe, starting from the named preset; throws
// std::invalid_argument saying what is wrong. noiseGiven: --noise-dbfs was given.
// notes, when given, gets a line for each response read from a file: what
// was taken, its length and level.
room::RoomConfig buildRoom(const RoomOptions& o, const std::string& presetName, bool noiseGiven,
                           std::vector<std::string>* notes = nullptr);

// Why anc-sim would refuse these room options (as its command line has
// them), or "" when it takes them.
std::string roomOptionsRefusal(const std::vector<std::string>& args);

// "desk room", or what replaced its paths: "desk room, primary path from
// ir.wav". With both paths replaced, the sensor noise and the head start
// used, each with where it came from: "primary path from a.wav, secondary
// path from b.wav; sensor noise -70 dBFS (the desk preset's), head start
// 2 ms (the default)". noiseGiven: --noise-dbfs was given.
std::string describeRoom(const RoomOptions& o, const std::string& presetName, bool noiseGiven);
// A few words for a picture's panel: "desk room", or "your paths".
std::string shortRoomName(const RoomOptions& o, const std::string& presetName);

}  // namespace anc::rooms
