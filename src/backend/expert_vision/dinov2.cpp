/*
 * Turns a decoded photo into a unit-length embedding. Loading checks for the model file, reads the
 * optional profile over built-in defaults and opens a session; both then travel together in one
 * model value. For each photo the profile gives a resize and crop geometry, the crop becomes a
 * planar float tensor, the session runs it, and the start of one output is normalised. Failures
 * are returned as text, and the profile's sizes and std are checked per photo, not at load.
 */
#include "backend/expert_vision/dinov2.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "backend/expert_vision/catmull_rom.h"
#include "backend/expert_vision/model_files.h"
#include "backend/expert_vision/profile_internal.h"
#include "backend/expert_vision/session_internal.h"
#include "error/propagate.h"
#include "json/json_read.h"

namespace vorpix {
namespace {

namespace evi = expert_vision_internal;

std::expected<Dinov2Preprocessor, std::string> read_profile(const JsonValue& value) {
  JsonRecord rec(value, "Dinov2Preprocessor",
                 {"resize_shorter", "input_width", "input_height", "mean", "std", "input_name",
                  "output_name", "embedding_dim"},
                 0);
  // The defaults live in the struct's member initialisers: each field is passed back in as its own
  // fallback, so a missing key leaves it unchanged.
  Dinov2Preprocessor p;
  p.resize_shorter = rec.defaulted("resize_shorter", read_json_u32, p.resize_shorter);
  p.input_width = rec.defaulted("input_width", read_json_u32, p.input_width);
  p.input_height = rec.defaulted("input_height", read_json_u32, p.input_height);
  p.mean = rec.defaulted("mean", evi::read_json_triple, p.mean);
  p.std = rec.defaulted("std", evi::read_json_triple, p.std);
  // An explicit null is accepted for the two names and means the same as a missing key. The sizes
  // above refuse null.
  p.input_name = rec.nullable("input_name", read_json_string);
  p.output_name = rec.nullable("output_name", read_json_string);
  p.embedding_dim = rec.defaulted("embedding_dim", read_json_u64, p.embedding_dim);
  // The reads above return plain values, so a failed one can surface as an error only here.
  return rec.finish(std::move(p));
}

// A float product as an unsigned 32-bit size, saturating (NaN and negatives give 0).
std::uint32_t saturate_u32(float v) {
  // Written as a negated comparison because NaN compares false with everything; `v <= 0` would let
  // it through to the cast.
  if (!(v > 0.0f)) return 0;
  // The bound is 2^32, which a float holds exactly, while 2^32 - 1 would round up to it. Casting a
  // float at or above it to 32 bits is undefined, so this test must come before the cast.
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::expected<Dinov2Preprocessor, std::string> parse_dinov2_preprocessor(std::string_view text) {
  return read_json_text(text, read_profile);
}

std::expected<Dinov2Model, std::string> load_dinov2_model(
    const std::filesystem::path& component_dir) {
  const auto model_file = component_dir / kDinov2ModelFile;
  if (!model_file_present(model_file)) {
    return std::unexpected("Expert 组件缺少 DINOv2 ONNX 文件：" + model_file.string());
  }
  Dinov2Preprocessor profile;
  VORPIX_ASSIGN_OR_RETURN(auto text, evi::read_profile_text(component_dir / "preprocessor.json"),
                          "读取 DINOv2 preprocessor.json 失败: " + _);
  // No text means there is no profile file, and the defaults stand. A file that exists but can't
  // be read has already returned above.
  if (text) {
    VORPIX_ASSIGN_OR_RETURN(auto parsed, parse_dinov2_preprocessor(*text),
                            "解析 DINOv2 preprocessor.json 失败: " + _);
    profile = std::move(parsed);
  }
  VORPIX_ASSIGN_OR_RETURN(
      auto session,
      evi::open_session(
          model_file, "DINOv2",
          {"初始化 ONNX Runtime 失败: ", "配置 ONNX Runtime 失败: ", "加载 DINOv2 ONNX 失败: "}));
  return Dinov2Model{std::move(session), std::move(profile)};
}

std::expected<Dinov2Geometry, std::string> dinov2_geometry(const Dinov2Preprocessor& p,
                                                           std::uint32_t width,
                                                           std::uint32_t height) {
  if (p.resize_shorter == 0 || p.input_width == 0 || p.input_height == 0) {
    return std::unexpected(std::string("DINOv2 预处理尺寸不能为 0"));
  }
  const std::uint32_t cap = evi::kMaxProfileSize;
  if (p.resize_shorter > cap || p.input_width > cap || p.input_height > cap) {
    return std::unexpected(fmt::format("DINOv2 预处理尺寸不能超过 {}", cap));
  }
  // The divisor is at least 1, so a photo without pixels does not divide by zero. For 4000 x 3000
  // and 256 the scale is 256 / 3000 = 0.0853, and 4000 becomes 341.3, floored to 341.
  const float s = static_cast<float>(p.resize_shorter) /
                  static_cast<float>(std::max(std::min(width, height), 1u));
  Dinov2Geometry g;
  // Raising each side to the crop size keeps the subtractions below from wrapping and the crop
  // inside the resized image. The sides are raised separately, so a very small photo may lose its
  // proportions.
  g.resized_width =
      std::max(saturate_u32(std::floor(static_cast<float>(width) * s)), p.input_width);
  g.resized_height =
      std::max(saturate_u32(std::floor(static_cast<float>(height) * s)), p.input_height);
  // An odd margin puts the spare pixel on the right or bottom: (341 - 224) / 2 = 58 leaves 59 on
  // the right.
  g.left = (g.resized_width - p.input_width) / 2;
  g.top = (g.resized_height - p.input_height) / 2;
  return g;
}

std::expected<FloatTensor, std::string> dinov2_input(const Dinov2Preprocessor& p,
                                                     const DecodedImage& photo) {
  VORPIX_ASSIGN_OR_RETURN(auto g, dinov2_geometry(p, photo.width, photo.height));
  // Checked by magnitude, so a negative std passes, and before the resize, so a bad profile costs
  // no pixel work.
  for (float s : p.std) {
    if (std::fabs(s) < 1e-8f) return std::unexpected(std::string("DINOv2 预处理 std 不能为 0"));
  }
  const DecodedImage crop = resize_catmull_rom_crop(photo, g.resized_width, g.resized_height,
                                                    g.left, g.top, p.input_width, p.input_height);
  const std::size_t plane = std::size_t{p.input_width} * p.input_height;
  FloatTensor t{{1, 3, p.input_height, p.input_width}, std::vector<float>(plane * 3)};
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      // The crop is interleaved RGB, the tensor one plane per channel. With 224 x 224 a plane has
      // 50176 values, so channel 1 of pixel 0 moves from byte 1 to value 50176.
      t.values[c * plane + i] =
          (static_cast<float>(crop.pixels[i * 3 + c]) / 255.0f - p.mean[c]) / p.std[c];
    }
  }
  return t;
}

std::expected<std::vector<float>, std::string> unit_length(std::span<const float> values) {
  // The square of a large float overflows 32 bits, but fits easily in a double.
  double sum = 0.0;
  for (float v : values) sum += static_cast<double>(v) * static_cast<double>(v);
  const double norm = std::sqrt(sum);
  // A NaN or infinite value leaves no usable direction: refused like a zero
  // vector, so that the photo fails here with its text instead of handing
  // NaN values to the grouping, where they would end the whole run.
  if (!(norm >= 1e-8) || !std::isfinite(norm)) {
    return std::unexpected(std::string("DINOv2 输出零向量"));
  }
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = static_cast<float>(static_cast<double>(values[i]) / norm);
  }
  return out;
}

