#pragma once
// The DINOv2 image embedding that groups photos by meaning: the photo is
// resized so that its shorter side reaches `resize_shorter` (Catmull-Rom),
// centre-cropped to the model's input, normalised per channel, run once, and
// the chosen output is cut to `embedding_dim` values and scaled to unit
// length. The model and its profile `preprocessor.json` come from the
// installed `expert` component.
//
//   auto model = load_dinov2_model(expert_dir);
//   if (!model) return fail(model.error());            // "Expert 组件缺少 DINOv2 ONNX 文件：…"
//   auto embedding = embed_dinov2(*model, photo);      // 384 floats, length 1

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/expert_vision/model_session.h"
#include "backend/expert_vision/tensor.h"
#include "backend/imaging/image.h"

namespace vorpix {

/// The contents of `preprocessor.json`; every key is optional.
struct Dinov2Preprocessor {
  std::uint32_t resize_shorter = 256;
  std::uint32_t input_width = 224;
  std::uint32_t input_height = 224;
  std::array<float, 3> mean = kImageNetMean;
  std::array<float, 3> std = kImageNetStd;
  std::optional<std::string> input_name;   ///< none: the model's first input
  std::optional<std::string> output_name;  ///< none: the model's first output
  std::uint64_t embedding_dim = 384;

  bool operator==(const Dinov2Preprocessor&) const = default;
};

/// The loaded model of one analysis run.
struct Dinov2Model {
  ModelSession session;
  Dinov2Preprocessor preprocessor;
};

/// Parses a profile text strictly (an object, or an array of at most eight
/// values in declared order); fails with the reader's message and position.
std::expected<Dinov2Preprocessor, std::string> parse_dinov2_preprocessor(std::string_view text);

/// Loads `models/dinov2-small.onnx` and `preprocessor.json` (defaults when
/// absent) from \p component_dir. Fails with "Expert 组件缺少 DINOv2 ONNX 文件：…",
/// "读取 DINOv2 preprocessor.json 失败: …", "解析 DINOv2 preprocessor.json 失败: …",
/// or the session texts ("加载 DINOv2 ONNX 失败: …"); the model file is checked
/// before the profile, both before the engine is asked.
std::expected<Dinov2Model, std::string> load_dinov2_model(
    const std::filesystem::path& component_dir);

/// Where the photo is resized to and where the input is cut from.
struct Dinov2Geometry {
  std::uint32_t resized_width = 0;
  std::uint32_t resized_height = 0;
  std::uint32_t left = 0;
  std::uint32_t top = 0;
};

/// The resized size and crop origin for a \p width x \p height photo; fails
/// with "DINOv2 预处理尺寸不能为 0" or "DINOv2 预处理尺寸不能超过 8192" for the
/// profile's sizes. 4000 x 3000 with the defaults: 341 x 256, crop at (58, 16).
std::expected<Dinov2Geometry, std::string> dinov2_geometry(const Dinov2Preprocessor& profile,
                                                           std::uint32_t width,
                                                           std::uint32_t height);

/// The model input [1, 3, input_height, input_width] for \p photo: the crop,
/// each byte as (byte / 255 − mean) / std. Fails as dinov2_geometry, or with
/// "DINOv2 预处理 std 不能为 0".
std::expected<FloatTensor, std::string> dinov2_input(const Dinov2Preprocessor& profile,
                                                     const DecodedImage& photo);

/// The first \p dim of \p values scaled to unit length (norm summed in 64
/// bits). Fails with "DINOv2 输出维度不足：{n} < {dim}" when there are fewer,
/// and with "DINOv2 输出零向量" when the norm is below 1e-8 or not finite.
std::expected<std::vector<float>, std::string> dinov2_embedding(std::span<const float> values,
                                                                std::uint64_t dim);

/// All of \p values scaled to unit length; fails with "DINOv2 输出零向量" when
/// the norm is below 1e-8 or not finite (the face embeddings share the rule).
std::expected<std::vector<float>, std::string> unit_length(std::span<const float> values);

/// The photo's embedding: `embedding_dim` floats of length 1. The run texts
/// are "创建 DINOv2 输入失败: …", "运行 DINOv2 失败: …", "DINOv2 输出缺少字段: …"
/// and "读取 DINOv2 输出失败: …". The model stays usable after a failure.
std::expected<std::vector<float>, std::string> embed_dinov2(const Dinov2Model& model,
                                                            const DecodedImage& photo);

}  // namespace vorpix
