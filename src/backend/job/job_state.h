#pragma once
// Placeholder until the analysis job lands: the idle job state.
namespace vorpix {
struct JobState {};
inline JobState default_job_state() { return {}; }
}  // namespace vorpix
