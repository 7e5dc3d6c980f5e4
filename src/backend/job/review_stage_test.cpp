/*
 * Pins down how a verdict is merged into a quality record by calling apply_review directly, with
 * no photo or provider involved. One test runs many spellings of the verdict over an already
 * rejected record; the other starts without a record and then feeds the result through a second
 * review.
 */
#include "backend/job/review_stage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorpix {
namespace {

TEST(ReviewVerdict, RejectOrPass) {
  const struct {
    const char* verdict;
    bool rejects;
  } cases[] = {{"reject", true},   {"REJECT", true},   {"Reject", true},    {"rEjEcT", true},
               {" reject", false}, {"reject ", false}, {"rejected", false}, {"pass", false},
               {"PASS", false},    {"", false},        {"拒绝", false}};
  for (const auto& c : cases) {
    QualityInfo prior;
    prior.flags = {"overexposed"};
    // Starting out rejected means a pass must actively switch auto_reject off.
    prior.auto_reject = true;
    prior.reject_reason = "过曝";
    prior.extra["musiq_score"] = 40.0;
    const LlmReview review{c.verdict, "主体清晰", std::nullopt, std::nullopt};
    const QualityInfo q = apply_review(prior, review);
    EXPECT_EQ(q.auto_reject, c.rejects) << c.verdict;
    if (c.rejects) {
      EXPECT_EQ(q.reject_reason, "主体清晰") << c.verdict;
      EXPECT_EQ(q.flags, (std::vector<std::string>{"overexposed", "llm_reject"})) << c.verdict;
    } else {
      EXPECT_EQ(q.reject_reason, "过曝") << c.verdict << ": a pass keeps the earlier reason";
      EXPECT_EQ(q.flags, (std::vector<std::string>{"overexposed", "llm_pass"})) << c.verdict;
    }
    EXPECT_EQ(q.extra.at("llm_verdict"), c.verdict);
    EXPECT_EQ(q.extra.at("llm_reason"), "主体清晰");
    EXPECT_EQ(q.extra.at("musiq_score"), 40.0) << "earlier keys stay";
    EXPECT_FALSE(q.extra.contains("llm_flaws"));
    EXPECT_FALSE(q.extra.contains("llm_fixable"));
  }
}

TEST(ReviewVerdict, OptionalTextsFreshRecordsAndRepeatedFlags) {
  const QualityInfo fresh = apply_review(std::nullopt, {"reject", "闭眼", "", "否"});
  EXPECT_EQ(fresh.flags, std::vector<std::string>{"llm_reject"});
  EXPECT_EQ(fresh.extra.at("llm_flaws"), "") << "an empty text is still written";
  EXPECT_EQ(fresh.extra.at("llm_fixable"), "否");
  // A record created by the review alone carries no invented score.
  EXPECT_FALSE(fresh.quality_score.has_value());

  // The second review replaces the reason yet must not add "llm_reject" again.
  QualityInfo twice = apply_review(fresh, {"Reject", "还是闭眼", std::nullopt, std::nullopt});
  EXPECT_EQ(twice.flags, std::vector<std::string>{"llm_reject"});
  EXPECT_EQ(twice.reject_reason, "还是闭眼");
  EXPECT_EQ(twice.extra.at("llm_flaws"), "") << "a key the new review lacks is left as it was";
}

}  // namespace
}  // namespace vorpix
