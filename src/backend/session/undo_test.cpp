#include "backend/session/undo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "backend/session/prescreen.h"
#include "backend/session/regroup.h"
#include "backend/session/view.h"
#include "support/session_fixture.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::folder_files;
using testing::make_session;
using testing::paths_named_by_two_groups;
using testing::read_text_file;
using testing::ScriptedFileOps;
using testing::SessionTempDir;
using testing::write_bytes;
using Files = std::map<std::string, std::string>;

// A folder with A.jpg (+ A.CR3), B.jpg and C.jpg in one group, and D.jpg,
// E.jpg in a second one.
struct UndoFixture {
  SessionTempDir dir;
  std::optional<SessionState> session;
  Files originals;

  explicit UndoFixture(const std::string& mode) {
    write_bytes(dir.path() / "A.jpg", "a");
    write_bytes(dir.path() / "A.CR3", "a-raw");
    write_bytes(dir.path() / "B.jpg", "b");
    write_bytes(dir.path() / "C.jpg", "c");
    write_bytes(dir.path() / "D.jpg", "d");
    write_bytes(dir.path() / "E.jpg", "e");
    originals = folder_files(dir.path());
    session = make_session(dir, {{"A.jpg", "B.jpg", "C.jpg"}, {"D.jpg", "E.jpg"}}, mode);
    session->companions[dir.str("A.jpg")] = {dir.str("A.CR3")};
  }
  // B, then C given up: A wins and the group is applied.
  void finish_first_group() {
    ASSERT_TRUE(apply_choose(session, "right").has_value());
    ASSERT_TRUE(apply_choose(session, "right").has_value());
    ASSERT_TRUE(session->groups[0].applied);
  }
};

TEST(Undo, CopyModeDeletesTheCopiesOnly) {
  UndoFixture f("copy");
  const GroupState before_last = [&] {
    (void)apply_choose(f.session, "right");
    return f.session->groups[0];
  }();
  (void)apply_choose(f.session, "right");
  EXPECT_EQ(folder_files(f.dir.path()).size(), f.originals.size() + 4);

  auto reply = undo_last_step(f.session);
  EXPECT_TRUE(reply.has_value());
  EXPECT_EQ(folder_files(f.dir.path()), f.originals);
  EXPECT_EQ(f.session->groups[0], before_last);
  EXPECT_EQ(f.session->current_group, 0u);
  EXPECT_EQ(f.session->undo_history.size(), 1u);
  EXPECT_EQ(reply.value()["group"]["index"], 0);
  EXPECT_EQ(reply.value()["group"]["can_undo"], true);

  // The step before did not finish the group: undoing it touches no file.
  reply = undo_last_step(f.session);
  EXPECT_TRUE(reply.has_value());
  EXPECT_EQ(f.session->groups[0].left, f.dir.str("A.jpg"));
  EXPECT_EQ(f.session->groups[0].right, f.dir.str("B.jpg"));
  EXPECT_TRUE(f.session->undo_history.empty());
  // With nothing left to undo the answer is still the view.
  reply = undo_last_step(f.session);
  EXPECT_TRUE(reply.has_value());
  EXPECT_EQ(reply.value()["done"], false);
}

TEST(Undo, MoveModeBringsFilesBackAndNamesTheOnesThatFoundTheirPlaceTaken) {
  UndoFixture f("move");
  f.finish_first_group();
  // Someone puts a new A.jpg where the moved photo used to be.
  write_bytes(f.dir.path() / "A.jpg", "intruder");

  auto reply = undo_last_step(f.session);
  ASSERT_TRUE(reply.has_value());
  Files expected = f.originals;
  expected["A.jpg"] = "intruder";
  expected["A_1.jpg"] = "a";
  EXPECT_EQ(folder_files(f.dir.path()), expected);

  // The session now calls the photo by the name it came back under.
  const GroupState& g = f.session->groups[0];
  EXPECT_EQ(g.images[0], f.dir.str("A_1.jpg"));
  EXPECT_EQ(f.session->companions.count(f.dir.str("A_1.jpg")), 1u);
  EXPECT_EQ(f.session->returned_paths.at(f.dir.str("A.jpg")), f.dir.str("A_1.jpg"));
  EXPECT_TRUE(g.move_log.empty());

  // Deciding again moves our photo, not the intruder.
  (void)apply_choose(f.session, "right");
  EXPECT_EQ(read_text_file(f.dir.path() / "winners/A_1.jpg"), "a");
  EXPECT_EQ(read_text_file(f.dir.path() / "winners/A_1.CR3"), "a-raw");
  EXPECT_EQ(read_text_file(f.dir.path() / "A.jpg"), "intruder");
}

