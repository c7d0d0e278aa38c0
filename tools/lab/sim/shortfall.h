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

struct Shortfall {
  std::string cause;  // "the anti-noise would need 1.9 x full scale"
  std::string fix;    // "make the anti-noise loudspeaker louder, or the noise quieter, by 14 dB"
};

// The reasons, the most decisive first, why `best` (the setting that got
// furthest at this frequency in runs of runSeconds) stays below 10 dB.
std::vector<Shortfall> whyBelow10Db(const ToneFacts& facts, const SweepCell& best, double runSeconds);

}  // namespace anc::sim
