#pragma once
// Starting, running and stopping analysis jobs.
//
// A job runs on a thread of its own with a JobContext: the shared state it
// publishes into, the folders it reads models and provider settings from,
// the registry of its server's jobs, the body it runs, and the generation of
// the job state it owns. Every accepted start and every reset gives the job
// state a new generation, so a job that was replaced can no longer publish:
// it sees should_stop() turn true and its publish() calls do nothing.
//
//   // inside the job body:
//   if (ctx.should_stop()) return finish_cancelled(ctx);
//   ctx.publish([&](SharedState& s) { s.job.status = "hashing"; s.job.total = n; });
//
// Every job thread is registered with its server's JobRegistry while it
// runs, so that the server's stop can ask its jobs to end and wait for them.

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

#include "backend/imaging/memory_budget.h"
#include "backend/job/job_registry.h"
#include "backend/llm_provider/provider_settings.h"
#include "backend/state/job_state.h"
#include "backend/state/shared_state.h"
#include "error/error.h"

namespace vorpix {

struct JobContext;

/// The body of a job: runs the whole analysis on the calling thread and
/// sets the final status ("done", "cancelled" or "error") itself.
using JobBody = std::function<void(const JobContext&, const StartRequest&)>;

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
  /// The jobs of the server that starts this one: a start is refused while
  /// one of them is still finishing, and the server's stop waits for them.
  std::shared_ptr<JobRegistry> jobs;
  /// What the job thread runs: the analysis itself (run_analysis_job) unless
  /// a test hands in a body of its own.
  JobBody body;
  /// The memory budget of the server that starts the job, which its decodes
  /// share with the server's thumbnails and frames; none for a job run
  /// without a server (a benchmark, a test), which then follows this
  /// process's memory on its own.
  std::shared_ptr<MemoryBudget> memory;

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

/// ctx.should_stop() for the long computations of a job, cheap enough to be
/// asked between small steps on many threads at once: the server's stop is
/// read at every call, the shared state (under its lock) at most every few
/// milliseconds, and once a stop was seen the answer stays true.
///
///   const JobStopPoll poll(ctx);
///   auto groups = cluster_shots(photos, options, [&] { return poll(); });
class JobStopPoll {
 public:
  explicit JobStopPoll(const JobContext& ctx) : ctx_(ctx) {}
  bool operator()() const;

 private:
  const JobContext& ctx_;
  mutable std::atomic<bool> stopped_{false};
  mutable std::atomic<std::int64_t> next_look_ns_{0};
};

/// Ends the job: status "error" with \p text, and the finish time.
void end_job_with_error(const JobContext& ctx, const std::string& text);

/// Ends the job: status "cancelled", and the finish time.
void end_job_cancelled(const JobContext& ctx);

/// The checks of a start request before anything changes, in order: the
/// engine (a precondition failure when what it needs is not installed or
/// configured, or the provider settings' own error), the mode, the folder
/// (bad input).
std::expected<void, Error> check_start_request(const JobContext& base, const StartRequest& request);

/// Checks \p request, then in one hold of the lock refuses it as a conflict
/// while a job runs (or one of base.jobs is still finishing), or else drops
/// the session, empties the job's results, resets the job state to
/// "scanning" under a new generation, and starts the job thread with
/// base.body, registered with base.jobs (internal error when no thread
/// starts, or \p base has no registry).
std::expected<void, Error> start_analysis_job(const JobContext& base, const StartRequest& request);

/// The job thread's body: runs ctx.body and turns a failure that escapes it
/// (or a missing body) into the status "error".
void analysis_job_thread(JobContext ctx, StartRequest request);

/// Puts the job part of the state back to its idle defaults (the session,
/// the job's results and the grouping result dropped); a job still running
/// loses the state to the new generation and stops at its next check.
/// Caller holds the lock.
void reset_job_state(SharedState& state);

}  // namespace vorpix