TEST(Undo, MissingTargetConflictsOnceAndTheRetryFinishes) {
  UndoFixture f("move");
  f.finish_first_group();
  const GroupState applied = f.session->groups[0];
  const Files sorted = [&] {
    Files files = folder_files(f.dir.path());
    files.erase("losers/B.jpg");
    return files;
  }();
  fs::remove(f.dir.path() / "losers/B.jpg");  // the user deleted it

  auto reply = undo_last_step(f.session);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, ErrorKind::conflict);
  EXPECT_EQ(reply.error().text, "撤销文件恢复失败");
  ASSERT_EQ(reply.error().details["failed"].size(), 1u);
  EXPECT_EQ(reply.error().details["failed"][0], nlohmann::json({{"path", f.dir.str("losers/B.jpg")},
                                                                {"reason", "target missing"},
                                                                {"note", kKeptWhereYouPutIt}}));
  // The rest stays sorted, and the group keeps its decision; only the entry
  // of the file that is gone leaves the log. The photo, moved from its
  // place and gone from the one it was moved to, leaves the group and its
  // snapshots: nothing names it any more.
  EXPECT_EQ(folder_files(f.dir.path()), sorted);
  EXPECT_EQ(f.session->undo_history.size(), 2u);  // the snapshots stay
  const GroupState& g = f.session->groups[0];
  EXPECT_TRUE(g.finished && g.applied);
  EXPECT_EQ(g.winner, applied.winner);
  EXPECT_EQ(g.losers, std::vector<std::string>{f.dir.str("losers/C.jpg")});
  EXPECT_EQ(g.images, (std::vector<std::string>{f.dir.str("A.jpg"), f.dir.str("C.jpg")}));
  ASSERT_EQ(g.move_log.size(), applied.move_log.size() - 1);
  for (const auto& e : g.move_log) EXPECT_NE(e.src, f.dir.str("B.jpg"));
  const auto named = session_named_paths(*f.session);
  EXPECT_FALSE(named.contains(f.dir.str("B.jpg")));
  EXPECT_FALSE(named.contains(f.dir.str("losers/B.jpg")));
  EXPECT_TRUE(f.session->left_out.contains(f.dir.str("B.jpg")));

  // The step taken back was C's: A and C are compared again, and before
  // that, A and C too (B gone from the pair it was in).
  reply = undo_last_step(f.session);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(f.session->undo_history.size(), 1u);
  Files expected = f.originals;
  expected.erase("B.jpg");
  EXPECT_EQ(folder_files(f.dir.path()), expected);
  EXPECT_EQ(reply.value()["group"]["left"], f.dir.str("A.jpg"));
  EXPECT_EQ(reply.value()["group"]["right"], f.dir.str("C.jpg"));
  EXPECT_EQ(reply.value()["group"]["total_images"], 2);
  reply = undo_last_step(f.session);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply.value()["group"]["left"], f.dir.str("A.jpg"));
  EXPECT_EQ(reply.value()["group"]["right"], f.dir.str("C.jpg"));
  EXPECT_EQ(reply.value()["group"]["pending_count"], 0);
}

// Copy mode: a copy that holds its original's bytes is the session's copy
// whatever its identity (touched, rewritten and renamed over), and the undo
// deletes it; the compare is made only when the identity differs and the
// sizes agree. A copy whose bytes differ, or that cannot be compared now
// (another program holds a lease on it), is the user's: named once and
// left where it is.
TEST(Undo, ACopyWithItsOriginalsBytesIsTheSessionsWhateverItsIdentity) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool in_use;
    int compares;
    const char* reason;  // nullptr: the undo goes through
    bool original_touched = false;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, false, 0, nullptr},
      {"touched",
       [](const fs::path& p) {
         fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(2));
       },
       false, 1, nullptr},
      {"rewritten and renamed over",
       [](const fs::path& p) {
         write_bytes(p.parent_path() / ".tmp", read_text_file(p));
         fs::rename(p.parent_path() / ".tmp", p);
       },
       false, 1, nullptr},
      {"same size, other bytes",
       [](const fs::path& p) {
         fs::remove(p);
         write_bytes(p, "z");
       },
       false, 1, "target changed"},
      {"another size", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }, false,
       0, "target changed"},
      {"touched, in use",
       [](const fs::path& p) {
         fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(2));
       },
       true, 1, "target changed"},
      // Its bytes are still the original's: deleting the copy loses nothing.
      {"touched, and its original too",
       [](const fs::path& p) {
         fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(2));
       },
       false, 1, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UndoFixture f("copy");
    f.finish_first_group();
    const fs::path copy = f.dir.path() / "losers/B.jpg";
    c.change(copy);
    if (c.original_touched) c.change(f.dir.path() / "B.jpg");
    const Files changed = folder_files(f.dir.path());
    ScriptedFileOps ops;
    ops.fail_compare = [&](const fs::path& p) {
      return c.in_use && p == copy ? "'" + p.string() + "' is in use by another program"
                                   : std::string();
    };
    CopyCompares compares = copies_to_compare(*f.session, undo_reverses(*f.session), ops);
    ASSERT_TRUE(compare_copies(compares, ops));
    auto reply = undo_last_step(f.session, ops, compares);
    EXPECT_EQ(ops.compares, c.compares);
    if (c.reason == nullptr) {
      ASSERT_TRUE(reply.has_value()) << reply.error().details;
      EXPECT_EQ(folder_files(f.dir.path()), f.originals);
      continue;
    }
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().details["failed"],
              nlohmann::json::array({{{"path", copy.string()}, {"reason", c.reason}}}));
    EXPECT_EQ(folder_files(f.dir.path()), changed);
    // The original stays where it was, and named as before.
    EXPECT_EQ(f.session->groups[0].losers,
              (std::vector<std::string>{f.dir.str("B.jpg"), f.dir.str("C.jpg")}));
    ASSERT_TRUE(undo_last_step(f.session, ops).has_value());
    Files expected = f.originals;
    expected["losers/B.jpg"] = changed.at("losers/B.jpg");
    EXPECT_EQ(folder_files(f.dir.path()), expected);
  }
}

