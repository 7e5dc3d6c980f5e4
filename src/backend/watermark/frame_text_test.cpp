/*
 * Checks font loading, text layout and mask blending by drawing onto small white canvases and
 * measuring what changed. Most drawing tests go through draw_text and read the result back with
 * ink_of; the others call text_coverage or blend_coverage directly to look at the mask itself. The
 * tests need the DejaVu and Noto CJK fonts installed at their system paths, and they stop at an
 * ASSERT when a font they depend on did not load.
 */
#include "backend/watermark/frame_text.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"

namespace vorpix {
namespace {

using testing::TempDir;
using testing::write_bytes;

const std::filesystem::path kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Loaded on the first call and shared afterwards. Handing out the same handle also lets the
// drawing thread keep its open face, because that cache compares handles.
FrameFontRef dejavu() {
  static const FrameFontRef font = [] {
    const std::filesystem::path only[] = {kDejaVu};
    return load_first_font(only);
  }();
  return font;
}

// The bounding box of the changed pixels, with right and bottom inclusive, so a height is bottom -
// top + 1. The starting values are inverted so that the first pixel found sets all four sides; on
// a blank canvas they stay that way, so check pixels before using the box.
struct Ink {
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = -1, bottom = -1;
  std::size_t pixels = 0;
};

// Anything not exactly opaque white counts as ink, including the faintest anti-aliased edge. The
// canvas must therefore start as kOpaqueWhite.
Ink ink_of(const RgbaImage& img) {
  Ink ink;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x)
      if (!(pixel_at(img, x, y) == kOpaqueWhite)) {
        ink.left = std::min<std::int64_t>(ink.left, x);
        ink.top = std::min<std::int64_t>(ink.top, y);
        ink.right = std::max<std::int64_t>(ink.right, x);
        ink.bottom = std::max<std::int64_t>(ink.bottom, y);
        ++ink.pixels;
      }
  return ink;
}

TEST(FrameFont, TakesTheFirstCandidateThatParses) {
  TempDir dir;
  write_bytes(dir / "broken.ttf", "not a font at all");
  // The usable font comes last, so each earlier entry has to be skipped rather than end the
  // search.
  const std::filesystem::path candidates[] = {dir / "missing.ttf", dir / "broken.ttf",
                                              "DejaVuSans.ttf" /* relative: never read */, kDejaVu};
  const FrameFontRef font = load_first_font(candidates);
  ASSERT_TRUE(font) << "fonts-dejavu-core is installed by scripts/setup";
  EXPECT_EQ(font->path, kDejaVu);

  const std::filesystem::path none[] = {dir / "missing.ttf", dir / "broken.ttf"};
  EXPECT_EQ(load_first_font(none), nullptr);
}

TEST(FrameFont, TheProcessFontIsLoadedOnceFromTheSystemList) {
  const auto candidates = frame_font_candidates();
  // Has to stop the test on failure, as the lines below index entries 5 and 6.
  ASSERT_EQ(candidates.size(), 7u);
  EXPECT_EQ(candidates[5], "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  EXPECT_EQ(candidates[6], kDejaVu);
  const FrameFontRef first = frame_font();
  ASSERT_TRUE(first) << "fonts-noto-cjk and fonts-dejavu-core are installed by scripts/setup";
  EXPECT_EQ(first->path, candidates[5]) << "the Chinese-capable font comes first on this system";
  EXPECT_EQ(frame_font(), first) << "the same font for the life of the process";
}

TEST(FrameText, InkStartsAtTheOriginAndScalesWithTheSize) {
  const FrameFontRef font = dejavu();
  ASSERT_TRUE(font);
  RgbaImage small = make_canvas(200, 120, kOpaqueWhite);
  RgbaImage large = make_canvas(200, 120, kOpaqueWhite);
  draw_text(small, font, {0, 0, 0, 255}, 10, 20, 20.0f, "HH");
  draw_text(large, font, {0, 0, 0, 255}, 10, 20, 40.0f, "HH");
  const Ink s = ink_of(small), l = ink_of(large);
  ASSERT_GT(s.pixels, 0u);
  // Capitals sit on the baseline one ascent below the top and start just
  // right of x; DejaVu's ascent is 1901 of its 2384 units ascent to descent.
  EXPECT_GE(s.left, 10);
  EXPECT_LE(s.left, 13);
  EXPECT_GE(s.top, 20);
  // The bottom edge is the baseline: 20 + 15.9 = 35.9 at size 20, and 20 + 31.9 = 51.9 at size 40.
  // The +1 turns the inclusive last row into an edge, and one pixel of tolerance absorbs
  // anti-aliasing.
  EXPECT_NEAR(static_cast<double>(s.bottom + 1), 20 + 1901.0 / 2384 * 20, 1.0);
  EXPECT_NEAR(static_cast<double>(l.bottom + 1), 20 + 1901.0 / 2384 * 40, 1.0);
  const double small_height = s.bottom - s.top + 1, large_height = l.bottom - l.top + 1;
  // Boxes are whole pixels, so doubling the size only roughly doubles them.
  EXPECT_NEAR(large_height / small_height, 2.0, 0.15);
  const double small_width = s.right - s.left + 1, large_width = l.right - l.left + 1;
  EXPECT_NEAR(large_width / small_width, 2.0, 0.15) << "the same scale across and down";
}

TEST(FrameText, FullCoverageTakesTheColourAndItsAlpha) {
  RgbaImage canvas = make_canvas(3, 1, {100, 100, 100, 255});
  // One row of three pixels at the origin: full, no and about half coverage.
  const CoverageMask mask{0, 0, 3, 1, {255, 0, 128}};
  blend_coverage(canvas, mask, {200, 0, 50, 80});
  EXPECT_EQ(pixel_at(canvas, 0, 0), (Rgba{200, 0, 50, 80}));
  EXPECT_EQ(pixel_at(canvas, 1, 0), (Rgba{100, 100, 100, 255}));
  // c = 128/255: 200c + 100(1 - c) = 150.2; 0 + 49.8; 50c + 49.8 = 74.9; 80c + 127 = 167.2.
  EXPECT_EQ(pixel_at(canvas, 2, 0), (Rgba{150, 49, 74, 167}));
}

TEST(FrameText, NothingIsDrawnWithoutAFontOrOffTheCanvas) {
  RgbaImage canvas = make_canvas(100, 60, kOpaqueWhite);
  draw_text(canvas, nullptr, {0, 0, 0, 255}, 10, 10, 30.0f, "CAMERA");
  draw_text(canvas, dejavu(), {0, 0, 0, 255}, 10, 10, 30.0f, "");
  // The baseline lands near 524, more than two sizes below the 60-pixel canvas, so text_coverage
  // returns before loading a glyph.
  draw_text(canvas, dejavu(), {0, 0, 0, 255}, 10, 500, 30.0f, "below");
  // The pen starts at 400, past the limit of 100 + 30, so the glyph loop ends at once and the
  // empty union gives an empty mask.
  draw_text(canvas, dejavu(), {0, 0, 0, 255}, 400, 10, 30.0f, "right");
  EXPECT_EQ(ink_of(canvas).pixels, 0u);

  // A line far longer than the canvas is cut at its edge.
  draw_text(canvas, dejavu(), {0, 0, 0, 255}, 0, 10, 30.0f, std::string(100000, 'W'));
  // Column 99 is the last one: the text reaches the edge and nothing is recorded past it. Layout
  // stops once the pen passes 130, so the length of the string costs little.
  EXPECT_EQ(ink_of(canvas).right, 99);
}

TEST(FrameText, ChineseTextHasGlyphsInTheFrameFont) {
  const FrameFontRef font = frame_font();
  ASSERT_TRUE(font);
  const CoverageMask han = text_coverage(font, "水印", 0, 0, 40.0f, 200, 100);
  // Switching fonts on one thread also makes the thread's cached face close and reopen over the
  // other font's bytes.
  const CoverageMask missing = text_coverage(dejavu(), "水印", 0, 0, 40.0f, 200, 100);
  std::size_t han_ink = 0, missing_ink = 0;
  for (auto c : han.coverage) han_ink += c > 0;
  for (auto c : missing.coverage) missing_ink += c > 0;
  EXPECT_GT(han_ink, 0u);
  // Only the amounts of ink are compared, which is enough to tell real characters from placeholder
  // boxes.
  EXPECT_NE(han_ink, missing_ink) << "Noto draws the characters, DejaVu its missing-glyph box";
}

TEST(FrameText, ThreadsDrawTheSameMask) {
  const FrameFontRef font = frame_font();
  // The fractional x and y make the outlines shift by part of a pixel, so that step is compared
  // across threads too.
  const CoverageMask expected =
      text_coverage(font, "Canon EOS R5 水印", 3.5f, 2.25f, 33.0f, 600, 80);
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed.
  std::vector<int> same(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        const CoverageMask m =
            text_coverage(font, "Canon EOS R5 水印", 3.5f, 2.25f, 33.0f, 600, 80);
        // Counts the matching rounds, so a thread whose masks all agree ends at 20.
        same[i] += m.coverage == expected.coverage && m.left == expected.left;
      }
    });
  }
  // The counts may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, std::vector<int>(4, 20));
}

}  // namespace
}  // namespace vorpix
