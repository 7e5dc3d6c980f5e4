/*
 * Checks how a request body becomes a WatermarkConfig, which photos a session hands over, and how
 * a template id selects a frame. The parsing and id tests run tables of cases, each row an input
 * with its expected result, and print the input when a row fails. The winner and template list
 * tests compare whole sequences, so order and repeats count as much as content.
 */
#include "backend/watermark/watermark_config.h"

#include <gtest/gtest.h>

#include "backend/watermark/frame_templates.h"

namespace vorpix {
namespace {

TEST(WatermarkConfig, ReadsObjectsAndShortArraysAndFallsBackOnAnythingElse) {
  struct Case {
    const char* body;
    std::string template_id;
    std::uint64_t index;
  };
  // A refused body loses both fields: B_full with index -1 gives an empty id, neither B_full nor
  // the default A. 18446744073709551615 is the largest 64-bit unsigned value and passes; one more
  // no longer fits, so nlohmann parses it as floating point, like 1.0 and 1e2, and it is refused
  // although it is whole.
  const Case cases[] = {
      {"{}", "A", 0},
      {"[]", "A", 0},
      {R"({"template": "C_full"})", "C_full", 0},
      {R"({"template": "", "preview_index": 3})", "", 3},
      {R"({"preview_index": 18446744073709551615, "other": [1, 2]})", "A", 18446744073709551615u},
      {R"(["D_clean", 1])", "D_clean", 1},
      {R"(["D_clean"])", "D_clean", 0},
      // Refused: the empty template id (the standard bar) and index 0.
      {R"(["D_clean", 1, 2])", "", 0},
      {R"({"template": "B_full", "preview_index": -1})", "", 0},
      {R"({"template": "B_full", "preview_index": 1.5})", "", 0},
      {R"({"template": "B_full", "preview_index": 1.0})", "", 0},
      {R"({"template": "B_full", "preview_index": 1e2})", "", 0},
      {R"({"template": "B_full", "preview_index": "1"})", "", 0},
      {R"({"template": "B_full", "preview_index": 18446744073709551616})", "", 0},
      {R"({"template": null})", "", 0},
      {R"([3, 1])", "", 0},
      {"null", "", 0},
      {"true", "", 0},
      {"3", "", 0},
      {R"("A")", "", 0},
  };
  for (const Case& c : cases) {
    const WatermarkConfig config =
        watermark_config_from_json(nlohmann::ordered_json::parse(c.body));
    EXPECT_EQ(config.template_id, c.template_id) << c.body;
    EXPECT_EQ(config.preview_index, c.index) << c.body;
  }
}

TEST(WatermarkConfig, WinnersComeGroupByGroupWithTheirExtras) {
  SessionState session;
  GroupState decided;
  decided.winner = "W";
  decided.extra_winners = {"X", "Y"};
  GroupState undecided;
  undecided.extra_winners = {"Z"};
  GroupState last;
  last.winner = "V";
  GroupState repeat;
  repeat.winner = "V";
  // The undecided group adds only Z, the empty one nothing, and V comes twice because two groups
  // chose it.
  session.groups = {decided, undecided, GroupState{}, last, repeat};
  EXPECT_EQ(collect_winner_photos(session),
            (std::vector<std::string>{"W", "X", "Y", "Z", "V", "V"}));
  EXPECT_TRUE(collect_winner_photos(SessionState{}).empty());
}

TEST(FrameTemplates, ElevenRowsInTableOrder) {
  const auto rows = watermark_templates();
  // Stops the test on a wrong count, since rows[7] and rows[10] are indexed below.
  ASSERT_EQ(rows.size(), 11u);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B_full", "B_clean", "C_full", "C_clean", "D_full",
                                           "D_clean", "F_full", "F_clean", "G", "H"}));
  EXPECT_EQ(rows[7].name, "杂志风-详细");
  EXPECT_EQ(rows[10].desc, "相机背屏风格的玩味样式");
  // Comparing the dumped text also fixes the key order: id, name, desc.
  EXPECT_EQ(template_view(rows[0]).dump(),
            R"({"id":"A","name":"标准底栏","desc":"完整底栏 + 品牌 + 参数"})");
}

TEST(FrameTemplates, TheIdPicksFamilyAndVariant) {
  struct Case {
    const char* id;
    FrameFamily family;
    bool brand_only;
  };
  // BB and b_full show that the part before the underscore must match whole and in case, D_xclean
  // that ending in "clean" is not enough. Family and variant are independent: _clean names no
  // family, yet gives a brand-only standard bar.
  const Case cases[] = {
      {"A", FrameFamily::standard_bar, false},      {"", FrameFamily::standard_bar, false},
      {"E_full", FrameFamily::standard_bar, false}, {"b_full", FrameFamily::standard_bar, false},
      {"BB", FrameFamily::standard_bar, false},     {"_C", FrameFamily::standard_bar, false},
      {"A_clean", FrameFamily::standard_bar, true}, {"B", FrameFamily::slim_bar, false},
      {"B_x", FrameFamily::slim_bar, false},        {"B_clean", FrameFamily::slim_bar, true},
      {"C", FrameFamily::frosted, false},           {"C_full", FrameFamily::frosted, false},
      {"C_clean", FrameFamily::frosted, true},      {"D_xclean", FrameFamily::passe_partout, false},
      {"F_clean", FrameFamily::magazine, true},     {"G_clean", FrameFamily::thin_border, true},
      {"H", FrameFamily::playback, false},          {"_clean", FrameFamily::standard_bar, true},
  };
  for (const Case& c : cases) {
    const FrameStyle style = frame_style(c.id);
    EXPECT_EQ(style.family, c.family) << c.id;
    EXPECT_EQ(style.brand_only, c.brand_only) << c.id;
  }
}

}  // namespace
}  // namespace vorpix