// The compare runs before the reversal, holding no lock: a copy or an
// original that changed after it was compared is answered as changed, and
// a copy no compare was made for counts as changed too; nothing of the
// user's is deleted.
TEST(Undo, ACopyThatChangedAfterItsCompareCountsAsChanged) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& copy, const fs::path& original)> meanwhile;
    bool compared = true;
  };
  const auto touch = [](const fs::path& p) {
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
  };
  const std::vector<Case> cases = {
      {"the copy touched again", [&](const fs::path& copy, const fs::path&) { touch(copy); }},
      {"the copy rewritten, times put back",
       [](const fs::path& copy, const fs::path&) {
         const auto times = fs::last_write_time(copy);
         std::ofstream(copy, std::ios::binary | std::ios::trunc) << "z";
         fs::last_write_time(copy, times);
       }},
      {"the original rewritten",
       [](const fs::path&, const fs::path& original) {
         std::ofstream(original, std::ios::binary | std::ios::trunc) << "y";
       }},
      {"not compared", [](const fs::path&, const fs::path&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UndoFixture f("copy");
    f.finish_first_group();
    const fs::path copy = f.dir.path() / "losers/B.jpg";
    touch(copy);
    ScriptedFileOps ops;
    CopyCompares compares = copies_to_compare(*f.session, undo_reverses(*f.session), ops);
    ASSERT_EQ(compares.size(), 1u);
    if (c.compared) {
      ASSERT_TRUE(compare_copies(compares, ops));
      ASSERT_TRUE(compares[0].found && compares[0].found->same);
    }
    c.meanwhile(copy, f.dir.path() / "B.jpg");
    const Files before = folder_files(f.dir.path());
    auto reply = undo_last_step(f.session, ops, compares);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().details["failed"],
              nlohmann::json::array({{{"path", copy.string()}, {"reason", "target changed"}}}));
    EXPECT_EQ(folder_files(f.dir.path()), before);
  }
}

// A reversal that cannot bring every file back (a read-only folder, a busy
// file) puts back the files it did bring back: the group stays exactly as it
// was applied, so whatever the user does next starts from what is on disk.
TEST(Undo, AFailedReversalLeavesTheGroupAsAppliedAndTheRetryFinishesIt) {
  for (const std::string mode : {"move", "copy"}) {
    SCOPED_TRACE(mode);
    UndoFixture f(mode);
    f.finish_first_group();
    const GroupState applied = f.session->groups[0];
    const Files sorted = folder_files(f.dir.path());
    ScriptedFileOps ops;
    const fs::path stuck = f.dir.path() / "losers/C.jpg";  // the last entry of the log
    ops.fail_transfer = [&](const fs::path& p) {
      return p == stuck ? "busy (os error 16)" : std::string();
    };
    ops.fail_remove = ops.fail_transfer;

    auto reply = undo_last_step(f.session, ops);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, ErrorKind::conflict);
    ASSERT_EQ(reply.error().details["failed"].size(), 1u);
    EXPECT_EQ(reply.error().details["failed"][0]["reason"], "busy (os error 16)");
    EXPECT_EQ(folder_files(f.dir.path()), sorted);
    const GroupState& g = f.session->groups[0];
    EXPECT_TRUE(g.finished && g.applied);
    EXPECT_EQ(g.winner, applied.winner);
    EXPECT_EQ(g.losers, applied.losers);
    EXPECT_EQ(g.images, applied.images);
    ASSERT_EQ(g.move_log.size(), applied.move_log.size());
    for (std::size_t i = 0; i < g.move_log.size(); ++i) {
      EXPECT_EQ(g.move_log[i].src, applied.move_log[i].src);
      EXPECT_EQ(g.move_log[i].dst, applied.move_log[i].dst);
      EXPECT_EQ(g.move_log[i].placed, system_file_ops().identify(g.move_log[i].dst).value());
    }
    EXPECT_EQ(f.session->undo_history.size(), 2u);
    EXPECT_TRUE(g.transfer_failures.empty());

    ops.fail_transfer = nullptr;
    ops.fail_remove = nullptr;
    reply = undo_last_step(f.session, ops);
    EXPECT_TRUE(reply.has_value());
    EXPECT_EQ(folder_files(f.dir.path()), f.originals);
    EXPECT_TRUE(f.session->groups[0].move_log.empty());
    EXPECT_FALSE(f.session->groups[0].finished);
    EXPECT_EQ(f.session->undo_history.size(), 1u);
  }
}

TEST(Undo, MoveBackRecreatesAnEmptiedFolderThatWasDeleted) {
  SessionTempDir dir;
  write_bytes(dir.path() / "trip/a.jpg", "a");
  write_bytes(dir.path() / "trip/b.jpg", "b");
  std::optional<SessionState> s = make_session(dir, {{"trip/a.jpg", "trip/b.jpg"}}, "move");
  (void)apply_choose(s, "left");
  ASSERT_TRUE(fs::is_empty(dir.path() / "trip"));
  fs::remove(dir.path() / "trip");
  ASSERT_TRUE(undo_last_step(s).has_value());
  EXPECT_EQ(folder_files(dir.path()), (Files{{"trip/a.jpg", "a"}, {"trip/b.jpg", "b"}}));
}

