/*
 * Applies decided groups to real files in temporary folders and holds the result up against the
 * group's state. Each group test writes small files with telling contents, builds a session over
 * them, marks the group finished and calls apply_finished_group, then compares the files on disk
 * with the move log, the winner and loser paths or the returned failures. Errors that a real disk
 * would not give on demand come from scripted file operations passed as the last argument. The
 * last test calls companion_file_name directly, without touching the disk.
 */
#include "backend/session/apply.h"

#include <gtest/gtest.h>

#include "support/session_fixture.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::folder_contents;
using testing::folder_files;
using testing::make_session;
using testing::read_text_file;
using testing::ScriptedFileOps;
using testing::SessionTempDir;
using testing::write_bytes;
using Files = std::map<std::string, std::string>;

// The log entry of a transfer from src to dst, with the file now at dst as
// the one it put in place.
MoveLogEntry logged(const std::string& src, const std::string& dst, const std::string& kind) {
  // The file is looked up when this runs, so call it after the transfer; before it, dst would not
  // exist and the lookup would give no identity.
  auto id = system_file_ops().identify(dst);
  EXPECT_TRUE(id && *id) << dst;
  // Two layers are checked: the lookup may fail, or succeed and find no file. EXPECT_TRUE does not
  // stop the test, so without this check a missing file would lead to dereferencing an empty
  // optional.
  return {src, dst, kind, id && *id ? std::optional(**id) : std::nullopt};
}

// Decides group 0 so that its first photo wins and the rest lose.
void decide_first_wins(SessionState& s, std::size_t group = 0) {
  GroupState& g = s.groups[group];
  // Needs at least one image, since begin() + 1 on an empty list is undefined. With a single image
  // the range is empty and the group has no losers.
  g.losers.assign(g.images.begin() + 1, g.images.end());
  g.winner = g.images[0];
  g.left = g.images[0];
  g.right.reset();
  g.pending.clear();
  // Without this the plan answers "group not ready" and no file is touched.
  g.finished = true;
}

TEST(ApplyGroup, CopyCarriesCompanionsAndLeavesSourcesAlone) {
  SessionTempDir dir;
  write_bytes(dir.path() / "A.jpg", "a");
  write_bytes(dir.path() / "A.CR3", "a-raw");
  write_bytes(dir.path() / "A.xmp", "a-side");
  write_bytes(dir.path() / "B.jpg", "b");
  SessionState s = make_session(dir, {{"A.jpg", "B.jpg"}}, "copy");
  s.companions[dir.str("A.jpg")] = {dir.str("A.CR3"), dir.str("A.xmp")};
  decide_first_wins(s);

  auto failures = apply_finished_group(s, 0);
  ASSERT_TRUE(failures);
  EXPECT_TRUE(failures->empty());
  // The comparison covers the whole folder, so a stray extra file or a missing source fails it as
  // well as wrong contents.
  EXPECT_EQ(folder_files(dir.path()), (Files{{"A.jpg", "a"},
                                             {"A.CR3", "a-raw"},
                                             {"A.xmp", "a-side"},
                                             {"B.jpg", "b"},
                                             {"winners/A.jpg", "a"},
                                             {"winners/A.CR3", "a-raw"},
                                             {"winners/A.xmp", "a-side"},
                                             {"losers/B.jpg", "b"}}));
  const GroupState& g = s.groups[0];
  EXPECT_TRUE(g.applied);
  EXPECT_EQ(g.winner, dir.str("A.jpg"));  // copy mode keeps the paths
  // Four entries in plan order: A, its two companions in the order the session's map lists them,
  // then B.
  ASSERT_EQ(g.move_log.size(), 4u);
  EXPECT_EQ(g.move_log[0], logged(dir.str("A.jpg"), dir.str("winners/A.jpg"), "winner"));
  EXPECT_EQ(g.move_log[1].kind, "winner_companion");
  EXPECT_EQ(g.move_log[2], logged(dir.str("A.xmp"), dir.str("winners/A.xmp"), "winner_companion"));
  EXPECT_EQ(g.move_log[3], logged(dir.str("B.jpg"), dir.str("losers/B.jpg"), "loser"));

  // The first call marked the group applied, so a repeat is refused instead of making second
  // copies. Position 7 lies past the session's single group and gets the same answer.
  EXPECT_EQ(apply_finished_group(s, 0).error(), "group not ready");
  EXPECT_EQ(apply_finished_group(s, 7).error(), "group not ready");
}

