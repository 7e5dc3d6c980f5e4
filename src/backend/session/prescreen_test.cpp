/*
 * Exercises the pre-screen review on sessions built in a temporary folder: listing rejected
 * photos, giving them back, and confirming. A helper puts groups into the state a rejection
 * leaves, then the tests call the review functions and check both the reply and the group's
 * fields. Two tests work on session state alone, while the last one moves real files and compares
 * folder snapshots. Several tests end with the session invariant check, which catches a photo lost
 * or held twice.
 */
#include "backend/session/prescreen.h"

#include <gtest/gtest.h>

#include "support/session_fixture.h"

namespace vorpix {
namespace {

using nlohmann::json;
using testing::folder_files;
using testing::make_session;
using testing::SessionTempDir;
using testing::write_bytes;
using Paths = std::vector<std::string>;

// Marks \p path rejected in group \p gi the way the job does, then restarts
// the group from its remaining photos.
void reject(SessionState& s, std::size_t gi, const std::string& path,
            const std::string& reason = "") {
  // The photo goes into both `auto_rejected` and `losers`, and restore_rejected() has to erase it
  // from both.
  GroupState& g = s.groups[gi];
  g.auto_rejected.push_back(path);
  g.losers.push_back(path);
  if (!reason.empty()) g.auto_reject_reasons[path] = reason;
  s.prescreen_rejected.push_back(path);
  // Filtering by the whole `auto_rejected` list, not just the new path, keeps earlier rejects out
  // when a group is marked more than once.
  Paths candidates;
  for (const auto& p : g.images)
    if (std::find(g.auto_rejected.begin(), g.auto_rejected.end(), p) == g.auto_rejected.end())
      candidates.push_back(p);
  reset_group_candidates(g, candidates);
}

TEST(Prescreen, ListingAndRestoreRestartTheGroup) {
  SessionTempDir dir;
  std::optional<SessionState> s = make_session(dir, {{"a", "b"}, {"c"}, {"d", "e", "f"}});
  s->prescreen_enabled = true;
  reject(*s, 0, dir.str("a"), "太暗");
  reject(*s, 1, dir.str("c"));
  // With a rejected, b is the only candidate left, so the restart decides the group without a
  // choice.
  EXPECT_EQ(s->groups[0].winner, dir.str("b"));
  EXPECT_TRUE(s->groups[0].auto_selected);

  auto list = list_auto_rejected(s);
  ASSERT_EQ(list.value()["items"].size(), 2u);
  EXPECT_EQ(list.value()["items"][0], json({{"group_id", s->groups[0].id},
                                            {"name", "a"},
                                            {"path", dir.str("a")},
                                            {"reason", "太暗"},
                                            {"restored", false}}));
  // c was marked without a reason, so the group has no entry for it and the list falls back to its
  // default text.
  EXPECT_EQ(list.value()["items"][1]["reason"], "智能初筛");
  std::optional<SessionState> none;
  EXPECT_EQ(list_auto_rejected(none).value(), json({{"items", json::array()}}));
  EXPECT_EQ(restore_rejected(none, "g", "p"), no_session_reply());

  // Group of two whose other photo was the only candidate: both compared again.
  EXPECT_EQ(restore_rejected(s, s->groups[0].id, dir.str("a")).value(), json({{"ok", true}}));
  const GroupState& g0 = s->groups[0];
  // Candidates are rebuilt in the order of the group's images, so a comes back on the left
  // although it was restored last.
  EXPECT_EQ(g0.left, dir.str("a"));
  EXPECT_EQ(g0.right, dir.str("b"));
  EXPECT_TRUE(g0.losers.empty() && g0.auto_rejected.empty() && !g0.finished && !g0.winner);
  EXPECT_EQ(g0.manual_restored, Paths{dir.str("a")});
  // Twice: listed once.
  (void)restore_rejected(s, s->groups[0].id, dir.str("a"));
  EXPECT_EQ(s->prescreen_restored, Paths{dir.str("a")});
  // The only photo of a one-photo group: its winner at once.
  (void)restore_rejected(s, s->groups[1].id, dir.str("c"));
  EXPECT_EQ(s->groups[1].winner, dir.str("c"));
  EXPECT_TRUE(s->groups[1].finished);
  // The list reads the groups' marks, so it is empty even though `prescreen_rejected` still names
  // a and c.
  EXPECT_EQ(list_auto_rejected(s).value()["items"], json::array());
  // Unknown group: nothing changes.
  const auto before = s->groups;
  EXPECT_EQ(restore_rejected(s, "nope", dir.str("d")).value(), json({{"ok", true}}));
  EXPECT_EQ(s->groups, before);
  EXPECT_EQ(testing::session_invariant_violation(*s), "");
}

TEST(Prescreen, RestoreKeepsEveryMemberInOnePlace) {
  SessionTempDir dir;
  std::optional<SessionState> s = make_session(dir, {{"a", "b", "c", "d"}});
  s->dry_run = true;
  reject(*s, 0, dir.str("d"));
  choose_step(s->groups[0], "left");     // a given up by the user
  choose_step(s->groups[0], "neither");  // c, b kept
  // The user's decisions stay; only the restored photo comes back.
  (void)restore_rejected(s, s->groups[0].id, dir.str("d"));
  // The decided photos are a (loser) and c, b (extra winners); of the images a, b, c, d only d
  // remains, and a single candidate wins at once.
  const GroupState& g = s->groups[0];
  EXPECT_EQ(g.losers, Paths{dir.str("a")});
  EXPECT_EQ(g.extra_winners, (Paths{dir.str("c"), dir.str("b")}));
  EXPECT_EQ(g.winner, dir.str("d"));
  EXPECT_EQ(testing::session_invariant_violation(*s), "");
}

TEST(Prescreen, ConfirmAppliesAndRestoreOnAnAppliedGroupBringsFilesBack) {
  SessionTempDir dir;
  for (const char* n : {"a", "b", "c"}) write_bytes(dir.path() / n, n);
  const auto originals = folder_files(dir.path());
  std::optional<SessionState> s = make_session(dir, {{"a", "b", "c"}}, "move");
  s->prescreen_enabled = true;
  reject(*s, 0, dir.str("c"));
  choose_step(s->groups[0], "right");  // b given up, a wins
  ASSERT_TRUE(s->groups[0].finished);
  (void)skip_finished_groups(*s);
  EXPECT_EQ(folder_files(dir.path()), originals);  // nothing moves before the review

  // The paths are only echoed in the reply; which groups get applied depends on the session alone.
  auto reply = confirm_prescreen(s, {"p1", "p2"});
  EXPECT_EQ(reply.value(), json({{"all_paths", {"p1", "p2"}}, {"async", true}}));
  EXPECT_TRUE(s->prescreen_reviewed && s->selection_started && s->groups[0].applied);
  EXPECT_EQ(folder_files(dir.path()).count("losers/c"), 1u);

  // The group is applied and has a move log, so its transfers are reversed first. The restart then
  // resets `losers` to the rejects, which drops the user's decision against b; with c erased too,
  // a, b and c are all candidates again.
  reply = restore_rejected(s, s->groups[0].id, dir.str("c"));
  EXPECT_EQ(reply.value(), json({{"ok", true}}));
  EXPECT_EQ(folder_files(dir.path()), originals);
  const GroupState& g = s->groups[0];
  EXPECT_FALSE(g.applied || g.finished);
  EXPECT_TRUE(g.move_log.empty());
  EXPECT_EQ(g.left, dir.str("a"));
  EXPECT_EQ(g.right, dir.str("b"));
  EXPECT_EQ(g.pending, Paths{dir.str("c")});
  EXPECT_EQ(testing::session_invariant_violation(*s), "");

  std::optional<SessionState> none;
  // Unlike restore_rejected(), confirming without a session still gives the normal reply.
  EXPECT_EQ(confirm_prescreen(none, {"x"}).value(), json({{"all_paths", {"x"}}, {"async", true}}));
}

}  // namespace
}  // namespace vorpix