// A folder that cannot be made again (a plain file took its name) is the
// reason the photos cannot come back, as it is when they are sorted.
TEST(Undo, AFolderThatCannotBeMadeAgainIsTheReason) {
  SessionTempDir dir;
  write_bytes(dir.path() / "trip/a.jpg", "a");
  write_bytes(dir.path() / "trip/b.jpg", "b");
  std::optional<SessionState> s = make_session(dir, {{"trip/a.jpg", "trip/b.jpg"}}, "move");
  (void)apply_choose(s, "left");
  const Files sorted = folder_files(dir.path());
  fs::remove(dir.path() / "trip");
  write_bytes(dir.path() / "trip", "not a folder");
  const auto system_text = system_file_ops().create_folders(dir.path() / "trip");
  ASSERT_FALSE(system_text.has_value());

  auto reply = undo_last_step(s);
  ASSERT_FALSE(reply.has_value());
  const std::string reason =
      "cannot create folder '" + dir.str("trip") + "': " + system_text.error();
  EXPECT_EQ(reply.error().details["failed"],
            nlohmann::json::array({{{"path", dir.str("winners/b.jpg")}, {"reason", reason}},
                                   {{"path", dir.str("losers/a.jpg")}, {"reason", reason}}}));
  Files expected = sorted;
  expected["trip"] = "not a folder";
  EXPECT_EQ(folder_files(dir.path()), expected);

  fs::remove(dir.path() / "trip");
  ASSERT_TRUE(undo_last_step(s).has_value());
  EXPECT_EQ(folder_files(dir.path()), (Files{{"trip/a.jpg", "a"}, {"trip/b.jpg", "b"}}));
}

TEST(Undo, CopyIsMovedBackWhenTheOriginalHasGone) {
  UndoFixture f("copy");
  f.finish_first_group();
  fs::remove(f.dir.path() / "A.jpg");  // trusted the copy, deleted the original
  ASSERT_TRUE(undo_last_step(f.session).has_value());
  EXPECT_EQ(folder_files(f.dir.path()), f.originals);
}

TEST(Undo, CopyIsKeptWhenAnotherFileHasTakenTheOriginalsName) {
  UndoFixture f("copy");
  f.finish_first_group();
  const auto original = f.dir.path() / "A.jpg";
  const std::string photo = f.originals.at("A.jpg");
  fs::remove(original);  // trusted the copy, and put another file in its place
  write_bytes(original, "the user's own file");
  ASSERT_TRUE(undo_last_step(f.session).has_value());
  const Files after = folder_files(f.dir.path());
  EXPECT_EQ(after.at("A.jpg"), "the user's own file");
  EXPECT_EQ(after.at("A_1.jpg"), photo);  // the photo's only bytes, kept beside it
}

TEST(Undo, FindsItsGroupByIdAfterSkipAndDropsSnapshotsOfVanishedGroups) {
  UndoFixture f("copy");
  (void)apply_choose(f.session, "right");  // on the first group, B given up
  const std::string first = f.session->groups[0].id, second = f.session->groups[1].id;
  (void)skip_group(f.session);  // order now: second, first
  ASSERT_EQ(f.session->groups[1].id, first);
  const GroupState untouched = f.session->groups[0];

  auto reply = undo_last_step(f.session);
  EXPECT_TRUE(reply.has_value());
  EXPECT_EQ(f.session->groups[0], untouched);
  EXPECT_EQ(f.session->groups[1].id, first);
  EXPECT_EQ(f.session->groups[1].right, f.dir.str("B.jpg"));
  EXPECT_EQ(f.session->current_group, 1u);
  EXPECT_EQ(reply.value()["group"]["id"], first);

  // A snapshot whose group no longer exists restores nothing and goes away,
  // and the older snapshot behind it is undone instead.
  (void)apply_choose(f.session, "right");
  (void)apply_choose(f.session, "left");
  f.session->undo_history.back().group.id = "0000";
  reply = undo_last_step(f.session);
  EXPECT_TRUE(reply.has_value());
  EXPECT_TRUE(f.session->undo_history.empty());
  EXPECT_EQ(f.session->groups[1].left, f.dir.str("A.jpg"));
  EXPECT_EQ(f.session->groups[1].right, f.dir.str("B.jpg"));
  EXPECT_EQ(f.session->groups[0].id, second);
}

// A burst of four, decided once keeping IMG_0031.
struct BurstFixture {
  SessionTempDir dir;
  std::optional<SessionState> session;
  Files originals;
  static constexpr const char* kNames[] = {"IMG_0031.JPG", "IMG_0032.JPG", "IMG_0033.JPG",
                                           "IMG_0034.JPG"};

  explicit BurstFixture(const std::string& mode) {
    std::vector<std::string> names;
    for (const char* n : kNames) {
      write_bytes(dir.path() / n, std::string("photo ") + n);
      names.emplace_back(n);
    }
    originals = folder_files(dir.path());
    session = make_session(dir, {names}, mode);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(apply_choose(session, "right").has_value());
    EXPECT_EQ(session->groups[0].winner,
              dir.str(session->mode == "move" ? "winners/IMG_0031.JPG" : "IMG_0031.JPG"));
  }

  // Every path the session shows of its groups exists and holds the photo
  // of that name; answers the first that does not.
  std::string listed_path_missing() const {
    auto holds = [&](const std::string& path) {
      if (!fs::exists(path)) return false;
      std::string name = fs::path(path).filename().string();
      return read_text_file(path) == "photo " + name;
    };
    for (const auto& w : collect_winner_entries(session->groups))
      if (!holds(w["path"].get<std::string>())) return "winner " + w["path"].get<std::string>();
    for (const auto& g : session->groups) {
      for (const auto& p : g.losers)
        if (!holds(p)) return "loser " + p;
      if (!g.applied)
        for (const auto& p : g.images)
          if (!holds(p)) return "member " + p;
      for (const auto& e : g.move_log)
        if (!fs::exists(e.dst)) return "logged " + e.dst;
    }
    return {};
  }
};

