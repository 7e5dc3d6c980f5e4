// The job's routes through HTTP, with a job body the test controls.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/job/job_events.h"
#include "backend/job/job_runner.h"
#include "support/job_fixtures.h"
#include "support/server_harness.h"

namespace vorpix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A body that is not JSON makes parse throw, which gtest reports as a failure of the running test.
json body_of(const httplib::Result& res) {
  return json::parse(res->body);
}

// Holds every job until the test lets it end, recording the requests. The
// server it is handed to must have stopped, or its jobs ended, before it goes.
class ControlledJobs {
 public:
  JobBody body() {
    return [this](const JobContext& ctx, const StartRequest& req) { run(ctx, req); };
  }

  // Runs as the job itself: it notes the request, waits for finish() or a stop, then publishes one
  // analysed photo, one skipped photo and the final status. Until that wait ends, the routes see
  // only what the start route put in the shared state.
  void run(const JobContext& ctx, const StartRequest& req) {
    std::unique_lock lock(m_);
    requests_.push_back(req);
    cv_.notify_all();
    // A cancel does not signal this condition variable, so should_stop() is looked at again only
    // on a notify, such as poke(), or when the 10 seconds run out. A wait that runs out without an
    // ending also counts as "cancelled".
    cv_.wait_for(lock, 10s, [&] { return ending_.has_value() || ctx.should_stop(); });
    // The ending is read and not consumed. After one finish("done"), each later job passes the
    // wait at once and ends as "done" too.
    const std::string final_status = ending_.value_or("cancelled");
    // m_ is let go before the shared state is touched, so this function never holds it while
    // publishing.
    lock.unlock();
    FastImageInfo info;
    info.path = "/p/a.jpg";
    record_photo_result(ctx, info, std::nullopt);
    record_skipped_photo(ctx, {"/p/b.CR2", "RAW without same-stem JPG"});
    // The status and the skipped list change in one publish.
    ctx.publish([&](SharedState& s) {
      s.job.status = final_status;
      s.job.skipped.push_back({"/p/b.CR2", "RAW without same-stem JPG"});
    });
  }
  void finish(std::string status) {
    {
      // Setting the ending under m_ keeps run() from missing it between testing its condition and
      // going to sleep.
      std::lock_guard lock(m_);
      ending_ = std::move(status);
    }
    cv_.notify_all();
  }
  // Changes no state; it only makes a waiting run() look at should_stop() again.
  void poke() { cv_.notify_all(); }
  // Waits up to 5 seconds for the n-th request, counted from 1 over all jobs of this object. It
  // returns a copy made under the lock, or nullopt when the request never came.
  std::optional<StartRequest> wait_request(std::size_t n) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, 5s, [&] { return requests_.size() >= n; })) return std::nullopt;
    return requests_[n - 1];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<StartRequest> requests_;
  std::optional<std::string> ending_;
};

