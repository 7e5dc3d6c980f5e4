#pragma once
// What the riviro engine sends for the review of one kept photo: the photo
// shrunk to at most 896 pixels as a JPEG data URL, and one of two review
// prompts chosen by the pre-screen strength.
//
//   auto url = review_image_data_url(*entry.analysis_path);
//   auto review = call_llm_provider(paths, config, *url, build_review_prompt(strength));
//

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/imaging/decode_control.h"
#include "backend/imaging/image.h"
#include "backend/imaging/memory_budget.h"

namespace vorpix {

/// The prompt's part shared by both modes; it ends with a line feed.
extern const std::string_view kReviewPromptCommon;
/// The strict mode's instructions ("aggressive" and "advanced").
extern const std::string_view kReviewPromptStrict;
/// The lenient mode's instructions (every other strength).
extern const std::string_view kReviewPromptLenient;

/// The common part, a line feed and the mode text chosen by \p prescreen_strength.
std::string build_review_prompt(std::string_view prescreen_strength);

/// The size a \p width x \p height photo is sent at: unchanged up to 896
/// pixels on its longer side, else fitted into the box that side makes
/// (6000 x 4000 -> 896 x 597, 6000 x 1000 -> 894 x 149).
std::array<std::uint32_t, 2> review_image_size(std::uint32_t width, std::uint32_t height);

/// \p photo at review_image_size, as a quality-75 JPEG in a
/// "data:image/jpeg;base64," URL; fails with "encode jpeg failed: " and the
/// encoder's text.
std::expected<std::string, std::string> review_image_data_url(const DecodedImage& photo);

/// The same from the photo file, decoded upright (admitted into \p budget
/// first when one is given, its wait ended by \p control); fails with "load
/// image failed: " and the decoder's text or the budget's refusal, or as
/// above.
std::expected<std::string, std::string> review_image_data_url(
    const std::filesystem::path& decode_source, MemoryBudget* budget = nullptr,
    const DecodeControl& control = {});

}  // namespace vorpix