TEST(Reversal, AReopenThatFailsPartWayLeavesATrueStateToDecideAgainFrom) {
  for (const std::string mode : {"move", "copy"}) {
    SCOPED_TRACE(mode);
    BurstFixture f(mode);
    const GroupState applied = f.session->groups[0];
    const Files sorted = folder_files(f.dir.path());
    // One loser cannot leave losers/ (as on a read-only folder): IMG_0031
    // and IMG_0032 come back first and must go back again.
    ScriptedFileOps ops;
    const fs::path stuck = f.dir.path() / "losers/IMG_0033.JPG";
    ops.fail_transfer = [&](const fs::path& p) {
      return p == stuck ? "Read-only file system (os error 30)" : std::string();
    };
    ops.fail_remove = ops.fail_transfer;
    auto reply = reopen_group(f.session, applied.id, ops);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply.value()["ok"], false);
    EXPECT_EQ(reply.value()["failed"],
              nlohmann::json::parse(R"([{"path":")" + stuck.string() +
                                    R"x(","reason":"Read-only file system (os error 30)"}])x"));
    EXPECT_EQ(folder_files(f.dir.path()), sorted);
    const GroupState& g = f.session->groups[0];
    EXPECT_TRUE(g.finished && g.applied);
    EXPECT_EQ(g.winner, applied.winner);
    EXPECT_EQ(g.losers, applied.losers);
    EXPECT_EQ(g.move_log.size(), 4u);
    EXPECT_EQ(f.listed_path_missing(), "");

    // Nothing is left to decide until the reopen goes through; then the
    // group is decided again keeping IMG_0032.
    EXPECT_EQ(apply_choose(f.session, "left").value()["done"], true);
    EXPECT_EQ(reopen_group(f.session, applied.id).value()["ok"], true);
    EXPECT_EQ(folder_files(f.dir.path()), f.originals);
    for (int i = 0; i < 3; ++i) {
      auto step = apply_choose(f.session, "left");
      ASSERT_TRUE(step.has_value());
      EXPECT_FALSE(step.value().contains("transfer_failures")) << step.value();
    }
    Files expected = mode == "copy" ? f.originals : Files{};
    expected["winners/IMG_0032.JPG"] = "photo IMG_0032.JPG";
    for (const char* n : {"IMG_0031.JPG", "IMG_0033.JPG", "IMG_0034.JPG"})
      expected[std::string("losers/") + n] = std::string("photo ") + n;
    EXPECT_EQ(folder_files(f.dir.path()), expected);
    EXPECT_EQ(f.session->groups[0].move_log.size(), 4u);
    EXPECT_EQ(f.listed_path_missing(), "");
  }
}

// A file that came back and can be put back neither way is named in the
// answer beside the file that could not come back, and in the summary.
TEST(Reversal, AFileThatCanGoBackNeitherWayIsNamedWhereItIs) {
  struct Case {
    const char* name;
    const char* fails;  // what goes wrong when the files are put back
  };
  for (const Case c : {Case{"full disk", "transfer"}, Case{"losers/ cannot be made", "folder"}}) {
    for (const std::string mode : {"move", "copy"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode);
      BurstFixture f(mode);
      const std::string id = f.session->groups[0].id;
      const fs::path stuck = f.dir.path() / "losers/IMG_0033.JPG";
      const fs::path losers = f.dir.path() / "losers";
      ScriptedFileOps ops;
      // IMG_0033 cannot leave losers/; IMG_0032 and IMG_0034 come back (or
      // their copies go) and then cannot be put back: the disk is full for
      // IMG_0034, or losers/ cannot be made again for both.
      std::vector<fs::path> homes;
      std::string why;
      if (std::string(c.fails) == "transfer") {
        homes = {f.dir.path() / "IMG_0034.JPG"};
        why = "No space left on device (os error 28)";
      } else {
        homes = {f.dir.path() / "IMG_0032.JPG", f.dir.path() / "IMG_0034.JPG"};
        why = "cannot create folder '" + losers.string() + "': Read-only file system (os error 30)";
      }
      ops.fail_transfer = [&](const fs::path& p) {
        if (p == stuck) return std::string("Read-only file system (os error 30)");
        if (std::string(c.fails) == "transfer" && p == homes[0])
          return std::string("No space left on device (os error 28)");
        return std::string();
      };
      ops.fail_remove = [&](const fs::path& p) {
        return p == stuck ? "Read-only file system (os error 30)" : std::string();
      };
      bool put_back = false;  // the reversal never makes losers/; putting back does
      ops.fail_create = [&](const fs::path& p) {
        if (p != losers || std::string(c.fails) != "folder") return std::string();
        put_back = true;
        return std::string("Read-only file system (os error 30)");
      };
      auto reply = reopen_group(f.session, id, ops);
      EXPECT_EQ(reply.value()["ok"], false);
      const nlohmann::json failed = reply.value()["failed"];
      ASSERT_EQ(failed.size(), 1 + homes.size()) << failed;
      EXPECT_EQ(failed[0], nlohmann::json({{"path", stuck.string()},
                                           {"reason", "Read-only file system (os error 30)"}}));
      EXPECT_EQ(put_back, std::string(c.fails) == "folder");

      const GroupState& g = f.session->groups[0];
      EXPECT_TRUE(g.finished && g.applied);
      EXPECT_EQ(g.move_log.size(), 4u - homes.size());
      // The group names each photo where it is, and says it is not sorted.
      EXPECT_EQ(f.listed_path_missing(), "");
      ASSERT_EQ(g.transfer_failures.size(), homes.size());
      const nlohmann::json unsorted = session_summary(&*f.session)["unsorted"];
      ASSERT_EQ(unsorted.size(), homes.size());
      for (std::size_t i = 0; i < homes.size(); ++i) {
        const fs::path& home = homes[i];
        EXPECT_EQ(read_text_file(home), "photo " + home.filename().string());
        EXPECT_FALSE(fs::exists(losers / home.filename()));
        for (const auto& e : g.move_log) EXPECT_NE(e.src, home.string());
        EXPECT_EQ(g.transfer_failures[i].path, home.string());
        EXPECT_EQ(g.transfer_failures[i].kind, "loser");
        EXPECT_NE(g.transfer_failures[i].reason.find(why), std::string::npos)
            << g.transfer_failures[i].reason;
        EXPECT_EQ(unsorted[i]["path"], home.string());
        EXPECT_EQ(unsorted[i]["group_id"], id);
        // The answer names it too, with the same reason.
        EXPECT_EQ(failed[1 + i]["path"], home.string());
        EXPECT_EQ(failed[1 + i]["reason"], g.transfer_failures[i].reason);
      }

      // Once the disk is fine, the reopen brings the rest back.
      EXPECT_EQ(reopen_group(f.session, id).value()["ok"], true);
      EXPECT_EQ(folder_files(f.dir.path()), f.originals);
      EXPECT_TRUE(f.session->groups[0].transfer_failures.empty());
      EXPECT_TRUE(session_summary(&*f.session)["unsorted"].empty());
    }
  }
}

