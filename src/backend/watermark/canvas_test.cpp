/*
 * Checks the canvas drawing operations against exact pixels: compositing, clipping, lines, band
 * blending, blur, resizing and memory reuse. The tests start from a canvas of one colour and then
 * compare either single pixels or the full list of changed ones, which also catches paint that
 * lands where none belongs. Each test builds its own canvases. Only the last one opens a reuse
 * scope, so the others allocate without a spare to draw on.
 */
#include "backend/watermark/canvas.h"

#include <gtest/gtest.h>

namespace vorpix {
namespace {

RgbaImage solid(std::uint32_t w, std::uint32_t h, Rgba c) {
  return make_canvas(w, h, c);
}

// Every pixel that differs from \p background, as "x,y".
std::vector<std::string> painted(const RgbaImage& img, Rgba background) {
  // Pixels are collected row by row, so expected lists need the same order: "3,1" comes before
  // "1,2". Paint of the background's own colour goes unseen.
  std::vector<std::string> out;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x)
      if (!(pixel_at(img, x, y) == background))
        out.push_back(std::to_string(x) + "," + std::to_string(y));
  return out;
}

TEST(Canvas, OverlayUsesStraightAlpha) {
  struct Case {
    Rgba below, top, expected;
  };
  const Case cases[] = {
      {{10, 20, 30, 255}, {200, 100, 50, 0}, {10, 20, 30, 255}},      // transparent: unchanged
      {{10, 20, 30, 255}, {200, 100, 50, 255}, {200, 100, 50, 255}},  // opaque: replaced
      // Half over opaque white: 0.50196 * 200 + 255 * 0.49804 = 227.4 -> 227.
      {{255, 255, 255, 255}, {200, 0, 100, 128}, {227, 127, 177, 255}},
      // Over a transparent canvas the colour is the logo's own, alpha its own.
      {{9, 9, 9, 0}, {200, 0, 100, 128}, {200, 0, 100, 128}},
  };
  for (const Case& c : cases) {
    RgbaImage canvas = solid(3, 3, c.below);
    // The single top pixel lands in the centre, so the corner must keep the colour below.
    overlay(canvas, solid(1, 1, c.top), 1, 1);
    EXPECT_EQ(pixel_at(canvas, 1, 1), c.expected);
    EXPECT_EQ(pixel_at(canvas, 0, 0), c.below);
  }
}

TEST(Canvas, DrawingOutsideTheCanvasIsSkipped) {
  RgbaImage canvas = solid(4, 4, kOpaqueWhite);
  const Rgba red{255, 0, 0, 255};
  overlay(canvas, solid(3, 3, red), -2, -2);  // only its bottom-right pixel lands
  // Covers 3 to 12 both ways, of which only (3, 3) is on the canvas.
  fill_rect(canvas, 3, 3, 10, 10, red);
  fill_rect(canvas, 100, 0, 5, 5, red);
  // Ends at x = -1, one column short of the canvas, so row 2 must stay white.
  draw_line(canvas, -100.0f, 2.0f, -1.0f, 2.0f, red);
  EXPECT_EQ(painted(canvas, kOpaqueWhite), (std::vector<std::string>{"0,0", "3,3"}));
}

TEST(Canvas, LinesIncludeBothEndsAndTruncateTheirEndPoints) {
  // With an alpha of 80, a blended line would differ visibly from a replaced one.
  const Rgba ink{1, 2, 3, 80};
  RgbaImage canvas = solid(6, 6, kOpaqueWhite);
  // Rounding the end points instead would give (2,1) to (5,2).
  draw_line(canvas, 1.9f, 1.2f, 4.7f, 1.99f, ink);  // (1,1) to (4,1)
  EXPECT_EQ(painted(canvas, kOpaqueWhite), (std::vector<std::string>{"1,1", "2,1", "3,1", "4,1"}));
  EXPECT_EQ(pixel_at(canvas, 2, 1), ink) << "lines set the alpha too, without blending";

  canvas = solid(6, 6, kOpaqueWhite);
  draw_line(canvas, 0, 0, 3, 3, ink);
  EXPECT_EQ(painted(canvas, kOpaqueWhite), (std::vector<std::string>{"0,0", "1,1", "2,2", "3,3"}));

  canvas = solid(6, 6, kOpaqueWhite);
  // A rectangle two rows high has no interior, so its outline paints all six pixels.
  outline_rect(canvas, 1, 1, 3, 2, ink);  // right = 3, bottom = 2
  EXPECT_EQ(painted(canvas, kOpaqueWhite),
            (std::vector<std::string>{"1,1", "2,1", "3,1", "1,2", "2,2", "3,2"}));
}

TEST(Canvas, BlendBandRoundsHalvesAwayFromZero) {
  // The playback screen's background: (9, 10, 10) under (22, 25, 22) at 0.25.
  RgbaImage canvas = solid(3, 4, {9, 10, 10, 7});
  // Covers rows 1 and 2, columns 0 and 1. Green is 10 x 0.75 + 25 x 0.25 = 13.75 and must become
  // 14, where truncation would give 13.
  blend_band(canvas, 1, 2, 2, {22, 25, 22, 255}, 0.25f);
  EXPECT_EQ(pixel_at(canvas, 0, 1), (Rgba{12, 14, 13, 255}));  // 12.25, 13.75, 13
  EXPECT_EQ(pixel_at(canvas, 1, 2), (Rgba{12, 14, 13, 255}));
  EXPECT_EQ(pixel_at(canvas, 2, 1), (Rgba{9, 10, 10, 7})) << "beyond the columns";
  EXPECT_EQ(pixel_at(canvas, 0, 0), (Rgba{9, 10, 10, 7})) << "above the band";
  EXPECT_EQ(pixel_at(canvas, 0, 3), (Rgba{9, 10, 10, 7})) << "below the band";

  canvas = solid(2, 2, {100, 100, 100, 255});
  blend_band(canvas, 0, 2, 2, {255, 0, 0, 255}, 3.0f);  // opacity clamped to 1
  EXPECT_EQ(pixel_at(canvas, 1, 1), (Rgba{255, 0, 0, 255}));
  blend_band(canvas, 2, 2, 5, {0, 0, 255, 255}, 1.0f);  // starts at the height: nothing
  EXPECT_EQ(pixel_at(canvas, 1, 1), (Rgba{255, 0, 0, 255}));
}

TEST(Canvas, FrostedBlurUsesItsKernelAndStaysInsideTheBand) {
  // (20 - 0.8) / 0.3 + 1 = 65, and 2 x 65 + 1 = 131. For 0.1 the formula goes negative, so the
  // minimum of 3 applies.
  EXPECT_EQ(gaussian_taps(20.0f), 131);
  EXPECT_EQ(gaussian_taps(0.1f), 3);

  // Black and white stripes: blurred, the band turns grey; the rows above stay sharp.
  RgbaImage canvas = solid(200, 60, kOpaqueWhite);
  // Even columns turn black and odd ones stay white, so the mean is 127.5.
  for (std::uint32_t x = 0; x < 200; x += 2) fill_rect(canvas, x, 0, 1, 60, {0, 0, 0, 255});
  blur_rows(canvas, 30, 30, 20.0f);
  const Rgba grey = pixel_at(canvas, 100, 45);
  EXPECT_NEAR(grey.r, 128, 3);
  EXPECT_EQ(grey.a, 255);
  // Row 29 is the last one above the band, where any spill would show first.
  EXPECT_EQ(pixel_at(canvas, 100, 29), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(pixel_at(canvas, 101, 29), kOpaqueWhite);
}

TEST(Canvas, LanczosResizeKeepsColourAndAlpha) {
  RgbaImage logo = solid(400, 100, {200, 30, 60, 255});
  fill_rect(logo, 0, 0, 200, 100, {200, 30, 60, 0});  // left half transparent
  // The transparent edge moves from column 200 to 92. Both samples lie far from it, out of the
  // filter's reach.
  const RgbaImage small = resize_lanczos3(logo, 184, 46);
  ASSERT_EQ(small.width, 184u);
  ASSERT_EQ(small.height, 46u);
  EXPECT_EQ(pixel_at(small, 20, 23).a, 0);
  EXPECT_EQ(pixel_at(small, 160, 23), (Rgba{200, 30, 60, 255}));
}

TEST(Canvas, ReusedMemoryNeverShowsAnEarlierFrame) {
  const CanvasReuseScope reuse;
  RgbaImage first = solid(40, 30, {1, 2, 3, 4});
  const std::uint8_t* memory = first.pixels.data();
  // The scope must already be open here, or the memory would be dropped.
  recycle_canvas(std::move(first));
  // Needs 800 of the 4800 bytes handed back, so any pixel left unfilled would still show the first
  // frame.
  const RgbaImage second = solid(20, 10, {9, 8, 7, 255});
  EXPECT_EQ(second.pixels.data(), memory) << "the memory is reused";
  EXPECT_EQ(second.pixels.size(), 20u * 10u * 4u);
  EXPECT_EQ(painted(second, {9, 8, 7, 255}), std::vector<std::string>{});
  RgbaImage third = solid(20, 10, kOpaqueWhite);  // the spare went to `second`: fresh memory
  EXPECT_NE(third.pixels.data(), memory);
  recycle_canvas(std::move(third));
  // Three bytes per pixel, all 60. The white block just recycled would show through any colour
  // byte that rgba_of failed to write.
  const DecodedImage photo{5, 4, std::vector<std::uint8_t>(5 * 4 * 3, 60)};
  EXPECT_EQ(painted(rgba_of(photo), {60, 60, 60, 255}), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorpix
