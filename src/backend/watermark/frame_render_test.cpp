/*
 * Tests the path from a photo file to the framed JPEG, and its encoding and preview steps on their
 * own. The results are inspected in two ways: frame_of reads the header bytes for what a decoder
 * hides, such as sampling and metadata, and OpenCV decodes the pixels for size and colour.
 */
#include "backend/watermark/frame_render.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/imaging/display_decode.h"
#include "support/exif_builder.h"
#include "support/imaging_fixtures.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

using namespace testing;
using imaging_fixtures::gradient_image;
using imaging_fixtures::jpeg_of;

// Wraps the bytes without copying; cv::Mat takes a non-const pointer, but imdecode just reads
// through it. The result is in BGR order.
cv::Mat decode(const std::string& jpeg) {
  return cv::imdecode(
      cv::Mat(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data())),
      cv::IMREAD_COLOR);
}

// The frame header of a JPEG: its marker and each component's sampling factors.
struct JpegFrame {
  int marker = 0;
  std::vector<int> sampling;
  bool has_exif = false;
};

JpegFrame frame_of(const std::string& jpeg) {
  JpegFrame frame;
  // Skips the two-byte start marker. Each segment is then a marker of two bytes and a big-endian
  // length that counts itself but not the marker, hence the step of 2 + length.
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
    const int marker = static_cast<unsigned char>(jpeg[at + 1]);
    const std::size_t length =
        (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    if (marker == 0xE1) frame.has_exif = true;
    if (marker >= 0xC0 && marker <= 0xC2) {
      frame.marker = marker;
      // Marker, length, precision, height and width take 2 + 2 + 1 + 2 + 2 = 9 bytes before the
      // component count. Each component then has three bytes, and the second holds its sampling
      // factors; 0x11 means 1 x 1.
      const int components = static_cast<unsigned char>(jpeg[at + 9]);
      for (int c = 0; c < components; ++c) {
        frame.sampling.push_back(static_cast<unsigned char>(jpeg[at + 10 + 3 * c + 1]));
      }
      break;
    }
    at += 2 + length;
  }
  return frame;
}

TEST(FrameRender, EncodesBaselineFullChromaWithoutMetadataAndDropsAlpha) {
  // An alpha of 0 makes the difference visible: compositing would replace the colour with the
  // background.
  RgbaImage canvas = make_canvas(32, 16, {200, 50, 50, 0});
  const auto jpeg = encode_watermark_jpeg(canvas);
  ASSERT_TRUE(jpeg) << jpeg.error();
  const JpegFrame frame = frame_of(*jpeg);
  EXPECT_EQ(frame.marker, 0xC0) << "baseline";
  EXPECT_EQ(frame.sampling, (std::vector<int>{0x11, 0x11, 0x11})) << "4:4:4";
  EXPECT_FALSE(frame.has_exif);
  const cv::Mat back = decode(*jpeg);
  // at() takes the row first, and index 2 is red. The tolerance of 2 allows for lossy coding.
  const cv::Vec3b bgr = back.at<cv::Vec3b>(8, 16);
  EXPECT_NEAR(bgr[2], 200, 2) << "a transparent pixel keeps its colour";
  EXPECT_NEAR(bgr[1], 50, 2);

  EXPECT_EQ(encode_watermark_jpeg(RgbaImage{}).error(), "encode jpeg failed: empty image");
}

TEST(FrameRender, PreviewIsFittedIntoItsLongestSide) {
  const DecodedImage big{6000, 4000, std::vector<std::uint8_t>(6000 * 4000 * 3, 77)};
  const DecodedImage fitted = fit_preview(big, 1400);
  EXPECT_EQ(fitted.width, 1400u);
  EXPECT_EQ(fitted.height, 933u) << "4000 x 1400 / 6000 = 933.33";
  const DecodedImage small{300, 200, std::vector<std::uint8_t>(300 * 200 * 3, 77)};
  EXPECT_EQ(fit_preview(small, 1400).width, 300u);
}

TEST(FrameRender, RendersAPhotoFileForPreviewAndExport) {
  // The folder holds no assets/logos, so these frames also have to render without a logo file.
  TempDir dir;
  ExifBuilder exif;
  exif.chain = {{ascii(271, "Canon"), ascii(272, "EOS R5"),
                 exif_pointer({rational(33437, 28, 10), rational(33434, 1, 250)})}};
  write_bytes(dir / "IMG_1.jpg",
              jpeg_with_exif(jpeg_of(gradient_image(3000, 2000), 90), exif.build()));

  const auto preview = render_watermark_jpeg(dir.path(), dir / "IMG_1.jpg", "A", true, 1400);
  ASSERT_TRUE(preview) << preview.error();
  const cv::Mat small = decode(*preview);
  EXPECT_EQ(small.cols, 1400);
  EXPECT_EQ(small.rows, 933 + 182) << "the photo fitted into 1400, then a bar of 0.13 x 1400";
  EXPECT_EQ(frame_of(*preview).sampling, (std::vector<int>{0x11, 0x11, 0x11}));

  const auto full = render_watermark_jpeg(dir.path(), dir / "IMG_1.jpg", "D_clean", false, 0);
  ASSERT_TRUE(full) << full.error();
  const cv::Mat large = decode(*full);
  // The border is 0.05 x 2000 = 100 on each side, and the caption strip adds 72 below.
  EXPECT_EQ(large.cols, 3000 + 2 * 100);
  EXPECT_EQ(large.rows, 2000 + 2 * 100 + 72);
  EXPECT_FALSE(frame_of(*full).has_exif) << "the photo's EXIF is not carried over";
}

TEST(FrameRender, AnUndecodablePhotoFailsWithTheDecodersText) {
  TempDir dir;
  write_bytes(dir / "broken.jpg", "\xFF\xD8 this is not a JPEG");
  const auto rendered = render_watermark_jpeg(dir.path(), dir / "broken.jpg", "A", true, 1400);
  ASSERT_FALSE(rendered);
  // The expected text comes from the decoder itself, so the test does not depend on its wording.
  const auto decoded = decode_display_image(dir / "broken.jpg", true, 1400);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(rendered.error(), decoded.error());
}

}  // namespace
}  // namespace vorpix
