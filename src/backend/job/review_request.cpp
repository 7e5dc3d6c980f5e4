/*
 * Builds the two parts of a photo review request: the prompt text and the photo as a JPEG data
 * URL. A photo given by path is admitted against the memory budget, decoded, and passed to the
 * overload for decoded images, which shrinks it if needed, encodes it and wraps it in base64.
 * Failures come back as text that names the step.
 */
#include "backend/job/review_request.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "backend/imaging/decode_claim.h"
#include "backend/imaging/display_decode.h"
#include "backend/imaging/jpeg_encode.h"
#include "backend/imaging/resample.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

constexpr std::uint32_t kReviewLongerSide = 896;
constexpr int kReviewJpegQuality = 75;

std::uint32_t rounded_side(double v) {
  const double r = std::round(v);
  // Written as a negation so that NaN also gives 1. Both limits apply before the cast, which is
  // undefined for values outside the target's range.
  if (!(r >= 1.0)) return 1;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock appends
  // but doesn't count: 5 bytes need 9, and the result is cut to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

const std::string_view kReviewPromptCommon =
    "你是一位专业的照片质量评审员。请审查照片并返回一个 JSON "
    "对象，包含以下键：verdict、reason、flaws、fixable。\n"
    "- verdict: \"pass\" 或 \"reject\"\n"
    "- reason: 简短具体的判定理由\n"
    "- flaws: 列出所有缺陷（若无缺陷为空字符串）\n"
    "- fixable: 仅在 verdict 为 \"pass\" 时有意义，说明后期是否可修复\n";

const std::string_view kReviewPromptLenient =
    "【标准模式 · 宽松评审】仅在存在明显硬伤时 reject：\n"
    "1. 严重模糊（主体完全不可辨认）\n"
    "2. 严重过曝或欠曝（大面积死白/死黑）\n"
    "3. 明显的构图失误（水平线大幅歪斜、主体被截断）\n"
    "4. 人物明显闭眼\n"
    "轻微的对焦不实、曝光偏差、构图不够完美等不应 reject。";

const std::string_view kReviewPromptStrict =
    "【进阶模式 · 严格评审】请以高标准审查，以下任一情况均应 reject：\n"
    "1. 主体模糊、对焦偏移、运动拖影\n"
    "2. 曝光偏差（过曝死白、欠曝丢失暗部细节）\n"
    "3. 构图严重失衡、水平线明显歪斜、主体被裁切\n"
    "4. 人物表情不自然、闭眼、尴尬瞬间\n"
    "5. 背景杂乱干扰主体、出现路人/杂物\n"
    "6. 色彩异常（白平衡偏色、高 ISO 彩噪明显）\n"
    "7. 整体美学水准偏低，不具备保留价值\n"
    "只有在所有方面都表现良好时才判定为 pass。";

std::string build_review_prompt(std::string_view prescreen_strength) {
  // Any other strength, an empty one included, gets the lenient rules.
  const bool strict = prescreen_strength == "aggressive" || prescreen_strength == "advanced";
  std::string prompt(kReviewPromptCommon);
  // The common part already ends in a newline, so this one leaves a blank line before the rules.
  prompt += '\n';
  prompt += strict ? kReviewPromptStrict : kReviewPromptLenient;
  return prompt;
}

std::array<std::uint32_t, 2> review_image_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= kReviewLongerSide) return {width, height};
  // The box is worked out in single precision, the fit into it in double.
  const float s = static_cast<float>(kReviewLongerSide) / static_cast<float>(longer);
  const std::uint32_t box_w = rounded_side(static_cast<float>(width) * s);
  const std::uint32_t box_h = rounded_side(static_cast<float>(height) * s);
  // Rounding the box can make one side the tighter limit, so the longer side may end below 896:
  // 1000 x 333 gives a box of 896 x 298, a scale of 298/333 and a result of 895 x 298.
  const double r =
      std::min(static_cast<double>(box_w) / width, static_cast<double>(box_h) / height);
  return {rounded_side(width * r), rounded_side(height * r)};
}

std::expected<std::string, std::string> review_image_data_url(const DecodedImage& photo) {
  const auto [w, h] = review_image_size(photo.width, photo.height);
  // A photo that already fits is encoded as it is, without resampling.
  VORPIX_ASSIGN_OR_RETURN(const std::string jpeg,
                          w == photo.width && h == photo.height
                              ? encode_jpeg(photo, kReviewJpegQuality)
                              : encode_jpeg(resize_rgb8(photo, w, h), kReviewJpegQuality),
                          "encode jpeg failed: " + _);
  return "data:image/jpeg;base64," + base64(jpeg);
}

std::expected<std::string, std::string> review_image_data_url(
    const std::filesystem::path& decode_source, MemoryBudget* budget,
    const DecodeControl& control) {
  // Asked for before any decoding, so a refusal costs no decode; held stays in scope until the
  // encoded result is returned.
  auto held = admit_decode(budget, decode_source, DecodeUse::display_full, 0, control);
  if (!held) return std::unexpected("load image failed: " + held.error().text);
  VORPIX_ASSIGN_OR_RETURN(const DecodedImage photo,
                          decode_display_image(decode_source, false, 0, control),
                          "load image failed: " + _);
  return review_image_data_url(photo);
}

}  // namespace vorpix
