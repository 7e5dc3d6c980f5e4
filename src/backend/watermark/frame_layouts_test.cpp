/*
 * Checks the frame layouts at two levels. The plan tests compare computed sizes and places with
 * values worked out by hand, for a large photo and for a small one where the minimum sizes take
 * over. The drawing tests then render a 600 x 400 photo of one colour through render_watermark and
 * probe single pixels, so a wrong offset shows up as a wrong colour. Text is checked without
 * reading it: the same frame is drawn with and without the font, and the pixels that differ must
 * lie where the text belongs. A last test writes one JPEG per template to a folder.
 */
#include "backend/watermark/frame_layouts.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/watermark/frame_render.h"
#include "backend/watermark/frame_templates.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

using testing::TempDir;
using testing::write_bytes;

// With a ratio of 0.13 the bar is 0.13 x 4000 = 520 high and is added to the photo's height, 3000
// + 520. The middle of the bar is 3000 + 260 = 3260: the title starts its own size above it (3260
// - 42) and the parameters 4 below it. The logo takes 0.55 x 520 = 286.
TEST(FramePlans, StandardBarMatchesTheWorkedSizes) {
  const BottomBarPlan a = plan_bottom_bar(4000, 3000, 0.13f);
  EXPECT_EQ(a.bar_height, 520u);
  EXPECT_EQ(a.canvas_width, 4000u);
  EXPECT_EQ(a.canvas_height, 3520u);
  EXPECT_EQ(a.title_size, 42.0f);
  EXPECT_EQ(a.params_size, 28.0f);
  EXPECT_EQ(a.pad, 160);
  EXPECT_EQ(a.title, (Point{160, 3218}));
  EXPECT_EQ(a.params, (Point{160, 3264}));
  EXPECT_EQ(a.logo_height, 286u);

  // 0.1 is the ratio render_watermark passes for the slim bar: 0.1 x 4000 = 400.
  EXPECT_EQ(plan_bottom_bar(4000, 3000, 0.1f).bar_height, 400u);

  const BottomBarPlan small = plan_bottom_bar(600, 400, 0.13f);
  EXPECT_EQ(small.bar_height, 88u) << "0.13 x 600 = 78 is below the least bar";
  // On the small bar the text sizes are shares of its height, 0.22 x 88 and 0.15 x 88. The same
  // shares of 520 would give 114.4 and 78, far above the 42 and 28 expected there, so both photo
  // sizes are needed to cover the rule. These products have no exact float value, hence the
  // tolerant comparison.
  EXPECT_FLOAT_EQ(small.title_size, 19.36f);
  EXPECT_FLOAT_EQ(small.params_size, 13.2f);
  EXPECT_EQ(small.pad, 24);
}

