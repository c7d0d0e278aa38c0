// Impulse responses of a rectangular room by the image-source model: every
// reflection off the six walls is a mirrored source, heard with the
// spreading loss of its distance and the walls' reflection factor once per
// bounce, at its delay to a fraction of a frame (a windowed sinc).
#pragma once

#include "platform/room/acoustic_path.h"

namespace anc::rooms {

struct Point3 {
  double x = 0.0, y = 0.0, z = 0.0;  // metres, from a corner of the room
};

struct ShoeBox {
  double length = 7.0, width = 5.0, height = 3.0;  // metres
  double absorption = 0.15;  // of the sound energy, per bounce, every wall alike
  double seconds = 1.0;      // the response is cut here
};

// The path from a loudspeaker at `source` to the microphone at `mic`; a
// loudspeaker gives `gainAt1m` at one metre in the open.
room::AcousticPath imageSourcePath(const ShoeBox& room, Point3 source, Point3 mic, double gainAt1m);

// Sabine's reverberation time (to -60 dB) of the room, s.
double sabineSeconds(const ShoeBox& room);

}  // namespace anc::rooms
