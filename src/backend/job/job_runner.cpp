/*
 * Starts an analysis job on a detached thread and sees to it that the state it owns ends in a
 * final status. A request is checked first without changing anything; then, in one hold of the
 * state's lock, a running or lingering job is ruled out, the state is reset and a registry ticket
 * is taken, and after that the thread starts. The generation ties both sides together: the reset
 * raises it, the job's context remembers it, and publishing and the stop checks compare the two.
 */
#include "backend/job/job_runner.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "backend/model_components/component_status.h"
#include "backend/platform/clock.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

bool is_running_status(const std::string& status) {
  return status == "scanning" || status == "hashing" || status == "grouping";
}

}  // namespace

// The server's flag is atomic and is read before the lock, so a stopping server is noticed without
// waiting for the state. Any difference in generation counts as a stop, whether the state was
// reset or taken by a later start.
bool JobContext::should_stop() const {
  if (server_stop && server_stop->load()) return true;
  std::lock_guard lock(shared->mutex);
  return shared->job.cancel_requested || shared->job.generation != generation;
}

bool JobStopPoll::operator()() const {
  // A cancel is answered within a second or two; looking every 10 ms keeps
  // the lock out of the way of the routes and of the other threads.
  constexpr std::int64_t kLookEveryNs = 10'000'000;
  if (stopped_.load(std::memory_order_relaxed)) return true;
  if (ctx_.server_stop && ctx_.server_stop->load()) {
    stopped_.store(true, std::memory_order_relaxed);
    return true;
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  // With a look at time t, the next one is due at t + 10 ms: a call at t + 4 ms returns the stored
  // answer, one at t + 10 ms may look again. The exchange lets a single caller move the due time
  // on.
  std::int64_t next = next_look_ns_.load(std::memory_order_relaxed);
  // One thread looks; the others take the last answer.
  if (now < next || !next_look_ns_.compare_exchange_strong(next, now + kLookEveryNs))
    return stopped_.load(std::memory_order_relaxed);
  if (ctx_.should_stop()) stopped_.store(true, std::memory_order_relaxed);
  return stopped_.load(std::memory_order_relaxed);
}

void end_job_with_error(const JobContext& ctx, const std::string& text) {
  ctx.publish([&](SharedState& s) {
    s.job.status = "error";
    s.job.error = text;
    s.job.finished_at = now_seconds();
  });
}

void end_job_cancelled(const JobContext& ctx) {
  ctx.publish([](SharedState& s) {
    s.job.status = "cancelled";
    s.job.finished_at = now_seconds();
  });
}

std::expected<void, Error> check_start_request(const JobContext& base,
                                               const StartRequest& request) {
  const std::string& engine = request.engine;
  if (engine == "expert") {
    if (!is_component_installed(base.model_components_dir, "expert")) {
      return fail(ErrorKind::precondition, "Expert 模型组件尚未安装，请先安装增强组件");
    }
  } else if (engine == "riviro") {
    if (!is_component_installed(base.model_components_dir, "expert")) {
      return fail(ErrorKind::precondition, "Riviro 模式需要先安装 Expert 标准组件");
    }
    const ExpertComponentCapabilities caps = expert_capabilities(base.model_components_dir);
    if (!(caps.dinov2 && caps.insightface_detection && caps.insightface_recognition &&
          caps.insightface_landmark)) {
      return fail(ErrorKind::precondition,
                  "Riviro 模式需要 Expert 标准组件：DINOv2 + InsightFace 三个 ONNX 模型");
    }
    // Comes last for this engine, so a missing model is reported before a missing provider.
    VORPIX_RETURN_IF_ERROR(require_llm_provider(base.provider_paths, request.llm_model));
  } else if (engine != "fast") {
    return fail(ErrorKind::bad_input,
                "unsupported engine; supported engines are \"fast\", \"expert\" and \"riviro\"");
  }
  if (request.mode != "copy" && request.mode != "move") {
    return fail(ErrorKind::bad_input, "仅支持 copy（复制）和 move（移动）两种模式");
  }
  // With an error code the directory test answers false instead of throwing, so a path that can't
  // be examined gets the same refusal as a missing one.
  std::error_code ec;
  // The system reads a path only up to a NUL byte: such a text would name
  // another folder than the one asked for.
  if (request.folder.empty() || request.folder.find('\0') != std::string::npos ||
      !std::filesystem::is_directory(request.folder, ec)) {
    return fail(ErrorKind::bad_input, "照片文件夹不存在");
  }
  return {};
}

void reset_job_state(SharedState& state) {
  // Read before the defaults overwrite the job state, generation included; 4 becomes 5, and a job
  // still holding 4 has lost the state.
  const std::uint64_t next = state.job.generation + 1;
  state.session.reset();
  state.analysed_photos.clear();
  state.grouping_progress = GroupingProgress{};
  state.job = default_job_state();
  state.job.generation = next;
}

std::expected<void, Error> start_analysis_job(const JobContext& base, const StartRequest& request) {
  VORPIX_RETURN_IF_ERROR(check_start_request(base, request));
  if (!base.jobs) return fail(ErrorKind::internal, "无法启动分析线程: no job registry");

  JobContext ctx = base;
  // Each job gets a stop flag of its own. Sharing the one in base would let a flag set for an
  // earlier job end the next one at once.
  ctx.server_stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<JobRegistry::Ticket> ticket;
  {
    std::lock_guard lock(base.shared->mutex);
    SharedState& s = *base.shared;
    // One job per state: a second one would publish into the same progress
    // and transfer files in the same folder.
    if (is_running_status(s.job.status)) {
      return fail(ErrorKind::conflict, "已有分析任务正在进行，请先取消或等待它结束");
    }
    // After a reset the status is idle although the old thread may still be busy, so the status
    // alone can't rule out a second job.
    if (base.jobs->running() > 0) {
      return fail(ErrorKind::conflict, "上一个分析任务仍在结束中，请稍后再试");
    }
    reset_job_state(s);
    s.grouping_progress.status = "idle";
    s.job.folder = request.folder;
    s.job.mode = request.mode;
    s.job.engine = request.engine;
    s.job.dry_run = request.dry_run;
    s.job.status = "scanning";
    s.job.label = "扫描文件夹…";
    s.job.started_at = now_seconds();
    ctx.generation = s.job.generation;
    // Entered under the same lock as the check of running() above, so two starts at once can't
    // both find the registry empty.
    ticket.emplace(base.jobs->enter(base.shared, ctx.generation, ctx.server_stop));
  }

  try {
    // The closure owns the ticket, so the job counts as running until its thread is done with it.
    // If no thread can be created, the closure is destroyed and the ticket with it.
    std::thread([ticket = std::move(*ticket), ctx, request]() mutable {
      analysis_job_thread(std::move(ctx), std::move(request));
    }).detach();
  } catch (const std::system_error& e) {
    const std::string message = std::string("无法启动分析线程: ") + e.what();
    // The status is already "scanning" here; left so, it would refuse every later start.
    ctx.publish([&](SharedState& s) {
      s.job.status = "error";
      s.job.error = message;
      s.job.finished_at = now_seconds();
    });
    return fail(ErrorKind::internal, message);
  }
  return {};
}

void analysis_job_thread(JobContext ctx, StartRequest request) {
  std::optional<std::string> failure;
  // An exception leaving a thread's function ends the whole process, so both handlers are needed.
  try {
    if (!ctx.body) throw std::runtime_error("no analysis body is installed");
    ctx.body(ctx, request);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure->empty()) failure = "未知内部错误";
  } catch (...) {
    failure = "未知内部错误";
  }
  // A failure replaces even a final status the body had already set. If the state has moved to
  // another generation, nothing is written.
  ctx.publish([&](SharedState& s) {
    if (!failure) {
      // The body sets its own final status; one that returned without doing
      // so would leave the state "running" and refuse every later start.
      if (!is_running_status(s.job.status)) return;
      failure = "analysis ended without a final status";
    }
    const std::string text = "整理分组时发生内部错误: " + *failure;
    s.job.status = "error";
    s.job.error = text;
    s.job.finished_at = now_seconds();
    s.grouping_progress.status = "error";
    s.grouping_progress.error = text;
  });
}

}  // namespace vorpix