// Works through the plans of the other families. The expected numbers are linked: changing one
// margin or border moves the canvas size and the positions derived from it, and the pixel tests
// further down rely on the same offsets.
TEST(FramePlans, DecoratedLayoutsMatchTheWorkedSizes) {
  const FrostedPlan c = plan_frosted(4000, 3000, false);
  EXPECT_EQ(c.band_height, 230u);
  EXPECT_EQ(c.band_top, 2770u);
  EXPECT_EQ(c.margin, 68u);
  EXPECT_EQ(c.label_size, 17.0f);
  EXPECT_EQ(c.title_size, 38.0f);
  EXPECT_EQ(c.detail_size, 23.0f);
  // The rule lies 92 above the photo's bottom edge, 3000 - 92 = 2908; on a photo 400 high the same
  // distance gives row 308.
  EXPECT_EQ(c.rule_y, 2908u);
  EXPECT_EQ(c.logo_height, 69u);
  EXPECT_EQ(plan_frosted(4000, 3000, true).band_height, 170u);
  const FrostedPlan c_small = plan_frosted(600, 400, false);
  EXPECT_EQ(c_small.band_height, 124u);
  EXPECT_EQ(c_small.band_top, 276u);
  EXPECT_EQ(c_small.margin, 22u);
  // band_top is unsigned, so subtracting a taller band from a height of 60 would wrap to a huge
  // row number unless the plan stops at 0.
  const FrostedPlan c_short = plan_frosted(600, 60, false);
  EXPECT_EQ(c_short.band_top, 0u) << "a band taller than the photo covers all of it";

  // The border goes around all four sides and the caption strip adds 72 below: 3000 + 2 x 150 + 72
  // = 3372. Caption and logo start 18 and 8 below the photo's bottom edge at 3150, and the logo is
  // 0.9 x 150 = 135 high.
  const PassePartoutPlan d = plan_passe_partout(4000, 3000);
  EXPECT_EQ(d.border, 150u);
  EXPECT_EQ(d.canvas_width, 4300u);
  EXPECT_EQ(d.canvas_height, 3372u);
  EXPECT_EQ(d.caption, (Point{150, 3168}));
  EXPECT_EQ(d.caption_size, 34.0f);
  EXPECT_EQ(d.logo_height, 135u);
  EXPECT_EQ(d.logo_y, 3158);
  EXPECT_EQ(plan_passe_partout(600, 400).border, 24u);

  // Across the page come margin, photo, half a margin, column and half a margin: 160 + 4000 + 80 +
  // 430 + 80 = 4750. The column therefore starts at 4240. The stripe is inset by 8 on both sides,
  // 430 - 16 = 414, and the text by 26, which also ends the rule at 4670 - 26 = 4644.
  const MagazinePlan f = plan_magazine(4000, 3000);
  EXPECT_EQ(f.side_width, 430u);
  EXPECT_EQ(f.margin, 160u);
  EXPECT_EQ(f.bottom_strip, 120u);
  EXPECT_EQ(f.canvas_width, 4750u);
  EXPECT_EQ(f.canvas_height, 3440u);
  EXPECT_EQ(f.column, (Box{4240, 160, 430, 3060}));
  EXPECT_EQ(f.stripe, (Box{4248, 168, 414, 3}));
  EXPECT_EQ(f.text_x, 4266);
  EXPECT_EQ(f.small_size, 22.0f);
  EXPECT_EQ(f.title_size, 48.0f);
  EXPECT_EQ(f.body_size, 26.0f);
  // Rule and logo are placed upwards from the photo's bottom edge at 160 + 3000 = 3160, by 92 and
  // 70.
  EXPECT_EQ(f.rule_y, 3068);
  EXPECT_EQ(f.rule_end_x, 4644);
  EXPECT_EQ(f.logo, (Point{4266, 3090}));
  const MagazinePlan f_small = plan_magazine(600, 400);
  EXPECT_EQ(f_small.side_width, 180u);
  EXPECT_EQ(f_small.margin, 42u);
  EXPECT_EQ(f_small.bottom_strip, 48u);
  // Even for this tiny photo the margin is 42, so the photo's bottom edge is at 62 and both
  // offsets would lead above the top of the page.
  const MagazinePlan f_tiny = plan_magazine(10, 20);
  EXPECT_FALSE(f_tiny.rule_y) << "42 + 20 is below 92";
  EXPECT_FALSE(f_tiny.logo) << "42 + 20 is below 70";

  // The border does not scale: 10 on each side and on top, 34 below. The 600 x 400 photo gets the
  // same 20 and 44 extra pixels.
  const ThinBorderPlan g = plan_thin_border(4000, 3000);
  EXPECT_EQ(g.canvas_width, 4020u);
  EXPECT_EQ(g.canvas_height, 3044u);

  // The inset surrounds the photo and the strip comes below it: 3000 + 2 x 110 + 600 = 3820.
  const PlaybackPlan h = plan_playback(4000, 3000);
  EXPECT_EQ(h.inset, 110u);
  EXPECT_EQ(h.bottom_strip, 600u);
  EXPECT_EQ(h.canvas_width, 4220u);
  EXPECT_EQ(h.canvas_height, 3820u);
  EXPECT_EQ(h.arm, 86.0f);
  EXPECT_EQ(h.title_size, 34.0f);
  EXPECT_EQ(h.small_size, 24.0f);
  const PlaybackPlan h_small = plan_playback(600, 400);
  EXPECT_EQ(h_small.inset, 34u);
  EXPECT_EQ(h_small.bottom_strip, 132u);
  EXPECT_FLOAT_EQ(h_small.arm, 28.0f);
}

// A 600 x 400 photo of one colour, a full EXIF record and a logo folder
// whose default.png is a 40 x 10 block of magenta.
class Frames : public ::testing::Test {
 protected:
  static constexpr Rgba kPhoto{90, 120, 150, 255};
  // Red and blue are equal, so the colour reads the same in OpenCV's BGRA order and in the
  // canvas's RGBA order.
  static constexpr Rgba kLogo{255, 0, 255, 255};

