// The ONNX Runtime library is linked and usable through its own C++ wrapper: a
// model written at test time by python3-onnx runs with the device policy the
// expert models use, and a broken model file is reported, not crashed on.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// Generates a small model with a Python child process, then opens it through ONNX Runtime's C++
// API under the maximum-efficiency device policy. One test runs it on known numbers; the other
// cuts the file in half and expects an exception with a message. The declaration below lets the
// child inherit the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vorpix::testing::read_bytes;
using vorpix::testing::TempDir;
using vorpix::testing::write_bytes;

class OnnxRuntimeLink : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so no test works with a model
  // that wasn't made.
  void SetUp() override {
    const char* source = ::getenv("VORPIX_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "VORPIX_SOURCE_DIR is not set";
    model_ = dir_ / "matmul_add.onnx";

    // Debian's interpreter, which has python3-onnx, whatever python3 PATH finds.
    std::string script = (fs::path(source) / "tests/onnxruntime/make_model.py").string();
    std::string out = model_.string();
    // posix_spawn wants mutable, null-terminated arguments. The pointers lead into the local
    // strings, which must stay alive until the call returns.
    std::array<char*, 4> argv = {const_cast<char*>("/usr/bin/python3"), script.data(), out.data(),
                                 nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code means something only if the child exited normally; one killed by a signal
    // fails the first half.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "make_model.py failed";
  }

  static Ort::SessionOptions efficient_options() {
    Ort::SessionOptions options;
    options.SetEpSelectionPolicy(OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY);
    return options;
  }

  TempDir dir_;
  fs::path model_;
  // The environment must outlive every session made from it; sessions are locals of the test
  // bodies.
  Ort::Env env_{ORT_LOGGING_LEVEL_WARNING, "vorpix-test"};
};

TEST_F(OnnxRuntimeLink, RunsAGeneratedModelWithTheEfficiencyPolicy) {
  try {
    Ort::Session session(env_, model_.c_str(), efficient_options());
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

    std::array<float, 6> x = {1, 2, 3, 4, 5, 6};
    const std::array<int64_t, 2> shape = {2, 3};
    // The tensor refers to x's memory without copying it, so x has to stay alive until Run
    // returns.
    Ort::Value input =
        Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
    const char* input_names[] = {"X"};
    const char* output_names[] = {"Y"};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);

    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].GetTensorTypeAndShapeInfo().GetShape(), (std::vector<int64_t>{2, 2}));
    const float* y = outputs[0].GetTensorData<float>();
    // [[1 2 3] [4 5 6]] x [[1 2] [3 4] [5 6]] + [0.5 -1]
    EXPECT_FLOAT_EQ(y[0], 22.5f);
    // Row one, column two: 1*2 + 2*4 + 3*6 = 28, minus 1 gives 27. Results are stored row by row.
    EXPECT_FLOAT_EQ(y[1], 27.0f);
    EXPECT_FLOAT_EQ(y[2], 49.5f);
    EXPECT_FLOAT_EQ(y[3], 63.0f);
  } catch (const Ort::Exception& e) {
    FAIL() << e.what();
  }
}

TEST_F(OnnxRuntimeLink, ReportsABrokenModelAsAnError) {
  const fs::path broken = dir_ / "broken.onnx";
  const std::string bytes = read_bytes(model_);
  ASSERT_FALSE(bytes.empty());
  write_bytes(broken, bytes.substr(0, bytes.size() / 2));

  std::string error;
  try {
    Ort::Session session(env_, broken.c_str(), efficient_options());
  } catch (const Ort::Exception& e) {
    error = e.what();
  }
  // The text stays empty if the session opens, so a truncated model that loads fails here.
  EXPECT_NE(error, "");
}

}  // namespace
