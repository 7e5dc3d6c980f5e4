// Photos another program holds a lease on (a file server sharing the folder,
// a sync tool) while the culling session copies them: a step that meets one
// answers in a moment with the photo among the files it could not sort, as
// any failed transfer, and the group is sorted by deciding it again once the
// other program has let go.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/session/steps.h"
#include "backend/session/undo.h"
#include "support/api_answer.h"
#include "support/file_lease.h"
#include "support/server_harness.h"
#include "support/session_fixture.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FileLease;
using testing::folder_files;
using testing::LiveServer;
using testing::SessionTempDir;
using testing::while_leased;
using testing::write_bytes;
using Files = std::map<std::string, std::string>;

using Answer = testing::ApiAnswer;
using testing::post_api;

json status_of(httplib::Client& c) {
  auto res = c.Get("/api/status");
  EXPECT_TRUE(res);
  return res ? json::parse(res->body, nullptr, false) : json();
}

std::string in_use(const std::string& path) {
  return path + " is in use by another program (it holds a lease on the file)";
}

class LeasedPhotoSession : public ::testing::Test {
 protected:
  // One group of two photos in copy mode: choosing "right" as the loser
  // makes a.jpg the winner and b.jpg the loser.
  void SetUp() override {
    for (const char* n : {"a.jpg", "b.jpg"}) write_bytes(dir.path() / n, n);
    std::lock_guard lock(server.shared_state()->mutex);
    server.shared_state()->session = testing::make_session(dir, {{"a.jpg", "b.jpg"}}, "copy");
    group_id = server.shared_state()->session->groups[0].id;
  }

  LiveServer server;
  SessionTempDir dir;
  std::unique_ptr<httplib::Client> client = server.client();
  std::string group_id;
};

TEST_F(LeasedPhotoSession, ACopyStepNamesTheLeasedPhotoAndAReopenSortsItOnceLetGo) {
  FileLease lease(dir / "a.jpg");
  if (!lease.held()) GTEST_SKIP() << lease.refusal();

  Answer chosen =
      while_leased(lease, [&] { return post_api(*client, "/api/choose", R"({"loser":"right"})"); });
  EXPECT_EQ(chosen.status, 200);
  EXPECT_EQ(chosen.body["done"], true);
  const json failure = {
      {"kind", "winner"}, {"path", dir.str("a.jpg")}, {"reason", in_use(dir.str("a.jpg"))}};
  EXPECT_EQ(chosen.body["transfer_failures"], json::array({failure})) << chosen.body;
  EXPECT_TRUE(lease.asked()) << "the copy opened the photo";
  const json unsorted = status_of(*client)["unsorted"];
  ASSERT_EQ(unsorted.size(), 1u) << unsorted;
  EXPECT_EQ(unsorted[0]["path"], dir.str("a.jpg"));
  EXPECT_EQ(unsorted[0]["group_id"], group_id);
  EXPECT_EQ(unsorted[0]["reason"], in_use(dir.str("a.jpg")));
  lease.release();
  // The other photo is sorted; the leased one stays where it is, and no
  // partial copy of it is left.
  EXPECT_EQ(folder_files(dir.path()),
            (Files{{"a.jpg", "a.jpg"}, {"b.jpg", "b.jpg"}, {"losers/b.jpg", "b.jpg"}}));
  const Answer reopened =
      post_api(*client, "/api/reopen_group", json({{"group_id", group_id}}).dump());
  EXPECT_EQ(reopened.body, json({{"failed", json::array()}, {"ok", true}}));
  const Answer again = post_api(*client, "/api/choose", R"({"loser":"right"})");
  EXPECT_EQ(again.body, json({{"done", true}}));
  EXPECT_EQ(status_of(*client)["unsorted"], json::array());
  EXPECT_EQ(folder_files(dir.path()), (Files{{"a.jpg", "a.jpg"},
                                             {"b.jpg", "b.jpg"},
                                             {"winners/a.jpg", "a.jpg"},
                                             {"losers/b.jpg", "b.jpg"}}));
}

