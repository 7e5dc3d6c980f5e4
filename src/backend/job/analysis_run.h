#pragma once
// The body of an analysis job with the fast engine: list the folder, take
// over the cached records of unchanged photos, analyse the rest in parallel,
// verify similar pairs by feature matching, group, build the new culling
// session, apply what is already decided, write the cache (holding no
// lock), then write the state file and publish everything in one hold.
//
//   ctx.body = run_analysis_job;   // what /api/start runs unless a test hands in its own
//
// Progress goes into the job state under the state lock, in short holds
// only. A cancel is honoured while the folder is listed, its cache read and
// photos analysed, between the phases
// and inside the grouping (between photos decoded, pairs verified and the
// passes of the clustering) up to the hand-over; the job then ends
// "cancelled" and publishes and writes nothing. A job whose state was reset,
// or whose server is stopping, transfers no further group; once the state
// is no longer its own, it writes no file and publishes nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "backend/imaging/decode_claim.h"
#include "backend/imaging/memory_budget.h"
#include "backend/job/fast_analysis.h"
#include "backend/job/feature_match.h"
#include "backend/job/folder_listing.h"
#include "backend/job/info_cache.h"
#include "backend/job/job_runner.h"
#include "backend/session/file_ops.h"
#include "backend/state/job_state.h"

namespace vorpix {

/// Runs body(0) .. body(n - 1) on \p pool, one index per task so that a slow
/// photo never holds others back behind it.
IndexedRunner pool_runner(AnalysisPool& pool);

/// A decode gate that admits each photo into \p budget by what its file
/// declares a decode for \p use (fitted into kFastAnalysisSide) holds,
/// waiting while others hold too much; the wait ends when \p cancelled says
/// stop. A refusal is the budget's text.
DecodeGate memory_gate(std::shared_ptr<MemoryBudget> budget, DecodeUse use,
                       std::function<bool()> cancelled = {});

/// Runs one whole job on the calling thread and sets its final status.
void run_analysis_job(const JobContext& ctx, const StartRequest& request);

/// The same, transferring the files of the groups decided at once through
/// \p ops (a test slows them down or interrupts them). \p at_stop_check is
/// called at each of the grouping's looks for a stop, from whichever thread
/// looks, just after the look (a test sets the cancel flag from there, for
/// the next look to find). \p at_listing_look is called in the same way at
/// each of the folder listing's looks, \p at_cache_look at each look between
/// the chunks of the analysis cache.
void run_analysis_job_with_file_ops(const JobContext& ctx, const StartRequest& request,
                                    FileOps& ops, const std::function<void()>& at_stop_check = {},
                                    const std::function<void()>& at_listing_look = {},
                                    const std::function<void()>& at_cache_look = {});

/// What the parallel per-photo stage hands back to the run.
struct ParallelStageResult {
  /// False when the stage saw a cancel request (the job has ended "cancelled").
  bool go_on = true;
  /// Per appended record (in the same order), features computed from the
  /// analysis image, when that was the photo file itself.
  std::vector<std::optional<std::optional<OrbFeatures>>> features;
};

/// The per-photo stage: analyses \p entries on \p pool, raising `done` as
/// photos finish (never lowering it), then records their events in listing
/// order and appends their records and skipped items. \p reused is the
/// number of records taken from the cache.
ParallelStageResult analyze_entries_in_parallel(const JobContext& ctx, AnalysisPool& pool,
                                                const std::vector<PhotoEntry>& entries,
                                                std::uint64_t reused, const StartRequest& request,
                                                std::vector<InfoRecord>& records,
                                                std::vector<SkippedItem>& skipped);

}  // namespace vorpix
