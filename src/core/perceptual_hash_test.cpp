#include "core/perceptual_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace vorpix {
namespace {

std::vector<std::uint8_t> filled(std::size_t count, std::uint8_t v) {
  return std::vector<std::uint8_t>(count, v);
}

// A deterministic, unstructured test picture: smooth shapes plus noise, so
// that no transform coefficient sits on the median by accident.
std::vector<std::uint8_t> test_picture(std::size_t side, std::uint32_t seed) {
  std::vector<std::uint8_t> px(side * side);
  std::uint32_t state = seed;
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      state = state * 1664525u + 1013904223u;
      const double fx = static_cast<double>(x) / static_cast<double>(side);
      const double fy = static_cast<double>(y) / static_cast<double>(side);
      const double v = 90.0 + 60.0 * std::sin(5.0 * fx + 1.3 * fy) + 50.0 * fy * fx +
                       static_cast<double>(state >> 27);
      px[y * side + x] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  return px;
}

std::vector<bool> hex_to_bits(const std::string& hex) {
  std::vector<bool> bits;
  for (char c : hex) {
    const int v = std::stoi(std::string(1, c), nullptr, 16);
    for (int b = 3; b >= 0; --b) bits.push_back(((v >> b) & 1) != 0);
  }
  return bits;
}

TEST(BitsToHex, DigitsAndShortGroups) {
  std::vector<bool> first(64, false);
  first[0] = true;
  std::vector<bool> last(64, false);
  last[63] = true;
  EXPECT_EQ(bits_to_hex(first), "8000000000000000");
  EXPECT_EQ(bits_to_hex(last), "0000000000000001");
  EXPECT_EQ(bits_to_hex({true, false, false, false, false, false, false, false, true}), "808");
  EXPECT_EQ(bits_to_hex({true, true, true, true, true, false, true, false}), "fa");
  EXPECT_EQ(bits_to_hex({}), "");
}

TEST(MedianF64, OddEvenSingle) {
  std::vector<double> odd{3, 1, 2};
  std::vector<double> even{4, 1, 3, 2};
  std::vector<double> one{5};
  EXPECT_EQ(median_f64(odd), 2.0);
  EXPECT_EQ(median_f64(even), 2.5);
  EXPECT_EQ(median_f64(one), 5.0);
}

TEST(Dct1d, MatchesTheClosedFormOnSmallInputs) {
  const std::vector<double> x{1.0, 2.0};
  const auto X = dct_1d(x);
  ASSERT_EQ(X.size(), 2u);
  EXPECT_DOUBLE_EQ(X[0], 6.0);
  EXPECT_NEAR(X[1], 2.0 * (std::cos(M_PI / 4) + 2.0 * std::cos(3 * M_PI / 4)), 1e-12);

  // A constant input has only a DC term, 2 * L * value.
  const std::vector<double> c(32, 7.0);
  const auto C = dct_1d(c);
  EXPECT_DOUBLE_EQ(C[0], 2.0 * 32 * 7.0);
  for (std::size_t k = 1; k < C.size(); ++k) EXPECT_NEAR(C[k], 0.0, 1e-9) << "k=" << k;
  EXPECT_TRUE(dct_1d(std::vector<double>{}).empty());
}

TEST(AverageHash, VectorsAndSizeChecks) {
  std::vector<std::uint8_t> ramp(64);
  std::iota(ramp.begin(), ramp.end(), std::uint8_t{0});
  EXPECT_EQ(average_hash(filled(64, 77), 8), "0000000000000000");
  EXPECT_EQ(average_hash(ramp, 8), "00000000ffffffff");  // mean 31.5
  // A byte equal to the mean stays 0: values 0,2 (mean 1) and one 1.
  EXPECT_EQ(average_hash(std::vector<std::uint8_t>{0, 1, 2, 1}, 2), "2");
  EXPECT_EQ(average_hash(filled(1, 0), 1), std::nullopt);
  EXPECT_EQ(average_hash(filled(63, 0), 8), std::nullopt);
  EXPECT_EQ(average_hash(filled(65, 0), 8), std::nullopt);
}

TEST(DifferenceHash, ComparesRightNeighboursWithinARow) {
  std::vector<std::uint8_t> rising(72);
  for (std::size_t y = 0; y < 8; ++y) {
    for (std::size_t x = 0; x < 9; ++x)
      rising[y * 9 + x] = static_cast<std::uint8_t>(200 - 20 * y + x);
  }
  EXPECT_EQ(difference_hash(rising, 8), "ffffffffffffffff");
  EXPECT_EQ(difference_hash(filled(72, 9), 8), "0000000000000000");
  // Each row falls except for its last step, and every row starts above the
  // previous row's end: only the last bit of each row may be set.
  std::vector<std::uint8_t> last_step(72);
  for (std::size_t y = 0; y < 8; ++y) {
    for (std::size_t x = 0; x < 8; ++x) last_step[y * 9 + x] = static_cast<std::uint8_t>(100 - x);
    last_step[y * 9 + 8] = 250;
  }
  EXPECT_EQ(difference_hash(last_step, 8), "0101010101010101");
  EXPECT_EQ(difference_hash(filled(64, 0), 8), std::nullopt);
  EXPECT_EQ(difference_hash(filled(6, 0), 1), std::nullopt);
}

// The 2-D transform written as one double sum, independent of the
// column-then-row evaluation under test.
std::vector<double> reference_dct2(const std::vector<std::uint8_t>& px, std::size_t N,
                                   std::size_t n) {
  std::vector<double> out(n * n);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t m = 0; m < n; ++m) {
      double s = 0.0;
      for (std::size_t r = 0; r < N; ++r) {
        for (std::size_t c = 0; c < N; ++c) {
          s += px[r * N + c] * std::cos(M_PI * (2.0 * r + 1) * k / (2.0 * N)) *
               std::cos(M_PI * (2.0 * c + 1) * m / (2.0 * N));
        }
      }
      out[k * n + m] = 4.0 * s;
    }
  }
  return out;
}

