#include "backend/session/regroup.h"

#include <gtest/gtest.h>

#include "backend/session/undo.h"
#include "support/session_fixture.h"

namespace vorpix {
namespace {

using testing::SessionTempDir;

TEST(Regroup, OptionsFromThresholds) {
  struct Case {
    std::int32_t near, far, secs;
    double merge;
    std::size_t size;
    double scale;
  };
  const std::vector<Case> cases = {
      {10, 6, 300, 10 * -0.04 + 0.8, 20, 60.0},
      {0, 6, 300, 0.75, 20, 60.0},
      {1, 6, 300, 0.75, 20, 60.0},
      {2, 6, 300, 2 * -0.04 + 0.8, 20, 60.0},
      {25, 6, 300, 0.1, 20, 60.0},
      {10, -5, 10, 0.4, 14, 5.0},
      {10, 1, 0, 0.4, 14, 5.0},
      {10, 3, -60, 0.4, 14, 5.0},
      {10, 12, 900, 0.4, 32, 180.0},
      {10, 50, 300, 0.4, 32, 60.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.near, c.far, c.secs}));
    const ClusterOptions o = cluster_options_from_thresholds(c.near, c.far, c.secs);
    EXPECT_DOUBLE_EQ(o.merge_threshold, c.merge);
    EXPECT_EQ(o.max_group_size, c.size);
    EXPECT_EQ(o.time_scale_seconds, c.scale);
    EXPECT_TRUE(o.pair_scores.empty());
  }
}

std::vector<FastImageInfo> records(const std::vector<std::string>& paths) {
  std::vector<FastImageInfo> out;
  for (const auto& p : paths) {
    FastImageInfo info;
    info.path = p;
    out.push_back(std::move(info));
  }
  return out;
}

TEST(Regroup, GroupsFromIndexGroups) {
  auto recs = records({"a", "b", "c"});
  EXPECT_EQ(collect_group_paths({2, 7, 0}, recs), (std::vector<std::string>{"c", "a"}));
  std::vector<GroupState> groups;
  extend_group_states(groups, {{0, 1}, {9}, {2}}, recs);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].left, "a");
  EXPECT_TRUE(groups[1].images.empty());
  EXPECT_EQ(groups[2].winner, "c");
}

TEST(Regroup, ReplacesGroupsWithTheJobsVerifiedScores) {
  SessionTempDir dir;
  std::optional<SessionState> s = testing::make_session(dir, {{"a", "b"}, {"c"}});
  s->dry_run = true;
  set_verified_pair_score(*s, "/p/c", "/p/a", 42);
  s->returned_paths["/p/b"] = "/p/b_1";
  ClusterOptions seen;
  std::vector<FastImageInfo> seen_records;
  auto cluster = [&](const std::vector<FastImageInfo>& r, const ClusterOptions& o) {
    seen = o;
    seen_records = r;
    return IndexGroups{{0, 2}, {1}};
  };
  std::optional<SessionState> none;
  EXPECT_EQ(regroup_session(none, {}, {}, cluster), no_session_reply());

  auto reply =
      regroup_session(s, records({"/p/a", "/p/b", "/p/c"}), {5, std::nullopt, 600}, cluster);
  EXPECT_TRUE(reply.has_value());
  EXPECT_EQ(reply.value(), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(s->threshold_near, 5);
  EXPECT_EQ(s->threshold_far, 6);
  EXPECT_EQ(s->near_seconds, 600);
  EXPECT_DOUBLE_EQ(seen.merge_threshold, 5 * -0.04 + 0.8);
  EXPECT_EQ(seen.pair_scores,
            (std::map<std::pair<std::size_t, std::size_t>, std::uint64_t>{{{0, 2}, 42}}));
  EXPECT_EQ(seen_records[1].path, "/p/b_1");
  ASSERT_EQ(s->groups.size(), 2u);
  EXPECT_EQ(s->groups[0].images, (std::vector<std::string>{"/p/a", "/p/c"}));
  EXPECT_EQ(s->current_group, 0u);
}

TEST(Regroup, RefusedOnceFilesWereTransferred) {
  SessionTempDir dir;
  testing::write_bytes(dir.path() / "a", "a");
  std::optional<SessionState> s = testing::make_session(dir, {{"a"}}, "move");
  (void)skip_finished_groups(*s);
  ASSERT_TRUE(s->groups[0].applied);
  auto cluster = [](const std::vector<FastImageInfo>&, const ClusterOptions&) {
    return IndexGroups{};
  };
  const auto groups = s->groups;
  auto reply = regroup_session(s, records({dir.str("a")}), {}, cluster);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, ErrorKind::conflict);
  EXPECT_EQ(reply.error().text, kRegroupAfterTransfersMessage);
  EXPECT_EQ(s->groups, groups);
  // Once the transfers are taken back the regroup goes ahead.
  (void)reopen_group(s, s->groups[0].id);
  EXPECT_TRUE(regroup_session(s, records({dir.str("a")}), {}, cluster).has_value());
}

}  // namespace
}  // namespace vorpix