  // default.png is the sole logo in the folder, so the Canon photo has to fall back to it. Its 4:1
  // shape makes each expected logo width four times the height, and a block of one colour keeps
  // that colour when scaled.
  Frames() {
    std::vector<std::uint8_t> logo;
    cv::imencode(".png", cv::Mat(10, 40, CV_8UC4, cv::Scalar(255, 0, 255, 255)), logo);
    write_bytes(root / "assets/logos/default.png", std::string(logo.begin(), logo.end()));
    photo = DecodedImage{600, 400, std::vector<std::uint8_t>(600 * 400 * 3)};
    for (std::size_t i = 0; i < photo.pixels.size(); i += 3) {
      photo.pixels[i] = kPhoto.r;
      photo.pixels[i + 1] = kPhoto.g;
      photo.pixels[i + 2] = kPhoto.b;
    }
    exif = {"Canon", "EOS R5",  "RF24-70mm", "50 mm",
            "f/2.8", "1/250 s", "100",       "2024-05-01 09:03:07"};
  }

  // Draws through the public entry point, so the id is parsed as in production. Without a usable
  // system font, frame_font() gives null as well, both variants come out the same and the text
  // checks fail for lack of ink.
  RgbaImage draw(std::string_view id, bool with_font = true, const ExifInfo* other = nullptr) {
    return render_watermark(FrameContext{root.path(), with_font ? frame_font() : nullptr}, photo,
                            other ? *other : exif, id);
  }

  TempDir root;
  DecodedImage photo;
  ExifInfo exif;
};

struct TextLine {
  std::int64_t x, y;
  float size;
};

// Texts change exactly the rows each one is drawn in, from its x on: every
// pixel where the frame with the font differs from the frame without it lies
// in one of \p lines, and each line has some.
void expect_text_only_in(const RgbaImage& with, const RgbaImage& without,
                         const std::vector<TextLine>& lines, const std::string& what) {
  // A fatal assertion leaves just this helper, but that is enough to keep the loops from reading
  // one image with the other's dimensions.
  ASSERT_EQ(with.width, without.width);
  ASSERT_EQ(with.height, without.height);
  std::vector<int> hits(lines.size(), 0);
  int stray = 0;
  for (std::uint32_t y = 0; y < with.height; ++y) {
    for (std::uint32_t x = 0; x < with.width; ++x) {
      if (pixel_at(with, x, y) == pixel_at(without, x, y)) continue;
      bool placed = false;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const TextLine& l = lines[i];
        // Two pixels of slack on the left, above and below, and no limit on the right. A title at
        // y 425 with size 19.36 covers rows 423 to 452. Neighbouring lines can overlap, so a pixel
        // may count for more than one.
        if (x + 2 >= l.x && y + 2 >= l.y && y <= l.y + 1.3 * l.size + 2) {
          ++hits[i];
          placed = true;
        }
      }
      stray += !placed;
    }
  }
  // With an empty list of lines each differing pixel is stray, so the check then demands two
  // identical frames.
  EXPECT_EQ(stray, 0) << what << ": ink outside the text lines";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_GT(hits[i], 0) << what << ": no ink in line " << i;
  }
}

