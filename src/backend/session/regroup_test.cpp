#include "backend/session/regroup.h"

#include <gtest/gtest.h>

#include <set>

#include "backend/session/prescreen.h"
#include "backend/session/undo.h"
#include "backend/session/view.h"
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
  EXPECT_EQ(reply.value(), nlohmann::json({{"ok", true}, {"rejects_kept_alone", 0}}));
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
    EXPECT_EQ(reply.value(), nlohmann::json({{"ok", true}, {"rejects_kept_alone", 0}}));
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

// The groups as they are, without the identities of the files their logs
// put in place (a copy made again is another file of the same bytes).
std::vector<GroupState> without_identities(std::vector<GroupState> groups) {
  for (auto& g : groups)
    for (auto& e : g.move_log) e.placed.reset();
  return groups;
}

// A regroup is all or nothing across the groups: when a later group's file
// fails to come back where no look could foresee it, the groups already
// brought back are put back as they were applied, files and session alike,
// and nothing is regrouped.
TEST(Regroup, NothingChangesWhileSomeFilesCannotComeBack) {
  for (const std::string mode : {"move", "copy"}) {
    SCOPED_TRACE(mode);
    SessionTempDir dir;
    const std::vector<std::string> names = {"d.jpg",  "a.jpg",  "b.jpg", "c1.jpg",
                                            "c2.jpg", "c3.jpg", "e.jpg", "f.jpg"};
    std::vector<std::string> record_paths;
    for (const auto& n : names) {
      testing::write_bytes(dir.path() / n, "photo " + n);
      record_paths.push_back(dir.str(n));
    }
    std::optional<SessionState> s = testing::make_session(
        dir, {{"d.jpg"}, {"a.jpg", "b.jpg"}, {"c1.jpg", "c2.jpg", "c3.jpg"}, {"e.jpg"}, {"f.jpg"}},
        mode);
    // The single photos sort themselves; the pair and the burst are decided by hand.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(apply_choose(s, "right").has_value());
    ASSERT_TRUE(std::all_of(s->groups.begin(), s->groups.end(),
                            [](const GroupState& g) { return g.applied; }));
    // A newcomer takes d.jpg's name (d comes back beside it, as d_1.jpg).
    if (mode == "move") testing::write_bytes(dir.path() / "d.jpg", "newcomer");
    const std::vector<GroupState> groups = s->groups;
    const nlohmann::json summary = session_summary(&*s);
    const auto files = testing::folder_files(dir.path());
    const auto history = s->undo_history;
    const auto companions = s->companions;

    // The burst's last loser cannot leave losers/ although the look saw
    // nothing against it: d, a, b, c1 and c2 are back by then; e and f are
    // not moved.
    const std::filesystem::path stuck = dir.path() / "losers/c3.jpg";
    testing::ScriptedFileOps ops;
    ops.fail_transfer = [&](const std::filesystem::path& p) {
      return p == stuck ? "Read-only file system (os error 30)" : std::string();
    };
    ops.fail_remove = ops.fail_transfer;
    bool clustered = false;
    auto cluster = [&](const std::vector<FastImageInfo>& r, const ClusterOptions&) {
      clustered = true;
      IndexGroups all(1);
      for (std::size_t i = 0; i < r.size(); ++i) all[0].push_back(i);
      return all;
    };
    auto reply =
        regroup_session(s, records(record_paths), {15, std::nullopt, std::nullopt}, cluster, ops);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, ErrorKind::conflict);
    EXPECT_EQ(reply.error().text, kRegroupFilesNotBackMessage);
    EXPECT_EQ(reply.error().details["failed"],
              nlohmann::json::parse(R"([{"path":")" + stuck.string() +
                                    R"x(","reason":"Read-only file system (os error 30)"}])x"));
    EXPECT_FALSE(clustered);
    EXPECT_EQ(s->threshold_near, 10);

    // Every file is where the decisions put it, and the session says so as
    // before.
    EXPECT_EQ(testing::folder_files(dir.path()), files);
    EXPECT_EQ(without_identities(s->groups), without_identities(groups));
    for (const auto& g : s->groups)
      for (const auto& e : g.move_log)
        EXPECT_EQ(e.placed, system_file_ops().identify(e.dst).value()) << e.dst;
    EXPECT_EQ(session_summary(&*s), summary);
    EXPECT_EQ(s->undo_history.size(), history.size());
    for (std::size_t i = 0; i < history.size() && i < s->undo_history.size(); ++i)
      EXPECT_EQ(s->undo_history[i].group, history[i].group);
    EXPECT_TRUE(s->returned_paths.empty());
    EXPECT_EQ(s->companions, companions);

    // Once the files can move, the same regroup goes through.
    reply = regroup_session(s, records(record_paths), {15, std::nullopt, std::nullopt}, cluster);
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_TRUE(clustered);
    ASSERT_EQ(s->groups.size(), 1u);
    auto back = testing::folder_files(dir.path());
    for (const auto& [rel, content] : back)
      EXPECT_FALSE(rel.starts_with("winners/") || rel.starts_with("losers/")) << rel;
    if (mode == "move") {
      EXPECT_EQ(back.at("d.jpg"), "newcomer");
      EXPECT_EQ(back.at("d_1.jpg"), "photo d.jpg");
      EXPECT_EQ(s->groups[0].images[0], dir.str("d_1.jpg"));
    }
  }
}

