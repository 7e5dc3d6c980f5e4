/*
 * Answers whether model files lie under a component folder, by building each path and asking the
 * file system about it. The checks for a set of files share one loop that stops at the first
 * missing one, so a caller learns that a set is incomplete but not which file is lacking. Only the
 * quality check goes further and consults the preprocessor profile.
 */
#include "backend/expert_vision/model_files.h"

#include <initializer_list>
#include <system_error>

#include "backend/expert_vision/quality_profile.h"

namespace vorpix {
namespace {

bool all_present(const std::filesystem::path& dir, std::initializer_list<std::string_view> files) {
  for (auto file : files) {
    if (!model_file_present(dir / file)) return false;
  }
  return true;
}

}  // namespace

bool model_file_present(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload reports trouble through ec instead of throwing. ec is tested as well
  // as the status because a status of unknown type counts as existing.
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

bool insightface_models_present(const std::filesystem::path& component_dir) {
  return all_present(component_dir, {kFaceDetectorFile, kFaceRecognizerFile, kFaceLandmarkFile});
}

bool musiq_clipiqa_models_present(const std::filesystem::path& component_dir) {
  return all_present(component_dir, {kMusiqModelFile, kClipiqaModelFile});
}

bool nima_legacy_model_present(const std::filesystem::path& component_dir) {
  return model_file_present(component_dir / kNimaModelFile);
}

bool nima_extra_models_present(const std::filesystem::path& component_dir) {
  return all_present(component_dir,
                     {"models/quality/nima_inception_ava.onnx", "models/quality/nima_koniq.onnx",
                      "models/quality/nima_spaq.onnx"});
}

bool quality_models_usable(const std::filesystem::path& component_dir) {
  return musiq_clipiqa_models_present(component_dir) &&
         quality_preprocessor_accepted(component_dir);
}

}  // namespace vorpix
