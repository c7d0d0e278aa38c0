#include "platform/room/path_convolver.h"

#include "platform/room/lane_convolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace anc::room {
namespace {

// A reproducible signal in -1..1 and a decaying dense response.
std::vector<double> noise(std::size_t n, std::uint64_t seed) {
  std::vector<double> v(n);
  for (double& x : v) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    x = static_cast<double>(seed >> 11) / 4503599627370496.0 - 1.0;
  }
  return v;
}

AcousticPath denseDecay(int length, int firstDelay, std::uint64_t seed) {
  const std::vector<double> r = noise(static_cast<std::size_t>(length), seed);
  AcousticPath p;
  for (int k = firstDelay; k < length; ++k) {
    p.taps.push_back({k, 0.5 * r[static_cast<std::size_t>(k)] * std::exp(-3.0 * k / length)});
  }
  return p;
}

// y[n] = sum of gain * x[n - delay], in long double.
std::vector<double> directSums(const AcousticPath& path, const std::vector<double>& x) {
  std::vector<double> y(x.size());
  for (std::size_t n = 0; n < x.size(); ++n) {
    long double sum = 0.0L;
    for (const Tap& t : path.taps) {
      if (static_cast<std::size_t>(t.delay) <= n) sum += static_cast<long double>(t.gain) * x[n - static_cast<std::size_t>(t.delay)];
    }
    y[n] = static_cast<double>(sum);
  }
  return y;
}

std::vector<double> run(PathConvolver& c, const std::vector<double>& x) {
  std::vector<double> y;
  y.reserve(x.size());
  for (double v : x) y.push_back(c.next(v));
  return y;
}

double largestDifference(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

struct DenseCase {
  int length, firstDelay, head;  // head 0: chosen by the convolver
};

class DenseAgainstDirect : public ::testing::TestWithParam<DenseCase> {};

// Block edges, a path shorter than one block, one just past it, a path
// that starts late (its first blocks all zero) and the lengths rooms have.
TEST_P(DenseAgainstDirect, AgreesWithinRounding) {
  const DenseCase c = GetParam();
  const AcousticPath path = denseDecay(c.length, c.firstDelay, 7);
  PathConvolver conv(path, c.head);
  ASSERT_TRUE(conv.dense());
  const std::vector<double> x = noise(static_cast<std::size_t>(std::min(3 * c.length + 1000, c.length + 3000)), 3);
  const std::vector<double> got = run(conv, x), want = directSums(path, x);
  EXPECT_LT(largestDifference(got, want), 1e-12) << "length " << c.length << ", head " << conv.head();
}

INSTANTIATE_TEST_SUITE_P(Lengths, DenseAgainstDirect,
                         ::testing::Values(DenseCase{40, 0, 64}, DenseCase{64, 0, 64}, DenseCase{65, 0, 64},
                                           DenseCase{129, 0, 64}, DenseCase{1000, 900, 32},
                                           DenseCase{3000, 0, 128}, DenseCase{2048, 0, 32}, DenseCase{8000, 10, 0},
                                           DenseCase{20011, 0, 0}));

TEST(PathConvolver, AnImpulseGivesBackTheResponseAcrossBlockEdges) {
  const AcousticPath path = denseDecay(700, 0, 11);
  PathConvolver conv(path, 64);
  ASSERT_EQ(conv.blocks(), (std::vector<int>{64, 512}));  // taps 64..511 in blocks of 64, 512..699 in one of 512
  std::vector<double> x(900, 0.0);
  x[5] = 1.0;
  const std::vector<double> y = run(conv, x);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(y[k], 0.0);
  for (const Tap& t : path.taps) EXPECT_NEAR(y[static_cast<std::size_t>(t.delay) + 5], t.gain, 1e-15) << t.delay;
  for (std::size_t k = 705; k < y.size(); ++k) EXPECT_NEAR(y[k], 0.0, 1e-15) << k;
}

TEST(PathConvolver, SparsePathsAreSummedTapByTapInTheirOrder) {
  // What the room always did: the bits of every preset depend on it.
  const AcousticPath path = AcousticPath::parse("40:0.3,63:0.12,151:-0.06,9000:0.2");
  PathConvolver conv(path);
  ASSERT_FALSE(conv.dense());
  const std::vector<double> x = noise(12000, 5);
  const std::vector<double> y = run(conv, x);
  for (std::size_t n = 0; n < x.size(); ++n) {
    double want = 0.0;
    for (const Tap& t : path.taps) want += t.gain * (static_cast<std::size_t>(t.delay) <= n ? x[n - static_cast<std::size_t>(t.delay)] : 0.0);
    ASSERT_EQ(y[n], want) << n;
  }
}

TEST(PathConvolver, TheSameInputGivesTheSameBits) {
  const AcousticPath path = denseDecay(9000, 0, 2);
  PathConvolver a(path), b(path);
  const std::vector<double> x = noise(30000, 9);
  EXPECT_EQ(run(a, x), run(b, x));
}

TEST(PathConvolver, RepeatedDelaysAddUp) {
  AcousticPath path = denseDecay(200, 0, 4);
  path.taps.push_back({10, 0.25});  // a second tap at a delay already held
  PathConvolver conv(path, 32);
  std::vector<double> x(300, 0.0);
  x[0] = 1.0;
  const std::vector<double> y = run(conv, x);
  EXPECT_NEAR(y[10], path.taps[10].gain + 0.25, 1e-15);
}

// Each lane of a LaneConvolver against a PathConvolver of its own, bit for
// bit: lanes with different signals (one silent, one an impulse), through
// a path of every stretch a room has, past several of the longest blocks.
template <int W>
void expectLanesMatchConvolversAlone(const AcousticPath& path, std::size_t frames) {
  LaneConvolver<W> lanes(path);
  std::vector<std::vector<double>> x(W), want(W);
  for (int l = 0; l < W; ++l) {
    x[l] = noise(frames, 100 + static_cast<std::uint64_t>(l));
    if (l == 1) std::fill(x[l].begin(), x[l].end(), 0.0);
    if (l == 2) {
      std::fill(x[l].begin(), x[l].end(), 0.0);
      x[l][7] = 1.0;
    }
    PathConvolver alone(path);
    want[l] = run(alone, x[l]);
  }
  for (std::size_t n = 0; n < frames; ++n) {
    double in[W], out[W];
    for (int l = 0; l < W; ++l) in[l] = x[l][n];
    lanes.next(in, out);
    for (int l = 0; l < W; ++l) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(out[l]), std::bit_cast<std::uint64_t>(want[l][n]))
          << W << " lanes, lane " << l << ", frame " << n << ": " << out[l] << " against " << want[l][n];
    }
  }
}

TEST(LaneConvolver, EveryLaneMatchesItsConvolverAlone) {
  // Stretches of 64, 512 and 4096 frames, the last of two partitions.
  const AcousticPath dense = denseDecay(9000, 3, 21);
  expectLanesMatchConvolversAlone<4>(dense, 20000);
  expectLanesMatchConvolversAlone<8>(dense, 20000);
  expectLanesMatchConvolversAlone<16>(dense, 20000);
  // Past 4 s: stretches to 32768 frames.
  expectLanesMatchConvolversAlone<4>(denseDecay(40000, 0, 22), 110000);
  const AcousticPath sparse = AcousticPath::parse("40:0.3,63:0.12,151:-0.06,9000:0.2");
  expectLanesMatchConvolversAlone<8>(sparse, 12000);
}

}  // namespace
}  // namespace anc::room
