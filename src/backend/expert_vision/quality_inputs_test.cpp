/*
 * Checks the quality model inputs against values worked out by hand, mostly with exact float
 * comparison. Small synthetic images make each expected number traceable: uniform ones where only
 * counts or normalisation matter, numbered ones where position matters. The MUSIQ tests go from
 * whole token tables down to the grid index, patch placement, rounding and resize they are built
 * from. The CLIP-IQA+ and NIMA tests cover normalisation, plane order, cropping and the exact
 * refusal texts.
 */
#include "backend/expert_vision/quality_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/model_fixtures.h"

namespace vorpix {
namespace {

using testing::uniform_image;

// Only these fields are changed; lengths, patch sizes and normalisation stay at the struct's
// defaults, which the expected counts below depend on.
ExpertQualityPreprocessor accepted() {
  ExpertQualityPreprocessor p;
  p.musiq_input_kind = "pyiqa_multiscale_patches";
  p.clipiqa_input_width.reset();
  p.clipiqa_input_height.reset();
  return p;
}

// 3 planes * 32 * 32 values + 3 trailing cells; it holds only for 32-pixel patches.
constexpr std::size_t kRow = 3075;

// Token rows of a MUSIQ input.
std::size_t rows(const FloatTensor& t) {
  return t.values.size() / kRow;
}
float cell(const FloatTensor& t, std::size_t row, std::size_t col) {
  return t.values[row * kRow + col];
}
// Column 3074 is the last cell of a row, 1 for a real patch and 0 for padding, so the sum of the
// comparisons is the number of real patches.
std::size_t real_rows(const FloatTensor& t) {
  std::size_t n = 0;
  for (std::size_t r = 0; r < rows(t); ++r) n += cell(t, r, 3074) == 1.0f;
  return n;
}

TEST(MusiqInput, TokenCountsOfTheWorkedSizes) {
  struct Case {
    std::uint32_t w, h;
    std::size_t rows, real;
  };
  // Rows are 49 + 144 plus every patch of the base image. For 1024 x 682 the base has 32 * 22 =
  // 704 patches, and the copies hold 7 * 5 = 35 and 12 * 8 = 96 real ones. For 64 x 3 the real
  // rows are 7 + 12 + 2 = 21.
  const Case cases[] = {
      {1024, 682, 897, 835},     // 6000 x 4000 after the limit: 224 x 149 and 384 x 256 copies
      {1024, 1024, 1217, 1217},  // the largest input: 49 + 144 + 32 x 32
      {64, 3, 195, 21},          // copies 224 x 10 (10.5 to even) and 384 x 18; base 2 x 1
      {20, 10, 194, 101},        // copies 224 x 112 (28 patches) and 384 x 192 (72); base 1
  };
  for (const auto& c : cases) {
    auto t = prepare_musiq_input(accepted(), uniform_image(c.w, c.h, 128));
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->shape, (std::vector<std::int64_t>{1, std::int64_t(c.rows), 3075}))
        << c.w << "x" << c.h;
    EXPECT_EQ(real_rows(*t), c.real) << c.w << "x" << c.h;
  }
  // Scale indices: 35 patches of scale 0, then padding to 49; 96 of scale 1
  // padded to 144; then 704 of scale 2.
  auto t = prepare_musiq_input(accepted(), uniform_image(1024, 682, 128)).value();
  EXPECT_EQ(cell(t, 34, 3073), 0.0f);
  EXPECT_EQ(cell(t, 34, 3074), 1.0f);
  // Row 35 is the first padding row. The columns sample the pixels and all three trailing cells,
  // since padding must be zero throughout.
  for (std::size_t col : {0u, 1000u, 3072u, 3073u, 3074u}) EXPECT_EQ(cell(t, 35, col), 0.0f);
  EXPECT_EQ(cell(t, 49, 3073), 1.0f);
  // The blocks cover rows 0 to 48, 49 to 192 and 193 to 896, so this is the last padding row of
  // the second block.
  EXPECT_EQ(cell(t, 144 + 48, 3074), 0.0f);
  EXPECT_EQ(cell(t, 193, 3073), 2.0f);
  EXPECT_EQ(cell(t, 896, 3073), 2.0f);

