#pragma once
// What the job tells the pages about each photo: one event per analysed or
// skipped photo in the job state, numbered from 1 within a job, and the
// JSON forms of the job's progress answers.
//
//   record_photo_result(ctx, info, std::nullopt);       // from the job thread
//   record_skipped_photo(ctx, {path, "解码失败: ..."});

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/job/job_runner.h"
#include "backend/state/job_state.h"
#include "core/fast_image_info.h"

namespace vorpix {

/// The most events a job state holds after a photo result.
inline constexpr std::size_t kJobEventLimit = 200;

/// Appends the event of an analysed photo to \p job (the caller holds the
/// lock); the oldest event goes when the list then holds more than 200.
void append_photo_result(JobState& job, const FastImageInfo& info,
                         const std::optional<std::string>& reason_override);

/// Appends the event of a photo the job left out (never trims the list).
void append_skipped_photo(JobState& job, const SkippedItem& item);

/// append_photo_result under the lock, while the job state is \p ctx's own.
void record_photo_result(const JobContext& ctx, const FastImageInfo& info,
                         const std::optional<std::string>& reason_override);

/// append_skipped_photo under the lock, while the job state is \p ctx's own.
void record_skipped_photo(const JobContext& ctx, const SkippedItem& item);

/// An event as the pages read it (keys ascending, absent values null).
nlohmann::json job_event_to_json(const JobEvent& event);

/// A skipped photo as {"path", "reason"}.
nlohmann::json skipped_item_to_json(const SkippedItem& item);

/// The answer of the job-progress route: counters, the events after
/// \p since, and the rest of the job state, with `elapsed` measured at \p now.
nlohmann::json job_progress_json(const JobState& job, std::uint64_t since, double now);

/// The answer of the grouping-progress route: the groups after the first
/// \p since, with the totals of the whole grouping.
nlohmann::json grouping_progress_json(const GroupingProgress& progress, std::uint64_t since);

}  // namespace vorpix
