// The ONNX Runtime C library is linked and usable: a model written at test
// time by python3-onnx runs with the device policy the expert models use.
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const OrtApi& ort() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *api;
}

// The text of a failed call, empty on success; the status is released.
std::string status_text(OrtStatus* status) {
  if (status == nullptr) return {};
  std::string text = ort().GetErrorMessage(status);
  ort().ReleaseStatus(status);
  return text.empty() ? std::string("(failure without a message)") : text;
}

template <typename T, void (*Release)(T*)>
struct Releaser {
  void operator()(T* p) const {
    if (p) Release(p);
  }
};
void release_env(OrtEnv* p) {
  ort().ReleaseEnv(p);
}
void release_options(OrtSessionOptions* p) {
  ort().ReleaseSessionOptions(p);
}
void release_session(OrtSession* p) {
  ort().ReleaseSession(p);
}
void release_memory_info(OrtMemoryInfo* p) {
  ort().ReleaseMemoryInfo(p);
}
void release_value(OrtValue* p) {
  ort().ReleaseValue(p);
}
void release_shape(OrtTensorTypeAndShapeInfo* p) {
  ort().ReleaseTensorTypeAndShapeInfo(p);
}
using Env = std::unique_ptr<OrtEnv, Releaser<OrtEnv, release_env>>;
using Options = std::unique_ptr<OrtSessionOptions, Releaser<OrtSessionOptions, release_options>>;
using Session = std::unique_ptr<OrtSession, Releaser<OrtSession, release_session>>;
using MemoryInfo = std::unique_ptr<OrtMemoryInfo, Releaser<OrtMemoryInfo, release_memory_info>>;
using Value = std::unique_ptr<OrtValue, Releaser<OrtValue, release_value>>;
using Shape =
    std::unique_ptr<OrtTensorTypeAndShapeInfo, Releaser<OrtTensorTypeAndShapeInfo, release_shape>>;

class OnnxRuntimeLink : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source = ::getenv("VORPIX_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "VORPIX_SOURCE_DIR is not set";
    std::string tmpl = (fs::temp_directory_path() / "vorpix-ort-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    model_ = dir_ / "matmul_add.onnx";

    // Debian's interpreter, which has python3-onnx, whatever python3 PATH finds.
    std::string script = (fs::path(source) / "tests/onnxruntime/make_model.py").string();
    std::string out = model_.string();
    std::array<char*, 4> argv = {const_cast<char*>("/usr/bin/python3"), script.data(), out.data(),
                                 nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "make_model.py failed";

    OrtEnv* env = nullptr;
    ASSERT_EQ(status_text(ort().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "vorpix-test", &env)), "");
    env_.reset(env);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Options efficient_options() {
    OrtSessionOptions* options = nullptr;
    EXPECT_EQ(status_text(ort().CreateSessionOptions(&options)), "");
    Options owned(options);
    EXPECT_EQ(status_text(ort().SessionOptionsSetEpSelectionPolicy(
                  options, OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY)),
              "");
    return owned;
  }

  fs::path dir_;
  fs::path model_;
  Env env_;
};

TEST_F(OnnxRuntimeLink, RunsAGeneratedModelWithTheEfficiencyPolicy) {
  Options options = efficient_options();
  OrtSession* session = nullptr;
  ASSERT_EQ(status_text(ort().CreateSession(env_.get(), model_.c_str(), options.get(), &session)),
            "");
  Session owned_session(session);

  OrtMemoryInfo* memory = nullptr;
  ASSERT_EQ(status_text(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)),
            "");
  MemoryInfo owned_memory(memory);

  std::array<float, 6> x = {1, 2, 3, 4, 5, 6};
  const std::array<int64_t, 2> shape = {2, 3};
  OrtValue* input = nullptr;
  ASSERT_EQ(status_text(ort().CreateTensorWithDataAsOrtValue(
                memory, x.data(), sizeof x, shape.data(), shape.size(),
                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input)),
            "");
  Value owned_input(input);

  const char* input_names[] = {"X"};
  const char* output_names[] = {"Y"};
  OrtValue* output = nullptr;
  ASSERT_EQ(
      status_text(ort().Run(session, nullptr, input_names, &input, 1, output_names, 1, &output)),
      "");
  Value owned_output(output);

  OrtTensorTypeAndShapeInfo* info = nullptr;
  ASSERT_EQ(status_text(ort().GetTensorTypeAndShape(output, &info)), "");
  Shape owned_info(info);
  size_t rank = 0;
  ASSERT_EQ(status_text(ort().GetDimensionsCount(info, &rank)), "");
  ASSERT_EQ(rank, 2u);
  std::array<int64_t, 2> dims{};
  ASSERT_EQ(status_text(ort().GetDimensions(info, dims.data(), dims.size())), "");
  EXPECT_EQ(dims, (std::array<int64_t, 2>{2, 2}));

  float* y = nullptr;
  ASSERT_EQ(status_text(ort().GetTensorMutableData(output, reinterpret_cast<void**>(&y))), "");
  // [[1 2 3] [4 5 6]] x [[1 2] [3 4] [5 6]] + [0.5 -1]
  EXPECT_FLOAT_EQ(y[0], 22.5f);
  EXPECT_FLOAT_EQ(y[1], 27.0f);
  EXPECT_FLOAT_EQ(y[2], 49.5f);
  EXPECT_FLOAT_EQ(y[3], 63.0f);
}

TEST_F(OnnxRuntimeLink, ReportsABrokenModelAsAnError) {
  fs::path broken = dir_ / "broken.onnx";
  {
    std::ifstream in(model_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(broken, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  Options options = efficient_options();
  OrtSession* session = nullptr;
  std::string error =
      status_text(ort().CreateSession(env_.get(), broken.c_str(), options.get(), &session));
  Session owned_session(session);
  EXPECT_NE(error, "");
  EXPECT_EQ(session, nullptr);
}

}  // namespace
