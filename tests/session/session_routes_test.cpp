#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backend/session/state_file.h"
#include "backend/session/steps.h"
#include "backend/session/undo.h"
#include "support/server_harness.h"
#include "support/session_fixture.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::folder_files;
using testing::LiveServer;
using testing::SessionTempDir;
using testing::write_bytes;
using Files = std::map<std::string, std::string>;

json post(httplib::Client& c, const std::string& path, const std::string& body = "") {
  auto res = body.empty() ? c.Post(path) : c.Post(path, body, "application/json");
  EXPECT_TRUE(res) << path;
  if (!res) return nullptr;
  return {{"status", res->status},
          {"body", json::parse(res->body, nullptr, false)},
          {"raw", res->body}};
}

json get(httplib::Client& c, const std::string& path) {
  auto res = c.Get(path);
  EXPECT_TRUE(res) << path;
  if (!res) return nullptr;
  return {{"status", res->status},
          {"body", json::parse(res->body, nullptr, false)},
          {"raw", res->body}};
}

TEST(SessionRoutes, WithoutASession) {
  LiveServer server;
  auto c = server.client();
  const json no_session = {{"error", "没有会话"}};
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/choose", R"({"loser":"left"})"},
           {"/api/kick", R"({"side":"left"})"},
           {"/api/undo", ""},
           {"/api/skip_group", ""},
           {"/api/reopen_group", R"({"group_id":"x"})"},
           {"/api/restore_rejected", R"({"group_id":"x","path":"p"})"},
           {"/api/regroup", "{}"}}) {
    SCOPED_TRACE(path);
    json r = post(*c, path, body);
    EXPECT_EQ(r["status"], 400);
    EXPECT_EQ(r["body"], no_session);
  }
  const std::vector<std::pair<std::string, json>> reads = {
      {"/api/status", {{"ready", false}}},
      {"/api/group", {{"done", true}, {"group", nullptr}}},
      {"/api/preview_groups", {{"groups", json::array()}}},
      {"/api/winners", {{"entries", json::array()}, {"winners", json::array()}}},
      {"/api/auto_rejected", {{"items", json::array()}}},
  };
  for (const auto& [path, expected] : reads) {
    SCOPED_TRACE(path);
    json r = get(*c, path);
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["body"], expected);
  }
  {
    std::lock_guard lock(server.shared_state()->mutex);
    server.shared_state()->grouping_progress.all_paths = {"/p/a"};
  }
  json r = post(*c, "/api/confirm_prescreen");
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["raw"], R"({"all_paths":["/p/a"],"async":true})");
}

TEST(SessionRoutes, BodyRefusals) {
  LiveServer server;
  SessionTempDir dir;
  {
    std::lock_guard lock(server.shared_state()->mutex);
    server.shared_state()->session = testing::make_session(dir, {{"a", "b", "c"}});
    server.shared_state()->session->dry_run = true;
  }
  auto c = server.client();
  struct Case {
    const char* path;
    const char* body;
    const char* content_type;
    int status;
  };
  const std::vector<Case> cases = {
      {"/api/choose", R"({"loser":"left"})", "text/plain", 415},
      {"/api/choose", R"({"loser":)", "application/json", 400},
      {"/api/choose", R"({"loser":1})", "application/json", 422},
      {"/api/choose", R"({})", "application/json", 422},
      {"/api/choose", R"({"loser":"left","loser":"right"})", "application/json", 422},
      {"/api/kick", R"(["left","right"])", "application/json", 422},
      {"/api/reopen_group", R"({"group_id":null})", "application/json", 422},
      {"/api/restore_rejected", R"(["only-one"])", "application/json", 422},
      {"/api/regroup", R"({"threshold_near":10.5})", "application/json", 422},
      {"/api/regroup", R"({"threshold_near":3000000000})", "application/json", 422},
      {"/api/regroup", R"({"near_seconds":"300"})", "application/json", 422},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + k.body);
    auto res = c->Post(k.path, k.body, k.content_type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
  }
  {
    std::lock_guard lock(server.shared_state()->mutex);
    const auto& s = *server.shared_state()->session;
    EXPECT_TRUE(s.undo_history.empty());  // no refused body reached the session
    EXPECT_EQ(s.threshold_near, 10);
  }
  // The array form and extra members are read like the object.
  json r = post(*c, "/api/choose", R"(["right"])");
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["body"]["group"]["right"], dir.str("c"));
  r = post(*c, "/api/kick", R"({"side":"left","extra":true})");
  EXPECT_EQ(r["status"], 200);
  r = post(*c, "/api/regroup", R"({"threshold_near":null,"threshold_far":12})");
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["body"], json({{"ok", true}, {"rejects_kept_alone", 0}}));
  std::lock_guard lock(server.shared_state()->mutex);
  EXPECT_EQ(server.shared_state()->session->threshold_far, 12);
  EXPECT_EQ(server.shared_state()->session->threshold_near, 10);
}

