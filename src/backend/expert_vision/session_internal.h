#pragma once
// Private to backend/expert_vision: the ONNX Runtime side of ModelSession,
// for the runners whose texts differ from the generic ones (DINOv2's are
// Chinese, the face models address outputs by position). Only
// expert_vision/*.cpp and their tests include this header.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "backend/expert_vision/model_session.h"
#include "backend/expert_vision/tensor.h"

namespace vorpix::expert_vision_internal {

/// The three failure prefixes of opening a session; each is followed by the
/// engine's message.
struct OpenTexts {
  std::string init;       // "初始化 ONNX Runtime 失败: "
  std::string configure;  // "配置 {label} ONNX Runtime 失败: "
  std::string load;       // "加载 {label} ONNX 失败: "
};

/// The texts of open_model_session for \p label.
OpenTexts open_texts(const std::string& label);

/// Opens \p model_file with the fixed settings and \p texts.
std::expected<ModelSession, std::string> open_session(const std::filesystem::path& model_file,
                                                      const std::string& label,
                                                      const OpenTexts& texts);

/// The failure prefixes of one run; each is followed by the engine's message.
struct RunTexts {
  std::string create;  // "create {label} input failed: "
  std::string run;     // "run {label} failed: "
};

/// Wraps \p input as a tensor over its own buffer (no copy) and runs the
/// session with it, bound to \p input_name or the first input; answers every
/// output in declared order.
std::expected<std::vector<Ort::Value>, std::string> run_session(
    const ModelSession& session, FloatTensor& input, const std::optional<std::string>& input_name,
    const RunTexts& texts);

/// The values of \p output as 32-bit floats, read in place (valid while the
/// value lives); fails with a message when it is not a float tensor.
std::expected<std::span<const float>, std::string> float_values(const Ort::Value& output);

/// Position of the first output named exactly \p name; none when there is
/// none (an empty name never matches).
std::optional<std::size_t> output_index(const ModelSession& session, std::string_view name);

/// Grants the runners of this folder the engine session itself.
struct SessionAccess {
  static Ort::Session& ort(const ModelSession& session);
  static ModelSession make(Ort::Session session, std::string label, std::vector<std::string> inputs,
                           std::vector<std::string> outputs);
};

}  // namespace vorpix::expert_vision_internal
