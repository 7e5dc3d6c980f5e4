#pragma once
// Where the expert models lie inside a model-component folder, and whether
// they are there. A file counts as present when the file system reports on
// its path (links followed; a folder of that name counts too); nothing is
// opened or read, except the quality profile by quality_models_usable.
//
//   if (insightface_models_present(expert_dir)) faces = load_insightface_models(expert_dir);
//   if (quality_models_usable(dir)) quality = load_expert_quality_models(dir);

#include <filesystem>
#include <string_view>

namespace vorpix {

// Paths relative to a component folder.
inline constexpr std::string_view kDinov2ModelFile = "models/dinov2-small.onnx";
inline constexpr std::string_view kFaceDetectorFile = "models/insightface/det_10g.onnx";
inline constexpr std::string_view kFaceRecognizerFile = "models/insightface/w600k_r50.onnx";
inline constexpr std::string_view kFaceLandmarkFile = "models/insightface/1k3d68.onnx";
inline constexpr std::string_view kMusiqModelFile = "models/quality/musiq.onnx";
inline constexpr std::string_view kClipiqaModelFile = "models/quality/clipiqa_plus.onnx";
inline constexpr std::string_view kNimaModelFile = "models/quality/nima_vgg16_ava.onnx";

/// True when something exists at \p path (links followed); false when its
/// metadata cannot be read.
bool model_file_present(const std::filesystem::path& path);

/// The detector, recognizer and landmark files, tested in that order.
bool insightface_models_present(const std::filesystem::path& component_dir);

/// The MUSIQ and then the CLIP-IQA+ file.
bool musiq_clipiqa_models_present(const std::filesystem::path& component_dir);

/// The standard NIMA file.
bool nima_legacy_model_present(const std::filesystem::path& component_dir);

/// The three extra NIMA files: inception (AVA), KonIQ, SPAQ, in that order.
bool nima_extra_models_present(const std::filesystem::path& component_dir);

/// musiq_clipiqa_models_present, and only then quality_preprocessor_accepted.
bool quality_models_usable(const std::filesystem::path& component_dir);

}  // namespace vorpix
