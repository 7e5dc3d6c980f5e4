#include "backend/session/view.h"

#include <array>

#include <gtest/gtest.h>

#include "json/json_write.h"

namespace vorpix {
namespace {

using nlohmann::json;

TEST(GroupView, ScoresCaptureTimesAndStatuses) {
  SessionState s;
  GroupState g = new_group_state({"/f/a.jpg", "/f/b.jpg", "/f/c.jpg", "/f/d.jpg", "/f/e.jpg"});
  g.id = "abcdef0123";
  g.losers = {"/f/a.jpg"};  // a shown left and given up: side rules come first
  s.groups.push_back(g);
  s.photo_meta["/f/a.jpg"] = {{"quality_score", 70}, {"datetime", "10"}};
  s.photo_meta["/f/b.jpg"] = {{"quality_score", "high"}, {"datetime", 9}};
  s.photo_meta["/f/c.jpg"] = {{"quality_score", 70.0}, {"datetime", "9"}, {"mtime", 1.5}};
  s.photo_meta["/f/d.jpg"] = {{"quality_score", 49}};

  json v = current_group_view(s, 0);
  EXPECT_EQ(v["best_path"], "/f/c.jpg");  // 70 ties 70: the later one
  EXPECT_EQ(v["earliest_dt"], "10");      // texts compare byte by byte
  EXPECT_EQ(v["id_short"], "abcdef");
  EXPECT_EQ(v["left_meta"], s.photo_meta["/f/a.jpg"]);
  EXPECT_EQ(v["right_meta"], s.photo_meta["/f/b.jpg"]);
  EXPECT_EQ(v["next_preload"], "/f/c.jpg");
  EXPECT_EQ(v["remaining_in_group"], 5);
  EXPECT_EQ(v["decided"], 1);
  std::vector<std::string> statuses;
  for (const auto& m : v["members"]) statuses.push_back(m["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"current-left", "current-right", "pending",
                                                "pending", "pending"}));
  EXPECT_EQ(v["members"][0],
            json({{"name", "a.jpg"}, {"path", "/f/a.jpg"}, {"status", "current-left"}}));
  EXPECT_EQ(v.size(), 20u);
  // Keys go out in ascending order.
  const std::string text = dump_json(v);
  EXPECT_EQ(text.rfind("{\"applied\":", 0), 0u);
  EXPECT_LT(text.find("\"right_meta\""), text.find("\"total_images\""));
}

TEST(GroupView, EdgeCases) {
  SessionState s;
  GroupState empty = new_group_state({});
  empty.id = "ab";
  s.groups.push_back(empty);
  json v = current_group_view(s, 0);
  EXPECT_EQ(v["total_images"], 0);
  EXPECT_EQ(v["members"], json::array());
  EXPECT_TRUE(v["best_path"].is_null() && v["earliest_dt"].is_null() && v["left_meta"].is_null());
  EXPECT_EQ(v["id_short"], "ab");

  GroupState g = new_group_state({"/f/x", "/f/y"});
  g.id = "ééééééé";
  s.groups.push_back(g);
  s.undo_history.push_back({g, 1});
  v = current_group_view(s, 1);
  EXPECT_EQ(v["id_short"], "éééééé");
  EXPECT_EQ(v["best_path"], "/f/y");  // both 50.0
  EXPECT_EQ(v["can_undo"], true);
  EXPECT_EQ(current_group_view(s, 0)["can_undo"], false);

  // Members: extra winners and the finished winner show as winners.
  GroupState done = new_group_state({"/f/p", "/f/q", "/f/r"});
  done.left.reset();
  done.right.reset();
  done.pending.clear();
  done.extra_winners = {"/f/p"};
  done.losers = {"/f/q"};
  done.winner = "/f/r";
  done.finished = true;
  s.groups.push_back(done);
  v = current_group_view(s, 2);
  EXPECT_EQ(v["members"][0]["status"], "winner");
  EXPECT_EQ(v["members"][1]["status"], "loser");
  EXPECT_EQ(v["members"][2]["status"], "winner");
  EXPECT_EQ(member_status(done, "/f/r"), "winner");
}

TEST(SessionSummary, CountsOverAllGroups) {
  EXPECT_EQ(session_summary(nullptr), json({{"ready", false}}));
  SessionState s;
  s.groups.push_back(new_group_state({"a"}));
  s.groups.push_back(new_group_state({"b", "c"}));
  s.groups.push_back(new_group_state({"d", "e", "f", "g", "h"}));
  s.groups[1].extra_winners = {"b"};  // still under review, already counted
  s.groups[1].left.reset();
  s.groups[2].losers = {"d"};
  // The pre-screen rejected a, b, c and e; b was given back, and so was e
  // (through another group, so its own still lists it); x is not a reject.
  s.prescreen_rejected = {"a", "b", "c", "e"};
  s.prescreen_restored = {"b", "x", "e"};
  s.groups[0].auto_rejected = {"a"};
  s.groups[1].auto_rejected = {"c"};
  s.groups[1].manual_restored = {"b", "x"};
  s.groups[2].auto_rejected = {"e"};
  // The one-photo group decided itself; what its application left behind
  // is named until the group is decided again.
  s.groups[0].applied = true;
  s.groups[0].transfer_failures = {{"/f/a", "winner", "cannot create folder"},
                                   {"/f/a.CR3", "winner_companion", "photo not transferred"}};
  json sum = session_summary(&s);
  EXPECT_EQ(sum.size(), 33u);
  EXPECT_EQ(sum["hand_decided_groups"], 0);
  EXPECT_EQ(sum["unsorted"],
            json::parse(R"([{"group_id":")" + s.groups[0].id +
                        R"(","group_size":1,"kind":"winner","name":"a","path":"/f/a",)"
                        R"("reason":"cannot create folder"},{"group_id":")" +
                        s.groups[0].id +
                        R"(","group_size":1,"kind":"winner_companion","name":"a.CR3",)"
                        R"("path":"/f/a.CR3","reason":"photo not transferred"}])"));
  EXPECT_EQ(sum["total_groups"], 3);
  EXPECT_EQ(sum["multi_groups"], 2);
  EXPECT_EQ(sum["finished_groups"], 1);
  EXPECT_EQ(sum["finished_multi_groups"], 0);
  EXPECT_EQ(sum["unfinished_groups"], 2);
  EXPECT_EQ(sum["image_count"], 8);
  EXPECT_EQ(sum["winner_count"], 2);
  EXPECT_EQ(sum["loser_count"], 1);
  EXPECT_EQ(sum["prescreen_auto_rejected_count"], 4);
  EXPECT_EQ(sum["prescreen_pending_count"], 2);
  EXPECT_EQ(sum["preferences"], json({{"decisions", 0}}));
  EXPECT_EQ(sum["ready"], true);
  EXPECT_EQ(sum["state_file_error"], nullptr);
  EXPECT_EQ(sum["info_cache_error"], nullptr);
}

