/*
 * Checks the resampler against slower, simpler counterparts. The weight tests compare single
 * fixed-point rows with values worked out by hand. The resize tests fill images with seeded noise
 * and want the exact bytes of reference_resize, both from the public functions and from
 * resize_view with one set of inner loops from pass_forms at a time. The box-fitting tests check
 * the chosen size first, then the pixels against reference_shrink, which rebuilds the block means
 * before calling the same reference. The streaming tests push stored rows through stream_fit in
 * bands and compare the result with a resize of the whole upright image.
 */
#include "backend/imaging/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "backend/imaging/gray.h"
#include "backend/imaging/orientation.h"
#include "backend/imaging/resample_internal.h"
#include "support/reference_resample.h"

namespace vorpix {
namespace {

using testing::reference_resize;

// Copies the full kernel_size slots of output pixel i, not just the first count of them, so tests
// can also check that the padding after the used weights is zero.
std::vector<std::int32_t> row_of(const ResampleWeights& w, std::size_t i) {
  return {w.coefficients.begin() + static_cast<std::ptrdiff_t>(i * w.kernel_size),
          w.coefficients.begin() + static_cast<std::ptrdiff_t>((i + 1) * w.kernel_size)};
}

// The total starts as a 64-bit zero because std::accumulate adds in the type of its initial value;
// a plain 0 would sum in int.
std::int64_t row_sum(const ResampleWeights& w, std::size_t i) {
  auto r = row_of(w, i);
  return std::accumulate(r.begin(), r.end(), std::int64_t{0});
}

// The scale is 4 / 2 = 2, so the support is 3 * 2 = 6 source pixels and the kernel has 2 * 6 + 1 =
// 13 slots. Both windows reach past the image and are clipped to its four pixels.
TEST(ResampleWeights, ShrinkFourToTwo) {
  const ResampleWeights w = resample_weights(4, 4.0f, 2);
  ASSERT_EQ(w.kernel_size, 13u);
  ASSERT_EQ(w.bounds.size(), 2u);
  for (const auto& b : w.bounds) {
    EXPECT_EQ(b.start, 0u);
    EXPECT_EQ(b.count, 4u);
  }
  const auto r0 = row_of(w, 0);
  const auto r1 = row_of(w, 1);
  // Pixel 0 is centred at 1.0, so the four samples lie at -0.25, 0.25, 0.75 and 1.25 in kernel
  // units: two equal weights, a smaller positive one, then one in the first negative lobe.
  EXPECT_EQ(r0[0], r0[1]);
  EXPECT_GT(r0[0], r0[2]);
  EXPECT_GT(r0[2], 0);
  EXPECT_LT(r0[3], 0);
  for (std::size_t j = 4; j < 13; ++j) {
    EXPECT_EQ(r0[j], 0);
    EXPECT_EQ(r1[j], 0);
  }
  // Pixel 1 is centred at 3.0, the mirror image of 1.0 in a width of 4, so its weights are those
  // of pixel 0 reversed.
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(r1[j], r0[3 - j]);
  EXPECT_EQ(row_sum(w, 0), 4194304);
  EXPECT_EQ(row_sum(w, 1), 4194304);
}

// When enlarging, the kernel is not narrowed: the scale is 0.5 but the support stays at 3, which
// gives 2 * 3 + 1 = 7 slots. With only three source pixels, each window covers the whole row.
TEST(ResampleWeights, EnlargeThreeToSix) {
  const ResampleWeights w = resample_weights(3, 3.0f, 6);
  ASSERT_EQ(w.kernel_size, 7u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(w.bounds[i].start, 0u);
    EXPECT_EQ(w.bounds[i].count, 3u);
    EXPECT_EQ(row_sum(w, i), 4194304) << "pixel " << i;
  }
  const auto r0 = row_of(w, 0);
  // Pixel 0 is centred at 0.25, with samples at distances 0.25, 1.25 and 2.25. The negative second
  // weight makes the sum smaller than the first weight, so after normalising the first one exceeds
  // 1.0, which is 4194304 here.
  EXPECT_GT(r0[0], 4194304);
  EXPECT_LT(r0[1], 0);
  EXPECT_GT(r0[2], 0);
  EXPECT_LT(r0[2], 4194304 / 8);
  const auto r2 = row_of(w, 2);
  EXPECT_GT(r2[1], r2[0]);
  EXPECT_GT(r2[1], r2[2]);
  EXPECT_LT(r2[2], 0);
}

// At scale 1 the samples lie at whole distances from the centre, where Lanczos is 1 at zero and
// within rounding of 0 elsewhere. The windows still have their normal extent: pixel 5 starts at 5
// - 2 = 3 and holds 6 weights, while pixel 9 starts at 7 and is cut to 3 by the image edge.
TEST(ResampleWeights, SameSizeIsIdentityWithClampedBounds) {
  const ResampleWeights w = resample_weights(10, 10.0f, 10);
  ASSERT_EQ(w.kernel_size, 7u);
  const std::uint32_t starts[] = {0, 0, 0, 1, 2, 3, 4, 5, 6, 7};
  const std::uint32_t counts[] = {4, 5, 6, 6, 6, 6, 6, 5, 4, 3};
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w.bounds[i].start, starts[i]);
    EXPECT_EQ(w.bounds[i].count, counts[i]);
    const auto r = row_of(w, i);
    for (std::size_t j = 0; j < r.size(); ++j) {
      EXPECT_EQ(r[j], (starts[i] + j == i) ? 4194304 : 0) << "slot " << j;
    }
  }
}

