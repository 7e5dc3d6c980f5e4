/*
 * Opens ONNX Runtime sessions and runs them, turning engine exceptions into error texts. Opening
 * first obtains the shared, mutex-guarded engine environment, then sets the options, loads the
 * file and copies its input and output names next to the session. A scalar run goes from tensor
 * creation through the engine to an output picked by name or position, whose first float is
 * rounded. The steps rely on one order: results come back in the order of the stored names, so an
 * index into the names is also an index into the results.
 */
#include "backend/expert_vision/model_session.h"

#include <cmath>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "backend/expert_vision/session_internal.h"
#include "error/propagate.h"

namespace vorpix {

// The engine session beside what was read from it at opening. SessionAccess::make fills this by
// position, so the order of the fields matters: inputs and outputs have the same type, and
// swapping them would still compile.
struct ModelSession::Impl {
  Ort::Session session;
  std::string label;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

ModelSession::ModelSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is a complete type, since unique_ptr
// needs that to delete it. A moved-from session holds a null impl_, so its accessors must not be
// called.
ModelSession::ModelSession(ModelSession&&) noexcept = default;
ModelSession& ModelSession::operator=(ModelSession&&) noexcept = default;
ModelSession::~ModelSession() = default;

const std::string& ModelSession::label() const {
  return impl_->label;
}
const std::vector<std::string>& ModelSession::input_names() const {
  return impl_->inputs;
}
const std::vector<std::string>& ModelSession::output_names() const {
  return impl_->outputs;
}

namespace expert_vision_internal {
namespace {

// The engine's own log is not kept: its messages are dropped here.
void drop_engine_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// The one engine environment of the process. Made on the first open and
// deliberately never released: sessions may be released at any point up to
// exit, and the engine must outlive them.
std::mutex environment_mutex;
Ort::Env* environment = nullptr;

std::expected<Ort::Env*, std::string> engine_environment() {
  // Held through the creation too, so two threads opening their first models at once still end up
  // with one environment.
  std::lock_guard lock(environment_mutex);
  if (environment != nullptr) return environment;
  try {
    auto env =
        std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_VERBOSE, "default", drop_engine_log, nullptr);
    env->EnableTelemetryEvents();
    // Ownership is given up only after the steps above have succeeded. A throw before this point
    // frees the half-prepared environment and leaves the pointer null, so the next open tries
    // again.
    environment = env.release();
    return environment;
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::vector<std::string> port_names(const Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  const std::size_t n = inputs ? session.GetInputCount() : session.GetOutputCount();
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The engine hands out each name in memory that is freed when the local goes out of scope, so
    // the text is copied into a std::string.
    auto name = inputs ? session.GetInputNameAllocated(i, allocator)
                       : session.GetOutputNameAllocated(i, allocator);
    names.emplace_back(name.get());
  }
  return names;
}

}  // namespace

OpenTexts open_texts(const std::string& label) {
  return {"初始化 ONNX Runtime 失败: ", fmt::format("配置 {} ONNX Runtime 失败: ", label),
          fmt::format("加载 {} ONNX 失败: ", label)};
}

std::expected<ModelSession, std::string> open_session(const std::filesystem::path& model_file,
                                                      const std::string& label,
                                                      const OpenTexts& texts) {
  VORPIX_ASSIGN_OR_RETURN(auto env, engine_environment(), texts.init + _);
  std::optional<Ort::SessionOptions> options;
  try {
    options.emplace();
  } catch (const Ort::Exception& e) {
    return std::unexpected(texts.init + e.what());
  }
  try {
    // The engine picks its execution providers under this policy; where the
    // policy cannot be set it falls back to its defaults, which still work.
    options->SetEpSelectionPolicy(OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY);
  } catch (const Ort::Exception&) {
  }
  try {
    options->SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
  } catch (const Ort::Exception& e) {
    return std::unexpected(texts.configure + e.what());
  }
  std::error_code ec;
  // The error_code overload answers false when the path cannot be examined, so that case is
  // reported as a missing file too.
  if (!std::filesystem::exists(model_file, ec)) {
    return std::unexpected(
        fmt::format("{}File at `{}` does not exist", texts.load, model_file.string()));
  }
  try {
    Ort::Session session(*env, model_file.c_str(), *options);
    auto inputs = port_names(session, true);
    auto outputs = port_names(session, false);
    return SessionAccess::make(std::move(session), label, std::move(inputs), std::move(outputs));
  } catch (const Ort::Exception& e) {
    return std::unexpected(texts.load + e.what());
  }
}

std::expected<std::vector<Ort::Value>, std::string> run_session(
    const ModelSession& session, FloatTensor& input, const std::optional<std::string>& input_name,
    const RunTexts& texts) {
  std::optional<Ort::Value> tensor;
  try {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor borrows input.values without copying, so the caller's FloatTensor must stay alive
    // and unchanged until Run returns. The engine throws here when the buffer is too small for the
    // shape, such as 5 values for 1 x 3 x 4 x 4, which needs 48.
    tensor.emplace(Ort::Value::CreateTensor<float>(memory, input.values.data(), input.values.size(),
                                                   input.shape.data(), input.shape.size()));
  } catch (const Ort::Exception& e) {
    return std::unexpected(texts.create + e.what());
  }
  const auto& inputs = session.input_names();
  if (!input_name && inputs.empty()) return std::unexpected(texts.run + "the model has no inputs");
  const char* in_name = input_name ? input_name->c_str() : inputs.front().c_str();
  // All declared outputs are requested, in their declared order, so that output_index can address
  // the results. The pointers refer to strings held by the session and stay valid through the run.
  std::vector<const char*> out_names;
  for (const auto& name : session.output_names()) out_names.push_back(name.c_str());
  try {
    return SessionAccess::ort(session).Run(Ort::RunOptions{nullptr}, &in_name, &*tensor, 1,
                                           out_names.data(), out_names.size());
  } catch (const Ort::Exception& e) {
    return std::unexpected(texts.run + e.what());
  }
}

std::expected<std::span<const float>, std::string> float_values(const Ort::Value& output) {
  try {
    if (!output.IsTensor()) return std::unexpected(std::string("the output is not a tensor"));
    const auto info = output.GetTensorTypeAndShapeInfo();
    const auto type = info.GetElementType();
    // GetTensorData does not convert elements, so without this test 64-bit integers, say, would be
    // read as float bits.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return std::unexpected(fmt::format(
          "expected a tensor of 32-bit floats, found element type {}", static_cast<int>(type)));
    }
    const std::size_t count = info.GetElementCount();
    // The span points into the output's own memory, so the Ort::Value must outlive it.
    return std::span<const float>(output.GetTensorData<float>(), count);
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<std::size_t> output_index(const ModelSession& session, std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto& outputs = session.output_names();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i] == name) return i;
  }
  return std::nullopt;
}

