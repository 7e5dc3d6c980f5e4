#include "backend/imaging/orientation.h"

#include <gtest/gtest.h>

#include <array>

#include <opencv2/imgcodecs.hpp>

#include "backend/imaging/decode.h"
#include "backend/imaging/decode_internal.h"
#include "backend/imaging/display_decode.h"
#include "backend/imaging/thumbnail.h"
#include "backend/imaging/upright.h"
#include "support/exif_builder.h"
#include "support/imaging_fixtures.h"

namespace vorpix {
namespace {

using namespace imaging_fixtures;
namespace fs = std::filesystem;
using imaging_internal::fitted_size;
using imaging_internal::orient;
using imaging_internal::read_exif_orientation;

// Pixels named by one letter each, stored in the red channel.
DecodedImage letters(std::uint32_t w, std::uint32_t h, std::string_view names) {
  DecodedImage img{w, h, {}};
  for (char c : names) img.pixels.insert(img.pixels.end(), {static_cast<std::uint8_t>(c), 0, 0});
  return img;
}

std::string names_of(const DecodedImage& img) {
  std::string s;
  for (std::size_t i = 0; i < img.pixels.size(); i += 3)
    s.push_back(static_cast<char>(img.pixels[i]));
  return s;
}

TEST(Orient, EightTransformsOfAThreeByTwoImage) {
  // A B C
  // D E F
  struct Case {
    std::uint32_t value, w, h;
    const char* rows;
  };
  const Case cases[] = {{1, 3, 2, "ABCDEF"}, {2, 3, 2, "CBAFED"},    {3, 3, 2, "FEDCBA"},
                        {4, 3, 2, "DEFABC"}, {5, 2, 3, "ADBECF"},    {6, 2, 3, "DAEBFC"},
                        {7, 2, 3, "FCEBDA"}, {8, 2, 3, "CFBEAD"},    {0, 3, 2, "ABCDEF"},
                        {9, 3, 2, "ABCDEF"}, {65535, 3, 2, "ABCDEF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const DecodedImage out = orient(letters(3, 2, "ABCDEF"), c.value);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    EXPECT_EQ(names_of(out), c.rows);
  }
  // The two transposing cases on a 2 x 1 image.
  EXPECT_EQ(names_of(orient(letters(2, 1, "AB"), 5)), "AB");
  EXPECT_EQ(names_of(orient(letters(2, 1, "AB"), 7)), "BA");
  // Large enough to cross tile borders: rotating four times gives the source back.
  DecodedImage big = gradient_image(301, 177);
  DecodedImage turned = big;
  for (int i = 0; i < 4; ++i) turned = orient(std::move(turned), 6);
  EXPECT_EQ(turned.pixels, big.pixels);
}

TEST(ExifOrientation, ReadsOnlyIntegerTypesOfIfd0) {
  TempDir dir;
  const std::string jpeg = jpeg_of(gradient_image(16, 8));
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t expect;
  };
  const Case cases[] = {{"s1.jpg", with_orientation(jpeg, 1), 1},
                        {"s3.jpg", with_orientation(jpeg, 3), 3},
                        {"s6.jpg", with_orientation(jpeg, 6), 6},
                        {"s8.jpg", with_orientation(jpeg, 8), 8},
                        {"b6.jpg", with_orientation(jpeg, 6, ExifType::byte), 6},
                        {"l5.jpg", with_orientation(jpeg, 5, ExifType::long_), 5},
                        {"a6.jpg", with_orientation(jpeg, 6, ExifType::ascii), 1},
                        {"none.jpg", jpeg, 1},
                        {"junk.jpg", "not an image", 1},
                        {"empty.jpg", "", 1}};
  for (const Case& c : cases) {
    write_bytes(dir / c.name, c.bytes);
    EXPECT_EQ(read_exif_orientation(dir / c.name), c.expect) << c.name;
  }
  EXPECT_EQ(read_exif_orientation(dir / "missing.jpg"), 1u);
}

// Reading a JPEG's EXIF block in place must give what the full reader gives
// for the same file, whether it takes the plain case itself or hands over.
TEST(ExifOrientation, InPlaceReadingAgreesWithTheFullReader) {
  using namespace vorpix::testing;
  TempDir dir;
  const std::string jpeg = jpeg_of(gradient_image(16, 8));
  auto tiff = [](std::vector<std::vector<ExifEntry>> chain, bool big_endian = false) {
    ExifBuilder b;
    b.chain = std::move(chain);
    b.big_endian = big_endian;
    return b.build();
  };
  const ExifEntry make = ascii(271, "Maker");
  const ExifEntry two_shorts{0x0112, 3, 2, {3, 6}, {}, {}, false};
  const ExifEntry one_byte{0x0112, 1, 1, {}, std::string("\x06", 1), {}, false};
  // An entry count that runs past the end of the block: the full reader
  // still finds the entries that are there.
  std::string overrun = tiff({{make, short_value(0x0112, 6)}});
  overrun[8] = static_cast<char>(200);
  const std::string comment("\xFF\xFE\x00\x05hi!", 7);
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t expect;
  };
  const Case cases[] = {
      {"le6.jpg", jpeg_with_exif(jpeg, tiff({{make, short_value(0x0112, 6)}})), 6},
      {"be8.jpg", jpeg_with_exif(jpeg, tiff({{make, short_value(0x0112, 8)}}, true)), 8},
      {"two.jpg", jpeg_with_exif(jpeg, tiff({{two_shorts}})), 3},
      {"byte.jpg", jpeg_with_exif(jpeg, tiff({{one_byte}})), 6},
      {"long.jpg", jpeg_with_exif(jpeg, tiff({{long_value(0x0112, 5)}})), 5},
      {"nine.jpg", jpeg_with_exif(jpeg, tiff({{short_value(0x0112, 9)}})), 9},
      {"sub.jpg",
       jpeg_with_exif(
           jpeg, tiff({{make, short_value(0x0112, 3), exif_pointer({rational(33437, 28, 10)})}})),
       3},
      {"thumb.jpg", jpeg_with_exif(jpeg, tiff({{make}, {short_value(0x0112, 6)}})), 1},
      {"first.jpg",
       jpeg_with_exif(jpeg_with_exif(jpeg, tiff({{short_value(0x0112, 3)}})),
                      tiff({{short_value(0x0112, 6)}})),
       6},
      {"twice.jpg", jpeg_with_exif(jpeg, tiff({{short_value(0x0112, 6), short_value(0x0112, 3)}})),
       6},
      {"overrun.jpg", jpeg_with_exif(jpeg, overrun), 6},
      {"after-comment.jpg",
       std::string(jpeg_with_exif(jpeg, tiff({{short_value(0x0112, 6)}}))).insert(2, comment), 6},
      {"none.jpg", jpeg, 1},
      {"junk.jpg", "not an image", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / c.name, c.bytes);
    const std::uint32_t full = read_exif_orientation(dir / c.name);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                              c.bytes.size());
    EXPECT_EQ(read_exif_orientation(dir / c.name, bytes), full);
    EXPECT_EQ(full, c.expect);
  }
  // The plain case is read from the bytes at hand, not from the file.
  write_bytes(dir / "plain.jpg", jpeg);
  const std::string turned = jpeg_with_exif(jpeg, tiff({{short_value(0x0112, 6)}}));
  EXPECT_EQ(read_exif_orientation(
                dir / "plain.jpg",
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(turned.data()),
                                              turned.size())),
            6u);
}