  // A profile that leaves the full-resolution scale out, or takes only some
  // of its patches.
  auto p = accepted();
  // Zero leaves only the 49 + 144 = 193 rows of the resized copies; a count of 10 adds exactly ten
  // more.
  p.musiq_max_seq_len_from_original_res = 0;
  EXPECT_EQ(rows(prepare_musiq_input(p, uniform_image(1024, 682, 128)).value()), 193u);
  p.musiq_max_seq_len_from_original_res = 10;
  EXPECT_EQ(rows(prepare_musiq_input(p, uniform_image(1024, 682, 128)).value()), 203u);
  EXPECT_EQ(prepare_musiq_input(accepted(), DecodedImage{}).error(),
            "Expert quality input image is empty");
}

TEST(MusiqInput, HashedGridPositions) {
  // The 224 x 149 copy of a 6000 x 4000 photo: 5 patch rows of 7.
  const auto hse = hashed_grid_positions(5, 7, 10);
  ASSERT_EQ(hse.size(), 35u);
  // Column j maps to j * 10 / 7 rounded down, so seven columns spread over ten cells skip 3, 6 and
  // 9.
  EXPECT_EQ(std::vector<std::uint64_t>(hse.begin(), hse.begin() + 7),
            (std::vector<std::uint64_t>{0, 1, 2, 4, 5, 7, 8}));
  // Patch row 1 maps to 1 * 10 / 5 = 2, which adds 20 to each column index.
  EXPECT_EQ(std::vector<std::uint64_t>(hse.begin() + 7, hse.begin() + 14),
            (std::vector<std::uint64_t>{20, 21, 22, 24, 25, 27, 28}));
  // The last patch maps to 31 * 10 / 32 = 9 on both axes, and 9 * 10 + 9 = 99.
  EXPECT_EQ(hashed_grid_positions(32, 32, 10).back(), 99u) << "capped at grid - 1";

  // Ties the helper to the tensor: the first two patch rows of scale 0 must carry these same
  // indices.
  auto t = prepare_musiq_input(accepted(), uniform_image(1024, 682, 128)).value();
  for (std::size_t k = 0; k < 14; ++k) EXPECT_EQ(cell(t, k, 3072), float(hse[k])) << k;
}

TEST(MusiqInput, PatchesSitCentredWithZerosOutside) {
  // One patch of a 20 x 10 image: pad_top floor((32 - 10) / 2) = 11,
  // pad_left floor((32 - 20) / 2) = 6.
  std::vector<float> planes(3 * 10 * 20);
  // Numbering from 1 gives every pixel a different nonzero value, so a shifted pixel cannot pass
  // for its neighbour or for padding.
  for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = float(i + 1);
  std::vector<float> tokens;
  // Scale index 7 is easy to recognise in the output, and -1 asks for every patch, which is one
  // here.
  extract_musiq_patches(planes, 10, 20, 7, -1, MusiqPatching{}, tokens);
  ASSERT_EQ(tokens.size(), kRow);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < 32; ++y) {
      for (std::size_t x = 0; x < 32; ++x) {
        // The image fills rows 11 to 20 and columns 6 to 25 of the patch; everything around it
        // must stay zero.
        const bool inside = y >= 11 && y < 21 && x >= 6 && x < 26;
        const float expected = inside ? planes[c * 200 + (y - 11) * 20 + (x - 6)] : 0.0f;
        ASSERT_EQ(tokens[c * 1024 + y * 32 + x], expected) << c << " " << y << " " << x;
      }
    }
  }
  EXPECT_EQ(tokens[3072], 0.0f);
  EXPECT_EQ(tokens[3073], 7.0f);
  EXPECT_EQ(tokens[3074], 1.0f);

  // The 64 x 3 base image: its patches start 14 rows above it.
  std::vector<float> thin(3 * 3 * 64, 1.0f);
  std::vector<float> two;
  // The height overhang is 32 - 3 = 29, so pad_top is 14 and the image fills patch rows 14 to 16.
  // The width of 64 fits two patches without padding.
  extract_musiq_patches(thin, 3, 64, 2, -1, MusiqPatching{}, two);
  ASSERT_EQ(two.size(), 2 * kRow);
  EXPECT_EQ(two[13 * 32], 0.0f);
  EXPECT_EQ(two[14 * 32], 1.0f);
  EXPECT_EQ(two[16 * 32 + 31], 1.0f);
  EXPECT_EQ(two[17 * 32], 0.0f);
  std::vector<float> none;
  // A count of zero must return before the buffer grows.
  extract_musiq_patches(thin, 3, 64, 2, 0, MusiqPatching{}, none);
  EXPECT_TRUE(none.empty());
}