// Gives a mutable engine session from a const ModelSession: const does not reach through the
// unique_ptr, and the engine's Run is a non-const member.
Ort::Session& SessionAccess::ort(const ModelSession& session) {
  return session.impl_->session;
}

ModelSession SessionAccess::make(Ort::Session session, std::string label,
                                 std::vector<std::string> inputs,
                                 std::vector<std::string> outputs) {
  return ModelSession(std::make_unique<ModelSession::Impl>(ModelSession::Impl{
      std::move(session), std::move(label), std::move(inputs), std::move(outputs)}));
}

}  // namespace expert_vision_internal

namespace evi = expert_vision_internal;

std::expected<ModelSession, std::string> open_model_session(const std::filesystem::path& model_file,
                                                            const std::string& label) {
  return evi::open_session(model_file, label, evi::open_texts(label));
}

std::expected<double, std::string> run_scalar_model(const ModelSession& session, FloatTensor input,
                                                    const std::optional<std::string>& input_name,
                                                    const std::optional<std::string>& output_name) {
  const std::string& label = session.label();
  VORPIX_ASSIGN_OR_RETURN(auto outputs,
                          evi::run_session(session, input, input_name,
                                           {fmt::format("create {} input failed: ", label),
                                            fmt::format("run {} failed: ", label)}));
  if (outputs.empty()) return std::unexpected(fmt::format("{} produced no outputs", label));
  std::size_t index = 0;
  if (output_name) {
    auto found = evi::output_index(session, *output_name);
    if (!found) {
      return std::unexpected(fmt::format("{} output missing field: {}", label, *output_name));
    }
    index = *found;
  }
  VORPIX_ASSIGN_OR_RETURN(auto values, evi::float_values(outputs[index]),
                          fmt::format("read {} output failed: {}", label, _));
  if (values.empty()) return std::unexpected(fmt::format("{} output is empty", label));
  return round_half_away(static_cast<double>(values.front()), 4);
}

// decimals must lie in 0 to 5, the indexes of kScale. std::round takes halves away from zero
// whatever the rounding mode: -0.125 at two decimals becomes -12.5, then -13, then -0.13.
double round_half_away(double value, int decimals) {
  static constexpr double kScale[] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0};
  const double scale = kScale[decimals];
  return std::round(value * scale) / scale;
}

}  // namespace vorpix