TEST(ExifOrientation, FittedSizes) {
  struct Case {
    std::uint32_t w, h, max, ew, eh;
  };
  const Case cases[] = {{5472, 3648, 1600, 1599, 1066},  // single-precision truncation
                        {3000, 4000, 1600, 1200, 1600},
                        {3000, 3, 1600, 1600, 1},
                        {10, 10, 0, 1, 1}};
  for (const Case& c : cases) {
    const auto [w, h] = fitted_size(c.w, c.h, c.max);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h;
  }
}

TEST(ExifOrientation, RotatesThenFits) {
  TempDir dir;
  write_bytes(dir / "o6.jpg", with_orientation(jpeg_of(gradient_image(8, 8)), 6));
  write_bytes(dir / "o1.jpg", with_orientation(jpeg_of(gradient_image(8, 8)), 1));
  const DecodedImage landscape{4000, 3000, std::vector<std::uint8_t>(4000u * 3000u * 3u, 50)};

  const DecodedImage upright = apply_exif_orientation(dir / "o6.jpg", landscape, false, 1600);
  EXPECT_EQ(upright.width, 3000u);
  EXPECT_EQ(upright.height, 4000u);
  const DecodedImage fitted = apply_exif_orientation(dir / "o6.jpg", landscape, true, 1600);
  EXPECT_EQ(fitted.width, 1200u);
  EXPECT_EQ(fitted.height, 1600u);
  EXPECT_EQ(fitted.pixels, std::vector<std::uint8_t>(1200u * 1600u * 3u, 50));

  // A larger side equal to max_side is left alone, and so is anything when
  // resize is off; max_side 0 fits into a single pixel.
  const DecodedImage small = gradient_image(1600, 900);
  EXPECT_EQ(apply_exif_orientation(dir / "o1.jpg", small, true, 1600).pixels, small.pixels);
  EXPECT_EQ(apply_exif_orientation(dir / "o1.jpg", small, false, 10).width, 1600u);
  const DecodedImage dot = apply_exif_orientation(dir / "o1.jpg", small, true, 0);
  EXPECT_EQ(dot.width, 1u);
  EXPECT_EQ(dot.height, 1u);
}

