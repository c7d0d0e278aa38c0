// Documented rooms for the virtual room. Delays are in frames (125 us).
#pragma once

#include <string>
#include <vector>

#include "platform/room/virtual_room.h"

namespace anc::sim {

struct Preset {
  const char* name;
  const char* description;
  room::RoomConfig config;
};

const std::vector<Preset>& presets();
const Preset* findPreset(const std::string& name);
std::string presetNames();  // "duct, desk, headset"

}  // namespace anc::sim
