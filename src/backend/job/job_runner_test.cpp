/*
 * Tests starting, refusing, resetting and stopping analysis jobs, the rate-limited stop check, and
 * the handling of failures inside a job thread. The start tests share a fixture with a temporary
 * folder, a fresh state and a registry, and replace the analysis with a gated body that stays
 * inside its run until the test releases it or a stop is seen. That makes the moment between start
 * and finish last as long as a test needs. Bodies and gates live on the test's stack, so each test
 * waits for its jobs to leave the registry before it returns.
 */
#include "backend/job/job_runner.h"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/job_fixtures.h"

namespace vorpix {
namespace {

using namespace std::chrono_literals;
using testing::JobTempDir;
using testing::write_bytes;

constexpr std::string_view kEngineMessage =
    "unsupported engine; supported engines are \"fast\", \"expert\" and \"riviro\"";
constexpr std::string_view kModeMessage = "仅支持 copy（复制）和 move（移动）两种模式";

// A job body a test controls: it records that it ran, waits until the test
// lets it go (or the job is told to stop), then sets its final status.
class GatedBody {
 public:
  // The wait has no time limit: a run that ignores stops ends after release() and not before. The
  // predicate takes the state's lock while m_ is held, so the order is m_ first, then the state.
  void run(const JobContext& ctx, const StartRequest&) {
    {
      std::unique_lock lock(m_);
      ++runs_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ || (honour_stop_ && ctx.should_stop()); });
    }
    // Runs after a stop as well, so a cancelled job also ends as "done" here, which lets the next
    // start through. After a reset the publish does nothing.
    ctx.publish([](SharedState& s) { s.job.status = "done"; });
  }
  // The gate stays open afterwards: a later run on the same object passes straight through.
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  // A stop flag or cancel request doesn't signal cv_, so a waiting body notices a stop only when
  // something wakes it to test its predicate again.
  void poke() { cv_.notify_all(); }
  // Counts runs since the object was made, so a test waits for 1 after its first start and 2 after
  // its second. The limit of 5 s turns a job that never starts into a failed assertion instead of
  // a hang.
  bool wait_runs(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] { return runs_ >= n; });
  }
  // Read by the job thread without synchronisation of its own, so set it before the job starts.
  bool honour_stop_ = true;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int runs_ = 0;
  bool released_ = false;
};

class JobStart : public ::testing::Test {
 protected:
  // Creates the photo folder but neither models nor provider files, so a plain "fast" request
  // passes while the other engines are refused until a test installs what they need.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    base_.shared = make_shared_state();
    base_.jobs = std::make_shared<JobRegistry>();
    base_.model_components_dir = dir_ / "model_components";
    base_.provider_paths = {dir_ / "llm_provider/provider.json",
                            dir_ / "llm_provider/provider.key"};
    std::filesystem::create_directories(dir_ / "photos");
  }

  // The model files hold a single byte, which is enough for the start checks; no model is run in
  // these tests.
  void install_expert(bool landmark = true) {
    const auto c = base_.model_components_dir / "expert";
    write_bytes(
        c / "component.json",
        R"({"id":"expert","version":"onnx-v1","runtime":"onnxruntime","checksum_status":"verified"})");
    for (const char* f : {"models/dinov2-small.onnx", "models/insightface/det_10g.onnx",
                          "models/insightface/w600k_r50.onnx"}) {
      write_bytes(c / f, "m");
    }
    if (landmark) write_bytes(c / "models/insightface/1k3d68.onnx", "m");
  }

  // The model name is pasted into the JSON unescaped, so it must not contain quotes or
  // backslashes. With key false, a key file written by an earlier call stays in place.
  void save_provider(std::string_view model, bool key) {
    write_bytes(
        base_.provider_paths.config_path,
        std::string(R"({"protocol":"openai_chat_completions","base_url":"http://127.0.0.1:9",)") +
            R"("api_key_ref":"local_secret","model":")" + std::string(model) +
            R"(","display_name":"AI Provider","max_concurrency":4,"timeout_seconds":45})");
    if (key) write_bytes(base_.provider_paths.key_path, "sk-test\n");
  }

  // An empty folder stands for the existing photo folder, so this helper can't build a request
  // with an empty path.
  StartRequest request(std::string engine, std::string mode, std::string folder = "") const {
    StartRequest r;
    r.engine = std::move(engine);
    r.mode = std::move(mode);
    r.folder = folder.empty() ? (dir_ / "photos").string() : folder;
    return r;
  }

  // Empty when the request is accepted, so tests can check acceptance with EXPECT_FALSE.
  std::optional<Error> refusal(const StartRequest& r) const {
    auto got = check_start_request(base_, r);
    if (got) return std::nullopt;
    return got.error();
  }

  // A job's last publish comes before its ticket goes, so once this is true the tests read the
  // state without the lock.
  bool wait_for_no_jobs() { return base_.jobs->wait_until_idle(5s) == 0; }

  JobTempDir dir_;
  JobContext base_;
};

