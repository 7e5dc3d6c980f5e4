// The analysis job body run directly, as the benchmarks time it: the folder's
// cache and state files are removed first, so that every run analyses every
// photo, and the pre-screen is on, so that nothing is transferred.
//
//   auto job = vorpix::bench::fresh_job(folder, "expert");
//   job.ctx.model_components_dir = components;
//   vorpix::run_analysis_job(job.ctx, job.request);
//   std::lock_guard lock(job.shared->mutex);   // then read job.shared->job
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backend/job/analysis_run.h"
#include "backend/job/info_cache.h"
#include "backend/session/state_file.h"
#include "backend/state/shared_state.h"

extern char** environ;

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

// Runs `bash SCRIPT FOLDER N`, a script that makes a bench folder of N
// photos, started with an argument vector; true when it ends with status 0.
inline bool make_folder_with(const std::string& script, const std::filesystem::path& folder,
                             int n) {
  const std::string out = folder.string(), count = std::to_string(n);
  char* args[] = {const_cast<char*>("bash"), const_cast<char*>(script.c_str()),
                  const_cast<char*>(out.c_str()), const_cast<char*>(count.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "bash", nullptr, nullptr, args, environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vorpix::bench
