#pragma once
// All live data of one backend server, behind one mutex.
//
// A fresh SharedState is made at every server start and reached through a
// shared pointer: request handlers and the threads they start (the analysis
// job, the watermark export) each hold their own reference, so such a thread
// may outlive a restart and keep writing into the state of the server that
// started it, which the new server no longer sees.
//
// Lock `mutex` only to read or publish; never hold it across file transfers,
// decoding or network calls.
//
// The steps of the culling session (the session routes that change it or
// move its files) also go one at a time through `session_steps`, which a
// step holds from its first look to its answer, across the parts that run
// without `mutex` (comparing a large copy with its original). Take
// `session_steps` first and `mutex` inside it, never the other way round.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "backend/session/session_state.h"
#include "backend/state/job_state.h"
#include "backend/state/watermark_state.h"
#include "core/fast_image_info.h"

namespace vorpix {

struct SharedState {
  /// Guards every field below.
  std::mutex mutex;
  /// One step of the culling session at a time (see above); guards no field.
  std::mutex session_steps;
  /// The analysis job's progress; the idle defaults at start.
  JobState job = default_job_state();
  /// The analysed photo records of the last job: the input of regrouping.
  std::vector<FastImageInfo> analysed_photos;
  /// What the grouping-progress route reports; empty at start.
  GroupingProgress grouping_progress;
  /// The open culling session; none at start.
  std::optional<SessionState> session;
  /// The watermark export; idle at start.
  WatermarkJobState watermark;
  /// App-update checks waiting on the network now (bounded by their route).
  unsigned app_update_checks = 0;
};

/// The handle every handler and worker shares.
using SharedStateHandle = std::shared_ptr<SharedState>;

/// A SharedState with every part at its start value.
inline SharedStateHandle make_shared_state() {
  return std::make_shared<SharedState>();
}

}  // namespace vorpix
