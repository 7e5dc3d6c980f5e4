// Photos another program holds a lease on (a file server sharing the folder,
// a sync tool) while the culling session copies them: a step that meets one
// answers in a moment with the photo among the files it could not sort, as
// any failed transfer, and the group is sorted by deciding it again once the
// other program has let go.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

struct Answer {
  int status = 0;
  json body;
};

Answer post(httplib::Client& c, const std::string& path, const std::string& body = "{}") {
  auto res = c.Post(path, body, "application/json");
  EXPECT_TRUE(res) << path;
  if (!res) return {};
  return {res->status, json::parse(res->body, nullptr, false)};
}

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
      while_leased(lease, [&] { return post(*client, "/api/choose", R"({"loser":"right"})"); });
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
  const Answer reopened = post(*client, "/api/reopen_group", json({{"group_id", group_id}}).dump());
  EXPECT_EQ(reopened.body, json({{"failed", json::array()}, {"ok", true}}));
  const Answer again = post(*client, "/api/choose", R"({"loser":"right"})");
  EXPECT_EQ(again.body, json({{"done", true}}));
  EXPECT_EQ(status_of(*client)["unsorted"], json::array());
  EXPECT_EQ(folder_files(dir.path()), (Files{{"a.jpg", "a.jpg"},
                                             {"b.jpg", "b.jpg"},
                                             {"winners/a.jpg", "a.jpg"},
                                             {"losers/b.jpg", "b.jpg"}}));
}

// An undo that cannot finish (the user replaced the sorted winner) makes the
// loser's deleted copy again from its original; another program's lease on
// that original fails the copy in a moment, and the answer names it.
TEST_F(LeasedPhotoSession, AnUndoThatPutsACopyBackNamesAnOriginalInUse) {
  ASSERT_EQ(post(*client, "/api/choose", R"({"loser":"right"})").body, json({{"done", true}}));
  write_bytes(dir / "winners/a.jpg", "the user's own picture");
  FileLease lease(dir / "b.jpg");
  if (!lease.held()) GTEST_SKIP() << lease.refusal();

  Answer undone = while_leased(lease, [&] { return post(*client, "/api/undo"); });
  EXPECT_EQ(undone.status, 409) << undone.body;
  json reasons = json::object();
  for (const auto& f : undone.body["failed"]) reasons[f["path"].get<std::string>()] = f["reason"];
  EXPECT_EQ(reasons[dir.str("winners/a.jpg")], "target changed") << undone.body;
  const std::string put_back = reasons.value(dir.str("b.jpg"), "");
  EXPECT_TRUE(put_back.ends_with(in_use(dir.str("b.jpg")))) << undone.body;
  EXPECT_TRUE(lease.asked()) << "the copy was made again from the original";
}

}  // namespace
}  // namespace vorpix
