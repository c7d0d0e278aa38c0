#include "tools/lab/sim/presets.h"

namespace anc::sim {

namespace {

room::RoomConfig make(std::vector<room::Tap> primary, std::vector<room::Tap> secondary, bool noise,
                      double noiseDbfs) {
  room::RoomConfig c;
  c.primary.taps = std::move(primary);
  c.secondary.taps = std::move(secondary);
  c.sensorNoise = noise;
  c.noiseDbfs = noiseDbfs;
  return c;
}

}  // namespace

const std::vector<Preset>& presets() {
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
  };
  return all;
}

const Preset* findPreset(const std::string& name) {
  for (const Preset& p : presets()) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

std::string presetNames() {
  std::string s;
  for (const Preset& p : presets()) s += (s.empty() ? "" : ", ") + std::string(p.name);
  return s;
}

}  // namespace anc::sim
