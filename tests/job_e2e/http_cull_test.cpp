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

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class HttpCull : public ::testing::TestWithParam<std::string> {
 protected:
  // Each test has a server of its own, with the folder of its own copy of
  // the shoot, and a client that waits for the slower answers.
  const std::string mode = GetParam();
  ShootCopy shoot;
  const std::set<std::string> originals = files_in(shoot.path());
  testing::LiveServer server;
  std::unique_ptr<httplib::Client> client = [this] {
    auto c = server.client();
    c->set_read_timeout(60, 0);
    return c;
  }();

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
  // Starts the fast engine on \p folder and follows the job until it ends;
  // `done` never goes back. Answers the job's last state.
  json run_job(httplib::Client& c, const fs::path& folder, const std::string& mode,
               bool prescreen) {
    json start =
        post(c, "/api/start",
             {{"folder", folder.string()}, {"mode", mode}, {"prescreen_enabled", prescreen}});
    EXPECT_EQ(start["started"], true);
    std::uint64_t last_done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
      json job = get(c, "/api/job");
      const std::uint64_t done = job.value("done", std::uint64_t{0});
      EXPECT_GE(done, last_done);
      last_done = done;
      const std::string status = job.value("status", "");
      if (status == "done" || status == "error" || status == "cancelled") return job;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the job did not end: " << job.dump();
        return job;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Every photo of the shoot (the unreadable file aside) and its companions
  // lie once in winners/ and losers/ together; copies leave the originals,
  // moves take them away.
  void expect_each_photo_sorted_once(const std::set<std::string>& winners,
                                     const std::set<std::string>& losers) {
    std::map<std::string, int> seen;
    for (const auto& f : winners) ++seen[f];
    for (const auto& f : losers) ++seen[f];
    for (const auto& f : originals) {
      if (f == shoot_layout().broken) continue;
      EXPECT_EQ(seen[f], 1) << f;
      EXPECT_EQ(fs::exists(shoot.path() / f), mode == "copy") << f;
    }
  }
};

TEST_P(HttpCull, StartReviewCullAndFindEveryPhotoSorted) {
  const auto& layout = shoot_layout();

  const json job = run_job(*client, shoot.path(), mode, true);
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

  const std::set<std::string> winners = files_in(shoot.path() / "winners");
  const std::set<std::string> losers = files_in(shoot.path() / "losers");
  expect_each_photo_sorted_once(winners, losers);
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

// A plain file named `winners` where the folder should be: the analysis
// applies the single photos itself, and the photographer hears of each one
// it could not sort, from the next group answer and from the summary.
TEST_P(HttpCull, SinglesTheAnalysisCouldNotSortAreReported) {
  const auto& layout = shoot_layout();
  {
    std::ofstream blocker(shoot.path() / "winners");
    blocker << "not a folder";
  }
  ASSERT_EQ(run_job(*client, shoot.path(), mode, false)["status"], "done");

  std::set<std::string> singles(layout.singles.begin(), layout.singles.end());
  const std::string reason_head =
      "cannot create folder '" + (shoot.path() / "winners").string() + "': ";
  auto named = [&](const json& list) {
    std::set<std::string> names;
    for (const auto& f : list) {
      if (f["kind"] != "winner") continue;
      names.insert(name_of(f["path"].get<std::string>()));
      EXPECT_EQ(f["reason"].get<std::string>().rfind(reason_head, 0), 0u) << f.dump();
      EXPECT_TRUE(fs::exists(f["path"].get<std::string>())) << f.dump();
    }
    return names;
  };
  json group = get(*client, "/api/group");
  ASSERT_TRUE(group.contains("transfer_failures")) << group.dump();
  const std::set<std::string> reported = named(group["transfer_failures"]);
  for (const auto& name : singles) EXPECT_TRUE(reported.contains(name)) << name;
  // Said once; the summary keeps naming them.
  EXPECT_FALSE(get(*client, "/api/group").contains("transfer_failures"));
  const json status = get(*client, "/api/status");
  const std::set<std::string> unsorted = named(status["unsorted"]);
  for (const auto& name : singles) EXPECT_TRUE(unsorted.contains(name)) << name;
  for (const auto& u : status["unsorted"]) EXPECT_TRUE(u.contains("group_id")) << u.dump();
  // Nothing claims a place in winners/.
  for (const auto& w : get(*client, "/api/winners")["winners"])
    EXPECT_TRUE(fs::is_regular_file(w["path"].get<std::string>())) << w.dump();
}

// Regroup right after the analysis and one decided burst: every sorted file
// comes back first, and culling the new groups sorts each photo once.
TEST_P(HttpCull, RegroupAfterTheAnalysisBringsFilesBackAndCullsOnce) {
  ASSERT_EQ(run_job(*client, shoot.path(), mode, false)["status"], "done");
  EXPECT_FALSE(files_in(shoot.path() / "winners").empty());  // the singles

  // Decide the first burst the page shows.
  json g = get(*client, "/api/group");
  const std::string first = g["group"]["id"];
  while (!g.value("done", false) && g["group"]["id"] == first)
    g = post(*client, "/api/choose", {{"loser", "right"}});
  EXPECT_FALSE(files_in(shoot.path() / "losers").empty());

  auto res = client->Post(
      "/api/regroup",
      json({{"threshold_near", 14}, {"threshold_far", 4}, {"near_seconds", 60}}).dump(),
      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // No pre-screen ran, so no reject was kept alone.
  EXPECT_EQ(res->body, R"({"ok":true,"rejects_kept_alone":0})");
  EXPECT_TRUE(files_in(shoot.path() / "winners").empty());
  EXPECT_TRUE(files_in(shoot.path() / "losers").empty());
  for (const auto& f : originals) EXPECT_TRUE(fs::exists(shoot.path() / f)) << f;

  for (int steps = 0;; ++steps) {
    g = get(*client, "/api/group");
    if (g.value("done", false)) break;
    ASSERT_LT(steps, 200) << g.dump();
    EXPECT_FALSE(g.contains("transfer_failures")) << g.dump();
    json answer = post(*client, "/api/choose", {{"loser", "right"}});
    EXPECT_FALSE(answer.contains("transfer_failures")) << answer.dump();
  }
  const std::set<std::string> winners = files_in(shoot.path() / "winners");
  const std::set<std::string> losers = files_in(shoot.path() / "losers");
  expect_each_photo_sorted_once(winners, losers);
  // The state file's logs name exactly what lies in winners/losers.
  std::ifstream in(shoot.path() / ".quorvel_state.json");
  ASSERT_TRUE(in);
  const json state = json::parse(in);
  std::set<std::string> logged;
  for (const auto& group : state["groups"])
    for (const auto& e : group["move_log"]) {
      const fs::path dst = e["dst"].get<std::string>();
      EXPECT_TRUE(fs::is_regular_file(dst)) << dst;
      EXPECT_TRUE(
          logged.insert(dst.parent_path().filename().string() + "/" + dst.filename().string())
              .second)
          << dst;
    }
  std::set<std::string> on_disk;
  for (const auto& f : winners) on_disk.insert("winners/" + f);
  for (const auto& f : losers) on_disk.insert("losers/" + f);
  on_disk.erase("winners/_quorvel");
  on_disk.erase("losers/_quorvel");
  EXPECT_EQ(logged, on_disk);
}

INSTANTIATE_TEST_SUITE_P(Modes, HttpCull, ::testing::Values("copy", "move"));

}  // namespace
}  // namespace vorpix
