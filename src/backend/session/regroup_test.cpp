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

TEST(Regroup, BringsEverySortedFileBackAndCullsTheNewGroupsOnce) {
  for (const std::string mode : {"move", "copy"}) {
    SCOPED_TRACE(mode);
    SessionTempDir dir;
    const std::vector<std::string> names = {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"};
    for (const auto& n : names) testing::write_bytes(dir.path() / n, "photo " + n);
    testing::write_bytes(dir.path() / "a.CR3", "raw a");
    const auto originals = testing::folder_files(dir.path());
    std::optional<SessionState> s =
        testing::make_session(dir, {{"d.jpg"}, {"a.jpg", "b.jpg", "c.jpg"}, {"e.jpg"}}, mode);
    s->companions[dir.str("a.jpg")] = {dir.str("a.CR3")};
    // The single photos were sorted by the analysis, the burst by hand.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(apply_choose(s, "right").has_value());
    ASSERT_TRUE(std::all_of(s->groups.begin(), s->groups.end(),
                            [](const GroupState& g) { return g.applied; }));
    std::vector<std::string> record_paths;
    for (const auto& n : names) record_paths.push_back(dir.str(n));

    auto reply = regroup_session(s, records(record_paths), {3, 4, 60},
                                 [](const std::vector<FastImageInfo>&, const ClusterOptions&) {
                                   return IndexGroups{{0, 3}, {1, 2}, {4}};
                                 });
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(reply.value(), nlohmann::json({{"ok", true}}));
    EXPECT_EQ(testing::folder_files(dir.path()), originals);
    ASSERT_EQ(s->groups.size(), 3u);
    EXPECT_EQ(s->groups[0].images, (std::vector<std::string>{dir.str("a.jpg"), dir.str("d.jpg")}));
    EXPECT_EQ(s->threshold_near, 3);

    // Culling the new groups to the end sorts every photo once.
    for (int guard = 0; guard < 10; ++guard) {
      auto step = apply_choose(s, "right");
      ASSERT_TRUE(step.has_value());
      EXPECT_FALSE(step.value().contains("transfer_failures")) << step.value();
      if (step.value()["done"] == true) break;
    }
    auto files = testing::folder_files(dir.path());
    std::map<std::string, int> places;
    for (const auto& [rel, content] : files)
      if (rel.starts_with("winners/") || rel.starts_with("losers/")) ++places[content];
    for (const auto& [rel, content] : originals) {
      EXPECT_EQ(places[content], 1) << rel;
      EXPECT_EQ(files.contains(rel), mode == "copy") << rel;
    }
  }
}

TEST(Regroup, NothingIsRegroupedWhileSomeFilesCannotComeBack) {
  for (const std::string mode : {"move", "copy"}) {
    SCOPED_TRACE(mode);
    SessionTempDir dir;
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
      testing::write_bytes(dir.path() / n, std::string("photo ") + n);
    std::optional<SessionState> s =
        testing::make_session(dir, {{"a.jpg", "b.jpg"}, {"c.jpg", "d.jpg"}}, mode);
    ASSERT_TRUE(apply_choose(s, "right").has_value());
    ASSERT_TRUE(apply_choose(s, "right").has_value());
    const GroupState second = s->groups[1];
    const auto before = testing::folder_files(dir.path());
    const std::filesystem::path stuck = dir.path() / "losers/d.jpg";
    testing::ScriptedFileOps ops;
    ops.fail_transfer = [&](const std::filesystem::path& p) {
      return p == stuck ? "Read-only file system (os error 30)" : std::string();
    };
    ops.fail_remove = ops.fail_transfer;
    bool clustered = false;
    auto cluster = [&](const std::vector<FastImageInfo>&, const ClusterOptions&) {
      clustered = true;
      return IndexGroups{{0, 1, 2, 3}};
    };

    auto reply = regroup_session(
        s, records({dir.str("a.jpg"), dir.str("b.jpg"), dir.str("c.jpg"), dir.str("d.jpg")}),
        {15, std::nullopt, std::nullopt}, cluster, ops);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, ErrorKind::conflict);
    EXPECT_EQ(reply.error().text, kRegroupFilesNotBackMessage);
    EXPECT_EQ(reply.error().details["failed"],
              nlohmann::json::parse(R"([{"path":")" + stuck.string() +
                                    R"x(","reason":"Read-only file system (os error 30)"}])x"));
    EXPECT_FALSE(clustered);
    EXPECT_EQ(s->threshold_near, 10);
    ASSERT_EQ(s->groups.size(), 2u);
    // The first group's files came back and it starts again; the second
    // keeps its decision, with its files where it put them.
    EXPECT_FALSE(s->groups[0].applied || s->groups[0].finished);
    EXPECT_TRUE(s->groups[0].move_log.empty());
    EXPECT_TRUE(s->groups[1].applied);
    EXPECT_EQ(s->groups[1].id, second.id);
    EXPECT_EQ(s->groups[1].winner, second.winner);
    EXPECT_EQ(s->groups[1].losers, second.losers);
    EXPECT_EQ(s->groups[1].move_log.size(), second.move_log.size());
    auto after = testing::folder_files(dir.path());
    for (const char* rel : {"winners/c.jpg", "losers/d.jpg"})
      EXPECT_EQ(after[rel], before.at(rel)) << rel;
    EXPECT_FALSE(after.contains("winners/a.jpg") || after.contains("losers/b.jpg"));

    // Once the files can move, the regroup goes through.
    EXPECT_TRUE(
        regroup_session(
            s, records({dir.str("a.jpg"), dir.str("b.jpg"), dir.str("c.jpg"), dir.str("d.jpg")}),
            {}, cluster)
            .has_value());
    EXPECT_TRUE(clustered);
    ASSERT_EQ(s->groups.size(), 1u);
  }
}

}  // namespace
}  // namespace vorpix
