// Impulse responses measured elsewhere, read from WAV (or any file libsndfile
// reads) at any rate, sample format and channel count, and brought to the
// station's 8 kHz.
#pragma once

#include <string>

#include "platform/room/acoustic_path.h"

namespace anc::rooms {

struct LoadedResponse {
  room::AcousticPath path;
  std::string file;
  int channel = 1;         // taken, from 1
  int channels = 1;        // in the file
  bool channelGiven = false;
  int rate = 0;            // the file's, Hz
  // A line for people: what was taken, its length and level.
  std::string summary() const;
};

// "FILE" or "FILE:CHANNEL" (channels from 1; a name that exists as it stands
// is a file, so "C:\ir.wav" and "take:2.wav" work). The response is resampled
// to 8 kHz when it comes at another rate, scaled so that its frequency
// response stays the same. Throws std::invalid_argument saying what is wrong.
LoadedResponse loadResponse(const std::string& given);
// The file of "FILE" or "FILE:CHANNEL", as loadResponse reads it.
std::string responseFileName(const std::string& given);

}  // namespace anc::rooms