TEST(DisplayDecode, JpegAndHeicComeUpright) {
  TempDir dir;
  // Red top left, green top right, blue bottom left, white bottom right;
  // rotated a quarter turn clockwise, blue comes to the top left.
  write_bytes(dir / "q.jpg", with_orientation(jpeg_of(quadrant_image(64, 32)), 6));
  ASSERT_TRUE(make_heic(dir / "q.jpg", dir / "q.heic"))
      << "heif-enc (libheif-examples) is required";
  for (const char* name : {"q.jpg", "q.heic"}) {
    SCOPED_TRACE(name);
    auto img = decode_display_image(dir / name, false, 0);
    ASSERT_TRUE(img) << img.error();
    ASSERT_EQ(img->width, 32u);
    ASSERT_EQ(img->height, 64u);
    auto at = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t* p = &img->pixels[(std::size_t{y} * img->width + x) * 3];
      return std::array<int, 3>{p[0], p[1], p[2]};
    };
    auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
      for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > 40) return false;
      return true;
    };
    EXPECT_TRUE(near(at(4, 4), {0, 0, 255}));       // blue
    EXPECT_TRUE(near(at(27, 4), {255, 0, 0}));      // red
    EXPECT_TRUE(near(at(4, 59), {255, 255, 255}));  // white
    EXPECT_TRUE(near(at(27, 59), {0, 255, 0}));     // green
  }
  auto fitted = decode_display_image(dir / "q.jpg", true, 16);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->width, 8u);
  EXPECT_EQ(fitted->height, 16u);
}

TEST(DisplayDecode, PngWithoutExifIsUnchanged) {
  TempDir dir;
  const DecodedImage src = gradient_image(20, 10);
  cv::Mat rgb(10, 20, CV_8UC3, const_cast<std::uint8_t*>(src.pixels.data()));
  std::vector<std::uint8_t> swapped(src.pixels);
  for (std::size_t i = 0; i < swapped.size(); i += 3) std::swap(swapped[i], swapped[i + 2]);
  ASSERT_TRUE(cv::imwrite((dir / "p.png").string(), cv::Mat(10, 20, CV_8UC3, swapped.data())));
  auto img = decode_display_image(dir / "p.png", true, 1600);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->pixels, src.pixels);
}

