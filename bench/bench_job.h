// The analysis job body run directly, as the benchmarks time it: the folder's
// cache and state files are removed first, so that every run analyses every
// photo, and the pre-screen is on, so that nothing is transferred.
//
//   auto job = vorpix::bench::fresh_job(folder, "expert");
//   job.ctx.model_components_dir = components;
//   vorpix::run_analysis_job(job.ctx, job.request);
//   std::lock_guard lock(job.shared->mutex);   // then read job.shared->job
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "backend/job/analysis_run.h"
#include "backend/job/info_cache.h"
#include "backend/session/state_file.h"
#include "backend/state/shared_state.h"

namespace vorpix::bench {

struct DirectJob {
  std::shared_ptr<SharedState> shared;
  JobContext ctx;
  StartRequest request;
};

inline DirectJob fresh_job(const std::filesystem::path& folder,
                           const std::string& engine = "fast") {
  std::error_code ec;
  std::filesystem::remove(folder / kInfoCacheFileName, ec);
  std::filesystem::remove(folder / kSessionStateFileName, ec);
  DirectJob job;
  job.shared = make_shared_state();
  job.ctx.shared = job.shared;
  job.ctx.generation = 1;
  job.shared->job.generation = 1;
  job.shared->job.status = "scanning";
  job.request.folder = folder.string();
  job.request.engine = engine;
  job.request.prescreen_enabled = true;
  return job;
}

}  // namespace vorpix::bench
