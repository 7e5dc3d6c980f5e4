// A whole culling session through the API of a real server on 127.0.0.1:
// start the fast job, follow it, review the pre-screen, decide every group
// with choose, kick and undo, and find every photo in winners or losers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/job/analysis_run.h"
#include "backend/job/job_runner.h"
#include "shoot_fixture.h"
#include "support/server_harness.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::name_of;
using testing::shoot_layout;
using testing::ShootCopy;

class HttpCull : public ::testing::TestWithParam<std::string> {
 protected:
  json post(httplib::Client& c, const std::string& path, const json& body) {
    auto res = c.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << path << " " << res->body;
    return json::parse(res->body);
  }
  json get(httplib::Client& c, const std::string& path) {
    auto res = c.Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << path << " " << res->body;
    return json::parse(res->body);
  }
};

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST_P(HttpCull, StartReviewCullAndFindEveryPhotoSorted) {
  const std::string mode = GetParam();
  ShootCopy shoot;
  const auto& layout = shoot_layout();
  const std::set<std::string> originals = files_in(shoot.path());
  testing::LiveServer server;
  auto client = server.client();
  client->set_read_timeout(60, 0);

  json start =
      post(*client, "/api/start",
           {{"folder", shoot.path().string()}, {"mode", mode}, {"prescreen_enabled", true}});
  EXPECT_EQ(start["started"], true);

  // Follow the job until it ends; `done` never goes back.
  json job;
  std::uint64_t last_done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (;;) {
    job = get(*client, "/api/job");
    const std::uint64_t done = job.value("done", std::uint64_t{0});
    EXPECT_GE(done, last_done);
    last_done = done;
    const std::string status = job.value("status", "");
    if (status == "done" || status == "error" || status == "cancelled") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << job.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(job["done"], job["total"]);

  // The pre-screen set the blurred frames aside; confirm keeps them out.
  json rejected = get(*client, "/api/auto_rejected");
  std::set<std::string> rejected_names;
  for (const auto& item : rejected["items"])
    rejected_names.insert(name_of(item["path"].get<std::string>()));
  for (const auto& name : layout.blurred) EXPECT_TRUE(rejected_names.contains(name)) << name;
  post(*client, "/api/confirm_prescreen", json::object());

  // Cull: in each group kick the right photo once, choose "right" as the
  // loser otherwise; one undo on the way, repeated at once.
  bool undone = false;
  int steps = 0;
  for (;;) {
    json g = get(*client, "/api/group");
    if (g.value("done", false)) break;
    ASSERT_LT(++steps, 200) << g.dump();
    if (!undone && steps == 3) {
      post(*client, "/api/choose", {{"loser", "left"}});
      json back = post(*client, "/api/undo", json::object());
      EXPECT_FALSE(back.contains("error")) << back.dump();
      undone = true;
      continue;
    }
    if (steps % 2 == 0) {
      post(*client, "/api/kick", {{"side", "right"}});
    } else {
      post(*client, "/api/choose", {{"loser", "right"}});
    }
  }
  EXPECT_TRUE(undone);

  // Every photo and its companions sit in exactly one of winners and losers;
  // copies leave the originals, moves take them away.
  const std::set<std::string> winners = files_in(shoot.path() / "winners");
  const std::set<std::string> losers = files_in(shoot.path() / "losers");
  std::map<std::string, int> seen;
  for (const auto& f : winners) ++seen[f];
  for (const auto& f : losers) ++seen[f];
  for (const auto& f : originals) {
    if (f == layout.broken) continue;
    EXPECT_EQ(seen[f], 1) << f;
    EXPECT_EQ(fs::exists(shoot.path() / f), mode == "copy") << f;
  }
  for (const auto& name : layout.blurred) EXPECT_TRUE(losers.contains(name)) << name;
  // A distinct shot wins its own group unless the pre-screen set it aside.
  for (const auto& name : layout.singles) {
    EXPECT_EQ(winners.contains(name), !rejected_names.contains(name)) << name;
  }
  EXPECT_TRUE(fs::exists(shoot.path() / layout.broken));  // never part of the session
  // Each burst keeps one winner.
  for (const auto& burst : layout.bursts) {
    int kept = 0;
    for (const auto& name : burst) kept += winners.contains(name) ? 1 : 0;
    EXPECT_EQ(kept, 1);
  }

  // The state file shows the finished session.
  std::ifstream in(shoot.path() / ".quorvel_state.json");
  ASSERT_TRUE(in);
  const json state = json::parse(in);
  EXPECT_EQ(state["mode"], mode);
  ASSERT_TRUE(state["groups"].is_array());
  EXPECT_FALSE(state["groups"].empty());
  for (const auto& g : state["groups"]) {
    EXPECT_EQ(g["finished"], true);
    EXPECT_EQ(g["applied"], true);
  }
  EXPECT_EQ(get(*client, "/api/status")["unfinished_groups"], 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, HttpCull, ::testing::Values("copy", "move"));

}  // namespace
}  // namespace vorpix