// A sorted shoot: singles a (with its RAW), c and d, which the analysis
// sorts itself, and two bursts decided by hand: b1 kept over b2 and b3, e1
// over e2.
struct SortedShoot {
  SessionTempDir dir;
  std::optional<SessionState> session;
  std::vector<std::string> record_paths;

  explicit SortedShoot(const std::string& mode) {
    const std::vector<std::string> names = {"a.jpg", "b1.jpg", "b2.jpg", "b3.jpg",
                                            "c.jpg", "d.jpg",  "e1.jpg", "e2.jpg"};
    for (const auto& n : names) {
      testing::write_bytes(dir.path() / n, "photo " + n);
      record_paths.push_back(dir.str(n));
    }
    testing::write_bytes(dir.path() / "a.CR3", "raw a");
    session = testing::make_session(
        dir,
        {{"a.jpg"}, {"b1.jpg", "b2.jpg", "b3.jpg"}, {"c.jpg"}, {"d.jpg"}, {"e1.jpg", "e2.jpg"}},
        mode);
    session->companions[dir.str("a.jpg")] = {dir.str("a.CR3")};
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(apply_choose(session, "right").has_value());
    EXPECT_TRUE(std::all_of(session->groups.begin(), session->groups.end(),
                            [](const GroupState& g) { return g.applied && !g.move_log.empty(); }));
  }

  // Every file of the folder (the state file aside) and which file it is.
  std::map<std::string, FileIdentity> identities() const {
    std::map<std::string, FileIdentity> out;
    for (const auto& [rel, content] : testing::folder_files(dir.path()))
      out[rel] = system_file_ops().identify(dir.path() / rel).value().value();
    return out;
  }

  // The logged destinations, in group and log order.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const auto& g : session->groups)
      for (const auto& e : g.move_log) out.push_back(e.dst);
    return out;
  }

  SessionReply regroup(FileOps& ops) {
    return regroup_session(
        session, records(record_paths), {15, std::nullopt, std::nullopt},
        [](const std::vector<FastImageInfo>& r, const ClusterOptions&) {
          IndexGroups all(1);
          for (std::size_t i = 0; i < r.size(); ++i) all[0].push_back(i);
          return all;
        },
        ops);
  }
};

// The file operations of a regroup that are tried at all.
struct CountedFileOps : testing::ScriptedFileOps {
  int removals = 0;
  std::expected<void, std::string> remove_file(const std::filesystem::path& path) override {
    ++removals;
    return ScriptedFileOps::remove_file(path);
  }
};

// Nothing in winners/ or losers/ any more.
bool nothing_sorted(const std::filesystem::path& root) {
  for (const auto& [rel, content] : testing::folder_files(root))
    if (rel.starts_with("winners/") || rel.starts_with("losers/")) return false;
  return true;
}

