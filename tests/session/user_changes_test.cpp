// The culling session after the user changed the sorted folders with other
// programs (a sync tool touching or rewriting files, a file manager moving
// winners/ away, chattr): every step through the routes, as the pages take
// them. A copy with its original's bytes stays the session's whatever its
// size, a moved photo the user took away is named nowhere and keeps its
// companions beside it, a reopen goes ahead without it, and a file its own
// flags or its folder's hold in place refuses a step together with every
// other such file.
#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/session/undo.h"
#include "support/api_answer.h"
#include "support/file_flag.h"
#include "support/server_harness.h"
#include "support/session_fixture.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::folder_files;
using testing::LiveServer;
using testing::SessionTempDir;
using testing::write_bytes;
using Files = std::map<std::string, std::string>;

using Answer = testing::ApiAnswer;
using testing::post_api;

json get(httplib::Client& c, const std::string& path) {
  auto res = c.Get(path);
  EXPECT_TRUE(res) << path;
  return res ? json::parse(res->body, nullptr, false) : json();
}

// Every text of \p value that names a path under \p root where nothing is.
// A preview's `samples` and `best_path`, and a winner's `origin_path`, name
// photos by the paths the analysis gave them, which the page compares and
// never opens (in move mode the sorted ones are elsewhere by design);
// `samples_now` and a winner's `path` are where they lie, and are looked at.
void collect_missing(const json& value, const std::string& root, std::set<std::string>& out) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    std::error_code ec;
    if (text.starts_with(root + "/") && !fs::exists(fs::symlink_status(text, ec))) out.insert(text);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items())
      if (key != "samples" && key != "best_path" && key != "origin_path")
        collect_missing(item, root, out);
  } else if (value.is_array()) {
    for (const auto& item : value) collect_missing(item, root, out);
  }
}

// The paths that the answers the pages read name where nothing is.
std::set<std::string> named_but_missing(httplib::Client& c, const SessionTempDir& dir) {
  std::set<std::string> out;
  for (const char* route : {"/api/status", "/api/group", "/api/winners", "/api/preview_groups"})
    collect_missing(get(c, route), dir.str(), out);
  return out;
}

// Culls every group to the end, the right photo giving up each time, and
// answers the transfer failures met on the way.
json cull_to_end(httplib::Client& c) {
  json failures = json::array();
  for (int guard = 0; guard < 40; ++guard) {
    const Answer step = post_api(c, "/api/choose", R"({"loser":"right"})");
    EXPECT_EQ(step.status, 200) << step.body;
    for (const auto& f : step.body.value("transfer_failures", json::array())) failures.push_back(f);
    if (step.body.value("done", false) || step.status != 200) break;
  }
  return failures;
}

// How many files under winners/ and losers/ hold each content.
std::map<std::string, int> sorted_contents(const fs::path& root) {
  std::map<std::string, int> out;
  for (const auto& [rel, content] : folder_files(root))
    if (rel.starts_with("winners/") || rel.starts_with("losers/")) ++out[content];
  return out;
}

// Which file is at each place: its inode, modification time and bytes.
std::map<std::string, std::string> file_identities(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, content] : folder_files(root)) {
    const auto id = system_file_ops().identify(root / rel).value().value();
    out[rel] = std::to_string(id.inode) + " " + std::to_string(id.mtime_ns) + " " + content;
  }
  return out;
}

// Six photos of distinct bytes in three groups of two, IMG_0001.jpg with a
// RAW companion, handed to the server as its session; the server's job
// records name the six photos, so a regroup builds new groups of them.
struct Shoot {
  Shoot(LiveServer& server, const std::string& mode) {
    std::vector<FastImageInfo> records;
    for (int i = 1; i <= 6; ++i) {
      const std::string name = "IMG_000" + std::to_string(i) + ".jpg";
      write_bytes(dir.path() / name, "photo " + std::to_string(i) + " " + std::string(4000, 'x'));
      FastImageInfo info;
      info.path = dir.str(name);
      records.push_back(std::move(info));
    }
    write_bytes(dir.path() / "IMG_0001.CR3", "raw of photo 1");
    originals = folder_files(dir.path());
    std::lock_guard lock(server.shared_state()->mutex);
    SessionState s = testing::make_session(dir,
                                           {{"IMG_0001.jpg", "IMG_0002.jpg"},
                                            {"IMG_0003.jpg", "IMG_0004.jpg"},
                                            {"IMG_0005.jpg", "IMG_0006.jpg"}},
                                           mode);
    s.companions[dir.str("IMG_0001.jpg")] = {dir.str("IMG_0001.CR3")};
    server.shared_state()->session = std::move(s);
    server.shared_state()->analysed_photos = std::move(records);
  }