TEST_F(Frames, StandardBarDrawsBrandParametersAndLogo) {
  const RgbaImage a = draw("A");
  ASSERT_EQ(a.width, 600u);
  ASSERT_EQ(a.height, 488u);
  EXPECT_EQ(pixel_at(a, 300, 200), kPhoto);
  EXPECT_EQ(pixel_at(a, 5, 480), kOpaqueWhite);
  // Logo: height trunc(0.55 x 88) = 48, width 192; right edge at 600 - 24.
  EXPECT_EQ(pixel_at(a, 600 - 24 - 1, 400 + 20 + 24), kLogo);
  // The logo is centred in the bar, (88 - 48) / 2 = 20 rows below its top, and 24 rows further is
  // its middle. It covers columns 384 to 575, so column 383 must still be white.
  EXPECT_EQ(pixel_at(a, 600 - 24 - 192, 400 + 20 + 24), kLogo);
  EXPECT_EQ(pixel_at(a, 600 - 24 - 193, 400 + 20 + 24), kOpaqueWhite);
  // mid = 444: title at 444 - 19, parameters at 448.
  expect_text_only_in(a, draw("A", false), {{24, 425, 19.36f}, {24, 448, 13.2f}}, "A");

  // The parameters lead with the lens, and only the brand-only slim bar drops them.
  for (const char* same : {"E_full", "Z", "A_clean", "", "b_full", "BB", "_C"}) {
    // An id that names no family falls back to the standard bar. Letters are compared by case, so
    // b_full is not the slim bar, and A_clean keeps its parameters because this family ignores the
    // suffix.
    EXPECT_EQ(draw(same).pixels, a.pixels) << "id '" << same << "' draws like A";
  }
  const RgbaImage b_clean = draw("B_clean");
  // 0.1 x 600 = 60 is raised to the same least height of 88, which is why the title sits where it
  // does in A.
  expect_text_only_in(b_clean, draw("B_clean", false), {{24, 425, 19.36f}}, "B_clean");
  EXPECT_NE(draw("B_full").pixels, b_clean.pixels);
  EXPECT_EQ(draw("B").pixels, draw("B_x").pixels) << "only _clean selects the brand-only bar";

  // Neither make nor model: no title, only the parameters.
  ExifInfo no_camera = exif;
  no_camera.make.clear();
  no_camera.model.clear();
  expect_text_only_in(draw("A", true, &no_camera), draw("A", false, &no_camera), {{24, 448, 13.2f}},
                      "A without camera");
}

TEST_F(Frames, FrostedBandBlursDarkensAndEdgesTheBottom) {
  // Blurring a photo of one colour leaves the colour as it is, so the values in the band follow
  // from the darkening alone and can be computed exactly.
  const RgbaImage c = draw("C_full");
  ASSERT_EQ(c.width, 600u);
  ASSERT_EQ(c.height, 400u);
  EXPECT_EQ(pixel_at(c, 300, 275), kPhoto) << "above the band";
  // Darkening towards (16, 18, 20): 0.56 at the top row, 0.28 at the bottom one.
  const Rgba bottom = pixel_at(c, 300, 399);
  EXPECT_EQ(bottom, (Rgba{69, 91, 114, 255}));  // 90 x 0.72 + 16 x 0.28 = 69.28, ... 113.6
  const Rgba top_edge = pixel_at(c, 300, 276);
  // The top row is darkened the most, so it can be brighter than row 290 just because a light line
  // is drawn over it.
  EXPECT_GT(top_edge.r, pixel_at(c, 300, 290).r) << "white edge line";
  EXPECT_LT(pixel_at(c, 300, 278).r, pixel_at(c, 300, 279).r) << "dark edge line";
  // The rule at 276 + 32, from x 22 to 578, is written with its alpha.
  EXPECT_EQ(pixel_at(c, 300, 308), (Rgba{255, 255, 255, 80}));
  // Column 21 is one pixel left of the margin. The rule replaces the pixels instead of blending
  // with them, and encode_watermark_jpeg later drops the alpha, so in the JPEG the rule is plain
  // white.
  EXPECT_NE(pixel_at(c, 21, 308), (Rgba{255, 255, 255, 80}));
  // Logo: height trunc(0.3 x 124) = 37, width 148, right edge at 600 - 22.
  EXPECT_EQ(pixel_at(c, 600 - 22 - 1, 276 + 43), kLogo);

  // Shares of the band height of 124: 0.1, 0.22 and 0.13.
  const float label = 12.4f, title = 27.28f, detail = 16.12f;
  expect_text_only_in(c, draw("C_full", false),
                      {{22, 276 + 22, label},
                       {22, 276 + 48, title},
                       {22, 276 + 50, detail},
                       {22, 276 + 84, detail}},
                      "C_full");
  // 0.1 x 92 = 9.2 would be the label size, but 10 is expected as its minimum; the title is 0.22 x
  // 92 = 20.24. The two detail lines are gone.
  const RgbaImage c_clean = draw("C_clean");
  // Brand-only band: 0.15 x 400 = 60 -> 92 high, top 308.
  expect_text_only_in(c_clean, draw("C_clean", false),
                      {{22, 308 + 22, 10.0f}, {22, 308 + 48, 20.24f}}, "C_clean");
}

