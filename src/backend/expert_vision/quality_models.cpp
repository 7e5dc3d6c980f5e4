/*
 * Opens the ONNX sessions of one component folder and runs them over single photos. Loading checks
 * both required files before it reads the profile or opens a session, so a missing file is
 * reported ahead of a bad profile. Scoring takes its sizes and tensor names from the profile
 * stored beside the sessions. MUSIQ and CLIP-IQA+ are fed from the size-limited image, the NIMA
 * models from the photo itself.
 */
#include "backend/expert_vision/quality_models.h"

#include "backend/expert_vision/model_files.h"
#include "backend/expert_vision/quality_inputs.h"
#include "error/propagate.h"

namespace vorpix {

std::expected<ExpertQualityModels, std::string> load_expert_quality_models(
    const std::filesystem::path& component_dir) {
  for (auto file : {kMusiqModelFile, kClipiqaModelFile}) {
    const auto path = component_dir / file;
    if (!model_file_present(path)) {
      return std::unexpected("Expert 组件缺少质量模型 ONNX 文件: " + path.string());
    }
  }
  VORPIX_ASSIGN_OR_RETURN(auto profile, load_quality_preprocessor(component_dir));
  std::vector<NimaExtraModel> extras;
  for (const auto& entry : profile.nima_extra_models) {
    // The reader keeps `path` relative and without "..": it stays inside.
    const auto path = component_dir / entry.path;
    if (!model_file_present(path)) continue;
    VORPIX_ASSIGN_OR_RETURN(auto session, open_model_session(path, entry.field));
    // The entry is copied, not moved, because the whole profile is handed on below with its list
    // intact.
    extras.push_back({entry, std::move(session)});
  }
  VORPIX_ASSIGN_OR_RETURN(auto musiq, open_model_session(component_dir / kMusiqModelFile, "MUSIQ"));
  VORPIX_ASSIGN_OR_RETURN(auto clipiqa,
                          open_model_session(component_dir / kClipiqaModelFile, "CLIP-IQA+"));
  // Only an absent file leaves this empty; a NIMA file that is there but cannot be opened fails
  // the whole load.
  std::optional<ModelSession> nima;
  if (nima_legacy_model_present(component_dir)) {
    VORPIX_ASSIGN_OR_RETURN(auto opened,
                            open_model_session(component_dir / kNimaModelFile, "NIMA"));
    nima = std::move(opened);
  }
  // Positional initialisation: the order must follow the member order of ExpertQualityModels.
  return ExpertQualityModels{std::move(musiq), std::move(clipiqa), std::move(extras),
                             std::move(profile), std::move(nima)};
}

std::expected<ExpertQualityScores, std::string> score_expert_quality(
    const ExpertQualityModels& models, const WorkingImage& working) {
  const ExpertQualityPreprocessor& p = models.preprocessor;
  const DecodedImage& photo = working.photo();
  if (photo.width == 0 || photo.height == 0) {
    return std::unexpected(std::string("Expert quality input image is empty"));
  }
  std::optional<WorkingImage> own;
  // A working image made with limit 0 is not reused under a profile limit of 1024; `own` then
  // holds the replacement and must outlive `limited`, which refers into it.
  if (working.max_side() != p.max_side) own.emplace(photo, p.max_side);
  const DecodedImage& limited = own ? own->image() : working.image();

  // Built before MUSIQ runs, so unusable CLIP-IQA+ settings, such as a zero in `std`, end the
  // photo before the first inference.
  VORPIX_ASSIGN_OR_RETURN(auto clip_input, prepare_clipiqa_input(p, limited));

  ExpertQualityScores scores;
  VORPIX_ASSIGN_OR_RETURN(auto musiq_input, prepare_musiq_input(p, limited));
  VORPIX_ASSIGN_OR_RETURN(auto musiq, run_scalar_model(models.musiq, std::move(musiq_input),
                                                       p.musiq_input_name, p.musiq_output_name));
  scores.musiq_score = musiq;

  VORPIX_ASSIGN_OR_RETURN(auto clip, run_scalar_model(models.clipiqa, std::move(clip_input),
                                                      p.clipiqa_input_name, p.clipiqa_output_name));
  scores.clipiqa_score = clip;

  // One object serves the standard NIMA and the extras; each asks it for the shape its own
  // settings call for.
  NimaInputs nima_inputs(photo);
  if (models.nima) {
    VORPIX_ASSIGN_OR_RETURN(auto input, nima_inputs.input(nima_input_shape(p)));
    VORPIX_ASSIGN_OR_RETURN(auto nima, run_scalar_model(*models.nima, std::move(input),
                                                        p.nima_input_name, p.nima_output_name));
    scores.nima_score = nima;
  }
  for (const NimaExtraModel& extra : models.nima_extras) {
    VORPIX_ASSIGN_OR_RETURN(auto input, nima_inputs.input(nima_input_shape(extra.entry)));
    VORPIX_ASSIGN_OR_RETURN(
        auto score, run_scalar_model(extra.session, std::move(input), extra.entry.input_name,
                                     extra.entry.output_name));
    scores.extra_scores.emplace_back(extra.entry.field, score);
  }
  return scores;
}

}  // namespace vorpix
