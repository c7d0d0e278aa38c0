/*
 * Turns command-line options into a room configuration and into text describing it. addRoomOptions
 * binds the options to a RoomOptions, buildRoom lays them over a copy of the preset's
 * configuration, and the describe functions name what was chosen. Whether the noise level was
 * given travels separately as noiseGiven, since its stored value cannot tell. Some rules are
 * enforced only by the parser, such as ranges and which option needs another, while buildRoom
 * checks conflicts between paths. roomOptionsRefusal runs both stages to find out whether a set of
 * arguments would pass.
 */
#include "tools/lab/cli/finite_range.h"
#include "tools/lab/cli/non_empty.h"
#include "tools/lab/rooms/room_options.h"

#include <cmath>
#include <stdexcept>
#include <tuple>

#include "common/constants.h"
#include "tools/lab/cli/format.h"
#include "tools/lab/rooms/presets.h"
#include "tools/lab/rooms/response_file.h"

namespace anc::rooms {

namespace {

// A loudspeaker turned up or down scales every tap of its path alike; the
// taps keep the one rule for a gain whichever form the path came in.
void scalePath(room::AcousticPath& path, double db, const char* option) {
  // 0 dB leaves the taps exactly as they are.
  if (db == 0.0) return;
  // Gains are amplitudes, hence 20 and not 10: 20 dB is a factor of 10, -6 dB about 0.5.
  const double factor = std::pow(10.0, db / 20.0);
  for (room::Tap& t : path.taps) {
    t.gain *= factor;
    // A tap of 0.4 raised by 40 dB becomes 40 and passes; one of 2 becomes 200 and throws. Taps
    // before the offending one are already scaled by then, which does no harm in buildRoom: it
    // works on its own copy, lost with the exception.
    if (std::fabs(t.gain) > 100.0) {
      throw std::invalid_argument(std::string(option) + " " + cli::formatNumbers("%g", db) +
                                  " takes a tap of the path beyond a gain of 100");
    }
  }
}

}  // namespace

// The parser writes into o through references, so o must outlive the parsing done with app.
// Defaults shown in the help are read from o here, so they must be set before this call.
std::vector<CLI::Option*> addRoomOptions(CLI::App& app, RoomOptions& o, const std::string& presetOption,
                                         const std::string& presetHelp) {
  // Options already on the app, such as its help flag, are counted here so that they can be left
  // out of the returned list.
  const std::size_t before = app.get_options().size();
  auto* preset = app.add_option(presetOption, o.preset,
                                (presetHelp.empty() ? std::string("room preset") : presetHelp) + ": " + presetNames() +
                                    " (anc-sim --list-presets shows their paths)");
  if (presetHelp.empty()) preset->capture_default_str();
  app.add_option("--primary", o.primary, "primary path (noise speaker to mic), DELAY:GAIN,... (frames:linear)");
  app.add_option("--secondary", o.secondary, "secondary path (anti-noise speaker to mic), DELAY:GAIN,...");
  app.add_option("--primary-wav", o.primaryWav,
                 "primary path from a measured impulse response, FILE or FILE:CHANNEL (WAV or another sound file "
                 "at any rate, 16/24/32-bit or float; resampled to 8 kHz; channel 1 unless given)")
      ->type_name("FILE[:CHANNEL]")->check(cli::kNonEmpty);
  app.add_option("--secondary-wav", o.secondaryWav, "secondary path from a measured impulse response, FILE[:CHANNEL]")
      ->type_name("FILE[:CHANNEL]")->check(cli::kNonEmpty);
  app.add_option("--primary-gain-db", o.primaryGainDb,
                 "scale the primary path (taps, a file's or the preset's) by this many dB: a noise loudspeaker "
                 "turned up or down")
      ->check(cli::finiteRange(-120.0, room::kMostPathGainDb))->capture_default_str();
  app.add_option("--secondary-gain-db", o.secondaryGainDb,
                 "scale the secondary path by this many dB: an anti-noise loudspeaker turned up or down")
      ->check(cli::finiteRange(-120.0, room::kMostPathGainDb))->capture_default_str();
  // No default is captured: without the option the preset's level holds, not the 0.0 stored in o.
  app.add_option("--noise-dbfs", o.noiseDbfs, "sensor noise RMS, dBFS (default: the preset's)")
      ->check(cli::finiteRange(-200.0, 0.0));
  app.add_flag("--no-noise", o.noNoise, "no sensor noise");
  app.add_option("--seed", o.seed, "sensor noise seed")->capture_default_str();
  app.add_option("--head-start-ms", o.headStartMs,
                 "how long playback runs before capture starts, ms (the devices' start skew)")
      ->check(cli::finiteRange(0.0, 900.0))->capture_default_str();
  app.add_option("--drift-ppm", o.driftPpm, "playback clock drift against capture, ppm")
      ->check(cli::finiteRange(-room::kMostDriftPpm, room::kMostDriftPpm))->capture_default_str();
  app.add_flag("--fail-capture-open", o.failCaptureOpen, "the capture device fails to open");
  app.add_flag("--fail-playback-open", o.failPlaybackOpen, "the playback device fails to open");
  // The range refuses negative times, so the stored -1 can only mean that the option was not
  // given.
  app.add_option("--capture-dies-at", o.captureDiesAt, "capture completes no buffer after this time, s (default: never)")
      ->check(cli::finiteRange(0.0, 1e7));
  // Kept so that --stall-for can name it: a length without a start is a parse error.
  auto* stallAt = app.add_option("--stall-at", o.stallAt, "the station's loop stalls at this time, s (default: never)")
                      ->check(cli::finiteRange(0.0, 1e7));
  app.add_option("--stall-for", o.stallFor, "length of the stall, s (needs --stall-at)")
      ->check(cli::finiteRange(0.0, 3600.0))->needs(stallAt);
  // Both later paths need this option; buildRoom checks the opposite case, a change without a
  // path.
  auto* changeAt = app.add_option("--change-at", o.changeAt,
                                  "the room changes at this time, s (a microphone moved, a door opened): from then on "
                                  "the microphone hears --primary-after and --secondary-after")
                       ->check(cli::finiteRange(0.0, 1e7));
  app.add_option("--primary-after", o.primaryAfter,
                 "the primary path from --change-at on, DELAY:GAIN,... (default: as before)")
      ->needs(changeAt);
  app.add_option("--secondary-after", o.secondaryAfter,
                 "the secondary path from --change-at on, DELAY:GAIN,... (default: as before)")
      ->needs(changeAt);
  // Every option added here, in the order added.
  std::vector<CLI::Option*> all = app.get_options();
  // Relies on the app listing options in the order they were added, so everything from the old
  // count on is new.
  return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
}

room::RoomConfig buildRoom(const RoomOptions& o, const std::string& presetName, bool noiseGiven,
                           std::vector<std::string>* notes) {
  const Preset* p = findPreset(presetName);
  if (p == nullptr) throw std::invalid_argument("unknown preset '" + presetName + "' (one of " + presetNames() + ")");
  // A copy: the preset's shared configuration must stay as it is for later callers.
  room::RoomConfig c = p->config();
  if (!o.primary.empty() && !o.primaryWav.empty()) throw std::invalid_argument("give --primary or --primary-wav, not both");
  if (!o.secondary.empty() && !o.secondaryWav.empty()) {
    throw std::invalid_argument("give --secondary or --secondary-wav, not both");
  }
  if (!o.primary.empty()) c.primary = room::AcousticPath::parse(o.primary);
  if (!o.secondary.empty()) c.secondary = room::AcousticPath::parse(o.secondary);
  // Each tuple pairs an option with the path it replaces; the pointer into c lets one body serve
  // both.
  for (const auto& [file, path, name] : {std::tuple{&o.primaryWav, &c.primary, "primary"},
                                          std::tuple{&o.secondaryWav, &c.secondary, "secondary"}}) {
    if (file->empty()) continue;
    // Throws when the file cannot serve as a path, so a note is written only for a response that
    // was accepted.
    const LoadedResponse r = loadResponse(*file);
    *path = r.path;
    if (notes != nullptr) notes->push_back(std::string(name) + " path: " + r.summary());
  }
  // Runs after the paths are settled, so the gain falls on whichever is in force: the preset's,
  // the typed taps or the file's.
  scalePath(c.primary, o.primaryGainDb, "--primary-gain-db");
  scalePath(c.secondary, o.secondaryGainDb, "--secondary-gain-db");
  // The flag decides, not the value: 0 dBFS is a level that can be asked for and also the stored
  // default. Giving a level turns the noise on even in a preset without any.
  if (noiseGiven) {
    c.sensorNoise = true;
    c.noiseDbfs = o.noiseDbfs;
  }
  // Comes after the level, so --no-noise wins when both are given.
  if (o.noNoise) c.sensorNoise = false;
  c.seed = o.seed;
  // Milliseconds to the nearest frame: the default 2 ms is 16 frames at 8000 Hz.
  c.headStartFrames = static_cast<int>(std::lround(o.headStartMs * kSampleRate / 1000.0));
  c.driftPpm = o.driftPpm;
  c.failCaptureOpen = o.failCaptureOpen;
  c.failPlaybackOpen = o.failPlaybackOpen;
  // Seconds to frames, with any negative time becoming -1, the mark for never: 0.5 s is 4000
  // frames.
  auto frames = [](double s) { return s < 0.0 ? std::int64_t{-1} : static_cast<std::int64_t>(std::llround(s * kSampleRate)); };
  c.captureDiesAt = frames(o.captureDiesAt);
  c.stallAt = frames(o.stallAt);
  // A length has no never, so a negative one is raised to 0 before it could turn into -1.
  c.stallFrames = frames(o.stallFor < 0.0 ? 0.0 : o.stallFor);
  if (o.changeAt >= 0.0 && o.primaryAfter.empty() && o.secondaryAfter.empty()) {
    throw std::invalid_argument("--change-at needs the room after it: --primary-after, --secondary-after or both");
  }
  c.changeAt = frames(o.changeAt);
  // The loudspeakers keep their gains when the room changes around them.
  if (!o.primaryAfter.empty()) {
    c.primaryAfter = room::AcousticPath::parse(o.primaryAfter);
    // The same gain as for the path before the change: at -6 dB both are halved, so only the room
    // differs and not the loudspeaker's level.
    scalePath(c.primaryAfter, o.primaryGainDb, "--primary-gain-db");
  }
  if (!o.secondaryAfter.empty()) {
    c.secondaryAfter = room::AcousticPath::parse(o.secondaryAfter);
    scalePath(c.secondaryAfter, o.secondaryGainDb, "--secondary-gain-db");
  }
  return c;
}

// Parses into a throwaway app and options, then builds the room and drops it. Response files named
// in the arguments are therefore really read, and a preset that is modelled is computed on its
// first use.
std::string roomOptionsRefusal(const std::vector<std::string>& args) {
  CLI::App app;
  RoomOptions o;
  addRoomOptions(app, o);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
    // Counting the option's uses is what tells a given level from the default.
    buildRoom(o, o.preset, app.count("--noise-dbfs") > 0);
  } catch (const CLI::ParseError& e) {
    return e.what();
  } catch (const std::invalid_argument& e) {
    // Conflicts, bad files and excessive gains found by buildRoom come back as text, just like
    // parse errors.
    return e.what();
  }
  return "";
}

