#pragma once
// An analysis job whose steps the browser test dictates, one JSON command at
// a time, so that the pages can be looked at in each state a real job passes
// through (some of them last only a moment on a small folder). The job
// publishes through the same shared state, event records and routes as the
// real one:
//
//   {"job": "phase", "status": "hashing", "label": "...", "done": 3, "total": 10, "engine":
//   "riviro"}
//   {"job": "photos", "photos": [{"name": "a.jpg", "reject": true, "reason": "画面模糊"}]}
//     a photo may also carry "dinov2_dims", "faces" (embedding counts) and
//     "extra" (further keys of its quality record, e.g. "llm_verdict")
//   {"job": "skip", "name": "x.jpg", "reason": "解码失败"}
//   {"job": "done", "session": {layout of session_layout.h, folder optional}}
//   {"job": "error", "error": "..."}
//   {"job": "ignore_cancel"}
//
// A cancel request ends the job as "cancelled", as the real job does, unless
// an "ignore_cancel" came first: from then on the job no longer looks at the
// flag, as a stage that never polls it, and ends as its commands say.

#include <condition_variable>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backend/job/job_runner.h"

namespace vorpix::pages_test {

class ScriptedJob {
 public:
  /// Hands the running (or next) job one command.
  void push(nlohmann::json command);
  /// No further commands will come: a waiting job returns.
  void close();
  /// The job body to hand the server (BackendConfig::job_body).
  JobBody body();

 private:
  void run(const JobContext& ctx, const StartRequest& request);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<nlohmann::json> commands_;
  bool closed_ = false;
};

}  // namespace vorpix::pages_test
