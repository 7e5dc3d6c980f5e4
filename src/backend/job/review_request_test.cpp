#include "backend/job/review_request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include "support/imaging_fixtures.h"

namespace vorpix {
namespace {

namespace fx = imaging_fixtures;

TEST(ReviewPrompt, BytesAndModes) {
  EXPECT_EQ(kReviewPromptCommon.size(), 356u);
  EXPECT_EQ(kReviewPromptLenient.size(), 339u);
  EXPECT_EQ(kReviewPromptStrict.size(), 534u);
  // The common part ends with its own line feed, so an empty line comes
  // before the mode's text.
  EXPECT_EQ(build_review_prompt("advanced"),
            std::string(kReviewPromptCommon) + "\n" + std::string(kReviewPromptStrict));
  EXPECT_NE(build_review_prompt("advanced").find("可修复\n\n【进阶模式 · 严格评审】"),
            std::string::npos);
  const struct {
    const char* strength;
    std::size_t bytes;
  } cases[] = {{"advanced", 891},   {"aggressive", 891}, {"standard", 696},  {"Advanced", 696},
               {"Aggressive", 696}, {"", 696},           {"advanced ", 696}, {"lenient", 696}};
  for (const auto& c : cases)
    EXPECT_EQ(build_review_prompt(c.strength).size(), c.bytes) << c.strength;
  EXPECT_TRUE(build_review_prompt("standard").ends_with("不应 reject。"));
}

TEST(ReviewImage, SizeTable) {
  const struct {
    std::uint32_t w, h, out_w, out_h;
  } cases[] = {
      {800, 600, 800, 600},   {6000, 4000, 896, 597}, {4000, 6000, 597, 896},
      {4000, 3000, 896, 672}, {6000, 1000, 894, 149}, {896, 500, 896, 500},
      {500, 896, 500, 896},   {897, 1, 896, 1},       {1, 20000, 1, 896},
  };
  for (const auto& c : cases) {
    const auto [w, h] = review_image_size(c.w, c.h);
    EXPECT_EQ(w, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.out_h) << c.w << "x" << c.h;
  }
}

// The JPEG inside a data URL: its size, after checking the URL's form.
std::pair<int, int> jpeg_size_of(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  const std::string b64 = url.substr(prefix.size());
  EXPECT_EQ(b64.size() % 4, 0u);
  EXPECT_EQ(
      b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  std::vector<unsigned char> bytes(b64.size());
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  EXPECT_GT(n, 0);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, colours = 0;
  const int rc =
      tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(n), &w, &h, &sub, &colours);
  tjDestroy(tj);
  EXPECT_EQ(rc, 0);
  return {w, h};
}

TEST(ReviewImage, DataUrlOfAnUprightShrunkPhoto) {
  fx::TempDir dir;
  // 1200 x 900 stored, turned a quarter by its EXIF: sent upright at 672 x 896.
  const auto portrait = dir / "portrait.jpg";
  fx::write_bytes(portrait, fx::with_orientation(fx::jpeg_of(fx::quadrant_image(1200, 900)), 6));
  const auto url = review_image_data_url(portrait);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(jpeg_size_of(*url), std::make_pair(672, 896));

  // Within the limit: sent at its own size.
  const auto small = review_image_data_url(fx::gradient_image(640, 480));
  ASSERT_TRUE(small.has_value()) << small.error();
  EXPECT_EQ(jpeg_size_of(*small), std::make_pair(640, 480));

  fx::write_bytes(dir / "broken.jpg", std::string(300, 'x'));
  const auto broken = review_image_data_url(dir / "broken.jpg");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("load image failed: ")) << broken.error();

  const auto empty = review_image_data_url(DecodedImage{0, 0, {}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().starts_with("encode jpeg failed: ")) << empty.error();
}

}  // namespace
}  // namespace vorpix
