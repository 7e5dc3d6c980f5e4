#pragma once
// The analysis job's parts of the shared backend state: the job's progress
// (`JobState`), its per-photo events, the published grouping result and the
// request that starts a job. Plain data; the job and its routes change them
// only under the shared-state lock. They live here, beside SharedState,
// rather than in job/: the job includes the shared state, never the reverse.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/session/skipped_item.h"

namespace vorpix {

/// What one analysis stage knew of a photo (built as a free JSON object).
struct JobSignal {
  std::string kind;
  std::string label;
  std::string value;
};

/// One analysed or skipped photo as the pages see it in the job's events.
struct JobEvent {
  std::uint64_t seq = 0;
  std::string name;
  std::string path;
  bool ok = false;
  bool reject = false;
  std::optional<std::string> reason;
  std::string verdict;  // "pass", "reject" or "skip"
  std::string engine;
  std::optional<std::string> shutter;
  std::optional<std::string> aperture;
  std::optional<std::string> iso;
  std::vector<JobSignal> signals;
};

/// The job's progress and the settings the routes report.
struct JobState {
  std::string folder;
  std::string mode = "copy";
  std::string engine = "fast";
  std::string status = "idle";
  std::string label;
  std::vector<SkippedItem> skipped;
  std::vector<JobEvent> events;
  std::optional<std::string> error;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double started_at = 0.0;
  double finished_at = 0.0;
  std::uint64_t event_seq = 0;
  bool dry_run = false;
  bool cancel_requested = false;
  // Bumped by every accepted start and every reset, so a job that was reset
  // can tell that the state it would publish into is no longer its own.
  std::uint64_t generation = 0;
};

/// The idle defaults of a job state.
inline JobState default_job_state() {
  return JobState{};
}

/// The grouping result the pages poll.
struct GroupingProgress {
  std::string status;
  std::vector<nlohmann::json> groups;
  std::vector<std::string> all_paths;
  std::optional<std::string> error;
  std::uint64_t total = 0;
  std::uint64_t multi = 0;
};

/// The body of a start request, with the defaults of absent fields.
struct StartRequest {
  std::string folder;
  bool dry_run = false;
  std::string mode = "copy";
  std::string engine = "fast";
  bool prescreen_enabled = true;
  std::string prescreen_strength = "standard";
  std::optional<std::string> llm_model;
  std::int32_t threshold_near = 10;
  std::int32_t threshold_far = 6;
  std::int32_t near_seconds = 300;
};

}  // namespace vorpix