TEST(PerceptualHash, AgreesWithADirectTwoDimensionalTransform) {
  for (std::uint32_t seed : {1u, 7u, 42u}) {
    SCOPED_TRACE(seed);
    const auto px = test_picture(32, seed);
    const auto coeffs = reference_dct2(px, 32, 8);
    // DC term is 4 times the sum of all bytes.
    EXPECT_NEAR(coeffs[0], 4.0 * std::accumulate(px.begin(), px.end(), 0.0), 1e-6);
    auto sorted = coeffs;
    std::sort(sorted.begin(), sorted.end());
    const double median = (sorted[31] + sorted[32]) * 0.5;
    ASSERT_GT(sorted[32] - sorted[31], 1e-6) << "picture too close to a tie to compare";
    std::vector<bool> bits(64);
    for (std::size_t i = 0; i < 64; ++i) bits[i] = coeffs[i] > median;
    const auto hash = perceptual_hash(px, 8);
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, bits_to_hex(bits));
  }
}

TEST(PerceptualHash, SizeChecks) {
  EXPECT_TRUE(perceptual_hash(filled(1024, 3), 8));
  EXPECT_EQ(perceptual_hash(filled(1023, 3), 8), std::nullopt);
  EXPECT_EQ(perceptual_hash(filled(64, 3), 8), std::nullopt);
  EXPECT_EQ(perceptual_hash(filled(16, 3), 1), std::nullopt);
}

TEST(WaveletHash, SizeChecks) {
  EXPECT_EQ(wavelet_hash(filled(144, 0), 8, 12), std::nullopt);  // side not a power of two
  EXPECT_EQ(wavelet_hash(filled(16, 0), 8, 4), std::nullopt);    // side below n
  EXPECT_EQ(wavelet_hash(filled(255, 0), 8, 16), std::nullopt);  // count != side^2
  EXPECT_EQ(wavelet_hash(filled(144, 0), 6, 12), std::nullopt);  // n not a power of two
  EXPECT_EQ(wavelet_hash(filled(1, 0), 1, 1), std::nullopt);
  for (std::size_t side : {8u, 16u, 64u, 256u}) {
    EXPECT_EQ(wavelet_hash(filled(side * side, 200), 8, side), "0000000000000000") << side;
  }
}