// A fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng() & 0xff);
  return v;
}

// Every form of the inner loops this processor runs, the plain one first;
// each must give the transcription's bytes.
std::vector<const imaging_internal::RowPasses*> pass_forms() {
  std::vector<const imaging_internal::RowPasses*> forms{
      &imaging_internal::scalar_row_passes(false)};
  // A null pointer means this form is not available, and the tests then run with the plain loops
  // alone.
  if (const auto* avx2 = imaging_internal::avx2_row_passes()) forms.push_back(avx2);
  return forms;
}

// The view points into pixels without copying, so the vector must outlive it. Neighbouring pixels
// are c bytes apart and rows w * c bytes, with no padding.
imaging_internal::SourceView plain_view(const std::vector<std::uint8_t>& pixels, std::uint32_t w,
                                        std::uint32_t h, int c) {
  return {pixels.data(), c, static_cast<std::ptrdiff_t>(w) * c, w, h};
}

TEST(ResizeRgb8, MatchesPlainTranscription) {
  struct Case {
    std::uint32_t sw, sh, ow, oh;
  };
  // Shrinks large enough to take the parallel path, enlargements, one axis
  // unchanged (the skipped pass), extreme ratios.
  const Case cases[] = {{640, 480, 203, 151}, {31, 17, 97, 55}, {300, 200, 300, 77},
                        {300, 200, 41, 200},  {1000, 3, 7, 1},  {2, 2, 1, 9},
                        {1203, 901, 640, 479}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh);
    DecodedImage img{c.sw, c.sh, noise(std::size_t{c.sw} * c.sh * 3, c.sw * 7 + c.oh)};
    const auto expected = reference_resize(img.pixels, c.sw, c.sh, 3, c.ow, c.oh,
                                           static_cast<float>(c.sw), static_cast<float>(c.sh));
    const DecodedImage out = resize_rgb8(img, c.ow, c.oh);
    ASSERT_EQ(out.width, c.ow);
    ASSERT_EQ(out.height, c.oh);
    EXPECT_EQ(out.pixels, expected);
    // Passing the form explicitly tests each one whichever resize_rgb8 used above, and the form's
    // name in the message tells which loops differ.
    for (const auto* form : pass_forms()) {
      EXPECT_EQ(
          imaging_internal::resize_view(plain_view(img.pixels, c.sw, c.sh, 3), 3, c.ow, c.oh,
                                        static_cast<float>(c.sw), static_cast<float>(c.sh), *form),
          expected)
          << form->name;
    }
  }
}