// A sorted file the user deleted or replaced refuses the regroup before any
// file moves: no other file is moved, copied or deleted on the way, the
// answer names it, and its entry leaves the log, so the next click goes ahead.
TEST(Regroup, AFileTheUserTookAwayRefusesItBeforeAnyFileMoves) {
  struct Case {
    const char* what;
    const char* reason;
  };
  for (const std::string mode : {"move", "copy"}) {
    for (const Case c : {Case{"deleted", "target missing"}, Case{"replaced", "target changed"}}) {
      SCOPED_TRACE(mode + ", " + c.what);
      SortedShoot f(mode);
      const std::filesystem::path gone = f.dir.path() / "winners/c.jpg";
      std::filesystem::remove(gone);
      if (std::string(c.what) == "replaced") testing::write_bytes(gone, "the user's own");
      const auto before = f.identities();
      const auto groups = f.session->groups;

      CountedFileOps ops;
      auto reply = f.regroup(ops);
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().kind, ErrorKind::conflict);
      EXPECT_EQ(reply.error().text, kRegroupFilesNotBackMessage);
      nlohmann::json told = {{"path", gone.string()}, {"reason", c.reason}};
      // A moved photo gone from where it was put is named once more, as
      // staying where the user put it.
      if (mode == "move") told["note"] = kKeptWhereYouPutIt;
      EXPECT_EQ(reply.error().details["failed"], nlohmann::json::array({told}));
      EXPECT_EQ(ops.transfers, 0);
      EXPECT_EQ(ops.removals, 0);
      EXPECT_EQ(f.identities(), before);
      EXPECT_EQ(f.session->threshold_near, 10);
      // Only the entry of the file that is gone left its log.
      ASSERT_EQ(f.session->groups.size(), groups.size());
      EXPECT_TRUE(f.session->groups[2].move_log.empty());
      for (std::size_t i : {0u, 1u, 3u, 4u}) EXPECT_EQ(f.session->groups[i], groups[i]) << i;

      // The next click goes ahead; the user's own file stays.
      reply = f.regroup(ops);
      ASSERT_TRUE(reply.has_value()) << reply.error().text;
      EXPECT_EQ(f.session->threshold_near, 15);
      if (std::string(c.what) == "replaced") {
        EXPECT_EQ(testing::read_text_file(gone), "the user's own");
        std::filesystem::remove(gone);
      }
      EXPECT_TRUE(nothing_sorted(f.dir.path()));
      for (const auto& p : f.record_paths)
        EXPECT_EQ(std::filesystem::exists(p), p != f.dir.str("c.jpg") || mode == "copy") << p;
      // The new groups name every photo where it is: a moved photo the user
      // took away is not among them.
      ASSERT_EQ(f.session->groups.size(), 1u);
      EXPECT_EQ(f.session->groups[0].images.size(), f.record_paths.size() - (mode == "move"));
      for (const auto& p : f.session->groups[0].images)
        EXPECT_TRUE(std::filesystem::exists(p)) << p;
      if (mode == "copy") {
        for (const auto& [rel, id] : before) {
          if (rel.starts_with("winners/") || rel.starts_with("losers/")) continue;
          EXPECT_EQ(system_file_ops().identify(f.dir.path() / rel).value(), id) << rel;
        }
      }
    }
  }
}

