/*
 * Checks the two built-in constants of the connection test without any network call. The image is
 * decoded from its data URL, inspected byte by byte and then run through libjpeg-turbo, and the
 * prompt is compared with its exact bytes.
 */
#include "backend/llm_provider/provider_checks.h"

#include <openssl/evp.h>
#include <turbojpeg.h>

#include <gtest/gtest.h>

namespace vorpix {
namespace {

std::string base64_decode(std::string_view text) {
  // Four base64 characters give three bytes: 8 characters ending in "==" make room for 6 bytes,
  // and 4 remain once the padding is taken off.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  std::size_t size = static_cast<std::size_t>(std::max(n, 0));
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

TEST(ConnectionTest, BuiltInImageIsAOnePixelBaselineJfifJpeg) {
  constexpr std::string_view prefix = "data:image/jpeg;base64,";
  ASSERT_TRUE(connection_test_image.starts_with(prefix));
  const std::string jpeg = base64_decode(connection_test_image.substr(prefix.size()));
  // The fixed offsets below need this length, since substr throws when its start lies past the
  // end.
  ASSERT_GT(jpeg.size(), 20u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  // The explicit length keeps the final NUL, at which a plain literal would end.
  EXPECT_EQ(jpeg.substr(6, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  // A baseline frame: 8-bit samples, 1 x 1, three components.
  const auto sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // Skips the two marker bytes and the two length bytes; then come precision 8, height 1, width 1
  // and 3 components.
  EXPECT_EQ(jpeg.substr(sof + 4, 6), std::string("\x08\x00\x01\x00\x01\x03", 6));
  EXPECT_EQ(jpeg.find("\xFF\xC2"), std::string::npos) << "not progressive";

  tjhandle tj = tjInitDecompress();
  ASSERT_NE(tj, nullptr);
  int width = 0, height = 0, subsampling = -1, colorspace = -1;
  EXPECT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                static_cast<unsigned long>(jpeg.size()), &width, &height,
                                &subsampling, &colorspace),
            0);
  unsigned char rgb[3] = {};
  EXPECT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                          static_cast<unsigned long>(jpeg.size()), rgb, 1, 0, 1, TJPF_RGB, 0),
            0)
      << tjGetErrorStr2(tj);
  tjDestroy(tj);
  EXPECT_EQ(width, 1);
  EXPECT_EQ(height, 1);
  EXPECT_EQ(colorspace, TJCS_YCbCr);
}

TEST(ConnectionTest, PromptAsksForTheFixedOneLineVerdict) {
  // Counts UTF-8 bytes, not characters: 23 up to the full-width colon and 72 of JSON.
  EXPECT_EQ(connection_test_prompt.size(), 95u);
  EXPECT_EQ(connection_test_prompt,
            "\xE5\x8F\xAA\xE8\xBE\x93\xE5\x87\xBA\xE4\xB8\x80\xE8\xA1\x8C JSON\xEF\xBC\x9A"
            R"({"verdict":"pass","reason":"连接测试","flaws":"无","fixable":"无"})");
}

}  // namespace
}  // namespace vorpix