  SessionTempDir dir;
  Files originals;
};

class ChangedFolderSession : public ::testing::Test {
 protected:
  LiveServer server;
  SessionTempDir elsewhere;
  std::unique_ptr<httplib::Client> client = server.client();
};

void set_mtime_an_hour_back(const fs::path& p) {
  fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
}

// Copy mode: the copies in winners/ and losers/ were touched, rewritten
// with the same bytes and renamed over, or put back by the user; each is
// still the session's copy, so the regroup deletes it, and after culling
// the new groups every photo has one copy. A copy whose bytes differ is the
// user's: named once, then left alone.
TEST_F(ChangedFolderSession, ACopyWithItsOriginalsBytesStaysTheSessionsWhateverItsIdentity) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& copy, const fs::path& elsewhere)> change;
    bool users_own;  // the bytes differ now
  };
  const std::vector<Case> cases = {
      {"touched", [](const fs::path& p, const fs::path&) { set_mtime_an_hour_back(p); }, false},
      {"rewritten and renamed over",
       [](const fs::path& p, const fs::path&) {
         const fs::path temp = p.parent_path() / ".sync-temp";
         write_bytes(temp, testing::read_text_file(p));
         fs::rename(temp, p);
       },
       false},
      {"put back by the user",
       [](const fs::path& p, const fs::path& away) {
         fs::copy_file(p, away / p.filename());
         fs::remove(p);
         fs::copy_file(away / p.filename(), p);
         fs::remove(away / p.filename());
       },
       false},
      {"edited, same size",
       [](const fs::path& p, const fs::path&) {
         std::string bytes = testing::read_text_file(p);
         bytes.back() = 'y';
         fs::remove(p);
         write_bytes(p, bytes);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Shoot shoot(server, "copy");
    const SessionTempDir& dir = shoot.dir;
    const Files& originals = shoot.originals;
    ASSERT_EQ(cull_to_end(*client), json::array());
    const fs::path winner = dir.path() / "winners/IMG_0001.jpg";
    const fs::path loser = dir.path() / "losers/IMG_0004.jpg";
    ASSERT_TRUE(fs::exists(winner) && fs::exists(loser)) << json(folder_files(dir.path()));
    c.change(winner, elsewhere.path());
    c.change(loser, elsewhere.path());
    const Files users_files = {{"winners/IMG_0001.jpg", testing::read_text_file(winner)},
                               {"losers/IMG_0004.jpg", testing::read_text_file(loser)}};

    Answer regrouped = post_api(*client, "/api/regroup");
    if (c.users_own) {
      EXPECT_EQ(regrouped.status, 409) << regrouped.body;
      EXPECT_EQ(regrouped.body["failed"],
                json::array({{{"path", winner.string()}, {"reason", "target changed"}},
                             {{"path", loser.string()}, {"reason", "target changed"}}}));
      regrouped = post_api(*client, "/api/regroup");
    }
    ASSERT_EQ(regrouped.status, 200) << regrouped.body;
    EXPECT_EQ(regrouped.body.value("ok", false), true) << regrouped.body;
    Files left = originals;
    if (c.users_own) left.insert(users_files.begin(), users_files.end());
    EXPECT_EQ(folder_files(dir.path()), left);

    ASSERT_EQ(cull_to_end(*client), json::array());
    const auto sorted = sorted_contents(dir.path());
    for (const auto& [rel, content] : originals) {
      const auto it = sorted.find(content);
      EXPECT_EQ(it == sorted.end() ? 0 : it->second, 1) << rel;
    }
    const auto now = folder_files(dir.path());
    if (c.users_own) {
      for (const auto& [rel, content] : users_files) EXPECT_EQ(now.at(rel), content) << rel;
    }
  }
}

// Move mode: a sorted file the user deleted, edited, touched or replaced in
// winners/, or the whole winners/ moved to picked/. The regroup that meets
// it names it once, with the note that it stays where the user put it; from
// then on no answer names a file that is not there, the next regroup goes
// ahead without it, and culling the new groups meets no missing file.
TEST_F(ChangedFolderSession, AMovedFileTheUserTookAwayIsNamedNowhereAfterwards) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> change;
    std::vector<std::string> told;  // the files named with the note
  };
  const std::vector<std::string> all_winners = {"winners/IMG_0001.jpg", "winners/IMG_0001.CR3",
                                                "winners/IMG_0003.jpg", "winners/IMG_0005.jpg"};
  const std::vector<Case> cases = {
      {"deleted",
       [](const fs::path& r) { fs::remove(r / "winners/IMG_0003.jpg"); },
       {"winners/IMG_0003.jpg"}},
      {"edited in place",
       [](const fs::path& r) {
         std::ofstream(r / "winners/IMG_0003.jpg", std::ios::app) << " retouched";
       },
       {"winners/IMG_0003.jpg"}},
      {"touched",
       [](const fs::path& r) { set_mtime_an_hour_back(r / "winners/IMG_0003.jpg"); },
       {"winners/IMG_0003.jpg"}},
      {"replaced",
       [](const fs::path& r) {
         fs::remove(r / "winners/IMG_0003.jpg");
         write_bytes(r / "winners/IMG_0003.jpg", "the user's own");
       },
       {"winners/IMG_0003.jpg"}},
      {"its companion deleted",
       [](const fs::path& r) { fs::remove(r / "winners/IMG_0001.CR3"); },
       {"winners/IMG_0001.CR3"}},
      {"winners/ moved to picked/",
       [](const fs::path& r) { fs::rename(r / "winners", r / "picked"); }, all_winners},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Shoot shoot(server, "move");
    const SessionTempDir& dir = shoot.dir;
    const Files& originals = shoot.originals;
    ASSERT_EQ(cull_to_end(*client), json::array());
    ASSERT_EQ(sorted_contents(dir.path()).size(), 7u) << json(folder_files(dir.path()));
    c.change(dir.path());
    const Files after_change = folder_files(dir.path());

    const Answer refused = post_api(*client, "/api/regroup");
    ASSERT_EQ(refused.status, 409) << refused.body;
    std::set<std::string> told;
    for (const auto& f : refused.body["failed"]) {
      EXPECT_EQ(f.value("note", ""), kKeptWhereYouPutIt) << f;
      told.insert(f["path"].get<std::string>());
    }
    std::set<std::string> expected_told;
    for (const auto& rel : c.told) expected_told.insert(dir.str(rel));
    EXPECT_EQ(told, expected_told);
    EXPECT_EQ(folder_files(dir.path()), after_change) << "a refused regroup moves nothing";
    EXPECT_EQ(named_but_missing(*client, dir), std::set<std::string>());

    const Answer regrouped = post_api(*client, "/api/regroup");
    ASSERT_EQ(regrouped.status, 200) << regrouped.body;
    EXPECT_EQ(named_but_missing(*client, dir), std::set<std::string>());
    const json failures = cull_to_end(*client);
    EXPECT_EQ(failures, json::array());
    EXPECT_EQ(named_but_missing(*client, dir), std::set<std::string>());

    // What the user put somewhere stays as they left it; every other file
    // is sorted once.
    const Files now = folder_files(dir.path());
    for (const auto& [rel, content] : after_change) {
      const bool put_aside =
          !rel.starts_with("winners/") && !rel.starts_with("losers/") && !originals.contains(rel);
      if (put_aside) {
        EXPECT_EQ(now.count(rel) ? now.at(rel) : "", content) << rel;
      }
    }
    for (const auto& rel : c.told) {
      if (after_change.contains(rel)) {
        EXPECT_EQ(now.at(rel), after_change.at(rel)) << rel;
      }
    }
    const auto sorted = sorted_contents(dir.path());
    for (const auto& [rel, content] : originals) {
      const bool taken_away =
          std::find(c.told.begin(), c.told.end(), "winners/" + rel) != c.told.end();
      if (taken_away) continue;
      EXPECT_EQ(sorted.count(content) ? sorted.at(content) : 0, 1) << rel;
    }
  }
}