// Files that cannot leave a read-only folder refuse the regroup together:
// one answer names every one of them, across all the groups, before any
// file moves; once the folder may be written, one retry is enough.
TEST(Regroup, ARefusalNamesEveryFileThatCannotComeBack) {
  struct Case {
    const char* what;
    std::vector<std::string> read_only;  // folders under the shoot, "" for the shoot itself
  };
  const std::vector<Case> cases = {
      {"losers/ read-only", {"losers"}},
      {"the whole folder read-only", {"", "winners", "losers"}},
  };
  const std::string erofs = "Read-only file system (os error 30)";
  for (const std::string mode : {"move", "copy"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(mode + ", " + c.what);
      SortedShoot f(mode);
      std::set<std::filesystem::path> locked;
      for (const auto& rel : c.read_only)
        locked.insert(rel.empty() ? f.dir.path() : f.dir.path() / rel);
      // As on a read-only mount: the look says so, and so would every
      // transfer and removal in those folders.
      CountedFileOps ops;
      ops.fail_look = [&](const std::filesystem::path& p) {
        return locked.contains(p) ? erofs : std::string();
      };
      ops.fail_transfer = [&](const std::filesystem::path& p) {
        return locked.contains(p.parent_path()) ? erofs : std::string();
      };
      ops.fail_remove = ops.fail_transfer;
      nlohmann::json expected = nlohmann::json::array();
      for (const auto& dst : f.logged()) {
        const std::filesystem::path folder = std::filesystem::path(dst).parent_path();
        if (locked.contains(folder))
          expected.push_back(
              {{"path", dst},
               {"reason", "cannot remove files from folder '" + folder.string() + "': " + erofs}});
      }
      ASSERT_EQ(expected.size(), c.read_only.size() == 1 ? 3u : 9u);  // b2, b3, e2; and all
      const auto before = f.identities();
      const auto groups = f.session->groups;

      auto reply = f.regroup(ops);
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().text, kRegroupFilesNotBackMessage);
      EXPECT_EQ(reply.error().details["failed"], expected);
      EXPECT_EQ(ops.transfers, 0);
      EXPECT_EQ(ops.removals, 0);
      EXPECT_EQ(f.identities(), before);
      EXPECT_EQ(f.session->groups, groups);

      ops.fail_look = nullptr;
      ops.fail_transfer = nullptr;
      ops.fail_remove = nullptr;
      reply = f.regroup(ops);
      ASSERT_TRUE(reply.has_value()) << reply.error().text;
      EXPECT_TRUE(nothing_sorted(f.dir.path()));
      for (const auto& p : f.record_paths) EXPECT_TRUE(std::filesystem::exists(p)) << p;
    }
  }
}

// In move mode a photo goes back to the folder it came from: a folder that
// cannot take it refuses the regroup too, before any file moves.
TEST(Regroup, AFolderThePhotosCannotGoBackToRefusesItBeforeAnyFileMoves) {
  SortedShoot f("move");
  const std::string erofs = "Read-only file system (os error 30)";
  CountedFileOps ops;
  ops.fail_look = [&](const std::filesystem::path& p) {
    return p == f.dir.path() ? erofs : std::string();
  };
  const auto before = f.identities();
  auto reply = f.regroup(ops);
  ASSERT_FALSE(reply.has_value());
  const nlohmann::json failed = reply.error().details["failed"];
  ASSERT_EQ(failed.size(), f.logged().size()) << failed;
  for (const auto& item : failed)
    EXPECT_EQ(item["reason"], "cannot put files back into folder '" + f.dir.str() + "': " + erofs);
  EXPECT_EQ(ops.transfers, 0);
  EXPECT_EQ(f.identities(), before);
}