// A group of twenty photos, each under another program's lease: the step
// that finishes it waits once for the whole group, not once for each photo
// (which kept the state lock, and every route behind it, for five seconds).
// The first photo found in use may wait its moment; every later one is
// tried once and named in use at once, even when its holder lets go as soon
// as it is asked, and the other photos are sorted.
TEST(LeasedPhotoGroup, AStepOverManyLeasedPhotosWaitsOnceAndNamesEveryOneInUse) {
  LiveServer server;
  SessionTempDir dir;
  constexpr int kPhotos = 20;
  std::vector<std::string> names;
  for (int i = 0; i < kPhotos; ++i) {
    names.push_back(fmt::format("IMG_{:04}.JPG", i + 1));
    write_bytes(dir.path() / names.back(), names.back());
  }
  {
    std::lock_guard lock(server.shared_state()->mutex);
    server.shared_state()->session = testing::make_session(dir, {names}, "copy");
  }
  auto client = server.client();
  // Every pair but the last leaves the group open, so that only the last
  // choice transfers.
  for (int i = 0; i + 2 < kPhotos; ++i)
    ASSERT_EQ(post_api(*client, "/api/choose", R"({"loser":"right"})").status, 200);

  std::vector<FileLease> leases;
  for (const auto& n : names) {
    leases.emplace_back(dir / n);
    if (!leases.back().held()) GTEST_SKIP() << leases.back().refusal();
  }
  auto finishing = std::async(
      std::launch::async, [&] { return post_api(*client, "/api/choose", R"({"loser":"right"})"); });
  // The holder of the first photo asked keeps it; the holders of the others
  // let go the moment they are asked, which a step that waited for each
  // photo in turn would see.
  std::optional<std::size_t> kept;
  std::set<std::size_t> asked;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (finishing.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    for (std::size_t i = 0; i < leases.size(); ++i) {
      if (asked.contains(i) || !leases[i].asked()) continue;
      asked.insert(i);
      if (!kept) {
        kept = i;
      } else {
        leases[i].release();
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the step still waits after 20 s";
      for (auto& l : leases) l.release();
    }
  }
  const Answer chosen = finishing.get();
  for (std::size_t i = 0; i < leases.size(); ++i)
    if (leases[i].asked()) asked.insert(i);
  for (auto& l : leases) l.release();

  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(asked.size(), names.size()) << "every photo's copy opened it";
  std::set<std::string> named;
  for (const auto& f : chosen.body["transfer_failures"]) {
    const std::string path = f["path"];
    EXPECT_EQ(f["reason"], in_use(path)) << f;
    named.insert(path);
  }
  std::set<std::string> all;
  for (const auto& n : names) all.insert(dir.str(n));
  EXPECT_EQ(named, all) << chosen.body;
  EXPECT_EQ(status_of(*client)["unsorted"].size(), names.size());
  // Nothing was copied, and no partial copy is left.
  Files expected;
  for (const auto& n : names) expected[n] = n;
  EXPECT_EQ(folder_files(dir.path()), expected);
}

// An undo whose second removal fails in a way no look foresees (the file
// system refuses it only when tried) puts the first file back: the copy it
// deleted is made again from its original, another program's lease on that
// original fails the copy in a moment, and the answer names it.
TEST_F(LeasedPhotoSession, AnUndoThatPutsACopyBackNamesAnOriginalInUse) {
  std::optional<SessionState> session = testing::make_session(dir, {{"a.jpg", "b.jpg"}}, "copy");
  ASSERT_EQ(apply_choose(session, "right").value(), json({{"done", true}}));
  FileLease lease_a(dir / "a.jpg");
  FileLease lease_b(dir / "b.jpg");
  if (!lease_a.held()) GTEST_SKIP() << lease_a.refusal();
  if (!lease_b.held()) GTEST_SKIP() << lease_b.refusal();

  testing::ScriptedFileOps ops;
  std::vector<fs::path> removed;
  ops.fail_remove = [&](const fs::path& p) {
    removed.push_back(p);
    return removed.size() == 2 ? std::string("Operation not permitted (os error 1)")
                               : std::string();
  };
  auto undone = while_leased(lease_a, [&] { return undo_last_step(session, ops); });
  lease_b.release();
  ASSERT_FALSE(undone.has_value());
  ASSERT_EQ(removed.size(), 2u) << "the first copy was removed, the second refused";
  const fs::path first = removed[0].filename();  // winners/a.jpg or losers/b.jpg
  json reasons = json::object();
  for (const auto& f : undone.error().details["failed"])
    reasons[f["path"].get<std::string>()] = f["reason"];
  EXPECT_EQ(reasons[removed[1].string()], "Operation not permitted (os error 1)") << reasons;
  const std::string put_back = reasons.value(dir.str(first.string()), "");
  EXPECT_TRUE(put_back.ends_with(in_use(dir.str(first.string())))) << reasons;
}

}  // namespace
}  // namespace vorpix
