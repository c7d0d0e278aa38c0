// Sizes shared by the station's subsystems.
#pragma once

#include <cstdint>

namespace anc {

inline constexpr int kSampleRate = 8000;       // frames per second, both directions
inline constexpr int kFramesPerBuffer = 200;   // 25 ms per buffer
inline constexpr int kRingDepth = 40;          // 40 buffers = one second per direction
inline constexpr int kTaps = 128;              // FIR length of the canceller
inline constexpr double kFullScale = 32768.0;  // device sample <-> working sample

inline constexpr int kPlaybackChannels = 2;    // left the tone, right the anti-noise
inline constexpr int kPlaybackSamplesPerBuffer = kFramesPerBuffer * kPlaybackChannels;

// The reduction the tools aim for, in dB: the advice's keys, its figures'
// "40 dB reached", and the autopilot's choice of another tone.
inline constexpr double kDeepNrDb = 40.0;

// A captured sample at 16-bit full scale either way: all that a capture or a
// recording shows of a converter that saturated.
inline constexpr bool atFullScale(std::int16_t sample) { return sample == 32767 || sample == -32768; }

}  // namespace anc
