// Runs that share a room, side by side: up to 16 runs of the station
// advance frame by frame together, their cancellers in the lanes of vector
// registers (BlockNlmsLanes), and give what each would give run alone by
// runSimulation, byte for byte.
//
// It plays the virtual room's part for a room without faults: playback
// begins with a second of silence at frame 0, capture headStartFrames
// later, each buffer is processed the moment it completes and plays one
// ring later; the keys all come at time 0 and Enter at the end. What the
// runs have in common is computed once: the sensor noise, and the primary
// path's sound for every tone among them (the noise loudspeaker plays the
// tone alone, whatever the canceller does).
#pragma once

#include <cstddef>
#include <vector>

#include "platform/room/virtual_room.h"
#include "tools/lab/sim/simulation.h"

namespace anc::sim {

// Whether runs in this room with these keys can share lanes: no fault, no
// drift, no change of the room; capture starting within the first 7800
// frames, so that every buffer is back before its turn to play; every key
// at time 0 and none of them Enter.
bool runsInLanes(const room::RoomConfig& room, const std::vector<room::KeyEvent>& keys);

// The most runs one batch of lanes holds, and the lane width a batch of
// `runs` takes: the narrowest of the machine's widths that holds them.
inline constexpr std::size_t kMostLanes = 16;
constexpr std::size_t laneWidth(std::size_t runs) { return runs <= 4 ? 4 : runs <= 8 ? 8 : kMostLanes; }

// runSimulation's result for a Scenario of `room`, `seconds` and each set
// of keys, in the order given. Every set must pass runsInLanes. Runs in
// batches of up to kMostLanes on the calling thread; runs with the same tone in one
// batch share its primary path.
std::vector<SimulationResult> runInLanes(const room::RoomConfig& room, double seconds,
                                         const std::vector<std::vector<room::KeyEvent>>& keys);

}  // namespace anc::sim
