#pragma once
// The learned-model stages of the expert engines for one photo: the DINOv2
// embedding that the grouping needs, the face analysis with its face flags,
// and the aesthetic scores with the low-aesthetic flag. Results go into the
// photo's record: `dinov2`, `face_embeddings`, and further keys and flags of
// its quality record, which may reject the photo.
//
//   ExpertModels models = ...;                          // loaded once per run
//   WorkingImage work(photo, 1024);                     // shared by faces and quality
//   auto done = run_expert_stages(info, models, photo, work, engine, strength);
//   if (!done) return end_with_error(done.error());     // the run ends
//
// The write_* and apply_* steps are what run_expert_stages does with each
// model's answer; they touch nothing but the record.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/expert_vision/dinov2.h"
#include "backend/expert_vision/face_analysis.h"
#include "backend/expert_vision/face_detection.h"
#include "backend/expert_vision/quality_models.h"
#include "backend/expert_vision/working_image.h"
#include "core/fast_image_info.h"

namespace vorpix {

/// The longer side of the image the face and quality models look at.
inline constexpr std::uint32_t kExpertWorkingSide = 1024;

/// The models of one expert or riviro run; faces and quality may be absent.
struct ExpertModels {
  Dinov2Model dinov2;
  std::optional<InsightFaceModels> faces;
  std::optional<ExpertQualityModels> quality;
};

/// The embedding vector of each face, in face order.
std::vector<std::vector<float>> collect_face_embeddings(FaceAnalysis faces);

/// Stores the embedding and writes `dinov2_dim` and `expert_stage`.
void write_dinov2_result(FastImageInfo& info, std::vector<float> embedding);

/// Writes the face summary's keys, adds the face flags of a photo with faces
/// ("face_very_blurry" or "face_blurry", "eyes_closed", "face_clipped"),
/// rejects it for the rejecting ones, and replaces `face_embeddings`.
void write_face_results(FastImageInfo& info, FaceAnalysis faces, const FaceSummary& summary);

/// The face step failed on an "expert" run: `face_unavailable` holds why.
void write_face_unavailable(FastImageInfo& info, const std::string& reason);

/// `quality_models` and `nima_legacy_unavailable` before any scoring.
void write_quality_state(FastImageInfo& info, bool models_loaded);

/// Scoring failed for this photo: the state keys and `quality_models_unavailable`.
void write_quality_unavailable(FastImageInfo& info, const std::string& reason);

/// The scores (`musiq_score`, `clipiqa_score`, `nima_score`,
/// `aesthetic_score`, one key per extra model), then the low-aesthetic flag
/// by the limits of \p prescreen_strength, rejecting the photo and lowering
/// its quality score by 8 (not below 0) when it is set.
void write_quality_scores(FastImageInfo& info, const ExpertQualityScores& scores,
                          std::string_view prescreen_strength);

/// Runs DINOv2, the face models (when loaded) and the quality models (when
/// loaded) on \p photo (upright, full size) and \p working (the photo
/// limited to kExpertWorkingSide). Fails with the text that ends the run: a
/// DINOv2 failure, or on "riviro" a face failure.
std::expected<void, std::string> run_expert_stages(FastImageInfo& info, const ExpertModels& models,
                                                   const DecodedImage& photo,
                                                   const WorkingImage& working,
                                                   std::string_view engine,
                                                   std::string_view prescreen_strength);

}  // namespace vorpix
