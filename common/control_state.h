// The operator-controlled parameters: one record, owned by the station driver,
// changed only by the console between two buffers, read by the canceller.
#pragma once

namespace anc {

struct ControlState {
  double stepSize = 0.8;          // adaptation step; its sign is the update direction
  double noiseFrequency = 200.0;  // Hz, a multiple of 50 in [50, 3950]
  int ancOff = 0;                 // 1 mutes the anti-noise output
  int updateFixed = 0;            // 1 freezes the weights
};

// The values a run starts with.
inline constexpr ControlState kInitialControl{};

}  // namespace anc