// The extent, not the pixel count, sets the scale, and the two can differ after a block reduction.
// 4000 rows reduced by 3 give 1334 rows, the last of them from a single source row, but an extent
// of 1333.3334. The 50 to 50 case with extent 49.5 must not be taken for a copy: its scale is
// 0.99, so the last centre falls at 49.005 instead of 49.5.
TEST(ResizeSeparable, MatchesPlainTranscriptionWithFractionalExtent) {
  struct Case {
    std::uint32_t sw, sh, ow, oh;
    float ex, ey;
  };
  const Case cases[] = {{2000, 1334, 768, 512, 2000.0f, 1333.3334f},
                        {64, 64, 8, 8, 64.0f, 64.0f},
                        {65, 64, 9, 8, 65.0f, 64.0f},
                        {50, 40, 50, 40, 49.5f, 40.0f},
                        {9, 5, 32, 32, 9.0f, 5.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh);
    GrayImage img{c.sw, c.sh, noise(std::size_t{c.sw} * c.sh, c.sw + c.oh)};
    const auto expected = reference_resize(img.pixels, c.sw, c.sh, 1, c.ow, c.oh, c.ex, c.ey);
    const GrayImage out = resize_separable(img, c.ow, c.oh, c.ex, c.ey);
    ASSERT_EQ(out.pixels.size(), std::size_t{c.ow} * c.oh);
    EXPECT_EQ(out.pixels, expected);
    for (const auto* form : pass_forms()) {
      EXPECT_EQ(imaging_internal::resize_view(plain_view(img.pixels, c.sw, c.sh, 1), 1, c.ow, c.oh,
                                              c.ex, c.ey, *form),
                expected)
          << form->name;
    }
  }
}

// The expected bytes come from turning the pixels first and resizing the turned copy. Reading the
// stored pixels in upright order must give the same result, including at the edges, where the
// windows are clipped.
TEST(ResizeRgb8, ReadingThroughAnOrientationEqualsTurningFirst) {
  struct Case {
    std::uint32_t sw, sh, ow, oh;
  };
  // Sizes in the upright frame; shrinks, an enlargement and an axis left alone.
  const Case cases[] = {
      {211, 97, 64, 150}, {97, 211, 150, 64}, {40, 30, 90, 30}, {128, 64, 128, 20}};
  for (std::uint32_t o = 1; o <= 8; ++o) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "orientation " << o << " " << c.sw << "x" << c.sh);
      DecodedImage img{c.sw, c.sh, noise(std::size_t{c.sw} * c.sh * 3, o * 131 + c.sw)};
      const DecodedImage upright = imaging_internal::orient(img, o);
      // Sizes and extents are taken from the upright image because orientations 5 to 8 swap width
      // and height.
      const auto expected =
          reference_resize(upright.pixels, upright.width, upright.height, 3, c.ow, c.oh,
                           static_cast<float>(upright.width), static_cast<float>(upright.height));
      const DecodedImage got = imaging_internal::resize_rgb8_oriented(img, o, c.ow, c.oh);
      ASSERT_EQ(got.width, c.ow);
      ASSERT_EQ(got.height, c.oh);
      EXPECT_EQ(got.pixels, expected);
      const imaging_internal::SourceView view = imaging_internal::upright_view(img, o);
      for (const auto* form : pass_forms()) {
        EXPECT_EQ(imaging_internal::resize_view(view, 3, c.ow, c.oh, static_cast<float>(view.width),
                                                static_cast<float>(view.height), *form),
                  expected)
            << form->name;
      }
    }
  }
}