TEST(DisplayDecode, RawPrefersTheEmbeddedPreviewThenDevelops) {
  TempDir dir;
  // Both an embedded JPEG (40x30) and, through LibRaw, nothing else: the
  // preview is taken without any development.
  write_bytes(dir / "p.cr2", filler(1000) + jpeg_of(gradient_image(40, 30)) + filler(10));
  auto preview = decode_display_image(dir / "p.cr2", false, 0);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->width, 40u);

  // No preview in a DNG: the full development is the last source.
  write_bytes(dir / "r.dng", ramp_dng());
  auto developed = decode_display_image(dir / "r.dng", true, 32);
  ASSERT_TRUE(developed) << developed.error();
  EXPECT_EQ(developed->width, 32u);
  EXPECT_EQ(developed->height, 32u);

  // A portrait RAW is turned upright exactly once.
  write_bytes(dir / "portrait.dng", ramp_dng(96, 64, 6));
  auto stored = decode_image(dir / "portrait.dng");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->width, 96u);
  EXPECT_EQ(stored->height, 64u);
  auto upright = decode_display_image(dir / "portrait.dng", false, 0);
  ASSERT_TRUE(upright) << upright.error();
  EXPECT_EQ(upright->width, 64u);
  EXPECT_EQ(upright->height, 96u);
  // The dark left edge of the sensor is at the top after a clockwise turn.
  const auto grey = [&](std::uint32_t x, std::uint32_t y) {
    return upright->pixels[(std::size_t{y} * 64 + x) * 3 + 1];
  };
  EXPECT_LT(grey(32, 4), grey(32, 90));

  write_bytes(dir / "x.orf", filler(500));
  auto none = decode_display_image(dir / "x.orf", true, 100);
  ASSERT_FALSE(none);
  const std::string& e = none.error();
  EXPECT_EQ(e.rfind("系统 RAW 预览解码失败：请确认 Windows Raw Image Extension 已安装", 0), 0u)
      << e;
  const std::string chain_start = "；纯 RAW 暂未找到内嵌 JPEG 预览图；LibRaw RAW 显影失败：";
  EXPECT_NE(e.find(chain_start), std::string::npos) << e;
  EXPECT_NE(e.find("；系统 RAW 显影失败："), std::string::npos) << e;

  auto gone = decode_display_image(dir / "gone.nef", true, 100);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "读取 RAW 文件失败: No such file or directory (os error 2)；读取 RAW 文件失败: No such "
            "file or directory (os error 2)");
}

// Every file of tests/fixtures/make_oriented_images.sh shows the same upright
// 48 x 32 picture once its orientation is applied: red, green, blue and
// white quadrants (top left, top right, bottom left, bottom right). A decoder
// that turns the image by itself (and the EXIF step a second time) puts the
// quadrants elsewhere or swaps the sides.
TEST(Orientation, EveryFormatComesUprightExactlyOnce) {
  TempDir dir;
  ASSERT_EQ(run_program({"bash", fixture_script("make_oriented_images.sh").string(), dir.str()}),
            0);
  struct Format {
    const char* suffix;
    bool grey;
  };
  const Format formats[] = {{".jpg", false}, {".png", false},       {".webp", false},
                            {".tif", false}, {"-16bit.tif", false}, {"-grey.tif", true},
                            {".heic", false}};
  using Rgb = std::array<int, 3>;
  const Rgb quadrants[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  auto check = [&](const DecodedImage& img, std::uint32_t w, std::uint32_t h, bool grey) {
    ASSERT_EQ(img.width, w);
    ASSERT_EQ(img.height, h);
    for (int q = 0; q < 4; ++q) {
      const std::uint32_t x = (q % 2) ? w * 3 / 4 : w / 4, y = (q / 2) ? h * 3 / 4 : h / 4;
      const std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 3];
      Rgb want = quadrants[q];
      if (grey) want.fill((19595 * want[0] + 38470 * want[1] + 7471 * want[2] + 32768) >> 16);
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(p[c], want[c], 40) << "quadrant " << q << " channel " << c;
    }
  };
  for (int o = 1; o <= 8; ++o) {
    for (const Format& f : formats) {
      const fs::path path = dir / ("o" + std::to_string(o) + f.suffix);
      SCOPED_TRACE(path.filename().string());
      // The analysis: the photo upright and fitted into 2048, and fitted
      // smaller (JPEGs are then decoded in bands straight into the fit).
      auto analysed = decode_upright(path, 2048);
      ASSERT_TRUE(analysed) << analysed.error();
      check(analysed->image, 48, 32, f.grey);
      auto small = decode_upright(path, 24);
      ASSERT_TRUE(small) << small.error();
      check(small->image, 24, 16, f.grey);
      // The thumbnails, resampled through the orientation.
      auto thumb = thumbnail_jpeg(path, path.string(), 24);
      ASSERT_TRUE(thumb) << thumb.error().text;
      auto shown = imaging_internal::decode_jpeg_stream(
          std::span(reinterpret_cast<const std::uint8_t*>(thumb->data()), thumb->size()));
      ASSERT_TRUE(shown) << shown.error();
      check(*shown, 24, 16, f.grey);
    }
  }
}

}  // namespace
}  // namespace vorpix