// File operations under which IMG_0033 cannot leave losers/ and IMG_0034,
// once back in the folder, can go neither back nor anywhere else: the
// reversal strands it.
struct StrandingOps {
  fs::path stuck;
  fs::path home;
  ScriptedFileOps ops;

  explicit StrandingOps(const SessionTempDir& dir)
      : stuck(dir.path() / "losers/IMG_0033.JPG"), home(dir.path() / "IMG_0034.JPG") {
    ops.fail_transfer = [this](const fs::path& p) {
      if (p == stuck) return std::string("Read-only file system (os error 30)");
      if (p == home) return std::string("No space left on device (os error 28)");
      return std::string();
    };
  }
};

// An undo that strands a file answers 409 naming both files.
TEST(Reversal, AnUndoThatStrandsAFileNamesItInItsConflict) {
  BurstFixture f("move");
  StrandingOps stranding(f.dir);
  const fs::path& stuck = stranding.stuck;
  const fs::path& home = stranding.home;
  ScriptedFileOps& ops = stranding.ops;
  auto reply = undo_last_step(f.session, ops);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, ErrorKind::conflict);
  EXPECT_EQ(reply.error().text, "撤销文件恢复失败");
  const nlohmann::json failed = reply.error().details["failed"];
  ASSERT_EQ(failed.size(), 2u) << failed;
  EXPECT_EQ(failed[0]["path"], stuck.string());
  EXPECT_EQ(failed[1]["path"], home.string());
  EXPECT_NE(failed[1]["reason"].get<std::string>().find("No space left on device (os error 28)"),
            std::string::npos);
}

