#include "backend/session/state_file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/read_only_mount.h"
#include "support/session_fixture.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::SessionTempDir;
using testing::write_bytes;

TEST(NewGroupState, ShapesAndIds) {
  GroupState one = new_group_state({"a"});
  EXPECT_EQ(one.winner, "a");
  EXPECT_TRUE(one.finished);
  EXPECT_FALSE(one.auto_selected || one.left || one.right);
  GroupState two = new_group_state({"a", "b"});
  EXPECT_EQ(two.left, "a");
  EXPECT_EQ(two.right, "b");
  EXPECT_TRUE(two.pending.empty());
  GroupState five = new_group_state({"a", "b", "c", "d", "e"});
  EXPECT_EQ(five.pending, (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_FALSE(five.finished);
  GroupState none = new_group_state({});
  EXPECT_FALSE(none.finished || none.left || none.winner);

  EXPECT_NE(one.id, two.id);
  for (const auto& id : {one.id, two.id, five.id}) {
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
  }
}

TEST(StateFile, ExactLayout) {
  SessionTempDir dir;
  SessionState s;
  s.folder = dir.str();
  s.mode = "move";
  s.engine = "fast";
  s.prescreen_enabled = true;
  s.prescreen_rejected = {"/p/b"};
  s.prescreen_reject_reasons = {{"/p/b", "模糊"}};
  s.companions = {{"/p/a", {"/p/a.CR3"}}};
  GroupState g = new_group_state({"/p/a", "/p/b"});
  g.id = "0123456789abcdef0123456789abcdef";
  // The identity of the placed file stays in memory: the entry is three texts.
  g.move_log.push_back({"/p/a", "/p/winners/a", "winner", FileIdentity{7, 42, 1024, 5}});
  s.groups.push_back(g);
  // In-memory only: must not reach the file.
  s.undo_history.push_back({g, 0});
  s.photo_meta["/p/a"] = {{"quality_score", 1.5}};
  s.skipped.push_back({"/p/x", "unreadable"});
  s.selection_started = true;

  ASSERT_TRUE(save_session_state(s));
  const std::string expected = R"({
  "companions": {
    "/p/a": [
      "/p/a.CR3"
    ]
  },
  "current_group": 0,
  "dry_run": false,
  "engine": "fast",
  "folder": ")" + dir.str() + R"(",
  "groups": [
    {
      "applied": false,
      "auto_reject_reasons": {},
      "auto_rejected": [],
      "auto_selected": false,
      "extra_winners": [],
      "finished": false,
      "id": "0123456789abcdef0123456789abcdef",
      "images": [
        "/p/a",
        "/p/b"
      ],
      "left": "/p/a",
      "losers": [],
      "manual_restored": [],
      "move_log": [
        {
          "dst": "/p/winners/a",
          "kind": "winner",
          "src": "/p/a"
        }
      ],
      "pending": [],
      "right": "/p/b",
      "winner": null
    }
  ],
  "mode": "move",
  "near_seconds": 300,
  "prescreen_enabled": true,
  "prescreen_reject_reasons": {
    "/p/b": "模糊"
  },
  "prescreen_rejected": [
    "/p/b"
  ],
  "prescreen_restored": [],
  "prescreen_reviewed": false,
  "prescreen_strength": "standard",
  "schema": 6,
  "threshold_far": 6,
  "threshold_near": 10
})";
  EXPECT_EQ(read_text_file(dir.path() / ".quorvel_state.json"), expected);
  EXPECT_FALSE(fs::exists(dir.path() / ".quorvel_state.json.tmp"));

  // Rewrites reuse the text of unchanged groups; what changed must show.
  s.groups.push_back(new_group_state({"/p/c"}));
  ASSERT_TRUE(save_session_state(s));
  s.groups[0].losers.push_back("/p/b");
  s.groups[0].right.reset();
  s.groups.erase(s.groups.begin() + 1);
  s.groups.push_back(new_group_state({"/p/d", "/p/e"}));
  ASSERT_TRUE(save_session_state(s));
  SessionState fresh = s;
  fresh.state_text_cache.clear();
  EXPECT_EQ(read_text_file(dir.path() / ".quorvel_state.json"), session_state_text(fresh));
  EXPECT_NE(read_text_file(dir.path() / ".quorvel_state.json").find("\"/p/d\""), std::string::npos);
}

TEST(StateFile, EmptySessionAndHostileFolders) {
  SessionTempDir dir;
  SessionState s;
  s.folder = dir.str();
  ASSERT_TRUE(save_session_state(s));
  const auto j = nlohmann::json::parse(read_text_file(dir.path() / ".quorvel_state.json"));
  EXPECT_EQ(j["groups"], nlohmann::json::array());
  EXPECT_EQ(j["companions"], nlohmann::json::object());
  EXPECT_EQ(j["current_group"], 0);

  // A link planted at the temporary name is never written through.
  write_bytes(dir.path() / "victim", "keep me");
  fs::create_symlink(dir.path() / "victim", dir.path() / ".quorvel_state.json.tmp");
  ASSERT_TRUE(save_session_state(s));
  EXPECT_EQ(read_text_file(dir.path() / "victim"), "keep me");

  // A folder that cannot hold the file: an error text, nothing else.
  write_bytes(dir.path() / "plain", "x");
  s.folder = dir.str("plain");
  auto r = save_session_state(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("write state tmp: ", 0), 0u) << r.error();
}

