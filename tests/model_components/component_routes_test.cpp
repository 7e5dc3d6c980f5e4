// The model-component routes through HTTP: a real backend on 127.0.0.1
// installing from a real web server on 127.0.0.1.
#include <httplib.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/model_components/component_records.h"
#include "backend/platform/sha256.h"
#include "support/server_harness.h"
#include "support/temp_dir.h"
#include "support/web_server.h"

namespace vorpix {
namespace {

using testing::pattern_bytes;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::Fault;
using testing::LiveServer;
using testing::WebServer;

// Runs a real backend and a real web server side by side and checks the component and capability
// routes by their HTTP answers and by what they leave on disk. A test publishes a manifest with
// its files on the web server, posts the manifest's URL to the install route, and the backend
// fetches from there into its component folder. Tests that must act in the middle of a run first
// poll the state file the backend writes. Responses are parsed as JSON here, except where the
// exact text of the body is what matters.
json body_of(const httplib::Result& res) {
  return json::parse(res->body);
}

// GoogleTest builds a new fixture for each test, so files, states and published URLs of one test
// don't reach the next.
class ComponentRoutes : public ::testing::Test {
 protected:
  // Serves a manifest for \p id listing \p files (path -> bytes) with their
  // digests, and answers its URL.
  std::string publish(const std::string& id,
                      const std::vector<std::pair<std::string, std::string>>& files,
                      Fault fault = Fault::none) {
    // Digest and size are taken from the complete bytes even when a fault is set, so the manifest
    // describes the whole file and only the transfer is disturbed.
    json entries = json::array();
    for (const auto& [path, bytes] : files) {
      const std::string url = "/files/" + id + "/" + path;
      // The fault offset is half the file, rounded down: 100000 for the 200000-byte model, 1500
      // for the 3000-byte one.
      web_.serve(url, {.body = bytes, .fault = fault, .fault_at = bytes.size() / 2});
      entries.push_back({{"path", path},
                         {"url", web_.url(url)},
                         {"sha256", sha256_hex(bytes)},
                         {"size_bytes", bytes.size()}});
    }
    const json manifest = {
        {"id", id}, {"version", "onnx-v1"}, {"runtime", "onnxruntime"}, {"files", entries}};
    // The manifest is served without the fault, so a run gets as far as its model files before it
    // is disturbed.
    web_.serve("/files/" + id + "/component.json", {.body = manifest.dump()});
    return web_.url("/files/" + id + "/component.json");
  }
  // The order counts: TwoInstallsWhileTheOtherRoutesAnswer waits for the first path listed here to
  // become the current file.
  static std::vector<std::pair<std::string, std::string>> expert_files() {
    return {{"models/dinov2-small.onnx", pattern_bytes(200000, 1)},
            {"models/insightface/det_10g.onnx", pattern_bytes(3000, 2)},
            {"models/insightface/w600k_r50.onnx", pattern_bytes(4000, 3)},
            {"models/insightface/1k3d68.onnx", pattern_bytes(5000, 4)}};
  }
  // A request that fails in transport gives a result without a response, so a caller has to test
  // the result before reading its status or body.
  httplib::Result post(const std::string& path, const json& body) {
    return client_->Post(path.c_str(), body.dump(), "application/json");
  }
  fs::path root() const { return live_.backend_dir() / "model_components"; }
  // Waits until the component's state file reads \p status.
  void wait_state(const std::string& id, const std::string& current) {
    // What is compared is the state's `current` field, the path of the file being worked on, not
    // its status. The steady clock keeps the 60-second limit independent of changes to the system
    // time.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      // A state that can't be read yet is no failure; the loop tries again 5 ms later.
      auto state = read_install_state(root() / id / "install_state.json");
      if (state && state->current == current) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // FAIL returns from this helper only; the calling test records the failure and continues with
    // its next statement.
    FAIL() << id << " never reached " << current;
  }