TEST(SessionRoutes, PrescreenReviewThenCullingInMoveMode) {
  LiveServer server;
  SessionTempDir dir;
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"})
    write_bytes(dir.path() / n, n);
  const auto originals = folder_files(dir.path());
  std::string g0, g1;
  {
    std::lock_guard lock(server.shared_state()->mutex);
    SessionState s =
        testing::make_session(dir, {{"a.jpg", "b.jpg", "c.jpg"}, {"d.jpg", "e.jpg"}}, "move");
    s.prescreen_enabled = true;
    // The job marked c.jpg and e.jpg as rejected.
    for (auto [gi, name] : {std::pair<int, const char*>{0, "c.jpg"}, {1, "e.jpg"}}) {
      GroupState& g = s.groups[gi];
      g.auto_rejected = {dir.str(name)};
      g.auto_reject_reasons[dir.str(name)] = "模糊";
      g.losers = {dir.str(name)};
      s.prescreen_rejected.push_back(dir.str(name));
      std::vector<std::string> rest;
      for (const auto& p : g.images)
        if (p != dir.str(name)) rest.push_back(p);
      reset_group_candidates(g, rest);
    }
    g0 = s.groups[0].id;
    g1 = s.groups[1].id;
    server.shared_state()->session = std::move(s);
  }
  auto c = server.client();
  json r = get(*c, "/api/auto_rejected");
  ASSERT_EQ(r["body"]["items"].size(), 2u);
  EXPECT_EQ(r["body"]["items"][1]["reason"], "模糊");

  // Group 1 finished by itself (d.jpg alone), but nothing moves before the review.
  r = get(*c, "/api/group");
  EXPECT_EQ(r["body"]["group"]["id"], g0);
  EXPECT_EQ(folder_files(dir.path()), originals);

  r = post(*c, "/api/restore_rejected",
           json({{"group_id", g1}, {"path", dir.str("e.jpg")}}).dump());
  EXPECT_EQ(r["body"], json({{"ok", true}}));
  r = post(*c, "/api/confirm_prescreen");
  EXPECT_EQ(r["body"]["async"], true);
  EXPECT_EQ(folder_files(dir.path()), originals);  // no group is finished now

  // Culling: b gives up, then group 1 keeps both.
  r = post(*c, "/api/choose", R"({"loser":"right"})");
  EXPECT_EQ(r["body"]["done"], false);
  EXPECT_EQ(r["body"]["group"]["id"], g1);
  EXPECT_EQ(r["raw"].get<std::string>().rfind(
                R"({"done":false,"group":{"applied":false,"best_path":)", 0),
            0u);
  r = post(*c, "/api/choose", R"({"loser":"neither"})");
  EXPECT_EQ(r["body"], json({{"done", true}}));
  EXPECT_EQ(folder_files(dir.path()),
            (std::map<std::string, std::string>{{"winners/a.jpg", "a.jpg"},
                                                {"losers/b.jpg", "b.jpg"},
                                                {"losers/c.jpg", "c.jpg"},
                                                {"winners/d.jpg", "d.jpg"},
                                                {"winners/e.jpg", "e.jpg"}}));
  r = get(*c, "/api/winners");
  EXPECT_EQ(r["body"]["winners"].size(), 3u);
  EXPECT_EQ(r["body"]["entries"], r["body"]["winners"]);
  r = get(*c, "/api/status");
  EXPECT_EQ(r["body"]["finished_groups"], 2);
  EXPECT_EQ(r["body"]["selection_started"], true);
  EXPECT_TRUE(fs::exists(dir.path() / ".quorvel_state.json"));

  // Undo of the last step with one file gone: 409, then the retry goes through.
  fs::remove(dir.path() / "winners/e.jpg");
  r = post(*c, "/api/undo");
  EXPECT_EQ(r["status"], 409);
  EXPECT_EQ(r["raw"], json({{"error", "撤销文件恢复失败"},
                            {"failed",
                             {{{"path", dir.str("winners/e.jpg")},
                               {"reason", "target missing"},
                               {"note", kKeptWhereYouPutIt}}}}})
                          .dump());
  // The group keeps its decision: d.jpg stays sorted until the retry.
  EXPECT_TRUE(fs::exists(dir.path() / "winners/d.jpg"));
  r = post(*c, "/api/undo");
  EXPECT_EQ(r["status"], 200);
  EXPECT_TRUE(fs::exists(dir.path() / "d.jpg"));
  EXPECT_EQ(r["body"]["group"]["id"], g1);  // the undone group is shown again
  EXPECT_EQ(r["body"]["group"]["can_undo"], false);

  // Reopen of group 0 brings a, b and c back and restarts its comparison.
  r = post(*c, "/api/reopen_group", json({{"group_id", g0}}).dump());
  EXPECT_EQ(r["raw"], R"({"failed":[],"ok":true})");
  const auto files = folder_files(dir.path());
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) EXPECT_EQ(files.count(n), 1u) << n;

  // Regroup brings back whatever still sits in winners/losers first.
  r = post(*c, "/api/choose", R"({"loser":"both"})");
  r = post(*c, "/api/choose", R"({"loser":"left"})");
  EXPECT_EQ(folder_files(dir.path()).count("losers/a.jpg"), 1u);
  r = get(*c, "/api/status");
  // c.jpg; e.jpg, given back and then deleted from winners/ by the user,
  // is named nowhere any more.
  EXPECT_EQ(r["body"]["prescreen_auto_rejected_count"], 1);
  EXPECT_EQ(r["body"]["prescreen_pending_count"], 1);
  r = post(*c, "/api/regroup", "{}");
  // This server holds no analysed photos, so no new group keeps c.jpg alone.
  EXPECT_EQ(r["raw"], R"({"ok":true,"rejects_kept_alone":0})");
  Files back = originals;
  back.erase("e.jpg");  // deleted above
  EXPECT_EQ(folder_files(dir.path()), back);
  // The new groups hold no pre-screen marks: the counts agree with the list.
  EXPECT_EQ(get(*c, "/api/auto_rejected")["body"]["items"], json::array());
  r = get(*c, "/api/status");
  EXPECT_EQ(r["body"]["prescreen_auto_rejected_count"], 0);
  EXPECT_EQ(r["body"]["prescreen_pending_count"], 0);
}

