// Documented rooms for the virtual room. Delays are in frames (125 us).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/room/virtual_room.h"

namespace anc::rooms {

class Preset {
 public:
  Preset(const char* presetName, const char* text, std::function<room::RoomConfig()> make)
      : name(presetName), description(text), lazy_(std::make_shared<Lazy>()) {
    lazy_->make = std::move(make);
  }
  const char* name;
  const char* description;
  // Built the first time it is asked for: a modelled room takes a while.
  const room::RoomConfig& config() const;

 private:
  struct Lazy {
    std::function<room::RoomConfig()> make;
    std::once_flag built;
    room::RoomConfig config;
  };
  std::shared_ptr<Lazy> lazy_;
};

const std::vector<Preset>& presets();
const Preset* findPreset(const std::string& name);
std::string presetNames();  // "duct, desk, headset"

}  // namespace anc::rooms
