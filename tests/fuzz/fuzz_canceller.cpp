// The canceller fed any capture samples under any sequence of control
// states the console can reach, step sizes over the whole double range
// included: every output sample stays in its range, and UBSan sees nothing
// undefined (no NaN or overflowing value reaches the 16-bit conversion).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dsp/block_nlms_canceller.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static anc::BlockNlmsCanceller canceller;  // large; reused, reset per input
  canceller.reset();
  anc::ControlState control = anc::kInitialControl;
  std::size_t pos = 0;
  auto byte = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };

  // Each chunk: flags, frequency, step exponent, repeat count, then samples.
  for (int chunk = 0; chunk < 64 && pos < size; ++chunk) {
    const std::uint8_t flags = byte();
    control.ancOff = flags & 1;
    control.updateFixed = (flags >> 1) & 1;
    control.noiseFrequency = 50.0 * (1 + byte() % 79);
    const int exponent = static_cast<int>((byte() << 8 | byte()) % 2098) - 1074;  // subnormal .. near max
    const double magnitude = std::ldexp(1.0 + (flags >> 4) / 16.0, exponent);
    control.stepSize = std::isfinite(magnitude) ? magnitude : 1.7976931348623157e308;
    if (flags & 4) control.stepSize = -control.stepSize;
    const int repeat = 1 + byte() % 8;  // enough buffers to cross update boundaries

    std::int16_t capture[anc::kFramesPerBuffer] = {};
    for (int s = 0; s < anc::kFramesPerBuffer && pos + 1 < size; ++s) {
      capture[s] = static_cast<std::int16_t>(data[pos] | data[pos + 1] << 8);
      pos += 2;
    }
    for (int r = 0; r < repeat; ++r) {
      std::int16_t playback[anc::kPlaybackSamplesPerBuffer];
      canceller.processBuffer(std::span<const std::int16_t, anc::kFramesPerBuffer>(capture), playback, control);
      for (int s = 0; s < anc::kFramesPerBuffer; ++s) {
        if (std::abs(playback[2 * s]) > 26214) std::abort();
        if (playback[2 * s + 1] < -32767) std::abort();
        if (control.ancOff == 1 && playback[2 * s + 1] != 0) std::abort();
      }
      for (double w : canceller.weights) {
        if (std::isnan(w) && canceller.guardCount == 0) std::abort();
      }
    }
  }
  return 0;
}
