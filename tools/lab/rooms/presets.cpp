/*
 * Holds a fixed table of named rooms and hands out their configurations. Each entry carries a
 * maker rather than a finished room, and config() runs it on first use, so listing names or
 * descriptions never computes the modelled room. Lookups return pointers into the table, which is
 * not changed after it is built, so they stay valid while the program runs.
 */
#include "tools/lab/rooms/presets.h"

#include "tools/lab/rooms/image_source.h"

namespace anc::rooms {

namespace {

std::function<room::RoomConfig()> make(std::vector<room::Tap> primary, std::vector<room::Tap> secondary, bool noise,
                                       double noiseDbfs) {
  room::RoomConfig c;
  c.primary.taps = std::move(primary);
  c.secondary.taps = std::move(secondary);
  c.sensorNoise = noise;
  c.noiseDbfs = noiseDbfs;
  // The closure owns its own copy of the configuration, so it can outlive this call.
  return [c] { return c; };
}

// A lecture room's reverberation from the image-source model: the microphone
// by the anti-noise speaker at a desk, the noise speaker across the room.
room::RoomConfig lectureRoom() {
  const ShoeBox box{7.0, 5.0, 3.0, 0.15, 1.0};
  // The noise speaker is about 3.75 m from the microphone: direct sound after some 87 frames at a
  // gain near 0.053. The anti-noise speaker at 0.5 m arrives after about 11.7 frames at 0.4.
  const Point3 mic{4.5, 2.5, 1.2}, noise{1.0, 1.2, 1.5}, antiNoise{4.0, 2.5, 1.2};
  room::RoomConfig c;
  c.primary = imageSourcePath(box, noise, mic, 0.2);
  c.secondary = imageSourcePath(box, antiNoise, mic, 0.2);
  c.sensorNoise = true;
  c.noiseDbfs = -70.0;
  return c;
}

}  // namespace

const std::vector<Preset>& presets() {
  // Built once, on the first call. The initializer list copies its entries into the vector, which
  // works because a Preset holds its once_flag behind a shared pointer; copies therefore share one
  // built configuration.
  static const std::vector<Preset> all = {
      {"duct",
       "a ventilation duct: plane waves, noise speaker 1 m upstream (24 frames, gain 0.3, one end "
       "reflection), anti-noise speaker 0.69 m from the microphone (16 frames, gain 0.8); no sensor noise",
       make({{24, 0.3}, {70, -0.05}}, {{16, 0.8}}, false, -90.0)},
      {"desk",
       "a desk: noise speaker 1.7 m away (40 frames, gain 0.3) with table and wall reflections, "
       "anti-noise speaker 0.5 m away (12 frames, gain 0.4); sensor noise -70 dBFS",
       make({{40, 0.3}, {63, 0.12}, {151, -0.06}}, {{12, 0.4}, {29, 0.1}}, true, -70.0)},
      {"headset",
       "an ear cup: outside noise through the shell (4 frames, gain 0.2), driver next to the "
       "microphone (1 frame, gain 0.9); sensor noise -80 dBFS",
       make({{4, 0.2}, {6, 0.05}}, {{1, 0.9}, {3, -0.1}}, true, -80.0)},
      {"lecture",
       "a lecture room, 7 x 5 x 3 m, every wall absorbing 15% (0.8 s of reverberation), both paths 1 s long from "
       "the image-source model: noise speaker across the room, 3.7 m from the microphone, anti-noise speaker "
       "0.5 m from it; sensor noise -70 dBFS",
       lectureRoom},
  };
  return all;
}

const room::RoomConfig& Preset::config() const {
  Lazy& l = *lazy_;
  // Concurrent first callers wait for a single build. If the maker throws, the flag stays unset
  // and the next call tries again.
  std::call_once(l.built, [&l] { l.config = l.make(); });
  return l.config;
}

const Preset* findPreset(const std::string& name) {
  for (const Preset& p : presets()) {
    // A std::string on the left makes this a comparison of characters, not of pointers; it is
    // exact, including case.
    if (name == p.name) return &p;
  }
  return nullptr;
}

std::string presetNames() {
  std::string s;
  for (const Preset& p : presets()) s += (s.empty() ? "" : ", ") + std::string(p.name);
  return s;
}

}  // namespace anc::rooms
