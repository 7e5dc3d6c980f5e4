#pragma once
// The per-photo stage of the expert and riviro engines, and what it needs:
// the models of the installed components and, for riviro, the AI provider.
//
//   auto engine = set_up_expert_engine(ctx, request);     // before the listing
//   if (!engine) return end_with_error(engine.error());
//   if (!analyze_entries_one_by_one(ctx, *engine, to_analyse, 0, request, records, skipped))
//     return;                                             // cancelled or failed: status set
//
// Photos are analysed in listing order on the calling thread, and each
// photo's event is recorded before the next photo's. Each photo is decoded
// once; the next one is decoded and prepared on a helper thread while the
// models run on the current one, as far as the memory budget allows: each
// photo holds its estimate from the gate from before its decode until its
// event is recorded, so two large photos (two RAW developments, say) are
// taken one after the other.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/imaging/memory_budget.h"
#include "backend/job/expert_stages.h"
#include "backend/job/feature_match.h"
#include "backend/job/folder_listing.h"
#include "backend/job/info_cache.h"
#include "backend/job/job_runner.h"
#include "backend/job/review_stage.h"
#include "backend/state/job_state.h"

namespace vorpix {

/// What a run of the expert or riviro engine holds from its set-up on.
struct ExpertEngine {
  ExpertModels models;
  /// riviro only.
  std::optional<ReviewProvider> provider;
};

/// What the set-up starts from: the expert component's folder (or why it
/// is not installed), the usable quality folder if any, and the request's
/// engine and provider settings.
struct ExpertSetUpInputs {
  std::expected<std::filesystem::path, std::string> expert_dir;
  std::optional<std::filesystem::path> quality_dir;
  std::string engine;
  ProviderPaths provider_paths;
  std::optional<std::string> llm_model;
};

/// The set-up from \p inputs; \p warn gets the label shown when the quality
/// models fail to load (the run goes on without them).
std::expected<ExpertEngine, std::string> load_expert_engine(
    const ExpertSetUpInputs& inputs, const std::function<void(const std::string&)>& warn);

/// Opens the installed expert component and loads its models: DINOv2
/// always, the face models when present (riviro requires them), the quality
/// models when a usable quality component exists (a load failure only
/// shows as the job's label), and for riviro the AI-provider settings.
/// Fails with the text the run ends with.
std::expected<ExpertEngine, std::string> set_up_expert_engine(const JobContext& ctx,
                                                              const StartRequest& request);

/// Analyses \p entries one photo at a time: the fast analysis, the expert
/// stages and, for riviro, the review; records each photo's event or skip,
/// appends its record or skipped item, and publishes `done` (\p reused plus
/// the photos so far) and the skipped list after each. Answers false when
/// the run has ended meanwhile (status "cancelled" or "error" is then set).
/// \p gate is called with each decoded photo's file before its decode (on
/// the helper thread); what it answers is held until the photo is done, and
/// a photo it refuses is skipped with its text. The review of a photo that
/// decodes it again (a camera RAW file's display image) is admitted into
/// \p memory when one is given, after the photo's own hold is let go.
bool analyze_entries_one_by_one(const JobContext& ctx, const ExpertEngine& engine,
                                const std::vector<PhotoEntry>& entries, std::uint64_t reused,
                                const StartRequest& request, std::vector<InfoRecord>& records,
                                std::vector<SkippedItem>& skipped, const DecodeGate& gate = {},
                                const std::shared_ptr<MemoryBudget>& memory = nullptr);

}  // namespace vorpix