TEST(ApplyGroup, SameNamesNeverOverwriteEachOther) {
  // Two photos called IMG_7.JPG from two sub-folders, each with a RAW
  // companion, a winners folder that already holds IMG_7_1.CR3, and a photo
  // P.JPG beside a P.NEF whose companion is also called P.JPG.
  SessionTempDir dir;
  write_bytes(dir.path() / "x/IMG_7.JPG", "x-jpg");
  write_bytes(dir.path() / "x/IMG_7.CR3", "x-raw");
  write_bytes(dir.path() / "y/IMG_7.JPG", "y-jpg");
  write_bytes(dir.path() / "y/IMG_7.CR3", "y-raw");
  // Takes the name the second photo's companion will ask for, so that photo and companion end up
  // with different suffixes.
  write_bytes(dir.path() / "winners/IMG_7_1.CR3", "already there");
  write_bytes(dir.path() / "P.JPG", "p-top");
  write_bytes(dir.path() / "sub/P.NEF", "p-nef");
  write_bytes(dir.path() / "sub/P.JPG", "p-twin");
  write_bytes(dir.path() / "notes", "n");
  write_bytes(dir.path() / "sub/notes_raw", "n-raw");
  for (const std::string mode : {"move", "copy"}) {
    SCOPED_TRACE(mode);
    SessionTempDir work;
    // Each mode starts from its own copy of the tree, because a move would use up the files the
    // next round needs.
    fs::copy(dir.path(), work.path(), fs::copy_options::recursive);
    const auto before = folder_contents(work.path());
    SessionState s =
        make_session(work, {{"x/IMG_7.JPG", "y/IMG_7.JPG", "P.JPG", "sub/P.NEF", "notes"}}, mode);
    s.companions[work.str("x/IMG_7.JPG")] = {work.str("x/IMG_7.CR3")};
    s.companions[work.str("y/IMG_7.JPG")] = {work.str("y/IMG_7.CR3")};
    s.companions[work.str("sub/P.NEF")] = {work.str("sub/P.JPG")};
    s.companions[work.str("notes")] = {work.str("sub/notes_raw")};
    GroupState& g = s.groups[0];
    g.winner = g.images[0];
    // The order decides who gets the plain name: transfers run winner first, then extra winners as
    // listed. P.JPG goes before P.NEF, so the companion sub/P.JPG is the one that must give way.
    g.extra_winners = {g.images[1], g.images[2], g.images[3], g.images[4]};
    g.left.reset();
    g.right.reset();
    g.pending.clear();
    g.finished = true;

    auto failures = apply_finished_group(s, 0);
    ASSERT_TRUE(failures);
    EXPECT_TRUE(failures->empty());
    const auto files = folder_files(work.path());
    EXPECT_EQ(files.at("winners/IMG_7.JPG"), "x-jpg");
    EXPECT_EQ(files.at("winners/IMG_7.CR3"), "x-raw");
    EXPECT_EQ(files.at("winners/IMG_7_1.JPG"), "y-jpg");
    EXPECT_EQ(files.at("winners/IMG_7_1.CR3"), "already there");
    // The photo landed as IMG_7_1.JPG, so its companion asks for IMG_7_1.CR3; that is taken, and a
    // further suffix makes it IMG_7_1_1.CR3.
    EXPECT_EQ(files.at("winners/IMG_7_1_1.CR3"), "y-raw");
    EXPECT_EQ(files.at("winners/P.JPG"), "p-top");
    EXPECT_EQ(files.at("winners/P.NEF"), "p-nef");
    // The companion of P.NEF asks for P plus its own extension, which is the name the photo P.JPG
    // already holds.
    EXPECT_EQ(files.at("winners/P_1.JPG"), "p-twin");
    EXPECT_EQ(files.at("winners/notes"), "n");
    EXPECT_EQ(files.at("winners/notes_1"), "n-raw");  // no extension: the photo's stem, made unique
    if (mode == "move") {
      EXPECT_EQ(folder_contents(work.path()), before);  // nothing lost, nothing doubled
      EXPECT_EQ(g.winner, work.str("winners/IMG_7.JPG"));
      EXPECT_EQ(g.extra_winners[0], work.str("winners/IMG_7_1.JPG"));
      EXPECT_EQ(g.images[1], work.str("y/IMG_7.JPG"));  // members keep their old paths
    } else {
      EXPECT_EQ(files.at("y/IMG_7.JPG"), "y-jpg");
      EXPECT_EQ(g.extra_winners[0], work.str("y/IMG_7.JPG"));
    }
    for (const auto& e : g.move_log) EXPECT_TRUE(fs::exists(e.dst)) << e.dst;
  }
}