// Polls for up to 500 x 10 ms, about 5 seconds, then reads the count once more so that the answer
// reflects the state at the end.
bool wait_until_no_jobs(const testing::LiveServer& server) {
  for (int i = 0; i < 500 && server.running_job_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  return server.running_job_count() == 0;
}

// The body keeps a pointer to jobs, so jobs must outlive a server started with these options.
testing::LiveServerOptions controlled(ControlledJobs& jobs) {
  testing::LiveServerOptions options;
  options.job_body = jobs.body();
  return options;
}

class JobRoutes : public ::testing::Test {
 protected:
  httplib::Result post(const std::string& path, const std::string& body) {
    return client_->Post(path, body, "application/json");
  }
  json get_json(const std::string& path) {
    auto res = client_->Get(path);
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return body_of(res);
  }
  std::string photos() const { return (tmp_ / "photos").string(); }

  void SetUp() override { std::filesystem::create_directories(tmp_ / "photos"); }
  void TearDown() override {
    // Lets go of a job that a test left waiting, so that the server has none running when the
    // members are destroyed.
    jobs_.finish("done");
    EXPECT_TRUE(wait_until_no_jobs(server_));
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // server is gone before jobs_, whose run() it calls, and before the folder.
  testing::JobTempDir tmp_;
  ControlledJobs jobs_;
  testing::LiveServer server_{controlled(jobs_)};
  std::unique_ptr<httplib::Client> client_ = server_.client();
};

TEST_F(JobRoutes, StartBodyIsCheckedBeforeTheRoute) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // Text that does not parse gives 400; JSON that parses but does not fit the request gives 422.
  // The value 3000000000 is a valid JSON number but lies above 2147483647, the largest 32-bit
  // signed integer.
  const Case cases[] = {
      {"not JSON", "{", 400},
      {"no folder", R"({"engine":"fast"})", 422},
      {"threshold with a fraction", R"({"folder":"/x","threshold_near":10.5})", 422},
      {"threshold beyond 32 bits", R"({"folder":"/x","threshold_near":3000000000})", 422},
      {"null mode", R"({"folder":"/x","mode":null})", 422},
      {"folder twice", R"({"folder":"/x","folder":"/y"})", 422},
  };
  for (const auto& c : cases) {
    auto res = post("/api/start", c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
  }
  // Goes through client_ directly because post() always sends application/json, and here the
  // content type is what must be refused.
  auto plain = client_->Post("/api/start", R"({"folder":"/x"})", "text/plain");
  EXPECT_EQ(plain->status, 415);
  EXPECT_EQ(get_json("/api/job").at("status"), "idle") << "refused starts change nothing";

  // The folder does not exist either, yet the answer is about the mode: the mode is checked before
  // the folder.
  auto bad_mode = post("/api/start", R"({"folder":"/nowhere","mode":"zip"})");
  EXPECT_EQ(bad_mode->status, 400);
  EXPECT_EQ(body_of(bad_mode).at("error"), "仅支持 copy（复制）和 move（移动）两种模式");
  // The mode error can come back only if the third element was read as the mode.
  auto as_array = post("/api/start", R"(["/nowhere/at/all", false, "zip"])");
  EXPECT_EQ(as_array->status, 400);
  EXPECT_EQ(body_of(as_array).at("error"), "仅支持 copy（复制）和 move（移动）两种模式")
      << "the array form is read in declared order";
  auto no_folder = post("/api/start", R"({"folder":"/nowhere/at/all"})");
  EXPECT_EQ(no_folder->status, 400);
  EXPECT_EQ(body_of(no_folder).at("error"), "照片文件夹不存在");
  // A NUL byte would cut the folder short at the system: refused, not run on
  // the existing folder before it.
  auto with_nul = post("/api/start", json{{"folder", photos() + std::string("\0x", 2)}}.dump());
  EXPECT_EQ(with_nul->status, 400);
  EXPECT_EQ(body_of(with_nul).at("error"), "照片文件夹不存在");
  EXPECT_EQ(get_json("/api/job").at("status"), "idle") << "no job was started";
}

TEST_F(JobRoutes, AStartRunsTheJobAndOnlyOneAtATime) {
  // Only the folder and one threshold are sent, so the checks below pin the defaults of the other
  // fields. The -1 shows that a negative threshold reaches the job unchanged.
  auto res = post("/api/start", json{{"folder", photos()}, {"threshold_near", -1}}.dump());
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, R"({"backend":"vorpix-native","started":true})");
  // Once the request is recorded, the job is held in run() and has published nothing, so the job
  // read below shows what the start itself set.
  auto req = jobs_.wait_request(1);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->folder, photos());
  EXPECT_EQ(req->mode, "copy");
  EXPECT_EQ(req->engine, "fast");
  EXPECT_TRUE(req->prescreen_enabled);
  EXPECT_EQ(req->prescreen_strength, "standard");
  EXPECT_EQ(req->threshold_near, -1);
  EXPECT_EQ(req->threshold_far, 6);
  EXPECT_EQ(req->near_seconds, 300);

  json job = get_json("/api/job");
  EXPECT_EQ(job.at("status"), "scanning");
  EXPECT_EQ(job.at("label"), "扫描文件夹…");
  EXPECT_EQ(job.at("done"), 0);
  EXPECT_TRUE(job.at("events").empty());
  EXPECT_GE(job.at("elapsed").get<double>(), 0.0);
  EXPECT_EQ(get_json("/api/grouping_progress").at("status"), "idle");

  // The first job is still held here, which makes the 409 certain and not a matter of timing.
  auto again = post("/api/start", json{{"folder", photos()}}.dump());
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(body_of(again).at("error"), "已有分析任务正在进行，请先取消或等待它结束");

  jobs_.finish("done");
  ASSERT_TRUE(wait_until_no_jobs(server_));
  job = get_json("/api/job");
  EXPECT_EQ(job.at("status"), "done");
  // One event comes from the recorded photo and one from the skipped photo, in the order run()
  // records them.
  ASSERT_EQ(job.at("events").size(), 2u);
  EXPECT_EQ(job.at("events")[1].at("verdict"), "skip");
  // The since value is the number of events the caller already has. Of two events, since=1 leaves
  // the second and since=2 leaves none, while a negative or non-numeric value is refused.
  EXPECT_EQ(get_json("/api/job?since=1").at("events").size(), 1u);
  EXPECT_TRUE(get_json("/api/job?since=2").at("events").empty());
  EXPECT_EQ(client_->Get("/api/job?since=-1")->status, 400);
  EXPECT_EQ(client_->Get("/api/job?since=x")->status, 400);

  // There is no session yet, so this list is the one the job published.
  EXPECT_EQ(get_json("/api/skipped").dump(),
            R"({"skipped":[{"path":"/p/b.CR2","reason":"RAW without same-stem JPG"}]})");
  {
    // The session is put in by hand, in a scope of its own so that the lock is free again before
    // the next request. From then on its skipped list is served in place of the job's.
    auto shared = server_.shared_state();
    std::lock_guard lock(shared->mutex);
    shared->session.emplace();
    shared->session->skipped = {{"/s/x.jpg", "from the session"}};
  }
  EXPECT_EQ(get_json("/api/skipped").at("skipped")[0].at("path"), "/s/x.jpg");

  // This second job needs no finish() of its own, because the "done" given above still stands and
  // lets it through.
  EXPECT_EQ(post("/api/start", json{{"folder", photos()}, {"dry_run", true}}.dump())->status, 200);
  ASSERT_TRUE(jobs_.wait_request(2));
  ASSERT_TRUE(wait_until_no_jobs(server_));
  job = get_json("/api/job");
  EXPECT_TRUE(job.at("dry_run"));
  ASSERT_EQ(job.at("events").size(), 2u);
  EXPECT_EQ(job.at("events")[0].at("seq"), 1) << "a new job numbers its events afresh";
  EXPECT_FALSE(server_.shared_state()->session.has_value()) << "the start dropped the session";
}