TEST(WaveletHash, BlockMeansAgainstTheirMedian) {
  for (std::size_t side : {8u, 32u, 128u}) {
    SCOPED_TRACE(side);
    const auto px = test_picture(side, static_cast<std::uint32_t>(side));
    // Reference: the mean of each (side/8)^2 block, taken directly.
    const std::size_t b = side / 8;
    std::vector<double> cells(64, 0.0);
    for (std::size_t y = 0; y < side; ++y) {
      for (std::size_t x = 0; x < side; ++x) cells[(y / b) * 8 + x / b] += px[y * side + x] / 255.0;
    }
    for (double& c : cells) c /= static_cast<double>(b * b);
    auto sorted = cells;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_GT(sorted[32] - sorted[31], 1e-9);
    const double median = (sorted[31] + sorted[32]) * 0.5;
    std::vector<bool> bits(64);
    for (std::size_t i = 0; i < 64; ++i) bits[i] = cells[i] > median;
    EXPECT_EQ(wavelet_hash(px, 8, side), bits_to_hex(bits));
  }
}

// The plain form of the band: the whole grid of samples with its mean
// removed, halved in place down to n x n.
std::vector<double> full_grid_band(const std::vector<std::uint8_t>& gray, std::size_t n,
                                   std::size_t side) {
  std::vector<double> grid(side * side);
  double sum = 0.0;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    grid[i] = static_cast<double>(gray[i]) / 255.0;
    sum += grid[i];
  }
  const double mean = sum / static_cast<double>(side * side);
  for (double& v : grid) v -= mean;
  for (std::size_t cur = side; cur > n; cur /= 2) {
    const std::size_t half = cur / 2;
    for (std::size_t y = 0; y < half; ++y) {
      for (std::size_t x = 0; x < half; ++x) {
        grid[y * half + x] =
            (grid[(2 * y) * cur + 2 * x] + grid[(2 * y) * cur + 2 * x + 1] +
             grid[(2 * y + 1) * cur + 2 * x] + grid[(2 * y + 1) * cur + 2 * x + 1]) *
            0.25;
      }
    }
  }
  grid.resize(n * n);
  return grid;
}

TEST(WaveletHash, BandBlockByBlockIsTheFullGridBitForBit) {
  // Hashes are stored and compared across runs: the values must be the very
  // same doubles, not merely close, or a value near the median flips a bit.
  const struct {
    std::size_t n, side;
  } cases[] = {{8, 8}, {8, 16}, {4, 64}, {8, 256}, {16, 512}, {8, 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", side " << c.side);
    const auto px = test_picture(c.side, static_cast<std::uint32_t>(c.side + c.n));
    const std::vector<double> want = full_grid_band(px, c.n, c.side);
    const std::vector<double> got = core_internal::wavelet_band(px, c.n, c.side);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
          << "value " << i << ": " << got[i] << " against " << want[i];
    }
  }
}

TEST(Hashes, SimilarPicturesGiveCloseHashes) {
  // A brightness shift leaves every hash nearly unchanged, a different
  // picture does not: what the grouping relies on.
  const auto a = test_picture(32, 5);
  auto brighter = a;
  for (auto& v : brighter) v = static_cast<std::uint8_t>(std::min(255, v + 12));
  const auto other = test_picture(32, 6);
  auto flipped = other;
  for (std::size_t y = 0; y < 32; ++y) {
    for (std::size_t x = 0; x < 32; ++x) flipped[y * 32 + x] = other[y * 32 + (31 - x)];
  }
  const auto distance = [](const std::string& x, const std::string& y) {
    const auto bx = hex_to_bits(x), by = hex_to_bits(y);
    int d = 0;
    for (std::size_t i = 0; i < bx.size(); ++i) d += bx[i] != by[i];
    return d;
  };
  EXPECT_LE(distance(*perceptual_hash(a, 8), *perceptual_hash(brighter, 8)), 4);
  EXPECT_GE(distance(*perceptual_hash(a, 8), *perceptual_hash(flipped, 8)), 10);
}

}  // namespace
}  // namespace vorpix