  // The order of these members matters: client_ is made from live_, and destruction runs
  // backwards, so the web server is still there while the backend shuts down.
  WebServer web_;
  LiveServer live_;
  std::unique_ptr<httplib::Client> client_ = live_.client();
};

TEST_F(ComponentRoutes, ListingBeforeAnythingIsInstalled) {
  auto listing = client_->Get("/api/model_components");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  const json body = body_of(listing);
  EXPECT_EQ(body["backend"], "vorpix-native");
  EXPECT_EQ(body["cache_dir"], root().string());
  // The order is fixed as well as the count: expert at index 0, expert-quality at index 1. Other
  // tests index the list the same way.
  ASSERT_EQ(body["components"].size(), 2u);
  const json& expert = body["components"][0];
  EXPECT_EQ(expert["id"], "expert");
  EXPECT_EQ(expert["status"], "not_installed");
  EXPECT_EQ(expert["download_required"], true);
  EXPECT_EQ(expert["install_dir"], (root() / "expert").string());
  // For a component that isn't installed these keys are left out altogether, not sent as null.
  EXPECT_FALSE(expert.contains("manifest"));
  EXPECT_FALSE(expert.contains("install_state"));
  EXPECT_EQ(body["components"][1]["id"], "expert-quality");
  EXPECT_EQ(body["components"][1]["engines"], json::array());
  // Keys in ascending order throughout.
  EXPECT_EQ(listing->body.find(R"({"backend":"vorpix-native","cache_dir":)"), 0u);
  // The raw text is searched because nlohmann's json sorts keys itself, so a parsed body couldn't
  // show the order that was sent. The opening brace in the pattern makes it match where
  // description is an object's first key.
  EXPECT_NE(listing->body.find(R"({"description":)"), std::string::npos);

  auto status = client_->Get("/api/model_components/status");
  ASSERT_TRUE(status);
  // Both paths give the same bytes, not just equal JSON.
  EXPECT_EQ(status->body, listing->body);
}

TEST_F(ComponentRoutes, RequestsThatAreRefused) {
  for (const char* route : {"/api/model_components/install", "/api/model_components/pause",
                            "/api/model_components/cancel", "/api/model_components/delete"}) {
    SCOPED_TRACE(route);
    // Ids are matched by exact case: "Expert" is unknown although "expert" exists.
    auto unknown = post(route, {{"id", "Expert"}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(unknown->body, R"({"error":"unknown model component: Expert","unavailable":true})");
    auto no_id = post(route, {{"source_dir", "/x"}});
    ASSERT_TRUE(no_id);
    EXPECT_EQ(no_id->status, 422);
    // This refusal is plain text, not JSON, so the body is compared by its prefix; the rest is
    // left open.
    EXPECT_TRUE(
        no_id->body.starts_with("Failed to deserialize the JSON body into the target type: "))
        << no_id->body;
  }
  EXPECT_FALSE(fs::exists(root() / "Expert"));

  // publish sets up a complete component first; the serve call after it replaces the manifest
  // under the same path, so the URL in `mismatch` now leads to version onnx-v9. That manifest has
  // no file list either, yet the version is what gets reported.
  auto mismatch = publish("expert", expert_files());
  web_.serve("/files/expert/component.json",
             {.body = R"({"id":"expert","version":"onnx-v9","runtime":"onnxruntime"})"});
  auto refused =
      post("/api/model_components/install", {{"id", "expert"}, {"manifest_url", mismatch}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body,
            R"({"error":"version mismatch: expected onnx-v1, got onnx-v9","unavailable":false})");

  // The refused run is over, and everything says so: the status shows its
  // failure, a delete goes ahead, and so does the next install.
  const json shown = body_of(client_->Get("/api/model_components/status"))["components"][0];
  EXPECT_EQ(shown["install_state"]["status"], "error");
  EXPECT_EQ(shown["install_state"]["error"], "version mismatch: expected onnx-v1, got onnx-v9");
  // A 200 here, where a running installation would give 409, shows that the failed run no longer
  // counts as active.
  auto deleted = post("/api/model_components/delete", {{"id", "expert"}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  // Publishing again puts the matching onnx-v1 manifest back under the path that was overwritten
  // above.
  const std::string good = publish("expert", expert_files());
  auto installed =
      post("/api/model_components/install", {{"id", "expert"}, {"manifest_url", good}});
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->status, 200) << installed->body;
  EXPECT_EQ(body_of(installed)["component"]["status"], "installed");
}

TEST_F(ComponentRoutes, PauseAndCancelWithNoInstallation) {
  // The extra "other" key is ignored, whereas a missing id is refused with 422.
  auto paused = post("/api/model_components/pause", {{"id", "expert-quality"}, {"other", 1}});
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, 200);
  const json body = body_of(paused);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["cache_dir"], root().string());
  EXPECT_EQ(body["component"]["status"], "not_installed");
  // The request is recorded in the control file even though no run exists to act on it, and the
  // component still counts as not_installed.
  const auto control = read_install_control(root() / "expert-quality/install_control.json");
  EXPECT_TRUE(control.pause_requested);

  auto cancelled = post("/api/model_components/cancel", {{"id", "expert-quality"}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 200);
  EXPECT_TRUE(
      read_install_control(root() / "expert-quality/install_control.json").cancel_requested);
}

TEST_F(ComponentRoutes, InstallThenDelete) {
  const std::string url = publish("expert", expert_files());
  // The install route answers only when the run is over, so the final status can be read from the
  // response without polling.
  auto installed = post("/api/model_components/install", {{"id", "expert"}, {"manifest_url", url}});
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->status, 200) << installed->body;
  json body = body_of(installed);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["component"]["status"], "installed");
  EXPECT_EQ(body["component"]["download_required"], false);
  EXPECT_EQ(body["component"]["manifest"]["checksum_status"], "verified");
  EXPECT_EQ(body["component"]["install_state"]["status"], "done");

  auto deleted = post("/api/model_components/delete", {{"id", "expert"}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  body = body_of(deleted);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["component"]["status"], "not_installed");
  // Delete removes the component's whole folder, state file included.
  EXPECT_FALSE(fs::exists(root() / "expert"));
}

// Two installations hold two workers for as long as they run; the listing,
// pause, cancel, delete and a second install request still answer meanwhile.
TEST_F(ComponentRoutes, TwoInstallsWhileTheOtherRoutesAnswer) {
  // The stalled downloads keep both runs unfinished until the pause and cancel below end them;
  // without the fault they could finish before the other routes are tried.
  const std::string expert = publish("expert", expert_files(), Fault::stall);
  const std::string quality = publish(
      "expert-quality", {{"models/quality/musiq.onnx", pattern_bytes(100000, 5)}}, Fault::stall);
  // The inner lambda copies id and url because the outer call's parameters are gone by the time
  // the thread uses them. Each request has its own client, since it blocks for the whole run while
  // the test thread goes on using client_.
  auto install = [this](std::string id, std::string url) {
    return std::async(std::launch::async, [this, id, url] {
      auto client = live_.client();
      // No answer comes before the run ends, so the read timeout must outlast the stall and all
      // the requests made in between.
      client->set_read_timeout(120, 0);
      auto res = client->Post("/api/model_components/install",
                              json{{"id", id}, {"manifest_url", url}}.dump(), "application/json");
      // A transport failure becomes status 0 with an empty body, which the later comparison with
      // 200 reports.
      return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
    });
  };
  auto first = install("expert", expert);
  auto second = install("expert-quality", quality);
  // Both runs must have reached a model file before the listing is read; otherwise a state could
  // be absent or not yet "running".
  wait_state("expert", "models/dinov2-small.onnx");
  wait_state("expert-quality", "models/quality/musiq.onnx");

  auto listing = client_->Get("/api/model_components/status");
  ASSERT_TRUE(listing);
  const json components = body_of(listing)["components"];
  EXPECT_EQ(components[0]["install_state"]["status"], "running");
  EXPECT_EQ(components[1]["install_state"]["status"], "running");

  // A second install of a running component is turned away with 409, and the answer still carries
  // that component's entry.
  auto again = post("/api/model_components/install", {{"id", "expert"}, {"manifest_url", expert}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(body_of(again)["component"]["id"], "expert");

  auto busy = post("/api/model_components/delete", {{"id", "expert"}});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(body_of(busy)["error"], "组件正在安装中，当前版本请等待安装结束后再删除。");
  // Files of a run in progress are collected in a sibling folder with the suffix .installing; the
  // refused delete must leave it alone.
  EXPECT_TRUE(fs::exists(root() / "expert.installing"));

  auto pause = post("/api/model_components/pause", {{"id", "expert"}});
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->status, 200);
  auto cancel = post("/api/model_components/cancel", {{"id", "expert-quality"}});
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200);

  // get() blocks until the install request itself answers. A pause isn't an HTTP error: status
  // 200, with ok false and paused true.
  const auto [first_status, first_body] = first.get();
  EXPECT_EQ(first_status, 200);
  EXPECT_EQ(json::parse(first_body)["ok"], false);
  EXPECT_EQ(json::parse(first_body)["paused"], true);
  const auto [second_status, second_body] = second.get();
  EXPECT_EQ(second_status, 200);
  EXPECT_EQ(json::parse(second_body)["cancelled"], true);
  // Cancelling discards the partly filled folder, while the paused component keeps a state that
  // reads "paused".
  EXPECT_FALSE(fs::exists(root() / "expert-quality.installing"));
  EXPECT_EQ(read_install_state(root() / "expert/install_state.json")->status, "paused");
}

TEST_F(ComponentRoutes, CapabilitiesFollowTheFilesAndTheProvider) {
  auto empty = client_->Get("/api/capabilities");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  json body = body_of(empty);
  // riviro is listed as an engine from the start, although riviro_ready stays false until the last
  // step of this test.
  EXPECT_EQ(body["engines"], (json{"fast", "riviro"}));
  for (const char* flag :
       {"expert_installed", "face_aware", "quality_models", "riviro_ready", "python_required"}) {
    EXPECT_EQ(body[flag], false) << flag;
  }
  for (const char* flag : {"vorpix_native", "opencv_orb", "watermark", "nima_legacy_unavailable"}) {
    EXPECT_EQ(body[flag], true) << flag;
  }
  EXPECT_EQ(body["backend"], "vorpix-native");
  EXPECT_EQ(body["install_mode"], "base");
  EXPECT_EQ(body["quality_models_reason"], "expert_component_not_installed");
  // nlohmann turns a list made only of pairs that begin with a string into an object, so this is a
  // map from id to status. The two plain strings compared with engines above form an array.
  EXPECT_EQ(body["model_components"],
            (json{{"expert", "not_installed"}, {"expert-quality", "not_installed"}}));
  for (const auto& [flag, value] : body["expert_capabilities"].items()) {
    EXPECT_EQ(value, flag == "nima_legacy_unavailable") << flag;
  }
  // The count keeps the loop above from passing on an empty object.
  EXPECT_EQ(body["expert_capabilities"].size(), 11u);
  EXPECT_EQ(
      body["llm_provider"],
      (json{{"configured", false},
            {"key_configured", false},
            {"protocols", {"openai_chat_completions", "openai_responses", "anthropic_messages"}}}));
  EXPECT_EQ(body["formats"]["raw_strategy"], "libraw_demosaic+embedded_jpeg+windows_wic_raw_codec");
  // HEIC support may differ between machines, so the test only demands that the strategy agrees
  // with the flag.
  EXPECT_EQ(body["formats"]["heic_strategy"],
            body["formats"]["heic"] == true ? "windows_wic" : "unavailable");

  // Quality files without an installed expert component: present (found in
  // the expert folder, where a legacy NIMA file marks them), not usable.
  testing::write_bytes(root() / "expert/models/quality/musiq.onnx", "m");
  // One byte is enough: these flags follow the presence of the files, not their content.
  testing::write_bytes(root() / "expert/models/quality/nima_vgg16_ava.onnx", "m");
  body = body_of(client_->Get("/api/capabilities"));
  EXPECT_EQ(body["expert_capabilities"]["musiq"], true);
  EXPECT_EQ(body["expert_capabilities"]["nima"], true);
  EXPECT_EQ(body["nima_legacy_unavailable"], false);
  EXPECT_EQ(body["quality_models"], false);
  EXPECT_EQ(body["quality_models_reason"], "expert_component_not_installed");

  // The expert folder already holds the two stray quality files here, and the install must succeed
  // all the same.
  const std::string url = publish("expert", expert_files());
  ASSERT_EQ(
      post("/api/model_components/install", {{"id", "expert"}, {"manifest_url", url}})->status,
      200);
  body = body_of(client_->Get("/api/capabilities"));
  EXPECT_EQ(body["engines"], (json{"expert", "fast", "riviro"}));
  EXPECT_EQ(body["expert_installed"], true);
  EXPECT_EQ(body["face_aware"], true);
  EXPECT_EQ(body["riviro_ready"], false) << "no AI provider yet";
  // The reason moves to the next obstacle: with expert in place, the missing expert-quality
  // component is named.
  EXPECT_EQ(body["quality_models_reason"], "expert_quality_component_not_installed");
  EXPECT_EQ(body["model_components"]["expert"], "installed");

  // The provider is set up by writing its files directly, settings and key apart. The running
  // backend has to notice them at the next request, without a restart.
  testing::write_bytes(
      live_.backend_dir() / "llm_provider/provider.json",
      R"({"protocol":"openai_responses","base_url":"https://x.test","api_key_ref":)"
      R"("local_secret","model":"m","display_name":"P","max_concurrency":4,)"
      R"("timeout_seconds":45})");
  testing::write_bytes(live_.backend_dir() / "llm_provider/provider.key", "sk-test");
  body = body_of(client_->Get("/api/capabilities"));
  EXPECT_EQ(body["llm_provider"]["configured"], true);
  EXPECT_EQ(body["riviro_ready"], true);
}

}  // namespace
}  // namespace vorpix
