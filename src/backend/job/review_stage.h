#pragma once
// The AI review of the riviro engine: the language model's verdict on one
// kept photo decides whether it is rejected, over what the earlier stages
// said.
//
//   auto done = review_photo(record.info, source, &photo, strength, provider);
//   if (!done) return end_with_error(done.error());     // any failure ends the run

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/imaging/decode_control.h"
#include "backend/imaging/image.h"
#include "backend/imaging/memory_budget.h"
#include "backend/job/review_request.h"
#include "backend/llm_provider/provider_settings.h"
#include "backend/llm_provider/wire_format.h"
#include "core/fast_image_info.h"

namespace vorpix {

/// \p quality (a fresh one when absent) with the review written in: the
/// verdict "reject" in any letter case rejects with the review's reason,
/// anything else passes; "llm_reject" or "llm_pass" is added once, and the
/// llm_verdict, llm_reason, llm_flaws and llm_fixable keys are set.
QualityInfo apply_review(const std::optional<QualityInfo>& quality, const LlmReview& review);

/// Where and how to ask for reviews during one run.
struct ReviewProvider {
  ProviderPaths paths;
  ProviderConfig config;
};

/// Reviews one photo (decoded upright from \p decode_source, admitted into
/// \p budget when one is given and waiting for it until \p control says
/// stop, or \p decoded when the caller already holds it as the display
/// decoder gives it) and writes the verdict into \p info. Fails with the
/// text that ends the run.
std::expected<void, std::string> review_photo(
    FastImageInfo& info, const std::filesystem::path& decode_source, const DecodedImage* decoded,
    std::string_view prescreen_strength, const ReviewProvider& provider,
    MemoryBudget* budget = nullptr, const DecodeControl& control = {});

}  // namespace vorpix