TEST_F(Frames, PassePartoutAndThinBorder) {
  const RgbaImage d = draw("D_full");
  ASSERT_EQ(d.width, 648u);
  ASSERT_EQ(d.height, 520u);
  EXPECT_EQ(pixel_at(d, 5, 5), kOpaqueWhite);
  EXPECT_EQ(pixel_at(d, 24, 24), kPhoto);
  EXPECT_EQ(pixel_at(d, 23, 24), kOpaqueWhite);
  // Logo: 0.9 x 24 -> 21 high, 84 wide, right edge at 648 - 24, top at 24 + 400 + 8.
  EXPECT_EQ(pixel_at(d, 648 - 24 - 1, 432), kLogo);
  // Bottom left corner of the logo: the last of its 21 rows is 432 + 20 = 452.
  EXPECT_EQ(pixel_at(d, 648 - 24 - 84, 452), kLogo);
  expect_text_only_in(d, draw("D_full", false), {{24, 442, 14.0f}}, "D_full");
  EXPECT_NE(d.pixels, draw("D_clean").pixels) << "the detailed caption adds f-number and time";

  // Without EXIF there is no caption, so the font must make no difference at all.
  ExifInfo none;
  expect_text_only_in(draw("D_full", true, &none), draw("D_full", false, &none), {}, "D no EXIF");

  const RgbaImage g = draw("G");
  ASSERT_EQ(g.width, 620u);
  ASSERT_EQ(g.height, 444u);
  EXPECT_EQ(pixel_at(g, 10, 10), kPhoto);
  EXPECT_EQ(pixel_at(g, 9, 10), kOpaqueWhite);
  EXPECT_EQ(pixel_at(g, 620 - 10 - 1, 413), kLogo);  // 18 high, 72 wide at y 413
  EXPECT_EQ(pixel_at(g, 620 - 10 - 72, 430), kLogo);
  expect_text_only_in(g, draw("G", false), {{10, 414, 14.0f}}, "G");
  // The thin border has no brand-only variant; the suffix changes nothing.
  EXPECT_EQ(draw("G_clean").pixels, g.pixels);
}

TEST_F(Frames, MagazinePage) {
  const RgbaImage f = draw("F_full");
  ASSERT_EQ(f.width, 864u);
  ASSERT_EQ(f.height, 532u);
  // The column starts half a margin right of the photo's edge at 642, so x0 is 663 and the text
  // begins at 689.
  const std::int64_t m = 42, x0 = 600 + 42 + 21, tx = x0 + 26;
  EXPECT_EQ(pixel_at(f, 2, 2), (Rgba{242, 238, 230, 255}));
  EXPECT_EQ(pixel_at(f, m, m), (Rgba{226, 219, 207, 255})) << "outline on the photo's edge";
  EXPECT_EQ(pixel_at(f, m + 1, m + 1), kPhoto);
  EXPECT_EQ(pixel_at(f, x0 + 2, m + 300), (Rgba{30, 28, 25, 255}));
  // The stripe starts 8 inside the column and is 3 high, so m + 9 lies in it and m + 11 is column
  // colour again.
  EXPECT_EQ(pixel_at(f, x0 + 9, m + 9), (Rgba{196, 154, 92, 255}));
  EXPECT_EQ(pixel_at(f, x0 + 9, m + 11), (Rgba{30, 28, 25, 255}));
  EXPECT_EQ(pixel_at(f, tx + 100, m + 400 - 92), (Rgba{116, 104, 84, 255}));
  EXPECT_EQ(pixel_at(f, tx + 1, m + 400 - 70 + 1), kLogo);  // 46 high, 184 wide

  // The sizes are shares of the column width of 180: 0.08, 0.15 and 0.095. The last line stands in
  // the strip under the photo, hence its x of m.
  const std::vector<TextLine> clean_lines = {
      {tx, m + 34, 14.4f}, {tx, m + 84, 27.0f}, {tx, m + 156, 17.1f}, {m, m + 400 + 22, 17.1f}};
  std::vector<TextLine> full_lines = clean_lines;
  full_lines.push_back({tx, m + 206, 17.1f});
  expect_text_only_in(f, draw("F_full", false), full_lines, "F_full");
  expect_text_only_in(draw("F_clean"), draw("F_clean", false), clean_lines, "F_clean");
}