// While the last write of a folder file failed, the summary names the file
// and the failure; the two files are told apart.
TEST(SessionSummary, NamesTheFolderFilesThatCouldNotBeWritten) {
  SessionState s;
  s.state_file_error = WorkFileError{"/f/.quorvel_state.json", "write state tmp: disk full"};
  json sum = session_summary(&s);
  EXPECT_EQ(sum["state_file_error"],
            json({{"path", "/f/.quorvel_state.json"}, {"reason", "write state tmp: disk full"}}));
  EXPECT_EQ(sum["info_cache_error"], nullptr);
  s.state_file_error.reset();
  s.info_cache_error = WorkFileError{"/f/.quorvel_infos.json", "rename infos: busy"};
  sum = session_summary(&s);
  EXPECT_EQ(sum["state_file_error"], nullptr);
  EXPECT_EQ(sum["info_cache_error"],
            json({{"path", "/f/.quorvel_infos.json"}, {"reason", "rename infos: busy"}}));
}

// What a new analysis would leave unsorted: the photos of every group still
// to decide, and those of decided groups not yet carried out on the folder.
TEST(SessionSummary, CountsPhotosNotYetSorted) {
  SessionState s;
  s.groups.push_back(new_group_state({"a", "b", "c"}));  // under review
  s.groups.push_back(new_group_state({"d"}));            // decided itself, not applied
  s.groups.push_back(new_group_state({"e", "f"}));       // decided and applied
  s.groups.push_back(new_group_state({"g", "h"}));       // decided, not applied
  s.groups.push_back(new_group_state({"i", "j"}));       // one step in, not decided
  s.groups[0].losers = {"c"};
  s.groups[0].pending.clear();
  for (auto* g : {&s.groups[2], &s.groups[3]}) {
    g->winner = g->images[0];
    g->losers = {g->images[1]};
    g->left.reset();
    g->right.reset();
    g->finished = true;
  }
  s.groups[2].applied = true;
  s.groups[4].losers = {"i"};
  s.groups[4].left.reset();
  s.groups[1].winner = "d";
  s.groups[1].finished = true;
  s.groups[1].left.reset();
  json sum = session_summary(&s);
  EXPECT_EQ(sum["unfinished_groups"], 2);
  EXPECT_EQ(sum["unfinished_photos"], 5);
  EXPECT_EQ(sum["unapplied_photos"], 3);
  // Of the decided photos the counts hold, those of every group not carried
  // out: d and g kept, c (under review), h and i (a step in) given up; e and
  // f lie in winners/ and losers/ already.
  EXPECT_EQ(sum["winner_count"], 3);
  EXPECT_EQ(sum["loser_count"], 4);
  EXPECT_EQ(sum["unapplied_winners"], 2);
  EXPECT_EQ(sum["unapplied_losers"], 3);

  // Every decision carried out: nothing is left.
  for (auto& g : s.groups) {
    if (!g.finished) {
      g.winner = g.left ? g.left : g.right;
      g.left.reset();
      g.right.reset();
      g.finished = true;
    }
    g.applied = true;
  }
  sum = session_summary(&s);
  EXPECT_EQ(sum["unfinished_photos"], 0);
  EXPECT_EQ(sum["unapplied_photos"], 0);
  EXPECT_EQ(sum["unapplied_winners"], 0);
  EXPECT_EQ(sum["unapplied_losers"], 0);
}

