// The lanes' bits under the lane kernel this run chose (ANC_LANE_KERNEL):
// the kernel the pick gives, then one line per case, its name and a hash of every
// sample the lanes gave and of the cancellers' state at the end. Run once
// per kernel by lane_kernels_test, which compares the lines.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/vector_clones.h"
#include "dsp/block_nlms_lanes.h"
#include "platform/room/lane_convolver.h"

namespace {

class Hash {
 public:
  template <typename T>
  void add(const T* data, std::size_t count) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < count * sizeof(T); ++i) h_ = (h_ ^ bytes[i]) * 0x100000001b3ULL;
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

double noise(std::uint64_t& seed) {
  seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<double>(seed >> 11) / 4503599627370496.0 - 1.0;
}

// Lanes that differ in all a lane may differ in (tone, step and its sign,
// anc off, update fixed, a step so large the guard fires, a silent
// microphone), each hearing what it played the buffer before, so that a
// difference in any sample grows.
template <int W>
std::uint64_t cancellerBits() {
  std::vector<anc::ToneSecond> tones(W);
  std::array<const anc::ToneSecond*, W> tonePtr{};
  std::array<anc::ControlState, W> controls{};
  for (int l = 0; l < W; ++l) {
    anc::ControlState c = anc::kInitialControl;
    c.noiseFrequency = 50.0 * (1 + (l * 7) % 79);
    c.stepSize = 0.8 * std::pow(0.9, (l * 5) % 40) * ((l % 3 == 1) ? -1.0 : 1.0);
    c.ancOff = l % 7 == 5 ? 1 : 0;
    c.updateFixed = l % 6 == 4 ? 1 : 0;
    if (l % 5 == 3) c.stepSize = 40.0;
    controls[l] = c;
    anc::fillToneSecond(c.noiseFrequency, tones[l]);
    tonePtr[l] = &tones[l];
  }
  auto lanes = std::make_unique<anc::BlockNlmsLanes<W>>();
  lanes->reset(tonePtr);
  std::int16_t capture[anc::kFramesPerBuffer][W] = {};
  std::int16_t right[anc::kFramesPerBuffer][W] = {};
  Hash h;
  for (int b = 0; b < 250; ++b) {
    for (int s = 0; s < anc::kFramesPerBuffer; ++s) {
      for (int l = 0; l < W; ++l) {
        const double tone = (*tonePtr[l])[(b * anc::kFramesPerBuffer + s) % anc::kSampleRate];
        const double v = (0.2 + 0.05 * (l % 4)) * tone + (l % 2 == 0 ? 0.6 : -0.45) * right[s][l] / 32768.0 +
                         1e-4 * std::sin(0.37 * (b * anc::kFramesPerBuffer + s) + l);
        const double q = std::floor(v * 32768.0 + 0.5);
        capture[s][l] = l % 9 == 8 ? 0 : static_cast<std::int16_t>(std::fmax(-32768.0, std::fmin(32767.0, q)));
      }
    }
    lanes->processBuffer(capture, right, controls);
    h.add(&right[0][0], sizeof right / sizeof right[0][0]);
  }
  h.add(&lanes->weights[0][0], sizeof lanes->weights / sizeof(double));
  h.add(&lanes->gradient[0][0], sizeof lanes->gradient / sizeof(double));
  h.add(lanes->refPower, W);
  h.add(lanes->updateCount.data(), W);
  h.add(lanes->guardCount.data(), W);
  return h.value();
}

// A dense path (its head summed directly, then FFT stretches) applied to W
// lanes of noise.
template <int W>
std::uint64_t convolverBits() {
  std::uint64_t seed = 7;
  anc::room::AcousticPath path;
  for (int k = 3; k < 6000; ++k) path.taps.push_back({k, 0.5 * noise(seed) * std::exp(-3.0 * k / 6000.0)});
  anc::room::LaneConvolver<W> lanes(path);
  Hash h;
  double x[W], y[W];
  for (int n = 0; n < 40000; ++n) {
    for (double& v : x) v = noise(seed);
    lanes.next(x, y);
    h.add(y, W);
  }
  return h.value();
}

}  // namespace

int main() {
  // What the lanes' own pick gives, not only what was asked for.
  using anc::LaneKernel;
  const LaneKernel picked = ANC_PICK_KERNEL(LaneKernel::kPlain, LaneKernel::kAvx2, LaneKernel::kAvx512);
  std::printf("kernel %s\n", anc::laneKernelName(picked));
  std::printf("cancellers x4 %016llx\n", static_cast<unsigned long long>(cancellerBits<4>()));
  std::printf("cancellers x8 %016llx\n", static_cast<unsigned long long>(cancellerBits<8>()));
  std::printf("cancellers x16 %016llx\n", static_cast<unsigned long long>(cancellerBits<16>()));
  std::printf("dense path x4 %016llx\n", static_cast<unsigned long long>(convolverBits<4>()));
  std::printf("dense path x8 %016llx\n", static_cast<unsigned long long>(convolverBits<8>()));
  std::printf("dense path x16 %016llx\n", static_cast<unsigned long long>(convolverBits<16>()));
  return 0;
}
