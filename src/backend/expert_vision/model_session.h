#pragma once
// Opening a model file as an inference session and running it. Every model
// of this folder goes through here: one process-wide engine environment, the
// same session settings for every model, input tensors read in place, and
// every engine failure turned into a text that names the model ("run MUSIQ
// failed: ..."). A session is used by one thread at a time; a failed run
// leaves it usable.
//
//   VORPIX_ASSIGN_OR_RETURN(
//       ModelSession nima,
//       open_model_session(dir / "models/quality/nima_vgg16_ava.onnx", "NIMA"));
//   // a failure reads "加载 NIMA ONNX 失败: ..."
//   auto score = run_scalar_model(nima, std::move(input), std::nullopt, std::nullopt);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/expert_vision/tensor.h"

namespace vorpix {

namespace expert_vision_internal {
struct SessionAccess;
}

/// An open model: the engine session with the names of the model's inputs
/// and outputs (declared order), and the label its error texts carry.
/// Released when dropped.
class ModelSession {
 public:
  ModelSession(ModelSession&&) noexcept;
  ModelSession& operator=(ModelSession&&) noexcept;
  ~ModelSession();

  /// The short display name given at opening ("MUSIQ", "InsightFace detector").
  const std::string& label() const;
  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;

 private:
  friend struct expert_vision_internal::SessionAccess;
  struct Impl;
  explicit ModelSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Opens \p model_file with the fixed settings; fails with "初始化 ONNX Runtime
/// 失败: …", "配置 {label} ONNX Runtime 失败: …" or "加载 {label} ONNX 失败: …"
/// (a missing file: "File at `path` does not exist", the engine is not asked).
std::expected<ModelSession, std::string> open_model_session(const std::filesystem::path& model_file,
                                                            const std::string& label);

/// Runs \p session on \p input, bound to \p input_name or the model's first
/// input, and answers the first value of the output named \p output_name (an
/// exact match; none: the first output), widened to 64 bits and rounded to
/// four decimals (halves away from zero). Fails with "create {label} input
/// failed: …", "run {label} failed: …", "{label} produced no outputs",
/// "{label} output missing field: {name}" (an empty name matches nothing),
/// "read {label} output failed: …" (not a float tensor) or "{label} output is
/// empty". The input is consumed.
std::expected<double, std::string> run_scalar_model(const ModelSession& session, FloatTensor input,
                                                    const std::optional<std::string>& input_name,
                                                    const std::optional<std::string>& output_name);

/// \p value widened to 64 bits, rounded to \p decimals places with halves away
/// from zero: round_half_away(0.12344f, 4) == 0.1234.
double round_half_away(double value, int decimals);

}  // namespace vorpix