TEST(ApplyGroup, FailedTransfersAreReportedAndNotLogged) {
  SessionTempDir dir;
  write_bytes(dir.path() / "A.jpg", "a");
  write_bytes(dir.path() / "B.jpg", "b");
  write_bytes(dir.path() / "B.CR2", "b-raw");
  write_bytes(dir.path() / "C.jpg", "c");
  SessionState s = make_session(dir, {{"A.jpg", "B.jpg", "C.jpg", "gone.jpg"}}, "move");
  s.companions[dir.str("B.jpg")] = {dir.str("B.CR2")};
  decide_first_wins(s);
  ScriptedFileOps ops;
  // A non-empty text makes the transfer of that source fail with it as the reason; an empty one
  // lets the transfer go ahead.
  ops.fail_transfer = [&](const fs::path& src) {
    return src == dir.path() / "B.jpg" ? std::string("disk said no") : std::string();
  };

  auto failures = apply_finished_group(s, 0, ops);
  ASSERT_TRUE(failures);
  // B, the companion held back with it, and gone.jpg, which was never written to disk.
  ASSERT_EQ(failures->size(), 3u);
  EXPECT_EQ((*failures)[0].path, dir.str("B.jpg"));
  EXPECT_EQ((*failures)[0].reason, "disk said no");
  EXPECT_EQ((*failures)[1].path, dir.str("B.CR2"));  // stays with its photo
  EXPECT_EQ((*failures)[1].kind, "loser_companion");
  EXPECT_EQ((*failures)[2].path, dir.str("gone.jpg"));
  EXPECT_NE((*failures)[2].reason.find("os error 2"), std::string::npos);

  const GroupState& g = s.groups[0];
  ASSERT_EQ(g.move_log.size(), 2u);  // A and C only
  EXPECT_EQ(g.move_log[0].src, dir.str("A.jpg"));
  EXPECT_EQ(g.move_log[1].src, dir.str("C.jpg"));
  // The list keeps its length and order: C alone gets its new path, while B and gone.jpg stay
  // under the paths they had.
  EXPECT_EQ(g.losers, (std::vector<std::string>{dir.str("B.jpg"), dir.str("losers/C.jpg"),
                                                dir.str("gone.jpg")}));
  EXPECT_EQ(
      folder_files(dir.path()),
      (Files{{"B.jpg", "b"}, {"B.CR2", "b-raw"}, {"winners/A.jpg", "a"}, {"losers/C.jpg", "c"}}));
}