// Files whose own immutable or append-only flag keeps them in their sorted
// place, one in each group: the regroup's refusal names every one of them,
// and no file is moved, copied, deleted or made again. Once the flags are
// gone one retry regroups.
TEST_F(ChangedFolderSession, FilesHeldByTheirOwnFlagsAreAllNamedAndNothingIsTouched) {
  struct Case {
    const char* mode;
    int flag;
    const char* word;
    std::vector<std::string> held;
  };
  const std::vector<std::string> losers = {"losers/IMG_0002.jpg", "losers/IMG_0004.jpg",
                                           "losers/IMG_0006.jpg"};
  const std::vector<std::string> winners = {"winners/IMG_0001.jpg", "winners/IMG_0003.jpg",
                                            "winners/IMG_0005.jpg"};
  const std::vector<Case> cases = {
      {"copy", FS_IMMUTABLE_FL, "immutable", losers},
      {"move", FS_IMMUTABLE_FL, "immutable", losers},
      {"copy", FS_APPEND_FL, "append-only", winners},
      {"move", FS_APPEND_FL, "append-only", winners},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ", " + c.word);
    const Shoot shoot(server, c.mode);
    const SessionTempDir& dir = shoot.dir;
    const Files& originals = shoot.originals;
    ASSERT_EQ(cull_to_end(*client), json::array());
    const auto before = file_identities(dir.path());
    json expected = json::array();
    std::vector<std::unique_ptr<testing::FileFlag>> flags;
    for (const auto& rel : c.held) {
      flags.push_back(std::make_unique<testing::FileFlag>(dir.path() / rel, c.flag));
      if (flags.back()->error() != 0) GTEST_SKIP() << flags.back()->refusal();
      expected.push_back({{"path", dir.str(rel)},
                          {"reason", std::string("the file is marked ") + c.word +
                                         " (chattr), so it cannot be moved or deleted: "
                                         "Operation not permitted (os error 1)"}});
    }
    ASSERT_EQ(file_identities(dir.path()), before);

    const Answer refused = post_api(*client, "/api/regroup");
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.body["failed"], expected);
    EXPECT_EQ(file_identities(dir.path()), before);
    EXPECT_EQ(get(*client, "/api/status")["unsorted"], json::array());

    flags.clear();
    const Answer regrouped = post_api(*client, "/api/regroup");
    EXPECT_EQ(regrouped.status, 200) << regrouped.body;
    EXPECT_EQ(folder_files(dir.path()), originals);
  }
}

