#pragma once
// Starting, running and stopping analysis jobs.
//
// A job runs on a thread of its own with a JobContext: the shared state it
// publishes into, the folders it reads models and provider settings from,
// and the generation of the job state it owns. Every accepted start and
// every reset gives the job state a new generation, so a job that was
// replaced can no longer publish: it sees should_stop() turn true and its
// publish() calls do nothing.
//
//   // inside the job body:
//   if (ctx.should_stop()) return finish_cancelled(ctx);
//   ctx.publish([&](SharedState& s) { s.job.status = "hashing"; s.job.total = n; });
//
// Every job thread is registered process-wide while it runs, so that a
// server stop can ask its jobs to end and wait for them (stop_running_jobs).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "backend/job/job_state.h"
#include "backend/llm_provider/provider_settings.h"
#include "backend/state/shared_state.h"
#include "error/error.h"

namespace vorpix {

/// What a job thread needs besides its request.
struct JobContext {
  SharedStateHandle shared;
  /// backend_dir / model_components.
  std::filesystem::path model_components_dir;
  /// The AI-provider settings files.
  ProviderPaths provider_paths;
  /// The generation of the job state this job owns.
  std::uint64_t generation = 0;
  /// Set when the server that started the job stops.
  std::shared_ptr<std::atomic<bool>> server_stop = std::make_shared<std::atomic<bool>>(false);

  /// True when the job should end now: the user cancelled, the server is
  /// stopping, or the job state has been reset or taken by another job.
  bool should_stop() const;

  /// Runs \p change on the shared state under its lock, but only while the
  /// job state is still this job's; answers whether it ran.
  template <class F>
  bool publish(F&& change) const {
    std::lock_guard lock(shared->mutex);
    if (shared->job.generation != generation) return false;
    std::forward<F>(change)(*shared);
    return true;
  }
};

/// Ends the job: status "error" with \p text, and the finish time.
void end_job_with_error(const JobContext& ctx, const std::string& text);

/// Ends the job: status "cancelled", and the finish time.
void end_job_cancelled(const JobContext& ctx);

/// The body of a job: runs the whole analysis on the calling thread and
/// sets the final status ("done", "cancelled" or "error") itself.
using JobBody = std::function<void(const JobContext&, const StartRequest&)>;

/// Installs the body that every job started from now on runs (process-wide);
/// the analysis itself (run_analysis_job) until something else is installed.
void set_analysis_job_body(JobBody body);

/// The installed body.
JobBody analysis_job_body();

/// The checks of a start request before anything changes, in order: the
/// engine (a precondition failure when what it needs is not installed or
/// configured, or the provider settings' own error), the mode, the folder
/// (bad input).
std::expected<void, Error> check_start_request(const JobContext& base, const StartRequest& request);

/// Checks \p request, then in one hold of the lock refuses it as a conflict
/// while a job runs, or else drops the session, empties the job's results,
/// resets the job state to "scanning" under a new generation, and starts the
/// job thread with the installed body (internal error when no thread starts).
std::expected<void, Error> start_analysis_job(const JobContext& base, const StartRequest& request);

/// The job thread's body: runs the job body and turns a failure that
/// escapes it into the status "error".
void analysis_job_thread(JobContext ctx, StartRequest request);

/// Puts the job part of the state back to its idle defaults (the session,
/// the job's results and the grouping result dropped); a job still running
/// loses the state to the new generation and stops at its next check.
/// Caller holds the lock.
void reset_job_state(SharedState& state);

/// Job threads still running that belong to \p state (all when null).
std::size_t running_job_count(const SharedState* state = nullptr);

/// Asks every running job of \p state (all when null) to stop and waits for
/// them up to \p budget. Answers how many are still running afterwards.
std::size_t stop_running_jobs(const SharedState* state, std::chrono::milliseconds budget);

}  // namespace vorpix
