/*
 * Sums the mirrored copies of a source that lie within earshot of the microphone into one sampled
 * response. Three nested axis loops walk the images, dropping a branch once its partial distance
 * is too long. Each image left adds 17 windowed-sinc frames to a shared buffer, which becomes the
 * path at the end. The loops rely on the source and the microphone being inside the box: the sizes
 * of the bounce table and of the image ranges follow from that.
 */
#include "tools/lab/rooms/image_source.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "common/constants.h"

namespace anc::rooms {

namespace {
constexpr double kSpeedOfSound = 343.0;  // m/s, at 20 degrees
constexpr int kSincHalfWidth = 8;        // frames either side of a fractional delay
// The Hann window over the sinc, 0.5 (1 + cos(kWindowStep t)), |t| < 9.
constexpr double kWindowStep = std::numbers::pi / (kSincHalfWidth + 1);
// Cosine and sine of the window's turn per frame, kept so that the innermost loop needs no
// trigonometric calls.
const double kWindowCos = std::cos(kWindowStep), kWindowSin = std::sin(kWindowStep);
}  // namespace

// For the default box: volume 105, surface 142, so 0.161 * 105 / (142 * 0.15) is about 0.79 s. An
// absorption of 0 would divide by zero.
double sabineSeconds(const ShoeBox& r) {
  const double volume = r.length * r.width * r.height;
  const double surface = 2.0 * (r.length * r.width + r.length * r.height + r.width * r.height);
  return 0.161 * volume / (surface * r.absorption);
}

room::AcousticPath imageSourcePath(const ShoeBox& r, Point3 source, Point3 mic, double gainAt1m) {
  const int frames = static_cast<int>(r.seconds * kSampleRate);
  std::vector<double> h(static_cast<std::size_t>(frames), 0.0);
  // Absorption is a share of energy, and energy goes with pressure squared: at 0.15 each bounce
  // keeps sqrt(0.85), about 0.92, of the pressure.
  const double reflection = std::sqrt(1.0 - r.absorption);  // of the pressure
  const double reach = r.seconds * kSpeedOfSound;           // metres
  const double dims[3] = {r.length, r.width, r.height};
  const double src[3] = {source.x, source.y, source.z}, rcv[3] = {mic.x, mic.y, mic.z};
  int most[3];
  std::vector<double> factor(1, 1.0);  // reflection^bounces
  // Inside the box an axis of length L gives at most reach / L + 1 bounces, so three axes stay
  // below this size and the lookup by bounces stays in range.
  const double longest = reach / std::min({r.length, r.width, r.height}) * 3.0 + 6.0;
  while (static_cast<double>(factor.size()) < longest) factor.push_back(factor.back() * reflection);
  // The extra 1 covers the mirrored images, whose offset can fall short of 2 n L by up to 2 L. For
  // 7 m and 1 s: 343 / 14 is 24.5, so n runs from -25 to 25.
  for (int a = 0; a < 3; ++a) most[a] = static_cast<int>(reach / (2.0 * dims[a])) + 1;

  // Along each axis, image (n, p): position 2 n L + (p ? -s : s), after
  // |2n - p| bounces off that axis's two walls.
  for (int nx = -most[0]; nx <= most[0]; ++nx) {
    for (int px = 0; px <= 1; ++px) {
      const double dx = 2.0 * nx * dims[0] + (px != 0 ? -src[0] : src[0]) - rcv[0];
      // The other axes can only add distance, so nothing nested below could come back within
      // reach.
      if (std::fabs(dx) > reach) continue;
      for (int ny = -most[1]; ny <= most[1]; ++ny) {
        for (int py = 0; py <= 1; ++py) {
          const double dy = 2.0 * ny * dims[1] + (py != 0 ? -src[1] : src[1]) - rcv[1];
          if (dx * dx + dy * dy > reach * reach) continue;
          for (int nz = -most[2]; nz <= most[2]; ++nz) {
            for (int pz = 0; pz <= 1; ++pz) {
              const double dz = 2.0 * nz * dims[2] + (pz != 0 ? -src[2] : src[2]) - rcv[2];
              const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
              if (d > reach) continue;
              const int bounces = std::abs(2 * nx - px) + std::abs(2 * ny - py) + std::abs(2 * nz - pz);
              // Loss goes as 1 / distance; the floor of 0.1 m holds the gain to ten times gainAt1m
              // when source and microphone nearly coincide.
              const double gain = gainAt1m / std::max(d, 0.1) * factor[static_cast<std::size_t>(bounces)];
              const double delay = d / kSpeedOfSound * kSampleRate;
              // At 0.5 m the delay is about 11.66 frames, so k runs from 4 to 20. Rounding keeps
              // |t| at 8.5 or less, inside the window's zeros at 9.
              const int first = static_cast<int>(std::lround(delay)) - kSincHalfWidth;
              // sin(pi t) only changes sign from one frame to the next; the
              // window's cosine turns by a fixed angle.
              const double t0 = first - delay;
              double sinPiT = std::sin(std::numbers::pi * t0);
              double c = std::cos(kWindowStep * t0), sn = std::sin(kWindowStep * t0);
              for (int k = first; k <= first + 2 * kSincHalfWidth; ++k) {
                const double t = k - delay;
                // Frames outside the response are skipped, but the recurrences below must still
                // advance for them.
                if (k >= 0 && k < frames) {
                  // At a whole-frame delay both sine and t vanish; the limit there is 1.
                  const double sinc = std::fabs(t) < 1e-12 ? 1.0 : sinPiT / (std::numbers::pi * t);
                  h[static_cast<std::size_t>(k)] += gain * sinc * 0.5 * (1.0 + c);
                }
                sinPiT = -sinPiT;
                // Angle addition: both new values need the old c, so it is replaced last.
                const double next = c * kWindowCos - sn * kWindowSin;
                sn = sn * kWindowCos + c * kWindowSin;
                c = next;
              }
            }
          }
        }
      }
    }
  }
  return room::AcousticPath::fromSamples(h);
}

}  // namespace anc::rooms