// A file stranded by a reversal that could not finish says which step
// left it there.
TEST(Reversal, AStrandedFileNamesTheStepThatLeftIt) {
  using TakeBack = std::function<nlohmann::json(std::optional<SessionState>&, FileOps&)>;
  struct Case {
    const char* step;
    TakeBack take_back;  // answers the files named as not back
  };
  const std::vector<Case> cases = {
      {"an undo",
       [](auto& s, FileOps& ops) { return undo_last_step(s, ops).error().details["failed"]; }},
      {"a reopen",
       [](auto& s, FileOps& ops) {
         return reopen_group(s, s->groups[0].id, ops).value()["failed"];
       }},
      {"a restore",
       [](auto& s, FileOps& ops) {
         return restore_rejected(s, s->groups[0].id, s->groups[0].losers[0], ops).value()["failed"];
       }},
      {"a regroup",
       [](auto& s, FileOps& ops) {
         std::vector<FastImageInfo> records;
         for (const auto& p : s->groups[0].images) records.emplace_back().path = p;
         auto cluster = [](const std::vector<FastImageInfo>&, const ClusterOptions&) {
           return IndexGroups{};
         };
         return regroup_session(s, records, {}, cluster, ops).error().details["failed"];
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    BurstFixture f("move");
    StrandingOps stranding(f.dir);
    const fs::path& home = stranding.home;
    ScriptedFileOps& ops = stranding.ops;
    const nlohmann::json failed = c.take_back(f.session, ops);
    ASSERT_EQ(failed.size(), 2u) << failed;
    const std::string reason = std::string("back in the folder after ") + c.step +
                               " that could not finish, and could not be put back: No space "
                               "left on device (os error 28)";
    EXPECT_EQ(failed[1], nlohmann::json({{"path", home.string()}, {"reason", reason}}));
    ASSERT_EQ(f.session->groups[0].transfer_failures.size(), 1u);
    EXPECT_EQ(f.session->groups[0].transfer_failures[0].reason, reason);
  }
}

TEST(Reopen, RestartsTheGroupAndBringsItsFilesBack) {
  UndoFixture f("move");
  f.finish_first_group();
  (void)apply_choose(f.session, "left");  // second group: D given up, E wins
  ASSERT_TRUE(f.session->groups[1].applied);

  std::optional<SessionState> none;
  EXPECT_EQ(reopen_group(none, "x"), no_session_reply());
  auto reply = reopen_group(f.session, "no-such-group");
  EXPECT_EQ(reply.value(), nlohmann::json({{"failed", nlohmann::json::array()}, {"ok", true}}));

  const auto history = f.session->undo_history.size();
  reply = reopen_group(f.session, f.session->groups[0].id);
  EXPECT_EQ(reply.value(), nlohmann::json({{"failed", nlohmann::json::array()}, {"ok", true}}));
  const GroupState& g = f.session->groups[0];
  EXPECT_EQ(g.left, f.dir.str("A.jpg"));
  EXPECT_EQ(g.right, f.dir.str("B.jpg"));
  EXPECT_EQ(g.pending, std::vector<std::string>{f.dir.str("C.jpg")});
  EXPECT_TRUE(g.losers.empty() && !g.winner && !g.finished && !g.applied && g.move_log.empty());
  EXPECT_EQ(f.session->current_group, 0u);
  EXPECT_EQ(f.session->undo_history.size(), history);
  Files expected = f.originals;
  expected.erase("D.jpg");
  expected.erase("E.jpg");
  expected["losers/D.jpg"] = "d";
  expected["winners/E.jpg"] = "e";
  EXPECT_EQ(folder_files(f.dir.path()), expected);

  // A failure: ok false, and the group keeps its decision and its files
  // for the next try.
  ScriptedFileOps ops;
  ops.fail_transfer = [](const fs::path& p) {
    return p.filename() == "E.jpg" ? std::string("busy (os error 16)") : std::string();
  };
  reply = reopen_group(f.session, f.session->groups[1].id, ops);
  EXPECT_EQ(reply.value()["ok"], false);
  ASSERT_EQ(reply.value()["failed"].size(), 1u);
  EXPECT_EQ(f.session->groups[1].move_log.size(), 2u);
  EXPECT_TRUE(f.session->groups[1].applied);
  EXPECT_EQ(folder_files(f.dir.path()), expected);
  reply = reopen_group(f.session, f.session->groups[1].id);
  EXPECT_EQ(reply.value()["ok"], true);
  EXPECT_EQ(folder_files(f.dir.path()), f.originals);
}

TEST(Reopen, AReturningPhotoTakesNoNameAnotherPhotoMayReturnTo) {
  // sub/IMG.jpg and sub/IMG_1.jpg win their groups and are moved away; a
  // newcomer takes sub/IMG.jpg. The first photo must not come back as
  // sub/IMG_1.jpg, the place the second one returns to.
  SessionTempDir dir;
  write_bytes(dir.path() / "sub/IMG.jpg", "p1");
  write_bytes(dir.path() / "sub/IMG.CR3", "p1-raw");
  write_bytes(dir.path() / "sub/IMG_1.jpg", "p2");
  write_bytes(dir.path() / "sub/IMG_1.CR3", "p2-raw");
  write_bytes(dir.path() / "a.jpg", "a");
  write_bytes(dir.path() / "b.jpg", "b");
  std::optional<SessionState> s =
      make_session(dir, {{"sub/IMG.jpg", "a.jpg"}, {"sub/IMG_1.jpg", "b.jpg"}}, "move");
  const std::string p1 = dir.str("sub/IMG.jpg");
  const std::string p2 = dir.str("sub/IMG_1.jpg");
  s->companions = {{p1, {dir.str("sub/IMG.CR3")}}, {p2, {dir.str("sub/IMG_1.CR3")}}};
  s->photo_meta = {{p1, {{"who", "p1"}}}, {p2, {{"who", "p2"}}}};
  ASSERT_TRUE(apply_choose(s, "right").has_value());
  ASSERT_TRUE(apply_choose(s, "right").has_value());
  ASSERT_EQ(read_text_file(dir.path() / "winners/IMG_1.jpg"), "p2");
  write_bytes(dir.path() / "sub/IMG.jpg", "newcomer");

  auto reply = reopen_group(s, s->groups[0].id);
  EXPECT_EQ(reply.value()["ok"], true) << reply.value();
  reply = reopen_group(s, s->groups[1].id);
  EXPECT_EQ(reply.value()["ok"], true) << reply.value();
  const std::string p1_now = dir.str("sub/IMG_2.jpg");
  EXPECT_EQ(s->groups[0].images, (std::vector<std::string>{p1_now, dir.str("a.jpg")}));
  EXPECT_EQ(s->groups[1].images, (std::vector<std::string>{p2, dir.str("b.jpg")}));
  EXPECT_EQ(paths_named_by_two_groups(*s), std::vector<std::string>{});
  // Each photo keeps its own companions and display data.
  EXPECT_EQ(s->companions,
            (std::map<std::string, std::vector<std::string>>{{p1_now, {dir.str("sub/IMG.CR3")}},
                                                             {p2, {dir.str("sub/IMG_1.CR3")}}}));
  EXPECT_EQ(s->photo_meta.at(p1_now)["who"], "p1");
  EXPECT_EQ(s->photo_meta.at(p2)["who"], "p2");

  // Deciding both again transfers everything; the newcomer stays.
  for (int step = 0; step < 2; ++step) {
    reply = apply_choose(s, "right");
    EXPECT_FALSE(reply.value().contains("transfer_failures")) << reply.value();
  }
  EXPECT_EQ(folder_files(dir.path()), (Files{{"sub/IMG.jpg", "newcomer"},
                                             {"winners/IMG_2.jpg", "p1"},
                                             {"winners/IMG_2.CR3", "p1-raw"},
                                             {"winners/IMG_1.jpg", "p2"},
                                             {"winners/IMG_1.CR3", "p2-raw"},
                                             {"losers/a.jpg", "a"},
                                             {"losers/b.jpg", "b"}}));
}

// The answer of a reversal that meets \p path, no longer the file put
// there: in move mode the photo stays where the user put it, and is told so.
nlohmann::json told(const std::string& path, const char* reason, const std::string& mode) {
  nlohmann::json item = {{"path", path}, {"reason", reason}};
  if (mode == "move") item["note"] = kKeptWhereYouPutIt;
  return nlohmann::json::array({item});
}

// A reopen that meets a logged place no longer holding the file put there.
// In copy mode the copy there is the user's: the reopen is refused once,
// naming it, and the next one goes through. In move mode the photo stays
// where the user put it, and the reopen goes ahead without it at once,
// naming it in `left_out`.
void expect_reopened_past(std::optional<SessionState>& s, std::size_t position,
                          const std::string& path, const char* reason, const std::string& mode,
                          const fs::path& loser) {
  auto reply = reopen_group(s, s->groups[position].id);
  ASSERT_TRUE(reply.has_value());
  if (mode == "move") {
    EXPECT_EQ(reply.value()["ok"], true) << reply.value();
    EXPECT_EQ(reply.value()["failed"], nlohmann::json::array());
    EXPECT_EQ(reply.value()["left_out"], told(path, reason, mode));
    EXPECT_FALSE(s->groups[position].applied);
    return;
  }
  EXPECT_EQ(reply.value()["ok"], false);
  EXPECT_EQ(reply.value()["failed"], told(path, reason, mode));
  EXPECT_FALSE(reply.value().contains("left_out"));
  // The group keeps its decision and its loser stays sorted; the entry is
  // dropped, so the next reopen goes through.
  EXPECT_TRUE(s->groups[position].applied);
  EXPECT_TRUE(fs::exists(loser)) << loser;
  EXPECT_EQ(reopen_group(s, s->groups[position].id).value()["ok"], true);
}

TEST(Reopen, TouchesALoggedDestinationOnlyWhileItHoldsTheFilePutThere) {
  for (const std::string mode : {"move", "copy"}) {
    SCOPED_TRACE(mode);
    SessionTempDir dir;
    write_bytes(dir.path() / "sub1/IMG.jpg", "p1");
    write_bytes(dir.path() / "sub2/IMG.jpg", "p2");
    write_bytes(dir.path() / "x.jpg", "x");
    write_bytes(dir.path() / "y.jpg", "y");
    std::optional<SessionState> s =
        make_session(dir, {{"sub1/IMG.jpg", "x.jpg"}, {"sub2/IMG.jpg", "y.jpg"}}, mode);
    ASSERT_TRUE(apply_choose(s, "right").has_value());
    fs::remove(dir.path() / "winners/IMG.jpg");  // the user deletes the first winner
    ASSERT_TRUE(apply_choose(s, "right").has_value());
    // The first winner's logged place is not free for the second.
    EXPECT_FALSE(fs::exists(dir.path() / "winners/IMG.jpg"));
    EXPECT_EQ(read_text_file(dir.path() / "winners/IMG_1.jpg"), "p2");

    expect_reopened_past(s, 0, dir.str("winners/IMG.jpg"), "target missing", mode,
                         dir.path() / "losers/x.jpg");
    EXPECT_EQ(read_text_file(dir.path() / "winners/IMG_1.jpg"), "p2");
    EXPECT_EQ(fs::exists(dir.path() / "sub1/IMG.jpg"), mode == "copy");

    // The user replaces the second winner by a file of their own.
    fs::remove(dir.path() / "winners/IMG_1.jpg");
    write_bytes(dir.path() / "winners/IMG_1.jpg", "the user's own");
    expect_reopened_past(s, 1, dir.str("winners/IMG_1.jpg"), "target changed", mode,
                         dir.path() / "losers/y.jpg");
    EXPECT_EQ(read_text_file(dir.path() / "winners/IMG_1.jpg"), "the user's own");
    EXPECT_EQ(fs::exists(dir.path() / "sub2/IMG.jpg"), mode == "copy");
    // The losers came back (moved) or went (copies) as usual.
    EXPECT_EQ(read_text_file(dir.path() / "x.jpg"), "x");
    EXPECT_EQ(read_text_file(dir.path() / "y.jpg"), "y");
    EXPECT_FALSE(fs::exists(dir.path() / "losers/x.jpg"));
    EXPECT_FALSE(fs::exists(dir.path() / "losers/y.jpg"));
  }
}

}  // namespace
}  // namespace vorpix
