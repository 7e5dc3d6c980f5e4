#include "backend/session/steps.h"

#include <gtest/gtest.h>

#include <functional>

#include "backend/session/prescreen.h"
#include "backend/session/undo.h"
#include "backend/session/view.h"
#include "support/session_fixture.h"

namespace vorpix {
namespace {

using Paths = std::vector<std::string>;
using testing::SessionTempDir;

struct StepCase {
  const char* name;
  Paths images;
  std::vector<std::string> steps;  // "left" etc. for choose, "kick:left" for kick
  std::optional<std::string> left, right;
  Paths pending, losers, extras;
  std::optional<std::string> winner;
  bool finished;
};

void run(GroupState& g, const std::string& step) {
  if (step.rfind("kick:", 0) == 0) {
    (void)kick_step(g, step.substr(5));
  } else {
    choose_step(g, step);
  }
}

TEST(ComparisonSteps, SequenceTable) {
  const std::vector<StepCase> cases = {
      {"left then right makes the pending photo win",
       {"A", "B", "C"},
       {"left", "right"},
       "C",
       std::nullopt,
       {},
       {"A", "B"},
       {},
       "C",
       true},
      {"left refills from pending",
       {"A", "B", "C"},
       {"left"},
       "C",
       "B",
       {},
       {"A"},
       {},
       std::nullopt,
       false},
      {"both on a pair finishes without winner",
       {"A", "B"},
       {"both"},
       std::nullopt,
       std::nullopt,
       {},
       {"A", "B"},
       {},
       std::nullopt,
       true},
      {"neither on a pair keeps both",
       {"A", "B"},
       {"neither"},
       std::nullopt,
       std::nullopt,
       {},
       {},
       {"A", "B"},
       std::nullopt,
       true},
      {"neither shows the last photo alone",
       {"A", "B", "C"},
       {"neither"},
       "C",
       std::nullopt,
       {},
       {},
       {"A", "B"},
       std::nullopt,
       false},
      {"right on a lone photo makes it the winner",
       {"A", "B", "C"},
       {"neither", "right"},
       "C",
       std::nullopt,
       {},
       {},
       {"A", "B"},
       "C",
       true},
      {"left on a lone photo gives it up",
       {"A", "B", "C"},
       {"neither", "left"},
       std::nullopt,
       std::nullopt,
       {},
       {"C"},
       {"A", "B"},
       std::nullopt,
       true},
      {"both on a lone photo gives it up",
       {"A", "B", "C"},
       {"neither", "both"},
       std::nullopt,
       std::nullopt,
       {},
       {"C"},
       {"A", "B"},
       std::nullopt,
       true},
      {"neither on a lone photo keeps it",
       {"A", "B", "C"},
       {"neither", "neither"},
       std::nullopt,
       std::nullopt,
       {},
       {},
       {"A", "B", "C"},
       std::nullopt,
       true},
      {"kick right on a lone photo changes nothing",
       {"A", "B", "C"},
       {"neither", "kick:right"},
       "C",
       std::nullopt,
       {},
       {},
       {"A", "B"},
       std::nullopt,
       false},
      {"kick left on a lone photo gives it up",
       {"A", "B", "C"},
       {"neither", "kick:left"},
       std::nullopt,
       std::nullopt,
       {},
       {"C"},
       {"A", "B"},
       std::nullopt,
       true},
      {"both with two pending shows them",
       {"A", "B", "C", "D"},
       {"both"},
       "C",
       "D",
       {},
       {"A", "B"},
       {},
       std::nullopt,
       false},
      {"capitalised side is not acted on",
       {"A", "B"},
       {"Left"},
       "A",
       "B",
       {},
       {},
       {},
       std::nullopt,
       false},
      {"kick right works like choose right",
       {"A", "B", "C"},
       {"kick:right"},
       "A",
       "C",
       {},
       {"B"},
       {},
       std::nullopt,
       false},
      {"finished group ignores steps",
       {"A", "B"},
       {"left", "left", "kick:right"},
       std::nullopt,
       "B",
       {},
       {"A"},
       {},
       "B",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupState g = new_group_state(c.images);
    for (const auto& s : c.steps) run(g, s);
    EXPECT_EQ(g.left, c.left);
    EXPECT_EQ(g.right, c.right);
    EXPECT_EQ(g.pending, c.pending);
    EXPECT_EQ(g.losers, c.losers);
    EXPECT_EQ(g.extra_winners, c.extras);
    EXPECT_EQ(g.winner, c.winner);
    EXPECT_EQ(g.finished, c.finished);
    EXPECT_EQ(g.images, c.images);
  }
}

TEST(ComparisonSteps, ResetGroupCandidates) {
  GroupState g = new_group_state({"A", "B", "C"});
  g.losers = {"X"};
  reset_group_candidates(g, {"B"});
  EXPECT_EQ(g.winner, "B");
  EXPECT_TRUE(g.finished);
  EXPECT_TRUE(g.auto_selected);
  EXPECT_FALSE(g.left || g.right);
  EXPECT_EQ(g.losers, Paths{"X"});

  g.applied = true;
  reset_group_candidates(g, {"A", "B", "C"});
  EXPECT_EQ(g.left, "A");
  EXPECT_EQ(g.right, "B");
  EXPECT_EQ(g.pending, Paths{"C"});
  EXPECT_FALSE(g.finished || g.applied || g.winner);
  EXPECT_TRUE(g.auto_selected);  // kept from before

  reset_group_candidates(g, {});
  EXPECT_TRUE(g.finished && g.auto_selected && !g.winner);
}

// A session whose files need not exist: a dry run transfers nothing.
SessionState dry_session(const std::vector<Paths>& groups) {
  SessionState s;
  s.folder = "/nonexistent-vorpix-folder";
  s.dry_run = true;
  for (const auto& g : groups) s.groups.push_back(new_group_state(g));
  return s;
}

TEST(SessionSteps, NoSessionIsRefused) {
  std::optional<SessionState> none;
  for (const auto& reply :
       {apply_choose(none, "left"), apply_kick(none, "left"), skip_group(none)}) {
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, ErrorKind::bad_input);
    EXPECT_EQ(reply.error().text, "没有会话");
  }
  EXPECT_EQ(group_reply(none).value(), nlohmann::json({{"done", true}, {"group", nullptr}}));
}

TEST(SessionSteps, FinishingStepAppliesAndShowsNextGroup) {
  std::optional<SessionState> s = dry_session({{"A", "B"}, {"C", "D"}});
  auto reply = apply_choose(s, "left");
  EXPECT_TRUE(reply.has_value());
  EXPECT_EQ(reply.value()["done"], false);
  EXPECT_EQ(reply.value()["group"]["index"], 1);
  EXPECT_EQ(reply.value()["group"]["can_undo"], false);
  EXPECT_TRUE(s->groups[0].applied);
  EXPECT_EQ(s->current_group, 1u);

  reply = apply_choose(s, "neither");
  EXPECT_EQ(reply.value(), nlohmann::json({{"done", true}}));
  const auto before = s->undo_history.size();
  reply = apply_choose(s, "left");
  EXPECT_EQ(reply.value(), nlohmann::json({{"done", true}}));
  EXPECT_EQ(s->undo_history.size(), before);
}

TEST(SessionSteps, HistoryKeepsTheLastFiftySteps) {
  std::optional<SessionState> s = dry_session({Paths(70, "")});
  for (std::size_t i = 0; i < 70; ++i) s->groups[0].images[i] = "p" + std::to_string(i);
  s->groups[0] = new_group_state(s->groups[0].images);
  for (int i = 0; i < 60; ++i) (void)apply_choose(s, "left");
  ASSERT_EQ(s->undo_history.size(), 50u);
  // The oldest kept snapshot is the group before the 11th step: p0..p9 given up.
  EXPECT_EQ(s->undo_history.front().group.losers.size(), 10u);
  // A step that is not acted on is still recorded.
  (void)apply_choose(s, "Left");
  EXPECT_EQ(s->undo_history.size(), 50u);
  EXPECT_EQ(s->undo_history.back().group, s->groups[0]);
}

TEST(SessionSteps, SkipMovesTheCurrentGroupToTheEnd) {
  std::optional<SessionState> s = dry_session({{"X1", "X2"}, {"Y1", "Y2"}, {"Z1", "Z2"}});
  const std::string x = s->groups[0].id, y = s->groups[1].id, z = s->groups[2].id;
  auto reply = skip_group(s);
  EXPECT_EQ(reply.value()["group"]["id"], y);
  EXPECT_EQ((std::vector<std::string>{s->groups[0].id, s->groups[1].id, s->groups[2].id}),
            (std::vector<std::string>{y, z, x}));
  EXPECT_TRUE(s->undo_history.empty());
  s->current_group = 2;
  (void)skip_group(s);
  EXPECT_EQ(s->groups[2].id, x);
}

TEST(SessionSteps, DoneOnlyWhenNoGroupIsUndecided) {
  // Group 0 is undecided but the session points past it (as after a reopen of
  // a later group): the pass goes back to it instead of answering done.
  std::optional<SessionState> s = dry_session({{"A", "B"}, {"C"}, {"D", "E"}});
  s->groups[2].finished = true;
  s->groups[2].winner = "D";
  s->current_group = 2;
  auto reply = group_reply(s);
  EXPECT_EQ(reply.value()["done"], false);
  EXPECT_EQ(reply.value()["group"]["index"], 0);
  EXPECT_TRUE(s->groups[2].applied);
  (void)apply_choose(s, "left");
  EXPECT_TRUE(s->groups[0].applied && s->groups[1].applied);
  EXPECT_EQ(group_reply(s).value(), nlohmann::json({{"done", true}, {"group", nullptr}}));
  EXPECT_EQ(s->current_group, 3u);
}

TEST(SessionSteps, NothingIsAppliedBeforeThePrescreenReview) {
  std::optional<SessionState> s = dry_session({{"A"}, {"B", "C"}});
  s->prescreen_enabled = true;
  (void)group_reply(s);
  (void)apply_choose(s, "left");
  EXPECT_FALSE(s->groups[0].applied);
  EXPECT_FALSE(s->groups[1].applied);
  EXPECT_TRUE(s->groups[1].finished);
  s->prescreen_reviewed = true;
  (void)group_reply(s);
  EXPECT_TRUE(s->groups[0].applied && s->groups[1].applied);
}

}  // namespace
}  // namespace vorpix

