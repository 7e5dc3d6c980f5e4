// The app-update check against a local manifest server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "backend/server/app_update.h"
#include "support/server_harness.h"

namespace vorpix {
namespace {

// Serves manifests by path: /m/<name> answers the text registered for it.
class ManifestServer {
 public:
  // Handlers are registered first, then the port is bound, and only then does the thread start.
  // Binding here rather than on the thread means port_ is known, and url() usable, as soon as the
  // constructor returns.
  ManifestServer() {
    server_.Get("/slow-head", [](const httplib::Request&, httplib::Response& res) {
      // httplib sends the head after the handler returns, so for 4.8 seconds the client sees
      // nothing at all.
      std::this_thread::sleep_for(std::chrono::milliseconds(4800));
      res.set_content("{}", "application/json");
    });
    server_.Get("/slow-body", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/json", [](std::size_t, httplib::DataSink& sink) {
            // The head and these 11 bytes go out before the pause, so the client runs out of time
            // while reading the body, not while waiting for the answer to begin.
            sink.write("{\"version\":", 11);
            std::this_thread::sleep_for(std::chrono::milliseconds(4800));
            sink.done();
            return true;
          });
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no", "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/m/newer");
    });
    // A redirect to a port nobody listens on: the answer never comes.
    server_.Get("/moved-nowhere", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(vorpix::testing::pick_free_port()) +
                       "/m/newer");
    });
    // A body without a length that would go on for ever.
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json",
                                       [](std::size_t, httplib::DataSink& sink) {
                                         // Sixteen blocks of 64 KiB make exactly 1048576 bytes, so
                                         // the seventeenth goes over the limit named in the
                                         // expected error.
                                         static const std::string block(64 * 1024, ' ');
                                         // Once the client has hung up the write fails, and the
                                         // false result ends the otherwise endless body.
                                         return sink.write(block.data(), block.size());
                                       });
    });
    // Holds every request until released, counting how many wait at once.
    server_.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(held_mutex_);
      ++held_now_;
      // Keeps the highest number of requests held at the same moment, which held_now_ alone would
      // lose as they leave.
      held_most_ = std::max(held_most_, held_now_);
      held_changed_.notify_all();
      // Waiting gives up the mutex, so further requests can come in and be counted. The release
      // flag is never reset, so a request arriving after the release passes straight through.
      held_changed_.wait(lock, [this] { return held_released_; });
      --held_now_;
      res.set_content(R"({"version":"0.3.5","url":"https://x"})", "application/json");
    });
    // \w+ takes letters, digits and underscores, so a manifest name with a dash or a dot would not
    // reach this handler.
    server_.Get(R"(/m/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      // The map is read on the server's threads without a lock, so manifests are added before the
      // first request is made.
      const auto it = manifests_.find(req.matches[1]);
      if (it == manifests_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ManifestServer() {
    // Handlers still waiting at /held have to be let go first, or the server could not finish its
    // work and the join would not return.
    release_held();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void add(const std::string& name, const std::string& text) { manifests_[name] = text; }

  // Waits until \p n requests are held at /held.
  void wait_held(int n) {
    std::unique_lock lock(held_mutex_);
    held_changed_.wait(lock, [&] { return held_now_ >= n; });
  }
  void release_held() {
    std::lock_guard lock(held_mutex_);
    held_released_ = true;
    held_changed_.notify_all();
  }
  int held_most() {
    std::lock_guard lock(held_mutex_);
    return held_most_;
  }

 private:
  // Guards the two counters and the release flag, which the server's threads share with the test.
  std::mutex held_mutex_;
  std::condition_variable held_changed_;
  int held_now_ = 0;
  int held_most_ = 0;
  bool held_released_ = false;
  httplib::Server server_;
  std::map<std::string, std::string> manifests_;
  int port_ = 0;
  std::thread thread_;
};

// The suite shares one manifest server, started before its first test and stopped after its last.
// The manifests are registered up front and not changed by the tests, while a release of /held is
// lasting for the whole suite.
class AppUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ManifestServer;
    server_->add("newer", R"({"version":"0.3.5","url":"https://dl.example/v035"})");
    server_->add("same_v", R"({"version":"v0.3.4","url":"https://dl.example/x","notes":"n"})");
    server_->add(
        "full",
        R"({"published_at":"2026-01-01","notes":"修复","url":"http://dl.example/y","version":" 0.10.0 ","extra":[1]})");
    server_->add("null_notes", R"({"version":"0.3.5","url":"https://x","notes":null})");
    server_->add("ftp", R"({"version":"0.3.5","url":"ftp://x"})");
    server_->add("space_url", R"({"version":"0.3.5","url":" https://x"})");
    server_->add("blank_version", R"({"version":" \t","url":"https://x"})");
    // Two UTF-8 byte order marks in a row; the check is expected to read past both.
    server_->add("bom", "\xEF\xBB\xBF\xEF\xBB\xBF{\"version\":\"0.4\",\"url\":\"https://x\"}");
    server_->add("duplicate", R"({"version":"0.4","version":"0.5","url":"https://x"})");
    // The array form gives its values by position: version, url, notes. One value is too few and
    // five are too many, as the next two manifests check.
    server_->add("array", R"(["1.0.0","https://x","notes"])");
    server_->add("short_array", R"(["1.0.0"])");
    server_->add("long_array", R"(["1","https://x","n","p","q"])");
    server_->add("trailing", R"({"version":"0.4","url":"https://x"} x)");
    server_->add("number", R"({"version":4,"url":"https://x"})");
    server_->add("no_url", R"({"version":"0.4"})");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ManifestServer* server_;
};
ManifestServer* AppUpdate::server_ = nullptr;

TEST_F(AppUpdate, SuccessfulChecks) {
  const auto newer = check_app_update(server_->url("/m/newer"));
  // Comparing the whole text pins the set of keys and their order too, and shows that absent notes
  // and published_at come back as empty strings.
  EXPECT_EQ(newer.dump(),
            R"({"current_version":"0.3.4","latest_version":"0.3.5","notes":"","published_at":"",)"
            R"("update_available":true,"url":"https://dl.example/v035"})");

  const auto same = check_app_update(server_->url("/m/same_v"));
  EXPECT_EQ(same["latest_version"], "v0.3.4");
  // The leading v is passed on in latest_version but does not count in the comparison: v0.3.4
  // against 0.3.4 is no update.
  EXPECT_EQ(same["update_available"], false);
  EXPECT_EQ(same["notes"], "n");
  EXPECT_FALSE(same.contains("error"));

  const auto full = check_app_update(server_->url("/m/full"));
  EXPECT_EQ(full["latest_version"], " 0.10.0 ");  // passed on as read
  // Compared as text, "0.10.0" would sort before "0.3.4"; the update is there because 10 is
  // greater than 3 as a number.
  EXPECT_EQ(full["update_available"], true);
  EXPECT_EQ(full["notes"], "修复");
  EXPECT_EQ(full["published_at"], "2026-01-01");

  for (const char* name : {"bom", "array"}) {
    const auto got = check_app_update(server_->url(std::string("/m/") + name));
    EXPECT_FALSE(got.contains("error")) << name << ": " << got.dump();
    EXPECT_EQ(got["update_available"], true) << name;
  }
  const auto moved = check_app_update(server_->url("/moved"));
  // 0.3.5 is the version of /m/newer, so the redirect was followed to its target.
  EXPECT_EQ(moved["latest_version"], "0.3.5");
}

TEST_F(AppUpdate, FailuresAreReportedInTheAnswer) {
  struct Case {
    std::string path;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"/m/null_notes", "解析软件更新清单失败："},
      {"/m/duplicate", "解析软件更新清单失败："},
      {"/m/short_array", "解析软件更新清单失败："},
      {"/m/long_array", "解析软件更新清单失败："},
      {"/m/trailing", "解析软件更新清单失败："},
      {"/m/number", "解析软件更新清单失败："},
      {"/m/no_url", "解析软件更新清单失败："},
      {"/m/ftp", "软件更新清单缺少 version 或 url"},
      {"/m/space_url", "软件更新清单缺少 version 或 url"},
      {"/m/blank_version", "软件更新清单缺少 version 或 url"},
      {"/missing", "检查软件更新失败："},
      // The redirect's head arrived, the answer never did: sending failed.
      {"/moved-nowhere", "检查软件更新失败："},
      {"/endless", "读取软件更新清单失败：response body exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    const auto got = check_app_update(server_->url(c.path));
    ASSERT_TRUE(got.contains("error")) << c.path << ": " << got.dump();
    const std::string error = got["error"];
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << c.path << ": " << error;
    // A failed check keeps the shape of a successful one: latest_version and url are null, notes
    // stays an empty string, and current_version is still filled in.
    EXPECT_TRUE(got["latest_version"].is_null());
    EXPECT_TRUE(got["url"].is_null());
    EXPECT_EQ(got["update_available"], false);
    EXPECT_EQ(got["current_version"], "0.3.4");
    EXPECT_EQ(got["notes"], "");
  }
  // None of these is an http or https address, so the failure is reported as one of the request,
  // before there is a manifest to read.
  for (const std::string url : {"", "ftp://127.0.0.1/x", "not a url", "file:///etc/passwd"}) {
    const auto got = check_app_update(url);
    EXPECT_TRUE(got["error"].get<std::string>().starts_with("检查软件更新失败："))
        << url << got.dump();
  }
}

// Both handlers pause for 4.8 seconds, which has to be longer than the check is ready to wait.
// Raising the check's own limit beyond that would make this test fail.
TEST_F(AppUpdate, SlowServersTimeOut) {
  const auto head = check_app_update(server_->url("/slow-head"));
  EXPECT_TRUE(head["error"].get<std::string>().starts_with("检查软件更新失败：")) << head.dump();
  const auto body = check_app_update(server_->url("/slow-body"));
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("读取软件更新清单失败："))
      << body.dump();
}

TEST_F(AppUpdate, RouteTakesTheEnvironmentUrlEvenWhenEmpty) {
  vorpix::testing::LiveServer live;
  auto client = live.client();
  ::setenv("VORPIX_APP_UPDATE_URL", server_->url("/m/newer").c_str(), 1);
  auto res = client->Get("/api/app_update");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find(R"("update_available":true)"), std::string::npos) << res->body;

  ::setenv("VORPIX_APP_UPDATE_URL", "", 1);
  // The same running server now answers differently, so the variable is read at each request and
  // not once at the start.
  res = client->Get("/api/app_update");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find(R"("error":"检查软件更新失败：)"), std::string::npos) << res->body;
  ::unsetenv("VORPIX_APP_UPDATE_URL");
  // Only an unset variable gives the built-in address; one set to an empty text was used as it
  // stood above.
  EXPECT_EQ(app_update_manifest_url(), "https://updates.vorpix.invalid/vorpix/desktop/latest.json");
}

}  // namespace
}  // namespace vorpix

namespace vorpix {
namespace {

// Slow update checks must not take every worker of the server: while the
// update server holds its requests, the other routes still answer.
TEST_F(AppUpdate, SlowChecksLeaveWorkersForTheOtherRoutes) {
  vorpix::testing::LiveServer live;
  ::setenv("VORPIX_APP_UPDATE_URL", server_->url("/held").c_str(), 1);
  // With room for 4 checks at a time, 20 requests leave 16 to be refused.
  constexpr int kChecks = 20;
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::string> bodies;
  std::vector<std::thread> checks;
  for (int i = 0; i < kChecks; ++i) {
    checks.emplace_back([&] {
      auto client = live.client();
      // Far longer than a check takes to give up, so a held request ends with the server's answer
      // and not with a client time-out.
      client->set_read_timeout(60, 0);
      auto res = client->Get("/api/app_update");
      std::lock_guard lock(mutex);
      bodies.push_back(res ? res->body : "no answer");
      answered.notify_all();
    });
  }
  // The checks beyond the bound are answered while the others still wait
  // on the update server (or, without a bound, once those time out).
  {
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return bodies.size() >= kChecks - 4; });
  }
  auto client = live.client();
  // Asked while the update server still holds its requests; after release_held() the answer would
  // say nothing about busy workers.
  auto health = client->Get("/api/desktop/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  server_->release_held();
  for (auto& t : checks) t.join();
  ::unsetenv("VORPIX_APP_UPDATE_URL");
  int busy = 0;
  // The threads have been joined, so bodies is complete and can be read without the lock.
  for (const auto& body : bodies) {
    if (body.find("检查软件更新失败：too many update checks at once") != std::string::npos) ++busy;
  }
  // An upper bound, as it counts only checks that reached the update server; the number of
  // refusals below is exact.
  EXPECT_LE(server_->held_most(), 4);
  EXPECT_EQ(busy, kChecks - 4);
}

}  // namespace
}  // namespace vorpix