TEST_F(Frames, PlaybackScreen) {
  const RgbaImage h = draw("H");
  ASSERT_EQ(h.width, 668u);
  ASSERT_EQ(h.height, 600u);
  const std::int64_t p = 34;
  EXPECT_EQ(pixel_at(h, 2, 2), (Rgba{12, 14, 13, 255}));
  EXPECT_EQ(pixel_at(h, p, p + 100), (Rgba{225, 232, 218, 220}));
  EXPECT_EQ(pixel_at(h, p - 8, p + 100), (Rgba{70, 76, 68, 255}));
  EXPECT_EQ(pixel_at(h, p + 30, p + 30), (Rgba{224, 48, 40, 255}));
  EXPECT_EQ(pixel_at(h, p + 300, p + 200), (Rgba{238, 242, 232, 150})) << "centre cross";
  // The bracket starts 18 inside the photo and its arm of 28 includes the end pixel, so offset 29
  // shows the photo again.
  EXPECT_EQ(pixel_at(h, p + 18 + 28, p + 18), (Rgba{238, 242, 232, 230})) << "bracket arm end";
  EXPECT_EQ(pixel_at(h, p + 18 + 29, p + 18), kPhoto);
  EXPECT_EQ(pixel_at(h, 668 - 34 - 1, p + 400 + 28), kLogo);

  // Shares of the bottom strip of 132: 0.2 and 0.14.
  const float title = 26.4f, small = 18.48f;
  expect_text_only_in(h, draw("H", false),
                      {{p + 52, p + 22, small}, {p + 8, p + 428, title}, {p + 8, p + 474, small}},
                      "H");
}

TEST_F(Frames, WithoutExifTheLayoutsFallBack) {
  const ExifInfo none;
  // "CAMERA" alone in the title; F also shows "LENS DATA" and "PHOTO SERIES".
  ExifInfo camera_only;
  // The fallback words cannot be read from pixels, so they are supplied as EXIF values and both
  // frames must match exactly.
  camera_only.make = "CAMERA";
  for (const char* id : {"C_clean", "H"}) {
    EXPECT_EQ(draw(id, true, &none).pixels, draw(id, true, &camera_only).pixels) << id;
  }
  ExifInfo magazine_defaults = camera_only;
  magazine_defaults.lens = "LENS DATA";
  magazine_defaults.datetime = "PHOTO SERIES";
  EXPECT_EQ(draw("F_full", true, &none).pixels, draw("F_full", true, &magazine_defaults).pixels);
}

// Every template drawn on a photo with full EXIF and the shipped logo,
// written to the build folder for people to look at.
TEST(FrameGallery, EveryTemplateRendersToAJpeg) {
  const char* source = std::getenv("VORPIX_SOURCE_DIR");
  const std::filesystem::path root = source ? source : ".";
  ASSERT_TRUE(std::filesystem::exists(root / "assets/logos/default.png"));
  const std::filesystem::path out = VORPIX_FRAME_GALLERY_DIR;
  std::filesystem::create_directories(out);

  DecodedImage photo{1200, 800, std::vector<std::uint8_t>(1200 * 800 * 3)};
  for (std::uint32_t y = 0; y < 800; ++y)
    for (std::uint32_t x = 0; x < 1200; ++x) {
      std::uint8_t* px = &photo.pixels[(std::size_t{y} * 1200 + x) * 3];
      // The ramps stay within a byte: red runs from 40 to 199, green from 90 to 189 and blue from
      // 200 down to 81.
      px[0] = static_cast<std::uint8_t>(40 + x * 160 / 1200);
      px[1] = static_cast<std::uint8_t>(90 + y * 100 / 800);
      px[2] = static_cast<std::uint8_t>(200 - x * 120 / 1200);
    }
  const ExifInfo exif{"FUJIFILM", "X-T5", "XF33mmF1.4 R LM WR", "33 mm", "f/2",
                      "1/500 s",  "160",  "2024-05-01 09:03:07"};
  for (const WatermarkTemplate& t : watermark_templates()) {
    const RgbaImage canvas = render_watermark(root, photo, exif, t.id);
    const auto jpeg = encode_watermark_jpeg(canvas);
    ASSERT_TRUE(jpeg) << t.id;
    write_bytes(out / (t.id + ".jpg"), *jpeg);
    // Reading the file back shows that it was written and decodes at the canvas's size.
    const cv::Mat back = cv::imread((out / (t.id + ".jpg")).string());
    EXPECT_EQ(back.cols, static_cast<int>(canvas.width)) << t.id;
    EXPECT_EQ(back.rows, static_cast<int>(canvas.height)) << t.id;
  }
}

}  // namespace
}  // namespace vorpix
