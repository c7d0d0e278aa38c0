// Impulse responses measured elsewhere, read from mono 8 kHz WAV files.
#pragma once

#include <string>

#include "platform/room/acoustic_path.h"

namespace anc::sim {

// Throws std::invalid_argument saying what is wrong with the file.
room::AcousticPath loadResponse(const std::string& path);

}  // namespace anc::sim
