/*
 * Checks what goes out with a review, without any network call: prompts are compared as whole
 * texts, and pictures are judged by unpacking the finished URL again. Table tests cover the prompt
 * choice and the size rule. The data URL test drives both overloads of review_image_data_url and
 * hands each good result to jpeg_size_of, so rotation, shrinking and encoding are checked together
 * from the final bytes.
 */
#include "backend/job/review_request.h"

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include "support/imaging_fixtures.h"

namespace vorpix {
namespace {

namespace fx = imaging_fixtures;

// The lines joined with line feeds, none after the last.
std::string lines(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* p : parts) {
    // The separator depends on out already holding text, so a last empty part adds a line feed:
    // {"a", ""} gives "a\n", but {"", "a"} gives "a".
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

TEST(ReviewPrompt, WholeTextsAndModes) {
  // The common part ends with its own line feed, so an empty line comes
  // before the mode's text.
  const std::string common =
      lines({"你是一位专业的照片质量评审员。请审查照片并返回一个 JSON "
             "对象，包含以下键：verdict、reason、flaws、fixable。",
             "- verdict: \"pass\" 或 \"reject\"", "- reason: 简短具体的判定理由",
             "- flaws: 列出所有缺陷（若无缺陷为空字符串）",
             "- fixable: 仅在 verdict 为 \"pass\" 时有意义，说明后期是否可修复", ""});
  const std::string lenient = lines(
      {"【标准模式 · 宽松评审】仅在存在明显硬伤时 reject：", "1. 严重模糊（主体完全不可辨认）",
       "2. 严重过曝或欠曝（大面积死白/死黑）", "3. 明显的构图失误（水平线大幅歪斜、主体被截断）",
       "4. 人物明显闭眼", "轻微的对焦不实、曝光偏差、构图不够完美等不应 reject。"});
  const std::string strict =
      lines({"【进阶模式 · 严格评审】请以高标准审查，以下任一情况均应 reject：",
             "1. 主体模糊、对焦偏移、运动拖影", "2. 曝光偏差（过曝死白、欠曝丢失暗部细节）",
             "3. 构图严重失衡、水平线明显歪斜、主体被裁切", "4. 人物表情不自然、闭眼、尴尬瞬间",
             "5. 背景杂乱干扰主体、出现路人/杂物", "6. 色彩异常（白平衡偏色、高 ISO 彩噪明显）",
             "7. 整体美学水准偏低，不具备保留价值", "只有在所有方面都表现良好时才判定为 pass。"});
  // Sizes are UTF-8 bytes, three for each Chinese character; a slip in the expected texts stops
  // the test here, before any mode is compared.
  ASSERT_EQ(common.size(), 356u);
  ASSERT_EQ(lenient.size(), 339u);
  ASSERT_EQ(strict.size(), 534u);
  // The middle dot and the full-width punctuation are the characters the
  // service reads, not look-alikes.
  EXPECT_NE(strict.find("\xC2\xB7"), std::string::npos);
  EXPECT_NE(lenient.find("\xE3\x80\x90"), std::string::npos);

  // Only the two exact lowercase words choose strict; a capital, a trailing space or an empty
  // strength gives lenient.
  const struct {
    const char* strength;
    bool strict;
  } cases[] = {{"advanced", true},   {"aggressive", true},  {"standard", false},
               {"Advanced", false},  {"Aggressive", false}, {"", false},
               {"advanced ", false}, {"lenient", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(build_review_prompt(c.strength), common + "\n" + (c.strict ? strict : lenient))
        << c.strength;
  }
}

// Covers both sides of the 896 limit and extreme shapes. 6000 x 1000 gives 894, not 896, because
// 149 rows at six to one span 894 columns. 1 x 20000 scales to about 0.04 columns, yet one must
// remain.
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
  // Decoding turns four characters into three bytes, so a buffer as long as the text suffices. The
  // count includes bytes for the "=" padding, so n may run up to two zero bytes past the JPEG,
  // which does not disturb reading its header.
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
  // Upright this is 900 x 1200, and 900 * 896 / 1200 = 672; ignoring the orientation would give
  // 896 x 672.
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

  // A decoded photo skips the loading step, so a 0 x 0 one has to fail under the encoder's prefix
  // instead.
  const auto empty = review_image_data_url(DecodedImage{0, 0, {}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().starts_with("encode jpeg failed: ")) << empty.error();
}

}  // namespace
}  // namespace vorpix
