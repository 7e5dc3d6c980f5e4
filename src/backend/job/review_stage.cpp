/*
 * Turns one photo into a language model's verdict and merges that into the photo's quality record.
 * review_photo builds the image URL, then the prompt, calls the provider and hands the answer to
 * apply_review. Either fallible step returns its error at once, before the record is touched.
 */
#include "backend/job/review_stage.h"

#include <algorithm>
#include <string>
#include <vector>

#include "backend/llm_provider/review_call.h"
#include "error/propagate.h"
#include "text/ascii.h"

namespace vorpix {
namespace {

void add_flag(std::vector<std::string>& flags, const char* flag) {
  if (std::find(flags.begin(), flags.end(), flag) == flags.end()) flags.emplace_back(flag);
}

}  // namespace

QualityInfo apply_review(const std::optional<QualityInfo>& quality, const LlmReview& review) {
  // Works on a copy, so earlier scores, flags and extra keys carry over.
  QualityInfo q = quality.value_or(QualityInfo{});
  if (equal_ignoring_ascii_case(review.verdict, "reject")) {
    q.auto_reject = true;
    q.reject_reason = review.reason;
    add_flag(q.flags, "llm_reject");
  } else {
    // Clears a rejection made by an earlier stage but leaves its reject_reason in place.
    q.auto_reject = false;
    add_flag(q.flags, "llm_pass");
  }
  q.extra["llm_verdict"] = review.verdict;
  q.extra["llm_reason"] = review.reason;
  // An absent text writes nothing, so a value from an earlier review stays; an empty one
  // overwrites it.
  if (review.flaws) q.extra["llm_flaws"] = *review.flaws;
  if (review.fixable) q.extra["llm_fixable"] = *review.fixable;
  return q;
}

std::expected<void, std::string> review_photo(FastImageInfo& info,
                                              const std::filesystem::path& decode_source,
                                              const DecodedImage* decoded,
                                              std::string_view prescreen_strength,
                                              const ReviewProvider& provider, MemoryBudget* budget,
                                              const DecodeControl& control) {
  // With decoded given, the source path, budget and control go unused.
  VORPIX_ASSIGN_OR_RETURN(const std::string url,
                          decoded ? review_image_data_url(*decoded)
                                  : review_image_data_url(decode_source, budget, control));
  const std::string prompt = build_review_prompt(prescreen_strength);
  VORPIX_ASSIGN_OR_RETURN(const auto review,
                          call_llm_provider(provider.paths, provider.config, url, prompt),
                          std::move(_.text));
  // The only write to info, reached once both steps have succeeded.
  info.quality = apply_review(info.quality, review);
  return {};
}

}  // namespace vorpix