namespace vorpix {
namespace {

TEST(SessionSteps, AnswerSaysWhichFilesStayedBehind) {
  testing::SessionTempDir dir;
  testing::write_bytes(dir.path() / "a.jpg", "a");
  std::optional<SessionState> s = testing::make_session(dir, {{"a.jpg", "gone.jpg"}}, "move");
  auto reply = apply_choose(s, "right");  // gone.jpg given up, a.jpg wins
  EXPECT_EQ(reply.value()["done"], true);
  ASSERT_TRUE(reply.value().contains("transfer_failures"));
  ASSERT_EQ(reply.value()["transfer_failures"].size(), 1u);
  EXPECT_EQ(reply.value()["transfer_failures"][0]["path"], dir.str("gone.jpg"));
  EXPECT_EQ(reply.value()["transfer_failures"][0]["kind"], "loser");
  // A step where every transfer worked answers exactly as before.
  testing::write_bytes(dir.path() / "c.jpg", "c");
  testing::write_bytes(dir.path() / "d.jpg", "d");
  s->groups.push_back(new_group_state({dir.str("c.jpg"), dir.str("d.jpg")}));
  reply = apply_choose(s, "left");
  EXPECT_EQ(reply.value(), nlohmann::json({{"done", true}}));
}

// The groups the user decided, as the culling counter numbers them: those
// that decided themselves (one photo) never count; taking a decision back
// uncounts it.
TEST(SessionSteps, CountsTheGroupsDecidedByHand) {
  std::optional<SessionState> s =
      dry_session({{"A"}, {"B", "C"}, {"D"}, {"E", "F", "G"}, {"H", "I"}});
  const std::string burst = s->groups[1].id;
  auto hand = [&] { return session_summary(&*s)["hand_decided_groups"].get<int>(); };
  auto left = [&] { return session_summary(&*s)["unfinished_groups"].get<int>(); };
  (void)group_reply(s);
  EXPECT_EQ(hand(), 0);
  EXPECT_EQ(left(), 3);
  (void)apply_choose(s, "left");  // B, C: decided
  EXPECT_EQ(hand(), 1);
  (void)apply_choose(s, "left");  // E, F, G: one step, not yet decided
  EXPECT_EQ(hand(), 1);
  (void)undo_last_step(s);
  (void)undo_last_step(s);  // B, C undecided again
  EXPECT_EQ(hand(), 0);
  (void)apply_choose(s, "left");  // B, C
  (void)apply_choose(s, "left");
  (void)apply_choose(s, "left");  // E, F, G
  EXPECT_EQ(hand(), 2);
  EXPECT_EQ(left(), 1);
  (void)reopen_group(s, burst);
  EXPECT_EQ(hand(), 1);
  EXPECT_EQ(left(), 2);
}

// The analysis applies the groups that decided themselves while nobody is
// asking; what it could not sort is carried by the next answer, once.
TEST(SessionSteps, TheNextAnswerCarriesTheFailuresNoAnswerHasCarried) {
  std::optional<SessionState> s = dry_session({{"A", "B"}});
  const TransferFailure lost{"/f/C.jpg", "winner",
                             "cannot create folder '/f/winners': Not a directory (os error 20)"};
  keep_unreported_transfer_failures(*s, 0, {lost});
  auto reply = group_reply(s);
  EXPECT_EQ(reply.value()["transfer_failures"], transfer_failures_json({lost}));
  EXPECT_FALSE(group_reply(s).value().contains("transfer_failures"));
  keep_unreported_transfer_failures(*s, 0, {lost});
  reply = apply_choose(s, "left");
  EXPECT_EQ(reply.value()["transfer_failures"], transfer_failures_json({lost}));
  EXPECT_TRUE(s->unreported_transfer_failures.empty());
}

// What the analysis could not sort no longer holds once its group is taken
// back to be decided again: the next answer names only the other groups'.
TEST(SessionSteps, AGroupDecidedAgainLeavesItsUnreportedFailuresBehind) {
  SessionTempDir dir;
  for (const char* n : {"A.jpg", "B.jpg", "C.jpg"}) testing::write_bytes(dir.path() / n, n);
  testing::write_bytes(dir.path() / "winners", "a file where the folder should be");
  struct Case {
    const char* name;
    // Takes the first group back; answers the next answer, the first to
    // report failures since.
    std::function<nlohmann::json(std::optional<SessionState>&)> take_back;
    Paths named;  // by that answer
  };
  const std::vector<Case> cases = {
      {"reopen",
       [](auto& s) {
         EXPECT_EQ(reopen_group(s, s->groups[0].id).value()["ok"], true);
         return group_reply(s).value();
       },
       {dir.str("B.jpg"), dir.str("C.jpg")}},
      // A restored single photo is its group's winner again at once, and
      // its new failure is this answer's own.
      {"restore",
       [&](auto& s) {
         EXPECT_EQ(restore_rejected(s, s->groups[0].id, dir.str("A.jpg")).value()["ok"], true);
         return group_reply(s).value();
       },
       {dir.str("B.jpg"), dir.str("C.jpg"), dir.str("A.jpg")}},
      // The step undone is the one before the group was decided: the photo
      // is its group's winner again at once, as after a restore, and the
      // undo's own answer reports.
      {"undo",
       [](auto& s) {
         UndoSnapshot before{new_group_state({s->groups[0].images[0]}), 0};
         before.group.id = s->groups[0].id;
         s->undo_history.push_back(std::move(before));
         return undo_last_step(s).value();
       },
       {dir.str("B.jpg"), dir.str("C.jpg"), dir.str("A.jpg")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SessionState> s =
        testing::make_session(dir, {{"A.jpg"}, {"B.jpg"}, {"C.jpg"}}, "move");
    // As the analysis applies the groups that decided themselves.
    for (std::size_t i = 0; i < s->groups.size(); ++i) {
      auto failures = apply_finished_group(*s, i);
      ASSERT_TRUE(failures.has_value());
      ASSERT_EQ(failures->size(), 1u);
      keep_unreported_transfer_failures(*s, i, *failures);
    }
    const nlohmann::json reply = c.take_back(s);
    ASSERT_TRUE(reply.contains("transfer_failures")) << reply;
    std::vector<std::string> named;
    for (const auto& f : reply["transfer_failures"]) named.push_back(f["path"]);
    EXPECT_EQ(named, c.named);
  }
}

}  // namespace
}  // namespace vorpix