// After the pre-screen's review and a regroup, the new groups hold no
// rejects: the counts of the summary agree with the empty list.
TEST(Regroup, ThePrescreenCountsAgreeWithTheListAfterwards) {
  SessionTempDir dir;
  const std::vector<std::string> names = {"a.jpg", "b.jpg", "c.jpg", "d.jpg"};
  std::vector<std::string> record_paths;
  for (const auto& n : names) {
    testing::write_bytes(dir.path() / n, "photo " + n);
    record_paths.push_back(dir.str(n));
  }
  std::optional<SessionState> s =
      testing::make_session(dir, {{"a.jpg", "b.jpg", "c.jpg"}, {"d.jpg"}}, "move");
  s->prescreen_enabled = true;
  for (const auto& [gi, name] : {std::pair<std::size_t, std::string>{0, "a.jpg"}, {0, "b.jpg"}}) {
    s->groups[gi].auto_rejected.push_back(dir.str(name));
    s->groups[gi].losers.push_back(dir.str(name));
    s->prescreen_rejected.push_back(dir.str(name));
  }
  reset_group_candidates(s->groups[0], {dir.str("c.jpg")});
  auto counts = [&] {
    const nlohmann::json sum = session_summary(&*s);
    const nlohmann::json items = list_auto_rejected(s).value()["items"];
    std::size_t held = 0;
    for (const auto& item : items) held += item["restored"] == false;
    EXPECT_EQ(sum["prescreen_pending_count"], held);
    return std::make_pair(sum["prescreen_auto_rejected_count"].get<int>(),
                          sum["prescreen_pending_count"].get<int>());
  };
  EXPECT_EQ(counts(), std::make_pair(2, 2));
  // One given back: still counted as rejected, no longer waiting.
  ASSERT_EQ(restore_rejected(s, s->groups[0].id, dir.str("b.jpg")).value()["ok"], true);
  EXPECT_EQ(counts(), std::make_pair(2, 1));
  (void)confirm_prescreen(s, {});
  EXPECT_EQ(counts(), std::make_pair(2, 1));

  auto reply =
      regroup_session(s, records(record_paths), {}, [](const auto&, const ClusterOptions&) {
        return IndexGroups{{0, 1}, {2, 3}};
      });
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_TRUE(list_auto_rejected(s).value()["items"].empty());
  EXPECT_EQ(counts(), std::make_pair(0, 0));
  // The session still names what the job rejected (the state file keeps it).
  EXPECT_EQ(s->prescreen_rejected.size(), 2u);
}

// The photos the pre-screen held back that a regroup leaves alone in a group
// are kept without a comparison: the answer counts them, and only them (not
// a photo given back by hand, nor one that was never rejected), once the
// files sorted by the confirmation have come back. An undo past a restore
// puts the photo's mark back while the session still lists it as given
// back: it is not held back, as the summary's pending count says too.
TEST(Regroup, CountsTheHeldRejectsThatStandAloneAndAreKept) {
  for (const std::string mode : {"copy", "move"}) {
    SCOPED_TRACE(mode);
    SessionTempDir dir;
    const std::vector<std::string> names = {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"};
    std::vector<std::string> record_paths;
    for (const auto& n : names) {
      testing::write_bytes(dir.path() / n, "photo " + n);
      record_paths.push_back(dir.str(n));
    }
    std::optional<SessionState> s = testing::make_session(
        dir, {{"a.jpg", "b.jpg", "c.jpg", "d.jpg", "f.jpg"}, {"e.jpg"}}, mode);
    s->prescreen_enabled = true;
    for (const auto& name : {"a.jpg", "b.jpg", "c.jpg"}) {
      s->groups[0].auto_rejected.push_back(dir.str(name));
      s->groups[0].losers.push_back(dir.str(name));
      s->prescreen_rejected.push_back(dir.str(name));
    }
    reset_group_candidates(s->groups[0], {dir.str("d.jpg"), dir.str("f.jpg")});
    ASSERT_TRUE(apply_choose(s, "right").has_value());
    ASSERT_EQ(restore_rejected(s, s->groups[0].id, dir.str("c.jpg")).value()["ok"], true);
    ASSERT_TRUE(undo_last_step(s).has_value());
    ASSERT_EQ(s->groups[0].auto_rejected.size(), 3u);  // c's mark is back
    ASSERT_EQ(session_summary(&*s)["prescreen_pending_count"], 2);
    // Sorts group 2 (e alone) and leaves the burst to decide.
    (void)confirm_prescreen(s, {});
    ASSERT_TRUE(s->groups[1].applied);

    const auto alone = [](const auto&, const ClusterOptions&) {
      return IndexGroups{{0}, {1, 3}, {2}, {4}, {5}};
    };
    auto reply = regroup_session(s, records(record_paths), {}, alone);
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(reply.value(), nlohmann::json({{"ok", true}, {"rejects_kept_alone", 1}}));
    EXPECT_EQ(s->groups[0].winner, dir.str("a.jpg"));
    EXPECT_TRUE(s->groups[0].finished);
    // The next regroup finds no marks: a is an ordinary photo by then.
    reply = regroup_session(s, records(record_paths), {}, alone);
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(reply.value()["rejects_kept_alone"], 0);
  }
}

}  // namespace
}  // namespace vorpix