// A fixed-point row may miss 4194304 by a few units, but the rounding to a byte must hide that, so
// a flat colour stays exact even at 255. The three channels differ so that a mix-up between them
// would show.
TEST(ResizeRgb8, UniformStaysUniformAndSameSizeCopies) {
  DecodedImage flat{37, 23, std::vector<std::uint8_t>(37 * 23 * 3)};
  for (std::size_t i = 0; i < flat.pixels.size(); ++i)
    flat.pixels[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 200 : i % 3 == 1 ? 13 : 255);
  for (auto [w, h] : {std::pair{5u, 4u}, std::pair{80u, 61u}, std::pair{37u, 1u}}) {
    const DecodedImage out = resize_rgb8(flat, w, h);
    for (std::size_t i = 0; i < out.pixels.size(); ++i)
      ASSERT_EQ(out.pixels[i], flat.pixels[i % 3]) << w << "x" << h;
  }
  DecodedImage rnd{13, 9, noise(13 * 9 * 3, 5)};
  EXPECT_EQ(resize_rgb8(rnd, 13, 9).pixels, rnd.pixels);
}

// A zero output width keeps the requested height of 5 and holds no pixels. An empty source still
// gives a full 4 * 4 * 3 = 48 byte image, all zero.
TEST(ResizeRgb8, ZeroSidesGiveBlack) {
  DecodedImage img{4, 4, std::vector<std::uint8_t>(48, 99)};
  const DecodedImage a = resize_rgb8(img, 0, 5);
  EXPECT_EQ(a.width, 0u);
  EXPECT_EQ(a.height, 5u);
  EXPECT_TRUE(a.pixels.empty());
  const DecodedImage b = resize_rgb8(DecodedImage{}, 4, 4);
  ASSERT_EQ(b.pixels.size(), 48u);
  for (auto v : b.pixels) EXPECT_EQ(v, 0);
}

// Source size, then the box it must fit, then the expected output size.
struct FitCase {
  std::uint32_t sw, sh, bw, bh, ow, oh;
};

// One side takes the box limit; the other is rounded down or up, whichever keeps the aspect
// closer. For 300x200 in 256 the height would be 170.67: 256 / 170 misses 1.5 by 0.0059 and 256 /
// 171 by 0.0029, so 171 wins. For 1000x10 the height would be 2.56, and 3 beats 2. The 100x100
// image already fits and keeps its size.
TEST(ShrinkGrayToFit, OutputSizes) {
  const FitCase cases[] = {{4000, 3000, 768, 768, 768, 576},
                           {6000, 4000, 768, 768, 768, 512},
                           {300, 200, 256, 256, 256, 171},
                           {1000, 10, 256, 256, 256, 3},
                           {5, 3, 2, 2, 2, 1},
                           {100, 100, 256, 256, 100, 100},
                           {3000, 4000, 384, 384, 288, 384},
                           {7, 700, 768, 384, 4, 384}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " in " << c.bw << "x" << c.bh);
    GrayImage img{c.sw, c.sh, std::vector<std::uint8_t>(std::size_t{c.sw} * c.sh, 77)};
    const GrayImage out = shrink_gray_to_fit(img, c.bw, c.bh);
    EXPECT_EQ(out.width, c.ow);
    EXPECT_EQ(out.height, c.oh);
    ASSERT_EQ(out.pixels.size(), std::size_t{c.ow} * c.oh);
    for (auto v : out.pixels) ASSERT_EQ(v, 77);
  }
}

// Block means computed by hand, then the Lanczos step with the extents of
// the unreduced image divided by the factor in single precision.
GrayImage reference_shrink(const GrayImage& img, std::uint32_t fx, std::uint32_t fy,
                           std::uint32_t ow, std::uint32_t oh) {
  // The reduced size is rounded up so that leftover pixels get a block of their own: 2001 columns
  // by 2 give 1001.
  GrayImage red;
  red.width = (img.width + fx - 1) / fx;
  red.height = (img.height + fy - 1) / fy;
  red.pixels.resize(std::size_t{red.width} * red.height);
  for (std::uint32_t j = 0; j < red.height; ++j) {
    for (std::uint32_t i = 0; i < red.width; ++i) {
      std::uint32_t sum = 0, n = 0;
      // The upper limits cut edge blocks at the image border, and n counts the pixels really
      // added, so a partial block is divided by its own size.
      for (std::uint32_t y = j * fy; y < std::min(img.height, (j + 1) * fy); ++y)
        for (std::uint32_t x = i * fx; x < std::min(img.width, (i + 1) * fx); ++x, ++n)
          sum += img.pixels[y * img.width + x];
      // Adding n / 2 rounds to nearest, halves up: a sum of 10 over 4 pixels gives 12 / 4 = 3.
      red.pixels[j * red.width + i] = static_cast<std::uint8_t>((sum + n / 2) / n);
    }
  }
  GrayImage out;
  out.width = ow;
  out.height = oh;
  out.pixels = reference_resize(red.pixels, red.width, red.height, 1, ow, oh,
                                static_cast<float>(img.width) / static_cast<float>(fx),
                                static_cast<float>(img.height) / static_cast<float>(fy));
  return out;
}