namespace {
bool primaryGiven(const RoomOptions& o) { return !o.primaryWav.empty() || !o.primary.empty(); }
bool secondaryGiven(const RoomOptions& o) { return !o.secondaryWav.empty() || !o.secondary.empty(); }

// The sensor noise in force, and whose it is: an option's or the preset's.
std::string describeNoise(const RoomOptions& o, const std::string& presetName, bool noiseGiven) {
  // Tests in the order of precedence buildRoom applies: --no-noise first, then a given level, then
  // the preset.
  if (o.noNoise) return "no sensor noise (--no-noise)";
  if (noiseGiven) return cli::formatNumbers("sensor noise %g dBFS (--noise-dbfs)", o.noiseDbfs);
  const Preset* p = findPreset(presetName);
  // An unknown preset name is worded like one without noise instead of being dereferenced.
  if (p == nullptr || !p->config().sensorNoise) return "no sensor noise (the " + presetName + " preset's)";
  return cli::formatNumbers("sensor noise %g dBFS", p->config().noiseDbfs) + " (the " + presetName + " preset's)";
}

// The head start is never a preset's: the option's, or the default.
std::string describeHeadStart(const RoomOptions& o) {
  // Judged by value against a fresh RoomOptions, so the default is written down in one place only.
  return cli::formatNumbers("head start %g ms", o.headStartMs) +
         (o.headStartMs == RoomOptions{}.headStartMs ? " (the default)" : " (--head-start-ms)");
}
}  // namespace

