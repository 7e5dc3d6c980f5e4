#include "backend/session/file_ops.h"

#include <linux/fs.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/file_flag.h"
#include "support/file_lease.h"
#include "support/read_only_mount.h"
#include "support/session_fixture.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::SessionTempDir;
using testing::write_bytes;

// What the look answers, as one text: "ok", or the reason and whether the
// folder would have to be made.
std::string look_text(const fs::path& folder, FolderUse use = FolderUse::take_out) {
  auto look = system_file_ops().look_at_folder(folder, use);
  if (look) return "ok";
  return look.error().reason + (look.error().missing ? ", to be made" : ", there");
}

TEST(FolderLook, SeesWhatCreatingOrWritingTheFolderWouldMeet) {
  SessionTempDir dir;
  write_bytes(dir.path() / "plain", "a file where a folder is wanted");
  fs::create_directories(dir.path() / "winners");
  struct Case {
    const char* folder;
    const char* look;
  };
  const std::vector<Case> cases = {
      {"winners", "ok"},
      {"trip/day 1", "ok"},  // made with its parent when needed
      {"plain", "Not a directory (os error 20), to be made"},
      {"plain/inside", "Not a directory (os error 20), to be made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(look_text(dir.path() / c.folder), c.look);
  }
  // Only a look: nothing was made.
  EXPECT_FALSE(fs::exists(dir.path() / "trip"));
}

// A read-only mount stops root as well; the look sees it where permissions
// would not.
TEST(FolderLook, SeesAReadOnlyFileSystem) {
  SessionTempDir dir;
  fs::create_directories(dir.path() / "losers");
  auto said = testing::run_where_read_only(dir.path(), [&] {
    return look_text(dir.path() / "losers") + "; " + look_text(dir.path() / "trip");
  });
  if (!said) GTEST_SKIP() << said.error();
  EXPECT_EQ(*said,
            "Read-only file system (os error 30), there; "
            "Read-only file system (os error 30), to be made");
}

// The flags of a folder bind root too: an immutable folder takes no file
// and lets none go, an append-only one takes files and lets none go; a
// folder to be made inside an append-only one can be made.
TEST(FolderLook, SeesTheFoldersOwnFlags) {
  SessionTempDir dir;
  fs::create_directories(dir.path() / "immutable");
  fs::create_directories(dir.path() / "append-only");
  testing::FileFlag immutable(dir.path() / "immutable", FS_IMMUTABLE_FL);
  if (immutable.error() != 0) GTEST_SKIP() << immutable.refusal();
  testing::FileFlag append_only(dir.path() / "append-only", FS_APPEND_FL);
  ASSERT_EQ(append_only.error(), 0) << append_only.refusal();
  const std::string eperm = "Operation not permitted (os error 1)";
  const std::string held =
      "the folder is marked immutable (chattr), so no file can go into it "
      "or leave it: " +
      eperm + ", there";
  struct Case {
    const char* folder;
    FolderUse use;
    std::string look;
  };
  const std::vector<Case> cases = {
      {"immutable", FolderUse::take_out, held},
      {"immutable", FolderUse::put_in, held},
      {"immutable/day 1", FolderUse::put_in, eperm + ", to be made"},
      {"append-only", FolderUse::take_out,
       "the folder is marked append-only (chattr), so no file can leave it: " + eperm + ", there"},
      {"append-only", FolderUse::put_in, "ok"},
      {"append-only/day 1", FolderUse::put_in, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + (c.use == FolderUse::put_in ? ", in" : ", out"));
    EXPECT_EQ(look_text(dir.path() / c.folder, c.use), c.look);
  }
}

// What the compare answers, as one text.
std::string compare_text(const fs::path& copy, const fs::path& original,
                         const StopAsked& stop = {}) {
  auto same = system_file_ops().same_bytes(copy, original, stop);
  if (!same) return same.error();
  return same->same ? "same" : "different";
}

// The compare is asked before every chunk whether to go on, and ends at
// once when told to stop.
TEST(SameBytes, StopsWhenAsked) {
  SessionTempDir dir;
  const std::string big(700 * 1024, 'p');  // three chunks of the compare
  write_bytes(dir.path() / "IMG.jpg", big);
  write_bytes(dir.path() / "copy", big);
  int asked = 0;
  EXPECT_EQ(compare_text(dir.path() / "copy", dir.path() / "IMG.jpg", [&] { return ++asked == 2; }),
            kCompareStopped);
  EXPECT_EQ(asked, 2);
  asked = 0;
  EXPECT_EQ(compare_text(dir.path() / "copy", dir.path() / "IMG.jpg", [&] { return ++asked > 9; }),
            "same");
  EXPECT_EQ(asked, 3);
}

// A copy written while it is compared is not vouched for, even where what
// is still to be read agrees and a tool put its times back: the part read
// before the write may differ now. What the compare answers names both
// files as they were read.
TEST(SameBytes, AFileWrittenWhileComparedIsNotTheSame) {
  const std::string big(700 * 1024, 'p');
  struct Case {
    const char* what;
    bool times_put_back;
  };
  for (const Case c : {Case{"written", false}, Case{"written, times put back", true}}) {
    SCOPED_TRACE(c.what);
    SessionTempDir dir;
    write_bytes(dir.path() / "IMG.jpg", big);
    write_bytes(dir.path() / "copy", big);
    const fs::path copy = dir.path() / "copy";
    int asked = 0;
    auto found = system_file_ops().same_bytes(copy, dir.path() / "IMG.jpg", [&] {
      if (++asked == 2) {
        // The first chunk has been compared: its first byte changes now.
        const auto times = fs::last_write_time(copy);
        std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
        f.put('z');
        f.close();
        if (c.times_put_back) fs::last_write_time(copy, times);
      }
      return false;
    });
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_FALSE(found->same);
    EXPECT_EQ(asked, 3);
  }
  SessionTempDir dir;
  write_bytes(dir.path() / "IMG.jpg", big);
  write_bytes(dir.path() / "copy", big);
  auto found = system_file_ops().same_bytes(dir.path() / "copy", dir.path() / "IMG.jpg");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_TRUE(found->same);
  EXPECT_EQ(system_file_ops().stamp(dir.path() / "copy", false).value(), found->copy);
  EXPECT_EQ(system_file_ops().stamp(dir.path() / "IMG.jpg", true).value(), found->original);
}

// The compare reads both files to the end or the first difference, past
// the first chunk too; a link in the copy's place is not followed.
TEST(SameBytes, ComparesTheContentWhateverTheIdentity) {
  SessionTempDir dir;
  const std::string big(700 * 1024, 'p');  // three chunks of the compare
  std::string late = big;
  late[600 * 1024] = 'q';
  write_bytes(dir.path() / "IMG.jpg", big);
  write_bytes(dir.path() / "copy", big);
  write_bytes(dir.path() / "late", late);
  write_bytes(dir.path() / "longer", big + "x");
  write_bytes(dir.path() / "empty a", "");
  write_bytes(dir.path() / "empty b", "");
  fs::create_symlink(dir.path() / "IMG.jpg", dir.path() / "link");
  struct Case {
    const char* copy;
    const char* original;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"copy", "IMG.jpg", "same"},
      {"late", "IMG.jpg", "different"},
      {"longer", "IMG.jpg", "different"},
      {"empty a", "empty b", "same"},
      {"link", "IMG.jpg",
       "open '" + dir.str("link") + "': Too many levels of symbolic links (os error 40)"},
      {"gone", "IMG.jpg", "open '" + dir.str("gone") + "': No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copy);
    EXPECT_EQ(compare_text(dir.path() / c.copy, dir.path() / c.original), c.answer);
  }
}

// A file another program holds a lease on cannot be compared now: the
// compare says so at once instead of waiting for the holder.
TEST(SameBytes, AFileInUseIsNotWaitedFor) {
  SessionTempDir dir;
  write_bytes(dir.path() / "IMG.jpg", "photo");
  write_bytes(dir.path() / "copy", "photo");
  testing::FileLease lease(dir.path() / "copy");
  if (!lease.held()) GTEST_SKIP() << lease.refusal();
  const std::string said = testing::while_leased(
      lease, [&] { return compare_text(dir.path() / "copy", dir.path() / "IMG.jpg"); });
  EXPECT_EQ(said, "'" + dir.str("copy") +
                      "' is in use by another program (it holds a lease on the file)");
}

// The file's own immutable and append-only flags forbid moving and
// deleting it; the look tells them, and nothing for a plain file, a link or
// a path where nothing is.
TEST(FlagRefusal, TellsImmutableAndAppendOnlyFiles) {
  SessionTempDir dir;
  for (const char* n : {"plain", "immutable", "append-only"}) write_bytes(dir.path() / n, n);
  fs::create_symlink(dir.path() / "immutable", dir.path() / "link");
  testing::FileFlag immutable(dir.path() / "immutable", FS_IMMUTABLE_FL);
  testing::FileFlag append_only(dir.path() / "append-only", FS_APPEND_FL);
  if (immutable.error() != 0) GTEST_SKIP() << immutable.refusal();
  ASSERT_EQ(append_only.error(), 0) << append_only.refusal();
  const std::string eperm = "Operation not permitted (os error 1)";
  struct Case {
    const char* name;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"plain", std::nullopt},
      {"link", std::nullopt},
      {"nothing here", std::nullopt},
      {"immutable",
       "the file is marked immutable (chattr), so it cannot be moved or deleted: " + eperm},
      {"append-only",
       "the file is marked append-only (chattr), so it cannot be moved or deleted: " + eperm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(system_file_ops().flag_refusal(dir.path() / c.name), c.refusal);
  }
}

}  // namespace
}  // namespace vorpix
