#pragma once
// The aesthetic-quality models of one component folder (MUSIQ, CLIP-IQA+,
// the standard NIMA when present, and the extra NIMA-style models its profile
// lists) and the scoring of one photo with them. Every score is the first
// value of the model's output rounded to four decimals; nothing is clamped.
//
//   if (quality_models_usable(dir)) {
//     auto models = load_expert_quality_models(dir);      // once per run
//     WorkingImage work(photo, 1024);
//     auto scores = score_expert_quality(*models, work);  // per photo
//   }

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/expert_vision/model_session.h"
#include "backend/expert_vision/quality_profile.h"
#include "backend/expert_vision/working_image.h"
#include "backend/imaging/image.h"

namespace vorpix {

/// An extra NIMA-style model whose file existed at load time.
struct NimaExtraModel {
  NimaExtraPreprocessor entry;
  ModelSession session;
};

/// The loaded quality models of one analysis run.
struct ExpertQualityModels {
  ModelSession musiq;
  ModelSession clipiqa;
  std::vector<NimaExtraModel> nima_extras;  ///< profile order
  ExpertQualityPreprocessor preprocessor;
  std::optional<ModelSession> nima;  ///< none when its file is absent
};

/// The scores of one photo.
struct ExpertQualityScores {
  std::optional<double> musiq_score;
  std::optional<double> clipiqa_score;
  std::optional<double> nima_score;  ///< present exactly when NIMA is loaded
  std::vector<std::pair<std::string, double>> extra_scores;  ///< (field, score), extras' order
};

/// Loads the models of \p component_dir. Fails with "Expert 组件缺少质量模型
/// ONNX 文件: {path}" (MUSIQ or CLIP-IQA+ missing), the profile's texts, or the
/// session opener's texts (labels "MUSIQ", "CLIP-IQA+", "NIMA", an extra
/// model's field). An extra model whose file is missing is left out silently.
std::expected<ExpertQualityModels, std::string> load_expert_quality_models(
    const std::filesystem::path& component_dir);

/// Scores \p working's photo: CLIP-IQA+ input, MUSIQ, CLIP-IQA+, NIMA, then
/// each extra model. The first failure fails the photo with its text (the
/// input texts of quality_inputs.h, or the run texts with the model's label);
/// no partial scores are answered. \p working is reused when its limit is the
/// profile's `max_side`.
std::expected<ExpertQualityScores, std::string> score_expert_quality(
    const ExpertQualityModels& models, const WorkingImage& working);

}  // namespace vorpix