// Collects a phrase for each path that differs from the preset's. A primary gain of 6 dB alone on
// the desk preset gives "desk room, primary path at +6 dB".
std::string describeRoom(const RoomOptions& o, const std::string& presetName, bool noiseGiven) {
  std::string paths;
  // Empty at 0 dB, so an untouched level is not mentioned; the sign is printed even when positive.
  const auto gain = [](double db) { return db == 0.0 ? std::string() : cli::formatNumbers(" at %+g dB", db); };
  if (!o.primaryWav.empty()) paths += ", primary path from " + o.primaryWav + gain(o.primaryGainDb);
  if (!o.primary.empty()) paths += ", primary path " + o.primary + gain(o.primaryGainDb);
  // The path is still the preset's here, so only its gain is worth telling.
  if (!primaryGiven(o) && o.primaryGainDb != 0.0) paths += ", primary path" + gain(o.primaryGainDb);
  if (!o.secondaryWav.empty()) paths += ", secondary path from " + o.secondaryWav + gain(o.secondaryGainDb);
  if (!o.secondary.empty()) paths += ", secondary path " + o.secondary + gain(o.secondaryGainDb);
  if (!secondaryGiven(o) && o.secondaryGainDb != 0.0) paths += ", secondary path" + gain(o.secondaryGainDb);
  // With both paths given, the preset gives at most the sensor noise: say
  // what was used and where it came from.
  if (primaryGiven(o) && secondaryGiven(o)) {
    // Each phrase starts with a comma and a space; substr(2) drops the first pair. With both paths
    // given there is always a phrase, so the string is long enough.
    return paths.substr(2) + "; " + describeNoise(o, presetName, noiseGiven) + ", " + describeHeadStart(o);
  }
  return presetName + " room" + paths;
}

// One replaced path is enough for "your paths"; a changed gain alone keeps the preset's name.
std::string shortRoomName(const RoomOptions& o, const std::string& presetName) {
  return primaryGiven(o) || secondaryGiven(o) ? "your paths" : presetName + " room";
}

}  // namespace anc::rooms