// A write that fails is kept in the session (the file's path and the failure
// with the system's reason) through every further failure, and goes with
// the first write that succeeds; meanwhile the folder keeps the last file
// that was written whole.
// The pages read the file no larger than state_file_byte_limit(): whatever
// a session holds, its file stays within it. Paths of the longest length,
// every group decided and moved, every photo set aside by the pre-screen
// with a long review reason and restored; photos with no companions, two,
// and eight.
TEST(StateFile, TheFileOfAnySessionIsWithinItsBound) {
  std::string reason;
  while (reason.size() < 2000) reason += "主体失焦，面部模糊，构图偏左。";
  for (const std::size_t companions : {std::size_t{0}, std::size_t{2}, std::size_t{8}}) {
    SCOPED_TRACE(companions);
    SessionState s;
    s.folder = "/p";
    s.mode = "move";
    for (int g = 0; g < 20; ++g) {
      std::vector<std::string> photos;
      for (int i = 0; i < 3; ++i) {
        const std::string stem =
            "/p/" + std::string(4000, 'a' + static_cast<char>(g % 26)) + "_" + std::to_string(i);
        photos.push_back(stem + ".jpg");
        auto& list = s.companions[photos.back()];
        for (std::size_t c = 0; c < companions; ++c)
          list.push_back(stem + ".side" + std::to_string(c));
      }
      GroupState group = new_group_state(photos);
      group.winner = photos[0];
      group.losers = {photos[1], photos[2]};
      group.extra_winners = {photos[1]};
      group.manual_restored = photos;
      group.auto_rejected = photos;
      group.finished = group.applied = true;
      for (const auto& photo : photos) {
        group.auto_reject_reasons[photo] = reason;
        s.prescreen_rejected.push_back(photo);
        s.prescreen_restored.push_back(photo);
        s.prescreen_reject_reasons[photo] = reason;
        for (const auto& file : s.companions[photo]) {
          group.move_log.push_back({file, "/p/losers/" + file.substr(3), "loser", {}});
        }
        group.move_log.push_back({photo, "/p/losers/" + photo.substr(3), "loser", {}});
      }
      s.groups.push_back(std::move(group));
    }
    EXPECT_LE(session_state_text(s).size(), state_file_byte_limit(s));
  }
}

TEST(StateFile, AFailedWriteIsKeptUntilAWriteSucceeds) {
  struct Fault {
    const char* what;
    const char* in_the_way;  // a folder holding a file is put at this name
    const char* reason_start;
  };
  const std::vector<Fault> faults = {
      {"the temporary name taken", ".quorvel_state.json.tmp", "write state tmp: "},
      {"the file's name taken", ".quorvel_state.json", "rename state: "},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    SessionTempDir dir;
    SessionState s = testing::make_session(dir, {{"a", "b", "c"}});
    const fs::path file = dir.path() / ".quorvel_state.json";
    const fs::path obstacle = dir.path() / f.in_the_way;
    ASSERT_TRUE(save_session_state(s));
    EXPECT_FALSE(s.state_file_error);
    const std::string written = read_text_file(file);
    fs::remove(obstacle);
    write_bytes(obstacle / "inside", "x");

    s.groups[0].losers.push_back(dir.str("b"));
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = save_session_state(s);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(f.reason_start)) << r.error();
      EXPECT_NE(r.error().find("Is a directory"), std::string::npos) << r.error();
      ASSERT_TRUE(s.state_file_error);
      EXPECT_EQ(s.state_file_error->path, file.string());
      EXPECT_EQ(s.state_file_error->reason, r.error());
    }
    if (fs::is_regular_file(file)) {
      EXPECT_EQ(read_text_file(file), written);
    }

    fs::remove_all(obstacle);
    ASSERT_TRUE(save_session_state(s));
    EXPECT_FALSE(s.state_file_error);
    EXPECT_EQ(read_text_file(file), session_state_text(s));
  }
}

// On a read-only file system every unlink fails, whether or not a file is
// there: the reason says the file could not be made, and names no stale
// temporary that was never there.
TEST(StateFile, AReadOnlyFolderSaysTheFileCouldNotBeCreated) {
  SessionTempDir dir;
  SessionState s = testing::make_session(dir, {{"a", "b"}});
  auto said = testing::run_where_read_only(dir.path(), [&] {
    (void)save_session_state(s);
    return s.state_file_error ? s.state_file_error->reason : std::string("saved");
  });
  if (!said) GTEST_SKIP() << said.error();
  EXPECT_EQ(*said, "write state tmp: create '" + dir.str(".quorvel_state.json.tmp") +
                       "': Read-only file system (os error 30)");
}

}  // namespace
}  // namespace vorpix