TEST(MusiqInput, RoundHalfEven) {
  struct Case {
    double x, expected;
  };
  // 149.1875 and 255.75 are 682 scaled by 224 / 1024 and 384 / 1024. The last value lies within
  // the tie tolerance, so it goes to the even 10 and not up to 11.
  const Case cases[] = {{10.5, 10},      {11.5, 12},    {0.5, 0},    {1.5, 2},
                        {149.1875, 149}, {255.75, 256}, {2.4999, 2}, {10.5 + 1e-13, 10}};
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.x), c.expected) << c.x;
}

TEST(MusiqInput, BicubicWorkedByHand) {
  // 1 x 4 -> 1 x 2: taps at distances 1.5, 0.5, 0.5, 1.5 weigh -0.09375,
  // 0.59375, 0.59375, -0.09375; the left edge repeats the first pixel.
  auto shrunk = resize_bicubic_chw(std::vector<float>{0, 1, 2, 3}, 1, 4, 1, 2);
  // Exact equality works because these weights are sums of powers of two. Output 0 reads pixels 0,
  // 0, 1, 2, giving 0.59375 * 1 - 0.09375 * 2 = 0.40625. The height stays 1, where the vertical
  // weights are 0, 1, 0, 0 and change nothing.
  EXPECT_EQ(shrunk, (std::vector<float>{0.40625f, 2.59375f}));
  // 1 x 2 -> 1 x 4: output 0 sits at -0.25: taps -2, -1, 0 (all pixel 0) and
  // 1 weigh -0.03515625, 0.26171875, 0.87890625 and -0.10546875 (not normalised).
  auto grown = resize_bicubic_chw(std::vector<float>{10, 20}, 1, 2, 1, 4);
  ASSERT_EQ(grown.size(), 4u);
  // The three taps on pixel 0 add up to 1.10546875, so the value is 11.0546875 - 2.109375. Output
  // 3 is its mirror image, 30 - 8.9453125.
  EXPECT_EQ(grown[0], 8.9453125f);
  EXPECT_EQ(grown[3], 21.0546875f);
  // Planes are resized one by one.
  auto two = resize_bicubic_chw(std::vector<float>{0, 1, 2, 3, 5, 5, 5, 5}, 1, 4, 1, 2);
  // The second plane is constant and stays 5, which shows that no value leaks in from the first.
  EXPECT_EQ(two, (std::vector<float>{0.40625f, 2.59375f, 5, 5}));
}