// A factor is half the shrink ratio, cut to a whole number and at least 1, which leaves the
// Lanczos step a reduction of 2 or more when blocks are used. 2001 columns into 100 give 20.01 /
// 2, so 10; 50 rows into 3 give 16.67 / 2, so 8.
TEST(ShrinkGrayToFit, ReducesByBlocksThenResamples) {
  struct Case {
    std::uint32_t sw, sh, bw, bh, fx, fy, ow, oh;
  };
  // 6000x4000 into 768: factors 3 and 3, extents 2000 and 1333.3334 (not the
  // 1334 reduced rows); 1000x10 into 256: only x is reduced; 2 x 2 blocks
  // with a last column and row of single pixels.
  const Case cases[] = {{6000, 4000, 768, 768, 3, 3, 768, 512},
                        {4000, 3000, 768, 768, 2, 2, 768, 576},
                        {1000, 10, 256, 256, 1, 1, 256, 3},
                        {2001, 50, 100, 100, 10, 8, 100, 3},
                        {2001, 1335, 384, 384, 2, 2, 384, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh);
    GrayImage img{c.sw, c.sh, noise(std::size_t{c.sw} * c.sh, c.sw)};
    const GrayImage out = shrink_gray_to_fit(img, c.bw, c.bh);
    const GrayImage ref = reference_shrink(img, c.fx, c.fy, c.ow, c.oh);
    ASSERT_EQ(out.width, ref.width);
    ASSERT_EQ(out.height, ref.height);
    EXPECT_EQ(out.pixels, ref.pixels);
  }
}

// An image that fits the box comes back unchanged and is never enlarged. If either side is zero
// the result is a default image, so the height of 7 is dropped too.
TEST(ShrinkGrayToFit, SmallAndEmptySources) {
  GrayImage small{100, 100, noise(10000, 3)};
  const GrayImage same = shrink_gray_to_fit(small, 256, 256);
  EXPECT_EQ(same.width, 100u);
  EXPECT_EQ(same.pixels, small.pixels);
  const GrayImage empty = shrink_gray_to_fit(GrayImage{0, 7, {}}, 256, 256);
  EXPECT_EQ(empty.width, 0u);
  EXPECT_EQ(empty.height, 0u);
  EXPECT_TRUE(empty.pixels.empty());
}

// The weights 19595, 38470 and 7471 add up to 65536, so white stays exactly 255. Adding 32768
// before the shift rounds to nearest: (10, 200, 30) sums to 8114080, or 123.81 after division by
// 65536, and gives 124.
TEST(Gray8, Bt601FixedPoint) {
  struct Case {
    std::uint8_t r, g, b, grey;
  };
  const Case cases[] = {{255, 255, 255, 255}, {0, 0, 0, 0},    {255, 0, 0, 76},
                        {0, 255, 0, 150},     {0, 0, 255, 29}, {10, 200, 30, 124}};
  DecodedImage img{static_cast<std::uint32_t>(std::size(cases)), 1, {}};
  for (const auto& c : cases) img.pixels.insert(img.pixels.end(), {c.r, c.g, c.b});
  const GrayImage g = rgb_to_gray8(img);
  ASSERT_EQ(g.width, img.width);
  ASSERT_EQ(g.height, 1u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(g.pixels[i], c.grey) << int{c.r} << "," << int{c.g} << "," << int{c.b};
    EXPECT_EQ(g.pixels[i], (19595u * c.r + 38470u * c.g + 7471u * c.b + 32768u) >> 16);
  }
}

}  // namespace
}  // namespace vorpix