// Move mode, photos in sub-folders that reuse names, a RAW with its JPEG
// and sidecar: the user touches, edits or deletes a sorted photo. Whatever
// step meets it (an undo, a reopen, a regroup, each tried again where it
// refuses), the photo's companions stay where the sorting put them, beside
// it, and no later step moves them.
TEST_F(ChangedFolderSession, APhotoTheUserChangedKeepsItsCompanions) {
  enum class Step { undo, reopen, regroup };
  struct Change {
    const char* what;
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Change> changes = {
      {"touched", [](const fs::path& p) { set_mtime_an_hour_back(p); }},
      {"edited", [](const fs::path& p) { std::ofstream(p, std::ios::app) << " retouched"; }},
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
  };
  struct Case {
    Step step;
    const char* route;
    const char* photo;  // the sorted photo the user changes
    std::vector<std::string> companions;
  };
  const std::vector<Case> cases = {
      {Step::undo,
       "/api/undo",
       "winners/IMG_0017.CR3",
       {"winners/IMG_0017.JPG", "winners/IMG_0017.xmp"}},
      {Step::reopen, "/api/reopen_group", "winners/IMG_0006_1.JPG", {"winners/IMG_0006_1.xmp"}},
      {Step::regroup, "/api/regroup", "winners/IMG_0006_1.JPG", {"winners/IMG_0006_1.xmp"}},
  };
  for (const Case& c : cases) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(c.route) + ", " + change.what);
      SessionTempDir dir;
      std::vector<FastImageInfo> records;
      const auto photo = [&](const std::string& rel) {
        write_bytes(dir.path() / rel, "photo " + rel);
        FastImageInfo info;
        info.path = dir.str(rel);
        records.push_back(std::move(info));
      };
      photo("day1/IMG_0006.JPG");
      photo("day2/IMG_0006.JPG");
      photo("day3/IMG_0017.CR3");
      photo("day3/IMG_0018.JPG");
      for (const char* rel :
           {"day1/IMG_0006.xmp", "day2/IMG_0006.xmp", "day3/IMG_0017.JPG", "day3/IMG_0017.xmp"})
        write_bytes(dir.path() / rel, std::string("sidecar ") + rel);
      std::string reopened;
      {
        std::lock_guard lock(server.shared_state()->mutex);
        SessionState s = testing::make_session(dir,
                                               {{"day1/IMG_0006.JPG", "day2/IMG_0006.JPG"},
                                                {"day3/IMG_0017.CR3", "day3/IMG_0018.JPG"}},
                                               "move");
        s.companions[dir.str("day1/IMG_0006.JPG")] = {dir.str("day1/IMG_0006.xmp")};
        s.companions[dir.str("day2/IMG_0006.JPG")] = {dir.str("day2/IMG_0006.xmp")};
        s.companions[dir.str("day3/IMG_0017.CR3")] = {dir.str("day3/IMG_0017.JPG"),
                                                      dir.str("day3/IMG_0017.xmp")};
        reopened = s.groups[0].id;
        server.shared_state()->session = std::move(s);
        server.shared_state()->analysed_photos = records;
      }
      // Both IMG_0006 are kept: the second gets numbered names in winners/.
      ASSERT_EQ(post_api(*client, "/api/choose", R"({"loser":"neither"})").status, 200);
      ASSERT_EQ(post_api(*client, "/api/choose", R"({"loser":"right"})").status, 200);
      for (const auto& rel : c.companions) ASSERT_TRUE(fs::exists(dir.path() / rel)) << rel;
      change.apply(dir.path() / c.photo);
      const Files after_change = folder_files(dir.path());

      const std::string body =
          c.step == Step::reopen ? json({{"group_id", reopened}}).dump() : std::string("{}");
      json told = json::array();
      for (int attempt = 0; attempt < 2; ++attempt) {
        const Answer answer = post_api(*client, c.route, body);
        for (const char* key : {"failed", "left_out"})
          for (const auto& f : answer.body.value(key, json::array())) told.push_back(f);
        if (answer.status == 200 && answer.body.value("ok", true)) break;
      }
      json expected_told = json::array();
      for (const auto& rel : c.companions)
        expected_told.push_back({{"note", kStaysWithItsPhoto},
                                 {"path", dir.str(rel)},
                                 {"reason", kPhotoLeftOutReason}});
      json companions_told = json::array();
      for (const auto& f : told)
        if (f.value("note", "") == kStaysWithItsPhoto) companions_told.push_back(f);
      EXPECT_EQ(companions_told, expected_told) << told;

      // The rest of the session is culled again; the companions never move.
      (void)cull_to_end(*client);
      const Files now = folder_files(dir.path());
      for (const auto& rel : c.companions) {
        EXPECT_EQ(now.count(rel) ? now.at(rel) : "(gone)", after_change.at(rel)) << rel;
      }
      if (after_change.contains(c.photo)) {
        EXPECT_EQ(now.count(c.photo) ? now.at(c.photo) : "(gone)", after_change.at(c.photo));
      }
      // No sidecar lies anywhere without its photo's file beside it.
      for (const auto& [rel, content] : now) {
        if (!rel.ends_with(".xmp")) continue;
        const std::string stem = rel.substr(0, rel.size() - 4);
        const bool beside = now.contains(stem + ".JPG") || now.contains(stem + ".CR3");
        const bool kept_for_deleted =
            !after_change.contains(c.photo) &&
            std::find(c.companions.begin(), c.companions.end(), rel) != c.companions.end();
        EXPECT_TRUE(beside || kept_for_deleted) << rel << " without its photo";
      }
    }
  }
}