TEST(ClipiqaInput, NormalisationChoices) {
  const auto photo = uniform_image(3, 2, 51);
  auto plain = prepare_clipiqa_input(accepted(), photo);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->shape, (std::vector<std::int64_t>{1, 3, 2, 3}));
  EXPECT_EQ(plain->values[0], 51.0f / 255.0f) << "no mean and std: v / 255";

  auto p = accepted();
  p.scale_255 = true;
  // Index 5 is the last pixel of the first 6-pixel plane, and the byte arrives undivided.
  EXPECT_EQ(prepare_clipiqa_input(p, photo).value().values[5], 51.0f);
  p.mean = {{1, 2, 3}};
  p.std = {{2, 4, 8}};
  auto both = prepare_clipiqa_input(p, photo).value();
  // Indices 0, 6 and 17 fall in the first, second and third plane, so each checks its own
  // channel's mean and std.
  EXPECT_EQ(both.values[0], 25.0f);
  EXPECT_EQ(both.values[6], (51.0f - 2) / 4);
  EXPECT_EQ(both.values[17], (51.0f - 3) / 8);
  // 1e-9 is not zero but lies below the 1e-8 limit, so it is refused as well.
  p.std = {{1, 1e-9f, 1}};
  EXPECT_EQ(prepare_clipiqa_input(p, photo).error(),
            "Expert quality preprocessor std must not contain zero");
  // One zero side is enough for a refusal.
  EXPECT_EQ(prepare_clipiqa_input(accepted(), DecodedImage{0, 5, {}}).error(),
            "Expert quality input image is empty");
}

TEST(NimaInput, SizesCropAndRefusals) {
  using Size = std::array<std::uint32_t, 2>;
  EXPECT_EQ(nima_resized_size(6000, 4000, 224), (Size{336, 224}));
  EXPECT_EQ(nima_resized_size(4000, 6000, 224), (Size{224, 336}));
  EXPECT_EQ(nima_resized_size(300, 1, 224), (Size{67200, 224}));
  // The ratio is 1 / 3, so 333.33 rounds to 333 and the shorter side becomes 1.
  EXPECT_EQ(nima_resized_size(1000, 3, 1), (Size{333, 1}));

  // A photo already at its resized size is cropped as it is: 336 x 224,
  // crop at left 56; each column its own value.
  DecodedImage photo{336, 224, std::vector<std::uint8_t>(336 * 224 * 3)};
  // i / 3 is the pixel number and % 336 its column; % 251 keeps the value within a byte. The crop
  // starts at column 56, where column and value are still equal.
  for (std::size_t i = 0; i < photo.pixels.size(); ++i) photo.pixels[i] = (i / 3) % 336 % 251;
  const NimaInputShape shape;
  auto t = prepare_nima_input(shape, photo);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->shape, (std::vector<std::int64_t>{1, 3, 224, 224}));
  EXPECT_EQ(t->values[0], (56.0f / 255.0f - 0.485f) / 0.229f);
  // Second pixel of the second plane, so a swapped axis or channel would show up here.
  EXPECT_EQ(t->values[224 * 224 + 1], (57.0f / 255.0f - 0.456f) / 0.224f);

  // A uniform photo stays uniform through the Lanczos resize.
  auto grey = prepare_nima_input(shape, uniform_image(500, 300, 51));
  ASSERT_TRUE(grey) << grey.error();
  // The photo becomes 373 x 224, and the last value belongs to the third channel.
  EXPECT_EQ(grey->values.back(), (51.0f / 255.0f - 0.406f) / 0.225f);

  struct Case {
    const char* name;
    NimaInputShape shape;
    DecodedImage photo;
    const char* error;
  };
  // Each case passes the checks that come before the one it targets. 8193 is one above the limit,
  // and 300 x 200 at shorter side 100 becomes 150 x 100, smaller than the 224 crop.
  const Case cases[] = {
      {"zero width",
       {0, 224, 224, kImageNetMean, kImageNetStd},
       uniform_image(4, 4, 0),
       "NIMA input size must not be zero"},
      {"zero shorter side",
       {224, 224, 0, kImageNetMean, kImageNetStd},
       uniform_image(4, 4, 0),
       "NIMA input size must not be zero"},
      {"too large",
       {224, 224, 8193, kImageNetMean, kImageNetStd},
       uniform_image(4, 4, 0),
       "NIMA input size must not exceed 8192"},
      {"empty photo", shape, DecodedImage{}, "NIMA input image is empty"},
      {"shorter side below the crop",
       {224, 224, 100, kImageNetMean, kImageNetStd},
       uniform_image(300, 200, 0),
       "NIMA resized image is smaller than crop size"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prepare_nima_input(c.shape, c.photo).error(), c.error) << c.name;
}

}  // namespace
}  // namespace vorpix