// A state file that cannot be rewritten: every step still answers as before,
// /api/status names the file and the system's reason from the first failed
// write until a later step writes it, and the folder meanwhile keeps the file
// of the last write that succeeded.
TEST(SessionRoutes, AStateFileThatCannotBeWrittenIsNamedUntilAStepWritesIt) {
  LiveServer server;
  SessionTempDir dir;
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"})
    write_bytes(dir.path() / n, n);
  const fs::path file = dir.path() / ".quorvel_state.json";
  {
    std::lock_guard lock(server.shared_state()->mutex);
    SessionState s =
        testing::make_session(dir, {{"a.jpg", "b.jpg", "c.jpg"}, {"d.jpg", "e.jpg"}}, "move");
    ASSERT_TRUE(save_session_state(s));
    server.shared_state()->session = std::move(s);
  }
  auto c = server.client();
  EXPECT_EQ(get(*c, "/api/status")["body"]["state_file_error"], nullptr);
  const std::string saved = testing::read_text_file(file);

  // A folder takes the temporary file's name.
  write_bytes(dir.path() / ".quorvel_state.json.tmp" / "inside", "x");
  json r = post(*c, "/api/choose", R"({"loser":"right"})");
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["body"]["done"], false);
  json error = get(*c, "/api/status")["body"]["state_file_error"];
  EXPECT_EQ(error["path"], file.string());
  const std::string reason = error["reason"];
  EXPECT_TRUE(reason.starts_with("write state tmp: ")) << reason;
  EXPECT_NE(reason.find("Is a directory"), std::string::npos) << reason;

  // The group is decided and its files moved; the file still shows no loser.
  r = post(*c, "/api/choose", R"({"loser":"right"})");
  EXPECT_EQ(r["status"], 200);
  EXPECT_TRUE(fs::exists(dir.path() / "losers/b.jpg"));
  json status = get(*c, "/api/status")["body"];
  EXPECT_EQ(status["loser_count"], 2);
  EXPECT_EQ(status["state_file_error"]["path"], file.string());
  EXPECT_EQ(testing::read_text_file(file), saved);
  // The previews show the moved photos where they are.
  json previews = get(*c, "/api/preview_groups")["body"]["groups"];
  ASSERT_EQ(previews.size(), 2u);
  for (const auto& p : previews[0]["samples_now"])
    EXPECT_TRUE(fs::exists(p.get<std::string>())) << p;

  // The way is clear again: the next step writes the file, and the error goes.
  fs::remove_all(dir.path() / ".quorvel_state.json.tmp");
  r = post(*c, "/api/skip_group");
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(get(*c, "/api/status")["body"]["state_file_error"], nullptr);
  const json written = json::parse(testing::read_text_file(file));
  std::vector<std::string> losers;
  for (const auto& g : written["groups"])
    for (const auto& l : g["losers"]) losers.push_back(l);
  std::sort(losers.begin(), losers.end());
  EXPECT_EQ(losers, (std::vector<std::string>{dir.str("losers/b.jpg"), dir.str("losers/c.jpg")}));
}

}  // namespace
}  // namespace vorpix