std::expected<std::vector<float>, std::string> dinov2_embedding(std::span<const float> values,
                                                                std::uint64_t dim) {
  // Compared in 64 bits before the narrowing cast below, so the cast can't lose anything. A dim of
  // 0 passes and ends as the zero-vector error, since an empty sum has norm 0.
  if (values.size() < dim) {
    return std::unexpected(fmt::format("DINOv2 输出维度不足：{} < {}", values.size(), dim));
  }
  return unit_length(values.first(static_cast<std::size_t>(dim)));
}

std::expected<std::vector<float>, std::string> embed_dinov2(const Dinov2Model& model,
                                                            const DecodedImage& photo) {
  const Dinov2Preprocessor& p = model.preprocessor;
  VORPIX_ASSIGN_OR_RETURN(auto input, dinov2_input(p, photo));
  VORPIX_ASSIGN_OR_RETURN(auto outputs,
                          evi::run_session(model.session, input, p.input_name,
                                           {"创建 DINOv2 输入失败: ", "运行 DINOv2 失败: "}));
  std::size_t index = 0;
  // An empty name still counts as a name and is looked up. Without a name, index 0 is used, which
  // needs at least one output.
  if (p.output_name) {
    auto found = evi::output_index(model.session, *p.output_name);
    if (!found) return std::unexpected("DINOv2 输出缺少字段: " + *p.output_name);
    index = *found;
  } else if (outputs.empty()) {
    return std::unexpected(std::string("读取 DINOv2 输出失败: the model produced no outputs"));
  }
  VORPIX_ASSIGN_OR_RETURN(auto values, evi::float_values(outputs[index]),
                          "读取 DINOv2 输出失败: " + _);
  return dinov2_embedding(values, p.embedding_dim);
}

}  // namespace vorpix