// The steps an undo can take back: none at first; those of a group the
// session no longer holds (a regroup built new groups) are passed over by
// the undo and are not counted.
TEST(SessionSummary, CountsTheStepsAnUndoCanTakeBack) {
  SessionState s;
  s.groups.push_back(new_group_state({"a", "b"}));
  s.groups.push_back(new_group_state({"c", "d"}));
  EXPECT_EQ(session_summary(&s)["undo_steps"], 0);
  const GroupState gone = new_group_state({"x", "y"});
  s.undo_history = {{s.groups[0], 0}, {gone, 0}, {s.groups[1], 1}, {s.groups[1], 1}};
  EXPECT_EQ(session_summary(&s)["undo_steps"], 3);
  s.groups = {new_group_state({"a", "b", "c", "d"})};
  EXPECT_EQ(session_summary(&s)["undo_steps"], 0) << "after a regroup nothing can be undone";
}

TEST(GroupPreviews, SamplesSpanAndSingles) {
  PhotoMeta meta;
  meta["a"] = {{"mtime", 100.0}};
  meta["b"] = {{"mtime", 160.5}};
  meta["c"] = {{"mtime", 130}};
  meta["d"] = {{"mtime", "late"}};
  std::vector<GroupState> groups = {new_group_state({"a", "b", "c", "d", "e", "f"}),
                                    new_group_state({"x"}), new_group_state({"a", "d"})};
  json p = group_preview(groups[0], meta);
  EXPECT_EQ(p["samples"], json({"a", "b", "c", "d"}));
  EXPECT_EQ(p["span_seconds"], 60.5);
  EXPECT_EQ(p["size"], 6);
  EXPECT_EQ(dump_json(group_preview(groups[2], meta)["span_seconds"]), "0.0");
  EXPECT_EQ(collect_group_previews(groups, false, meta).size(), 2u);
  EXPECT_EQ(collect_group_previews(groups, true, meta).size(), 3u);
}

// A card says whether its group is decided and how many photos it keeps: a
// group that gave up every photo is decided with none kept.
TEST(GroupPreviews, DecidedAndKept) {
  const auto decided = [](const json& p) {
    return std::pair{p["finished"].get<bool>(), p["winner_count"].get<int>()};
  };
  GroupState open = new_group_state({"a", "b", "c"});
  open.extra_winners = {"a"};
  EXPECT_EQ(decided(group_preview(open, {})), std::pair(false, 1));
  GroupState kept = new_group_state({"a", "b", "c"});
  kept.finished = true;
  kept.winner = "b";
  kept.extra_winners = {"c"};
  kept.losers = {"a"};
  EXPECT_EQ(decided(group_preview(kept, {})), std::pair(true, 2));
  GroupState dropped = new_group_state({"a", "b"});
  dropped.finished = true;
  dropped.losers = {"a", "b"};
  EXPECT_EQ(decided(group_preview(dropped, {})), std::pair(true, 0));
}