TEST_F(JobStart, ChecksEngineThenModeThenFolder) {
  write_bytes(dir_ / "a_file", "x");
  struct Case {
    const char* name;
    StartRequest req;
    ErrorKind kind;
    std::string_view message;
  };
  // Several requests carry two faults, and the expected message shows which check comes first: "
  // fast" with "zip" reports the engine, "zip" with a missing folder reports the mode. The table
  // must run before install_expert(), since its last two rows need the component to be absent.
  const Case before_install[] = {
      {"engine letter case", request("Fast", "copy"), ErrorKind::bad_input, kEngineMessage},
      {"engine with a blank", request(" fast", "zip"), ErrorKind::bad_input, kEngineMessage},
      {"mode letter case", request("fast", "Copy"), ErrorKind::bad_input, kModeMessage},
      {"mode before folder", request("fast", "zip", (dir_ / "missing").string()),
       ErrorKind::bad_input, kModeMessage},
      {"folder is a file", request("fast", "move", (dir_ / "a_file").string()),
       ErrorKind::bad_input, "照片文件夹不存在"},
      {"folder missing", request("fast", "copy", (dir_ / "missing").string()), ErrorKind::bad_input,
       "照片文件夹不存在"},
      {"expert not installed", request("expert", "zip"), ErrorKind::precondition,
       "Expert 模型组件尚未安装，请先安装增强组件"},
      {"riviro not installed", request("riviro", "zip"), ErrorKind::precondition,
       "Riviro 模式需要先安装 Expert 标准组件"},
  };
  for (const auto& c : before_install) {
    auto r = refusal(c.req);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->kind, c.kind) << c.name;
    EXPECT_EQ(r->text, c.message) << c.name;
  }
  EXPECT_FALSE(refusal(request("fast", "copy")));

  install_expert();
  EXPECT_FALSE(refusal(request("expert", "move")));
  // The mode is wrong here too, yet the provider is reported: everything the engine needs is
  // checked before the mode.
  auto no_provider = refusal(request("riviro", "zip"));
  ASSERT_TRUE(no_provider);
  EXPECT_EQ(no_provider->kind, ErrorKind::precondition);
  EXPECT_EQ(no_provider->text, "请先配置 AI 服务商");

  // The provider is completed step by step: first a model without a key, then a key with a blank
  // model, and then a model named in the request, which makes up for the blank one saved.
  save_provider("gpt-x", false);
  EXPECT_EQ(refusal(request("riviro", "copy"))->text, "请先保存 AI 服务商 API Key");
  save_provider("  ", true);
  EXPECT_EQ(refusal(request("riviro", "copy"))->text,
            "AI 服务商配置不完整，请填写协议、Base URL 和模型 ID");
  StartRequest with_model = request("riviro", "copy");
  with_model.llm_model = " gpt-y ";
  EXPECT_FALSE(refusal(with_model));
  // Truncated JSON is an internal error, unlike settings that are merely missing. Only the start
  // of the message is compared, because the rest describes the parse failure.
  write_bytes(base_.provider_paths.config_path, "{");
  auto broken = refusal(with_model);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->kind, ErrorKind::internal);
  EXPECT_TRUE(broken->text.starts_with("parse provider config failed: ")) << broken->text;
}