TEST(ApplyGroup, UnusableTargetFolderTransfersNothing) {
  SessionTempDir dir;
  write_bytes(dir.path() / "A.jpg", "a");
  write_bytes(dir.path() / "B.jpg", "b");
  // A regular file under this name keeps the winners folder from being created, while losers can
  // still be made, so just the winner fails.
  write_bytes(dir.path() / "winners", "a file where a folder should be");
  for (const std::string mode : {"move", "copy"}) {
    // Built anew each round, since an applied group would be refused the second time.
    SessionState s = make_session(dir, {{"A.jpg", "B.jpg"}}, mode);
    decide_first_wins(s);
    auto failures = apply_finished_group(s, 0);
    ASSERT_TRUE(failures);
    ASSERT_EQ(failures->size(), 1u) << mode;
    EXPECT_EQ((*failures)[0].kind, "winner");
    // The reason names the folder that could not be made, with the system's text.
    const std::string reason = (*failures)[0].reason;
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // prefix test.
    EXPECT_EQ(reason.rfind("cannot create folder '" + dir.str("winners") + "': ", 0), 0u) << reason;
    EXPECT_NE(reason.find("(os error "), std::string::npos) << reason;
    EXPECT_EQ(s.groups[0].transfer_failures, *failures);
    EXPECT_EQ(s.groups[0].winner, dir.str("A.jpg"));
    // Put B back for the next round.
    if (mode == "move")
      fs::rename(dir.path() / "losers/B.jpg", dir.path() / "B.jpg");
    else
      fs::remove(dir.path() / "losers/B.jpg");
  }
  EXPECT_EQ(read_text_file(dir.path() / "A.jpg"), "a");
}

TEST(ApplyGroup, AFolderThatCannotBeMadeIsNamedAsTheReason) {
  SessionTempDir dir;
  write_bytes(dir.path() / "A.jpg", "a");
  write_bytes(dir.path() / "A.CR3", "a-raw");
  write_bytes(dir.path() / "B.jpg", "b");
  SessionState s = make_session(dir, {{"A.jpg", "B.jpg"}}, "move");
  s.companions[dir.str("A.jpg")] = {dir.str("A.CR3")};
  decide_first_wins(s);
  ScriptedFileOps ops;  // as on a folder mounted read-only
  ops.fail_create = [](const fs::path&) {
    return std::string("Read-only file system (os error 30)");
  };
  auto failures = apply_finished_group(s, 0, ops);
  ASSERT_TRUE(failures);
  // The companion's reason points to its photo, not to the folder: once the photo fails, its
  // companions are not tried.
  const std::vector<TransferFailure> expected = {
      {dir.str("A.jpg"), "winner",
       "cannot create folder '" + dir.str("winners") + "': Read-only file system (os error 30)"},
      {dir.str("A.CR3"), "winner_companion", "photo not transferred"},
      {dir.str("B.jpg"), "loser",
       "cannot create folder '" + dir.str("losers") + "': Read-only file system (os error 30)"}};
  EXPECT_EQ(*failures, expected);
  EXPECT_EQ(ops.transfers, 0);
  // The group counts as applied even though nothing moved, and the failures kept in it are the
  // record of what stayed behind.
  EXPECT_TRUE(s.groups[0].applied && s.groups[0].move_log.empty());
  EXPECT_EQ(s.groups[0].transfer_failures, expected);
}

TEST(ApplyGroup, DryRunTouchesNothing) {
  SessionTempDir dir;
  write_bytes(dir.path() / "A.jpg", "a");
  SessionState s = make_session(dir, {{"A.jpg"}}, "move");
  s.dry_run = true;
  auto failures = apply_finished_group(s, 0);
  ASSERT_TRUE(failures);
  EXPECT_TRUE(s.groups[0].applied);
  EXPECT_TRUE(s.groups[0].move_log.empty());
  EXPECT_EQ(folder_files(dir.path()), (Files{{"A.jpg", "a"}}));
  // A dry run plans no folders either, so not even an empty one appears.
  EXPECT_FALSE(fs::exists(dir.path() / "winners"));
}

TEST(ApplyGroup, CompanionFileNames) {
  // The suffix comes from the photo's destination name and the extension from the companion, whose
  // own stem and folder are dropped.
  EXPECT_EQ(companion_file_name("IMG_7_1.JPG", "/a/IMG_7.CR3"), "IMG_7_1.CR3");
  EXPECT_EQ(companion_file_name("IMG_7.JPG", "/a/IMG_7.xmp"), "IMG_7.xmp");
  EXPECT_EQ(companion_file_name("IMG_7.JPG", "/a/IMG_7"), "IMG_7");
  // A photo name without an extension is all stem, so the companion's extension is added to the
  // whole of it.
  EXPECT_EQ(companion_file_name("notes_1", "/a/notes.txt"), "notes_1.txt");
}

}  // namespace
}  // namespace vorpix
