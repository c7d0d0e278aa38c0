// Why a tone frequency does not cancel, in words an operator can act on:
// from the room's paths (the phase the canceller's updates see, how loud the
// anti-noise would have to be, how far the microphone's noise lies below
// the tone) and from what the best run at that frequency did.
#pragma once

#include <string>
#include <vector>

#include "platform/room/virtual_room.h"
#include "tools/lab/sim/sweep.h"

namespace anc::sim {

struct ToneFacts {
  double frequency = 0.0;
  bool reverse = false;          // the direction whose updates converge
  double marginDeg = 0.0;        // how far the loop's phase lies from +-90 degrees
  double antiNoise = 0.0;        // the anti-noise that cancels, as a fraction of full scale
  double noiseFloorDb = 1e9;     // the tone over the microphone's noise at the microphone
};

// The facts of the room at a tone frequency, the station's loop included.
ToneFacts toneFacts(const room::RoomConfig& room, double frequency);

// Whether the tone alone, as the station plays it (0.8 of full scale), reaches
// the microphone at full scale through the primary path: no reduction
// can then be read from the microphone until the noise loudspeaker is
// turned down.
struct ToneClip {
  bool clips = false;
  double peakDbfs = -1e9;  // the tone's peak at the microphone
  double turnDownDb = 0.0; // to bring that peak safely below full scale; 0 when it clips not
};
ToneClip toneClip(const room::RoomConfig& room, double frequency);
// "the tone alone reaches the microphone at +3.2 dBFS peak at 400 Hz, above
// full scale: turn the noise loudspeaker down by 10 dB (--primary-gain-db -10
// in the virtual room)"; "" when it clips not.
std::string toneClipText(const ToneClip& clip, double frequency);
// The same for a set of tone frequencies, in one sentence: which of them
// clip, the loudest peak and the dB that bring every one of them safely
// below full scale; "" when none clips.
std::string toneClipSummary(const room::RoomConfig& room, const std::vector<double>& frequencies);

struct Shortfall {
  std::string cause;  // "the anti-noise would need 1.9 x full scale"
  std::string fix;    // "make the anti-noise loudspeaker louder, or the noise quieter, by 14 dB"
};

// The reasons, the most decisive first, why `best` (the setting that got
// furthest at this frequency in runs of runSeconds) stays below 10 dB.
std::vector<Shortfall> whyBelow10Db(const ToneFacts& facts, const SweepCell& best, double runSeconds);

}  // namespace anc::sim