TEST_F(JobRoutes, CancelAndReset) {
  EXPECT_EQ(post("/api/cancel_job", "")->body, R"({"ok":true})") << "no job: nothing visible";
  ASSERT_EQ(post("/api/start", json{{"folder", photos()}}.dump())->status, 200);
  ASSERT_TRUE(jobs_.wait_request(1));
  EXPECT_EQ(post("/api/cancel_job", "")->status, 200);
  // The cancel only sets a flag that the waiting body cannot notice by itself. Poking it every 10
  // ms, for up to about a second, spares the test the body's 10-second wait.
  for (int i = 0; i < 100 && server_.running_job_count() > 0; ++i) {
    jobs_.poke();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(wait_until_no_jobs(server_));
  EXPECT_EQ(get_json("/api/job").at("status"), "cancelled");
  EXPECT_EQ(get_json("/api/job").at("cancel_requested"), true);

  EXPECT_EQ(post("/api/reset_session", "")->body, R"({"ok":true})");
  // nlohmann::json writes object keys in sorted order, so the whole body can be compared as text.
  // A field added, dropped or not reset shows up as a difference.
  EXPECT_EQ(get_json("/api/job").dump(),
            R"({"cancel_requested":false,"done":0,"dry_run":false,"elapsed":0.0,"engine":"fast",)"
            R"("error":null,"events":[],)"
            R"("folder":"","label":"","mode":"copy","rejected_running":0,"skipped_count":0,)"
            R"("skipped_sample":[],"status":"idle","total":0})");
  // The status is empty after a reset, whereas a start sets it to "idle", as the start test above
  // expects.
  EXPECT_EQ(get_json("/api/grouping_progress").dump(),
            R"({"error":null,"groups":[],"multi":0,"status":"","total":0})");
  EXPECT_EQ(get_json("/api/skipped").dump(), R"({"skipped":[]})");
}

// A cancel that reaches a job too late to stop it: the job keeps its "done"
// and the answer still says a cancel was asked, until the next start.
TEST_F(JobRoutes, ACancelThatCameTooLateIsToldBesideTheDoneJob) {
  ASSERT_EQ(post("/api/start", json{{"folder", photos()}}.dump())->status, 200);
  ASSERT_TRUE(jobs_.wait_request(1));
  EXPECT_EQ(get_json("/api/job").at("cancel_requested"), false);
  // The job has to be over before the cancel is sent; a cancel that arrived earlier could stop it.
  jobs_.finish("done");
  ASSERT_TRUE(wait_until_no_jobs(server_));
  EXPECT_EQ(post("/api/cancel_job", "")->status, 200);
  json job = get_json("/api/job");
  EXPECT_EQ(job.at("status"), "done");
  EXPECT_EQ(job.at("cancel_requested"), true);

  // The ending given above still stands, so this job needs no further finish().
  ASSERT_EQ(post("/api/start", json{{"folder", photos()}}.dump())->status, 200);
  EXPECT_EQ(get_json("/api/job").at("cancel_requested"), false) << "a new job starts without one";
}

TEST_F(JobRoutes, WithoutAnInjectedBodyTheAnalysisItselfRuns) {
  // This server gets no job body, unlike the fixture's server_, which stays idle here. The photo
  // folder is empty, so the real analysis has nothing to decode and writes an empty list as its
  // cache.
  testing::LiveServer server;
  auto client = server.client();
  ASSERT_EQ(
      client->Post("/api/start", json{{"folder", photos()}}.dump(), "application/json")->status,
      200);
  ASSERT_TRUE(wait_until_no_jobs(server));
  EXPECT_EQ(body_of(client->Get("/api/job")).at("status"), "done");
  EXPECT_EQ(testing::read_bytes(tmp_ / "photos/.quorvel_infos.json"), "[]");
}

TEST_F(JobRoutes, PeekAndOpenFolder) {
  // The content is no JPEG, so a count of 1 shows that peeking does not decode the file. Its 1024
  // bytes are what "1 KB" stands for.
  testing::write_bytes(tmp_ / "photos/a.jpg", std::string(1024, 'x'));
  json peek = body_of(post("/api/peek_folder", json{{"folder", photos()}}.dump()));
  EXPECT_EQ(peek.at("count"), 1);
  EXPECT_EQ(peek.at("size_text"), "1 KB");
  // A wrong type, a missing field and an array all get the same 400 and text. The start route
  // differs: it answers 422 for a missing folder and does read the array form.
  for (const char* bad : {R"({"folder":5})", "{}", R"(["x"])"}) {
    auto res = post("/api/peek_folder", bad);
    EXPECT_EQ(res->status, 400) << bad;
    EXPECT_EQ(body_of(res).at("error"), "缺少 folder") << bad;
  }
  EXPECT_EQ(post("/api/peek_folder", R"({"folder":"/nope"})")->body,
            R"({"count":0,"error":"目录不存在","ok":false})");
  EXPECT_EQ(
      post("/api/peek_folder", json{{"folder", photos() + std::string("\0x", 2)}}.dump())->body,
      R"({"count":0,"error":"目录不存在","ok":false})");
  // No session exists here, and the answer is still ok.
  EXPECT_EQ(post("/api/open_folder", "")->body, R"({"ok":true})");
}

TEST_F(JobRoutes, JobLogNeedsASessionAndASafeName) {
  auto no_session = client_->Get("/api/job_log?name=x.log");
  EXPECT_EQ(no_session->status, 400);
  EXPECT_EQ(body_of(no_session).at("error"), "no session");
  {
    auto shared = server_.shared_state();
    std::lock_guard lock(shared->mutex);
    shared->session.emplace();
    shared->session->folder = photos();
  }
  EXPECT_EQ(get_json("/api/job_log").dump(), R"({"logs":[]})");
  testing::write_bytes(tmp_ / "photos/_quorvel/jobs/x.log", "line 1\n");
  // The %20 on both sides decodes to spaces, which are trimmed before the file is looked up.
  auto served = client_->Get("/api/job_log?name=%20x.log%20");
  ASSERT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "line 1\n");
  EXPECT_EQ(served->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // This decodes to ../x.log. A name that could leave the log folder, or that holds a NUL as in
  // the next request, gets 400, while a proper name without a file gets 404.
  EXPECT_EQ(client_->Get("/api/job_log?name=..%2Fx.log")->status, 400);
  EXPECT_EQ(client_->Get("/api/job_log?name=x%00.log")->status, 400);
  EXPECT_EQ(client_->Get("/api/job_log?name=y.log")->status, 404);
  EXPECT_EQ(get_json("/api/job_log").at("logs")[0].at("name"), "x.log");
}

TEST_F(JobRoutes, OpenFolderHandsTheSessionFolderToTheOpenerAsOneArgument) {
  // A stand-in opener early on PATH records the arguments it was given.
  const auto bin = tmp_ / "bin";
  std::filesystem::create_directories(bin);
  // The script writes the argument count and then each argument on its own line. It writes to a
  // .part file and renames it, so once the polled file exists it is complete.
  std::ofstream(bin / "xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$VORPIX_ARGV_OUT.part\"\n"
         "mv \"$VORPIX_ARGV_OUT.part\" \"$VORPIX_ARGV_OUT\"\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // The value is copied into a string before setenv runs, because the pointer getenv returned may
  // no longer hold after PATH is changed.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  ::setenv("VORPIX_ARGV_OUT", (tmp_ / "argv").c_str(), 1);

  // The space, the command substitution, the semicolon and the quotes would split the name or run
  // touch if it ever went through a shell.
  const auto folder = tmp_ / "a b $(touch pwned); 'q'";
  std::filesystem::create_directories(folder);
  {
    auto shared = server_.shared_state();
    std::lock_guard lock(shared->mutex);
    shared->session.emplace();
    shared->session->folder = folder.string();
  }
  EXPECT_EQ(post("/api/open_folder", "")->body, R"({"ok":true})");
  // The opener is a separate process that may still be running when the route answers, so its
  // output is polled for up to about 5 seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(tmp_ / "argv"); ++i)
    std::this_thread::sleep_for(10ms);
  ::setenv("PATH", old_path.c_str(), 1);
  // The leading 1 is the script's argument count: the whole folder name arrived as one argument,
  // unchanged.
  EXPECT_EQ(testing::read_bytes(tmp_ / "argv"), "1\n" + folder.string() + "\n");
  // A relative touch would leave its file in the working directory of whichever process ran it, so
  // both likely places are checked.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "pwned"));
}

TEST(JobRoutesPicker, BrowseFolderUsesTheLentDialog) {
  {
    // A server without a picker answers 503 with a hint to paste the path by hand.
    testing::LiveServer server;
    auto res = server.client()->Post("/api/browse_folder", "", "application/json");
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(body_of(res).at("error"),
              "当前运行环境不支持系统选择对话框，请手动粘贴照片文件夹路径。");
  }
  // One answer per request, in this order: a chosen folder, an empty optional for a dialog closed
  // without a choice, and an error text.
  std::vector<FolderPickerResult> answers = {std::filesystem::path("/photos/trip"),
                                             std::optional<std::filesystem::path>{},
                                             std::unexpected(std::string("no display"))};
  std::size_t next = 0;
  std::mutex m;
  // The picker is called from the server's threads, hence the lock around next. It captures locals
  // by reference, so they are declared before the server and outlive it. A call beyond the third
  // answer would throw from at().
  auto picker = std::make_shared<const FolderPickerFn>([&]() -> FolderPickerResult {
    std::lock_guard lock(m);
    return answers.at(next++);
  });
  testing::LiveServerOptions options;
  options.folder_picker = picker;
  testing::LiveServer server(options);
  auto client = server.client();
  EXPECT_EQ(client->Post("/api/browse_folder", "", "application/json")->body,
            R"({"folder":"/photos/trip","ok":true})");
  EXPECT_EQ(client->Post("/api/browse_folder", "", "application/json")->body,
            R"({"cancelled":true,"ok":true})");
  auto failed = client->Post("/api/browse_folder", "", "application/json");
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(body_of(failed).at("error"), "打开选择对话框失败: no display");
}

}  // namespace
}  // namespace vorpix