// A preview shows each sample where it lies now: moved into winners or
// losers, it is there; copied, or not moved because its transfer failed, it
// is where it was. Only the photos' own transfers count, not a companion's.
TEST(GroupPreviews, SamplesWhereTheyLieNow) {
  GroupState moved = new_group_state({"/f/a", "/f/b", "/f/c", "/f/d", "/f/e"});
  moved.finished = moved.applied = true;
  moved.winner = "/f/winners/a_1";
  moved.losers = {"/f/losers/b", "/f/c", "/f/losers/d", "/f/losers/e"};
  moved.move_log = {{"/f/a", "/f/winners/a_1", "winner", {}},
                    {"/f/b", "/f/losers/b", "loser", {}},
                    {"/f/c.CR3", "/f/losers/c.CR3", "loser_companion", {}},
                    {"/f/d", "/f/losers/d", "loser", {}},
                    {"/f/e", "/f/losers/e", "loser", {}}};
  EXPECT_EQ(group_preview(moved, {})["samples_now"],
            json({"/f/winners/a_1", "/f/losers/b", "/f/c", "/f/losers/d"}));
  EXPECT_EQ(group_preview(moved, {})["samples"], json({"/f/a", "/f/b", "/f/c", "/f/d"}));

  GroupState copied = new_group_state({"/f/a", "/f/b"});
  copied.finished = copied.applied = true;
  copied.winner = "/f/a";
  copied.losers = {"/f/b"};
  copied.move_log = {{"/f/a", "/f/winners/a", "winner", {}}, {"/f/b", "/f/losers/b", "loser", {}}};
  EXPECT_EQ(group_preview(copied, {})["samples_now"], json({"/f/a", "/f/b"}));
}

TEST(WinnerEntries, WinnerThenExtrasGroupByGroup) {
  GroupState g = new_group_state({"/w", "/e1", "/e2", "/l"});
  g.winner = "/w";
  g.extra_winners = {"/e1", "/e2"};
  g.finished = true;
  std::vector<GroupState> groups = {g, new_group_state({"/n1", "/n2"})};
  json e = collect_winner_entries(groups);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], json({{"group_id", g.id},
                        {"group_size", 4},
                        {"name", "w"},
                        {"origin_path", "/w"},
                        {"path", "/w"},
                        {"sorted_path", nullptr}}));
  EXPECT_EQ(e[2]["path"], "/e2");
}

// Where each kept photo came from and which file its transfer made, as the
// summary names them: a copy keeps the photo's path and may carry a
// numbered name in winners; a move names the photo by that file.
TEST(WinnerEntries, NameTheFolderPhotoAndTheFileInWinners) {
  GroupState copied = new_group_state({"/f/b/IMG_1.JPG", "/f/b/IMG_2.JPG", "/f/b/IMG_3.JPG"});
  copied.finished = copied.applied = true;
  copied.winner = "/f/b/IMG_1.JPG";
  copied.extra_winners = {"/f/b/IMG_2.JPG"};
  copied.losers = {"/f/b/IMG_3.JPG"};
  copied.move_log = {{"/f/b/IMG_1.JPG", "/f/winners/IMG_1_1.JPG", "winner", {}},
                     {"/f/b/IMG_1.CR3", "/f/winners/IMG_1_1.CR3", "winner_companion", {}},
                     {"/f/b/IMG_2.JPG", "/f/winners/IMG_2.JPG", "winner", {}},
                     {"/f/b/IMG_3.JPG", "/f/losers/IMG_3.JPG", "loser", {}}};
  GroupState moved = new_group_state({"/f/c/IMG_1.JPG", "/f/c/IMG_4.JPG"});
  moved.finished = moved.applied = true;
  moved.winner = "/f/winners/IMG_1_2.JPG";
  moved.losers = {"/f/losers/IMG_4.JPG"};
  moved.move_log = {{"/f/c/IMG_1.JPG", "/f/winners/IMG_1_2.JPG", "winner", {}},
                    {"/f/c/IMG_4.JPG", "/f/losers/IMG_4.JPG", "loser", {}}};
  GroupState waiting = new_group_state({"/f/d.JPG"});
  const json e = collect_winner_entries({copied, moved, waiting});
  ASSERT_EQ(e.size(), 4u);
  const std::vector<std::array<json, 3>> want = {
      {"/f/b/IMG_1.JPG", "/f/b/IMG_1.JPG", "/f/winners/IMG_1_1.JPG"},
      {"/f/b/IMG_2.JPG", "/f/b/IMG_2.JPG", "/f/winners/IMG_2.JPG"},
      {"/f/winners/IMG_1_2.JPG", "/f/c/IMG_1.JPG", "/f/winners/IMG_1_2.JPG"},
      {"/f/d.JPG", "/f/d.JPG", nullptr},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e[i]["path"], want[i][0]);
    EXPECT_EQ(e[i]["origin_path"], want[i][1]);
    EXPECT_EQ(e[i]["sorted_path"], want[i][2]);
  }
}

}  // namespace
}  // namespace vorpix