// A sparse file of \p size bytes whose first bytes are \p head: fast to
// write and to read however large.
void write_sparse(const fs::path& p, const std::string& head, off_t size) {
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Every file under \p root by its size and first bytes (the files here are
// too large to read whole).
std::map<std::string, std::string> sizes_and_heads(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().filename().string().starts_with(".quorvel")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string head(16, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    out[fs::relative(e.path(), root).string()] =
        std::to_string(e.file_size()) + " " + head.substr(0, static_cast<std::size_t>(in.gcount()));
  }
  return out;
}

// Copy mode: two copies of 520 MiB each, touched by a backup tool that puts
// times back. Both still hold their originals' bytes, so a regroup deletes
// both, however many bytes that takes to tell.
TEST_F(ChangedFolderSession, LargeTouchedCopiesAreTheSessionsWhateverTheirSize) {
  constexpr off_t kSize = off_t{520} << 20;
  SessionTempDir dir;
  SessionState s = testing::make_session(dir, {{"IMG_1.JPG", "IMG_2.JPG"}}, "copy");
  GroupState& g = s.groups[0];
  g.left.reset();
  g.right.reset();
  g.pending.clear();
  g.winner = dir.str("IMG_1.JPG");
  g.extra_winners = {dir.str("IMG_2.JPG")};
  g.finished = true;
  g.applied = true;
  std::vector<FastImageInfo> records;
  for (const char* name : {"IMG_1.JPG", "IMG_2.JPG"}) {
    const std::string head = std::string("photo ") + name;
    write_sparse(dir.path() / name, head, kSize);
    const fs::path copy = dir.path() / "winners" / name;
    write_sparse(copy, head, kSize);
    const auto placed = system_file_ops().identify(copy).value();
    g.move_log.push_back({dir.str(name), copy.string(), "winner", placed});
    set_mtime_an_hour_back(copy);
    FastImageInfo info;
    info.path = dir.str(name);
    records.push_back(std::move(info));
  }
  auto originals = sizes_and_heads(dir.path());
  for (auto it = originals.begin(); it != originals.end();)
    it = it->first.starts_with("winners/") ? originals.erase(it) : std::next(it);
  {
    std::lock_guard lock(server.shared_state()->mutex);
    server.shared_state()->session = std::move(s);
    server.shared_state()->analysed_photos = std::move(records);
  }

  const Answer regrouped = post_api(*client, "/api/regroup");
  EXPECT_EQ(regrouped.status, 200) << regrouped.body;
  EXPECT_EQ(regrouped.body.value("ok", false), true) << regrouped.body;
  EXPECT_EQ(sizes_and_heads(dir.path()), originals);
}

// Files held in winners/ by the folder's own append-only flag (chattr +a):
// the look sees it, the refusal names every file it keeps from leaving,
// photos and companions of every group, and nothing is moved, copied or
// deleted. An append-only photo folder takes its files back.
TEST_F(ChangedFolderSession, AnAppendOnlyFolderRefusesEveryFileItHoldsAndMovesNone) {
  struct Case {
    const char* mode;
    const char* route;
    const char* flagged;            // the folder marked append-only
    std::vector<std::string> held;  // the files named, in order; none: the step goes ahead
  };
  const std::vector<std::string> all_winners = {"winners/IMG_0001.jpg", "winners/IMG_0001.CR3",
                                                "winners/IMG_0003.jpg", "winners/IMG_0005.jpg"};
  const std::vector<Case> cases = {
      {"copy", "/api/regroup", "winners", all_winners},
      {"move", "/api/regroup", "winners", all_winners},
      {"move", "/api/reopen_group", "winners", {"winners/IMG_0001.jpg", "winners/IMG_0001.CR3"}},
      {"copy", "/api/undo", "winners", {"winners/IMG_0005.jpg"}},
      {"move", "/api/regroup", ".", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.route + ", " + c.flagged);
    const Shoot shoot(server, c.mode);
    const SessionTempDir& dir = shoot.dir;
    ASSERT_EQ(cull_to_end(*client), json::array());
    std::string first_group;
    {
      std::lock_guard lock(server.shared_state()->mutex);
      first_group = server.shared_state()->session->groups[0].id;
    }
    const std::string body = std::string(c.route) == "/api/reopen_group"
                                 ? json({{"group_id", first_group}}).dump()
                                 : std::string("{}");
    const auto before = file_identities(dir.path());
    auto flag = std::make_unique<testing::FileFlag>(dir.path() / c.flagged, FS_APPEND_FL);
    if (flag->error() != 0) GTEST_SKIP() << flag->refusal();

    const Answer answer = post_api(*client, c.route, body);
    if (c.held.empty()) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      flag.reset();
      EXPECT_EQ(folder_files(dir.path()), shoot.originals);
      continue;
    }
    json expected = json::array();
    for (const auto& rel : c.held)
      expected.push_back(
          {{"path", dir.str(rel)},
           {"reason", "cannot remove files from folder '" + dir.str("winners") +
                          "': the folder is marked append-only (chattr), so no file can leave "
                          "it: Operation not permitted (os error 1)"}});
    EXPECT_EQ(answer.body["failed"], expected) << answer.body;
    EXPECT_NE(answer.body.value("ok", false), true) << answer.body;
    EXPECT_EQ(file_identities(dir.path()), before);

    flag.reset();
    const Answer retried = post_api(*client, c.route, body);
    EXPECT_EQ(retried.status, 200) << retried.body;
    EXPECT_EQ(retried.body.value("ok", true), true) << retried.body;
  }
}

// Move mode: the user moved the photo a group kept out of winners/, and
// left its sidecar there. Reopening the group
// goes ahead in one request: the four photos it gave up come back, the group
// is undecided with four photos, and the one the user took stays where they
// put it, named once in the answer with a note in Chinese.
TEST_F(ChangedFolderSession, AReopenGoesAheadWithoutThePhotoTheUserTookAway) {
  SessionTempDir dir;
  std::vector<std::string> names;
  for (int i = 1; i <= 5; ++i) {
    names.push_back("IMG_000" + std::to_string(i) + ".JPG");
    write_bytes(dir.path() / names.back(), "photo " + std::to_string(i));
  }
  write_bytes(dir.path() / "IMG_0001.xmp", "ratings of photo 1");
  const Files originals = folder_files(dir.path());
  std::string id;
  {
    std::lock_guard lock(server.shared_state()->mutex);
    SessionState s = testing::make_session(dir, {names}, "move");
    s.companions[dir.str("IMG_0001.JPG")] = {dir.str("IMG_0001.xmp")};
    id = s.groups[0].id;
    server.shared_state()->session = std::move(s);
  }
  ASSERT_EQ(cull_to_end(*client), json::array());
  ASSERT_TRUE(fs::exists(dir.path() / "winners/IMG_0001.JPG")) << json(folder_files(dir.path()));
  fs::rename(dir.path() / "winners/IMG_0001.JPG", elsewhere.path() / "IMG_0001.JPG");

  const Answer reopened = post_api(*client, "/api/reopen_group", json({{"group_id", id}}).dump());
  EXPECT_EQ(reopened.status, 200) << reopened.body;
  EXPECT_EQ(reopened.body["ok"], true) << reopened.body;
  EXPECT_EQ(reopened.body["failed"], json::array()) << reopened.body;
  EXPECT_EQ(reopened.body["left_out"], json::array({{{"note", kKeptWhereYouPutIt},
                                                     {"path", dir.str("winners/IMG_0001.JPG")},
                                                     {"reason", "target missing"}},
                                                    {{"note", kStaysWithItsPhoto},
                                                     {"path", dir.str("winners/IMG_0001.xmp")},
                                                     {"reason", kPhotoLeftOutReason}}}))
      << reopened.body;

  Files expected = originals;
  expected.erase("IMG_0001.JPG");
  expected.erase("IMG_0001.xmp");
  expected["winners/IMG_0001.xmp"] = originals.at("IMG_0001.xmp");
  EXPECT_EQ(folder_files(dir.path()), expected);
  EXPECT_EQ(testing::read_text_file(elsewhere.path() / "IMG_0001.JPG"),
            originals.at("IMG_0001.JPG"));
  const json previews = get(*client, "/api/preview_groups")["groups"];
  ASSERT_EQ(previews.size(), 1u) << previews;
  EXPECT_EQ(previews[0]["finished"], false);
  EXPECT_EQ(previews[0]["size"], 4);
  const json group = get(*client, "/api/group");
  EXPECT_EQ(group["group"]["total_images"], 4) << group;
  EXPECT_EQ(named_but_missing(*client, dir), std::set<std::string>());
}

}  // namespace
}  // namespace vorpix