namespace vorpix {
namespace {

// Feeds the stored rows of \p img to a StreamingFit in bands of the given
// sizes (cycled), as a decoder would.
std::optional<DecodedImage> stream_fit(const DecodedImage& img, std::uint32_t orientation,
                                       std::uint32_t ow, std::uint32_t oh,
                                       const std::vector<std::size_t>& bands,
                                       std::size_t skip_band = SIZE_MAX) {
  imaging_internal::StreamingFit fit(img.width, img.height, orientation, ow, oh,
                                     imaging_internal::row_passes());
  if (!fit.supported()) return std::nullopt;
  std::size_t row = 0;
  for (std::size_t i = 0; row < img.height; ++i) {
    const std::size_t n = std::min<std::size_t>(bands[i % bands.size()], img.height - row);
    // A skipped band still advances row, so the next call passes a first_row beyond the rows
    // received so far, which is how add_rows notices the gap.
    if (i != skip_band) fit.add_rows(img.pixels.data() + row * img.width * 3, row, n);
    row += n;
  }
  return fit.finish();
}

TEST(StreamingFit, BandsOfRowsGiveTheBytesOfTheWholeImageFit) {
  struct Case {
    std::uint32_t sw, sh, ow, oh;
  };
  // Shrinks by small and large factors, a tall one, an axis left alone.
  const Case cases[] = {
      {640, 480, 203, 151}, {301, 700, 97, 230}, {500, 90, 499, 31}, {257, 129, 64, 129}};
  // One size per band, repeated in turn. Single rows test output that has to wait for its input,
  // the mixed list gives uneven boundaries, and 1000 exceeds the tallest image, so the whole photo
  // arrives in one call.
  const std::vector<std::vector<std::size_t>> band_sizes = {{16}, {1}, {7, 3, 16, 1}, {1000}};
  // Orientations 1 to 4 only mirror or reverse the rows, so width and height keep their places and
  // c.sw and c.sh also describe the upright image.
  for (std::uint32_t o = 1; o <= 4; ++o) {
    for (const Case& c : cases) {
      DecodedImage img{c.sw, c.sh, noise(std::size_t{c.sw} * c.sh * 3, o * 17 + c.sw)};
      const DecodedImage upright = imaging_internal::orient(img, o);
      const auto expected = reference_resize(upright.pixels, c.sw, c.sh, 3, c.ow, c.oh,
                                             static_cast<float>(c.sw), static_cast<float>(c.sh));
      for (const auto& bands : band_sizes) {
        SCOPED_TRACE(::testing::Message() << "orientation " << o << " " << c.sw << "x" << c.sh
                                          << " first band " << bands[0]);
        const auto got = stream_fit(img, o, c.ow, c.oh, bands);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->width, c.ow);
        EXPECT_EQ(got->height, c.oh);
        EXPECT_EQ(got->pixels, expected);
      }
    }
  }
}

TEST(StreamingFit, AMissingBandOrATurnedPhotoGivesNothing) {
  DecodedImage img{300, 200, noise(300 * 200 * 3, 9)};
  // Band 3 holds rows 48 to 63. The next one starts at row 64 while the window ends at 48, so the
  // fit is marked as failed and finish returns nothing.
  EXPECT_FALSE(stream_fit(img, 1, 100, 66, {16}, /*skip_band=*/3).has_value());
  // These orientations turn stored rows into upright columns, which a row-by-row fit does not
  // handle. finish may still be called on such an object and returns nothing.
  for (std::uint32_t o : {5u, 6u, 7u, 8u}) {
    imaging_internal::StreamingFit fit(300, 200, o, 66, 100, imaging_internal::row_passes());
    EXPECT_FALSE(fit.supported()) << o;
    EXPECT_FALSE(fit.finish().has_value());
  }
}

}  // namespace
}  // namespace vorpix