TEST_F(JobStart, AcceptedStartResetsTheStateAndRefusesASecondOneWhileRunning) {
  GatedBody gate;
  base_.body = [&](const JobContext& c, const StartRequest& r) { gate.run(c, r); };
  {
    std::lock_guard lock(base_.shared->mutex);
    // Leftovers of an earlier job. A cancel request that survived the start would make the new job
    // stop at its first check.
    base_.shared->job.cancel_requested = true;
    base_.shared->job.events.push_back(JobEvent{});
    base_.shared->session.emplace();
    base_.shared->grouping_progress.status = "done";
  }
  StartRequest r = request("fast", "move");
  r.dry_run = true;
  ASSERT_TRUE(start_analysis_job(base_, r));
  ASSERT_TRUE(gate.wait_runs(1));
  std::uint64_t first_generation = 0;
  {
    std::lock_guard lock(base_.shared->mutex);
    const JobState& job = base_.shared->job;
    // Still the status set by the start itself, as the gated body publishes nothing until it is
    // let go.
    EXPECT_EQ(job.status, "scanning");
    EXPECT_EQ(job.label, "扫描文件夹…");
    EXPECT_EQ(job.mode, "move");
    EXPECT_TRUE(job.dry_run);
    EXPECT_FALSE(job.cancel_requested);
    EXPECT_TRUE(job.events.empty());
    EXPECT_GT(job.started_at, 1e9);
    EXPECT_FALSE(base_.shared->session.has_value());
    EXPECT_EQ(base_.shared->grouping_progress.status, "idle");
    first_generation = job.generation;
  }

  auto second = start_analysis_job(base_, request("fast", "copy"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::conflict);
  EXPECT_EQ(base_.shared->job.mode, "move") << "a refused start changes nothing";

  gate.release();
  ASSERT_TRUE(wait_for_no_jobs());
  EXPECT_EQ(base_.shared->job.status, "done");
  // Accepted because "done" is not a running status and the registry is empty. The gate is already
  // open, so this run ends by itself.
  ASSERT_TRUE(start_analysis_job(base_, request("fast", "copy")));
  EXPECT_GT(base_.shared->job.generation, first_generation);
  ASSERT_TRUE(gate.wait_runs(2));
  ASSERT_TRUE(wait_for_no_jobs());
}

TEST_F(JobStart, ResetTakesTheStateAwayFromARunningJob) {
  GatedBody gate;
  // Without this, the reset would count as a stop and the job could be gone before the second
  // start is tried.
  gate.honour_stop_ = false;
  std::promise<bool> published_after_reset;
  base_.body = [&](const JobContext& c, const StartRequest& r) {
    gate.run(c, r);
    // A promise can be set just once, so the body must run a single time in this test; the start
    // tried after the reset has to be refused before it makes a thread.
    published_after_reset.set_value(c.publish([](SharedState& s) { s.job.label = "stale"; }));
  };
  ASSERT_TRUE(start_analysis_job(base_, request("fast", "copy")));
  ASSERT_TRUE(gate.wait_runs(1));
  {
    std::lock_guard lock(base_.shared->mutex);
    reset_job_state(*base_.shared);
  }
  // The reset left the status idle, so this refusal comes from the registry's count and not from
  // the status.
  auto blocked = start_analysis_job(base_, request("fast", "copy"));
  ASSERT_FALSE(blocked) << "the old thread is still finishing";
  EXPECT_EQ(blocked.error().kind, ErrorKind::conflict);

  gate.release();
  // get() waits until the old thread has made its late publish, so the checks below can't run
  // ahead of it.
  EXPECT_FALSE(published_after_reset.get_future().get());
  ASSERT_TRUE(wait_for_no_jobs());
  // Neither the gate's "done" nor the "stale" label got through, as both were published under the
  // old generation.
  EXPECT_EQ(base_.shared->job.status, "idle");
  EXPECT_EQ(base_.shared->job.label, "");
}

TEST_F(JobStart, ServerStopCancelsRunningJobsAndWaitsABoundedTime) {
  GatedBody stoppable;
  base_.body = [&](const JobContext& c, const StartRequest& r) { stoppable.run(c, r); };
  ASSERT_TRUE(start_analysis_job(base_, request("fast", "copy")));
  ASSERT_TRUE(stoppable.wait_runs(1));
  // stop_all() blocks this thread, so another one has to wake the body. It pokes every 10 ms, up
  // to 100 times, about one second, and quits early once the registry is empty.
  std::thread poker([&] {
    for (int i = 0; i < 100 && base_.jobs->running() > 0; ++i) {
      stoppable.poke();
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(base_.jobs->stop_all(5s), 0u);
  poker.join();
  // The job's own publish changed just the status, so the request made by stop_all() is still
  // there.
  EXPECT_TRUE(base_.shared->job.cancel_requested);

  GatedBody stubborn;
  stubborn.honour_stop_ = false;
  base_.body = [&](const JobContext& c, const StartRequest& r) { stubborn.run(c, r); };
  ASSERT_TRUE(start_analysis_job(base_, request("fast", "copy")));
  ASSERT_TRUE(stubborn.wait_runs(1));
  // The body ignores the stop, so the 50 ms run out and the one remaining job is reported instead
  // of being waited for without end.
  EXPECT_EQ(base_.jobs->stop_all(50ms), 1u);
  stubborn.release();
  // Needed before returning, since the detached thread still uses the gate on this stack.
  ASSERT_TRUE(wait_for_no_jobs());
}

TEST_F(JobStart, JobsOfAnotherServerAreNeitherCountedNorStopped) {
  // A second server: its own state, registry and a job that ignores stops.
  GatedBody other_gate;
  other_gate.honour_stop_ = false;
  JobContext other = base_;
  // Copying the context copies shared pointers, so both the state and the registry must be
  // replaced to make a separate server.
  other.shared = make_shared_state();
  other.jobs = std::make_shared<JobRegistry>();
  other.body = [&](const JobContext& c, const StartRequest& r) { other_gate.run(c, r); };
  ASSERT_TRUE(start_analysis_job(other, request("fast", "copy")));
  ASSERT_TRUE(other_gate.wait_runs(1));

  GatedBody gate;
  base_.body = [&](const JobContext& c, const StartRequest& r) { gate.run(c, r); };
  ASSERT_TRUE(start_analysis_job(base_, request("fast", "copy")))
      << "the other server's job does not block this one";
  ASSERT_TRUE(gate.wait_runs(1));
  std::thread poker([&] {
    for (int i = 0; i < 100 && base_.jobs->running() > 0; ++i) {
      gate.poke();
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(base_.jobs->stop_all(5s), 0u);
  poker.join();
  // Its body is still behind its gate, so a count of 1 shows that the stop neither ended nor
  // dropped it.
  EXPECT_EQ(other.jobs->running(), 1u);
  {
    std::lock_guard lock(other.shared->mutex);
    EXPECT_FALSE(other.shared->job.cancel_requested) << "stopping one server cancels only its jobs";
  }
  other_gate.release();
  EXPECT_EQ(other.jobs->wait_until_idle(5s), 0u);
}

// The grouping's stop predicate: a cancel, a reset and a stopping server
// each end the job; the state is looked at on the first call and again once
// its interval (10 ms) has passed, the server's stop at every call, and a
// stop once seen is kept.
TEST(JobStopPoll, SeesCancelResetAndServerStopAndKeepsTheAnswer) {
  struct Case {
    const char* name;
    std::function<void(JobContext&)> stop;
  };
  const Case cases[] = {
      {"cancel", [](JobContext& c) { c.shared->job.cancel_requested = true; }},
      {"reset", [](JobContext& c) { reset_job_state(*c.shared); }},
      {"server stop", [](JobContext& c) { c.server_stop->store(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobContext ctx;
    ctx.shared = make_shared_state();
    // Must match the state's generation, or the very first poll would already report a stop.
    ctx.generation = ctx.shared->job.generation;
    {
      const JobStopPoll poll(ctx);
      EXPECT_FALSE(poll());
      {
        std::lock_guard lock(ctx.shared->mutex);
        c.stop(ctx);
      }
      // The poll above started a 10 ms interval. Waiting 15 ms makes the next call look at the
      // state again, which the cancel and reset cases depend on.
      std::this_thread::sleep_for(15ms);
      EXPECT_TRUE(poll());
    }
    // Asked for the first time after the stop.
    const JobStopPoll fresh(ctx);
    EXPECT_TRUE(fresh());
    // Kept once seen, though the state no longer says so.
    {
      // Undoes all three kinds of stop, so a fresh look would answer false; the true below can
      // come only from the remembered answer.
      std::lock_guard lock(ctx.shared->mutex);
      ctx.shared->job.cancel_requested = false;
      ctx.shared->job.generation = ctx.generation;
    }
    ctx.server_stop->store(false);
    std::this_thread::sleep_for(15ms);
    EXPECT_TRUE(fresh());
  }
  // A server's stop is seen at once, between two looks at the state.
  JobContext ctx;
  ctx.shared = make_shared_state();
  ctx.generation = ctx.shared->job.generation;
  const JobStopPoll poll(ctx);
  EXPECT_FALSE(poll());
  ctx.server_stop->store(true);
  // No sleep in between: the server's flag is read before the interval is considered.
  EXPECT_TRUE(poll());
}

// Calls the thread function directly on the test's thread, so no registry or waiting is needed.
// The context keeps generation 0, which must equal that of a fresh state for the error to be
// published.
TEST(JobThread, FailuresBecomeTheErrorStatus) {
  struct Case {
    const char* name;
    JobBody body;
    std::string error;
  };
  const Case cases[] = {
      {"message", [](const JobContext&, const StartRequest&) { throw std::runtime_error("boom"); },
       "整理分组时发生内部错误: boom"},
      {"empty message",
       [](const JobContext&, const StartRequest&) { throw std::runtime_error(""); },
       "整理分组时发生内部错误: 未知内部错误"},
      {"not an exception", [](const JobContext&, const StartRequest&) { throw 7; },
       "整理分组时发生内部错误: 未知内部错误"},
      {"no final status", [](const JobContext&, const StartRequest&) {},
       "整理分组时发生内部错误: analysis ended without a final status"},
      {"no body", JobBody{}, "整理分组时发生内部错误: no analysis body is installed"},
  };
  for (const auto& c : cases) {
    JobContext ctx;
    ctx.body = c.body;
    ctx.shared = make_shared_state();
    // A running status, so the body that returns without doing anything is caught; with a final
    // status in place it would be left alone.
    ctx.shared->job.status = "hashing";
    // Progress made before the failure must survive it, which the check for 3 below confirms.
    ctx.shared->job.done = 3;
    analysis_job_thread(ctx, StartRequest{});
    const SharedState& s = *ctx.shared;
    EXPECT_EQ(s.job.status, "error") << c.name;
    EXPECT_EQ(s.job.error, c.error) << c.name;
    EXPECT_GT(s.job.finished_at, 1e9) << c.name;
    EXPECT_EQ(s.job.done, 3u) << c.name;
    EXPECT_EQ(s.grouping_progress.status, "error") << c.name;
    EXPECT_EQ(s.grouping_progress.error, c.error) << c.name;
  }

  // The opposite case: a body that ends with its own final status keeps it, and no error text is
  // added.
  JobContext ctx;
  ctx.body = [](const JobContext& c, const StartRequest&) {
    c.publish([](SharedState& s) { s.job.status = "cancelled"; });
  };
  ctx.shared = make_shared_state();
  analysis_job_thread(ctx, StartRequest{});
  EXPECT_EQ(ctx.shared->job.status, "cancelled");
  EXPECT_FALSE(ctx.shared->job.error);
}

}  // namespace
}  // namespace vorpix
