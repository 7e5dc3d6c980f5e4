#include "backend/expert_vision/quality_models.h"

#include "backend/expert_vision/model_files.h"
#include "backend/expert_vision/quality_inputs.h"

namespace vorpix {

std::expected<ExpertQualityModels, std::string> load_expert_quality_models(
    const std::filesystem::path& component_dir) {
  for (auto file : {kMusiqModelFile, kClipiqaModelFile}) {
    const auto path = component_dir / file;
    if (!model_file_present(path)) {
      return std::unexpected("Expert 组件缺少质量模型 ONNX 文件: " + path.string());
    }
  }
  auto profile = load_quality_preprocessor(component_dir);
  if (!profile) return std::unexpected(profile.error());
  std::vector<NimaExtraModel> extras;
  for (const auto& entry : profile->nima_extra_models) {
    // The reader keeps `path` relative and without "..": it stays inside.
    const auto path = component_dir / entry.path;
    if (!model_file_present(path)) continue;
    auto session = open_model_session(path, entry.field);
    if (!session) return std::unexpected(session.error());
    extras.push_back({entry, std::move(*session)});
  }
  auto musiq = open_model_session(component_dir / kMusiqModelFile, "MUSIQ");
  if (!musiq) return std::unexpected(musiq.error());
  auto clipiqa = open_model_session(component_dir / kClipiqaModelFile, "CLIP-IQA+");
  if (!clipiqa) return std::unexpected(clipiqa.error());
  std::optional<ModelSession> nima;
  if (nima_legacy_model_present(component_dir)) {
    auto opened = open_model_session(component_dir / kNimaModelFile, "NIMA");
    if (!opened) return std::unexpected(opened.error());
    nima = std::move(*opened);
  }
  return ExpertQualityModels{std::move(*musiq), std::move(*clipiqa), std::move(extras),
                             std::move(*profile), std::move(nima)};
}

std::expected<ExpertQualityScores, std::string> score_expert_quality(
    const ExpertQualityModels& models, const WorkingImage& working) {
  const ExpertQualityPreprocessor& p = models.preprocessor;
  const DecodedImage& photo = working.photo();
  if (photo.width == 0 || photo.height == 0) {
    return std::unexpected(std::string("Expert quality input image is empty"));
  }
  std::optional<WorkingImage> own;
  if (working.max_side() != p.max_side) own.emplace(photo, p.max_side);
  const DecodedImage& limited = own ? own->image() : working.image();

  auto clip_input = prepare_clipiqa_input(p, limited);
  if (!clip_input) return std::unexpected(clip_input.error());

  ExpertQualityScores scores;
  auto musiq_input = prepare_musiq_input(p, limited);
  if (!musiq_input) return std::unexpected(musiq_input.error());
  auto musiq = run_scalar_model(models.musiq, std::move(*musiq_input), p.musiq_input_name,
                                p.musiq_output_name);
  if (!musiq) return std::unexpected(musiq.error());
  scores.musiq_score = *musiq;

  auto clip = run_scalar_model(models.clipiqa, std::move(*clip_input), p.clipiqa_input_name,
                               p.clipiqa_output_name);
  if (!clip) return std::unexpected(clip.error());
  scores.clipiqa_score = *clip;

  NimaInputs nima_inputs(photo);
  if (models.nima) {
    auto input = nima_inputs.input(nima_input_spec(p));
    if (!input) return std::unexpected(input.error());
    auto nima =
        run_scalar_model(*models.nima, std::move(*input), p.nima_input_name, p.nima_output_name);
    if (!nima) return std::unexpected(nima.error());
    scores.nima_score = *nima;
  }
  for (const NimaExtraModel& extra : models.nima_extras) {
    auto input = nima_inputs.input(nima_input_spec(extra.entry));
    if (!input) return std::unexpected(input.error());
    auto score = run_scalar_model(extra.session, std::move(*input), extra.entry.input_name,
                                  extra.entry.output_name);
    if (!score) return std::unexpected(score.error());
    scores.extra_scores.emplace_back(extra.entry.field, *score);
  }
  return scores;
}

}  // namespace vorpix
