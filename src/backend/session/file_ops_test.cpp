#include "backend/session/file_ops.h"

#include <gtest/gtest.h>

#include "support/read_only_mount.h"
#include "support/session_fixture.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::SessionTempDir;
using testing::write_bytes;

// What the look answers, as one text: "ok", or the reason and whether the
// folder would have to be made.
std::string look_text(const fs::path& folder) {
  auto look = system_file_ops().look_at_folder(folder);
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

}  // namespace
}  // namespace vorpix
