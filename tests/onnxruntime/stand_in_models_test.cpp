// The stand-in models of tests/fixtures/make_models.py open in ONNX Runtime
// and declare the input and output names, the output order and the shapes the
// expert models' loaders and runners address them by.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/model_fixtures.h"

namespace {

namespace fs = std::filesystem;
using vorpix::testing::model_fixture_dir;

// Opens each fixture model and compares its declared ports with a table of expected texts, without
// running inference. Inputs and outputs are read into a list in the model's own order, the list is
// flattened to one string, and a single comparison then covers names, order and shapes together.
struct Port {
  std::string name;
  std::vector<int64_t> shape;  // -1 for a dimension named at run time
};

std::vector<Port> ports(const Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<Port> out;
  const std::size_t n = inputs ? session.GetInputCount() : session.GetOutputCount();
  for (std::size_t i = 0; i < n; ++i) {
    // The name is owned by a smart pointer that frees it through the allocator at the end of each
    // pass, so push_back stores a std::string copy.
    auto name = inputs ? session.GetInputNameAllocated(i, allocator)
                       : session.GetOutputNameAllocated(i, allocator);
    // Kept in a variable because the tensor info taken from it is only a view into this object.
    auto type = inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i);
    out.push_back({name.get(), type.GetTensorTypeAndShapeInfo().GetShape()});
  }
  return out;
}

// A port "data" with shape 1, 3, 192, 192 becomes "data[1,3,192,192] ". Each port ends in a space,
// the last one too, which is why the expected texts do.
std::string describe(const std::vector<Port>& ports) {
  std::string s;
  for (const auto& p : ports) {
    s += p.name + "[";
    for (std::size_t i = 0; i < p.shape.size(); ++i) {
      s += (i ? "," : "") + std::to_string(p.shape[i]);
    }
    s += "] ";
  }
  return s;
}

TEST(StandInModels, DeclareTheNamesShapesAndOrderTheLoadersUse) {
  struct Case {
    const char* file;
    const char* inputs;
    const char* outputs;
  };
  // Free dimensions appear as -1, as in x[1,-1,3075]. The variants differ from the regular models
  // in their outputs: the detector lacks the three kps ports, and the others end in 127 instead of
  // 512 and 135 instead of 3309.
  const Case cases[] = {
      {"model_components/expert/models/dinov2-small.onnx", "pixel_values[1,3,224,224] ",
       "last_hidden_state[1,257,384] pooler_output[1,384] "},
      {"model_components/expert/models/insightface/det_10g.onnx", "input.1[1,3,640,640] ",
       "score_8[12800,1] score_16[3200,1] score_32[800,1] bbox_8[12800,4] bbox_16[3200,4] "
       "bbox_32[800,4] kps_8[12800,10] kps_16[3200,10] kps_32[800,10] "},
      {"model_components/expert/models/insightface/w600k_r50.onnx", "input.1[1,3,112,112] ",
       "683[1,512] "},
      {"model_components/expert/models/insightface/1k3d68.onnx", "data[1,3,192,192] ",
       "fc1[1,3309] "},
      {"model_components/expert-quality/models/quality/musiq.onnx", "x[1,-1,3075] ",
       "score[1,1] n_real[1] hse_sum[1] scale_sum[1] pixel_sum[1] N[1] "},
      {"model_components/expert-quality/models/quality/clipiqa_plus.onnx", "x[1,3,-1,-1] ",
       "score[1,1] mean[1] H[1] W[1] "},
      {"model_components/expert-quality/models/quality/nima_vgg16_ava.onnx", "input[1,3,224,224] ",
       "mean_score[1,1] "},
      {"model_components/expert-quality/models/quality/nima_inception_ava.onnx",
       "input[1,3,224,224] ", "mean_score[1,1] "},
      {"model_components/expert-quality/models/quality/nima_koniq.onnx", "input[1,3,224,224] ",
       "mean_score[1,1] "},
      {"model_components/expert-quality/models/quality/nima_spaq.onnx", "input[1,3,224,224] ",
       "mean_score[1,1] "},
      {"variants/det_6_outputs.onnx", "input.1[1,3,640,640] ",
       "score_8[12800,1] score_16[3200,1] score_32[800,1] bbox_8[12800,4] bbox_16[3200,4] "
       "bbox_32[800,4] "},
      {"variants/rec_127.onnx", "input.1[1,3,112,112] ", "683[1,127] "},
      {"variants/lmk_135.onnx", "data[1,3,192,192] ", "fc1[1,135] "},
  };
  const fs::path root = model_fixture_dir();
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "vorpix-test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = root / c.file;
    // Fixtures must stay below 1 MiB. file_size throws if the file is missing, and since this is
    // outside the try block, that ends the whole test.
    EXPECT_LT(fs::file_size(file), 1u << 20);
    try {
      Ort::SessionOptions options;
      Ort::Session session(env, file.c_str(), options);
      EXPECT_EQ(describe(ports(session, true)), c.inputs);
      EXPECT_EQ(describe(ports(session, false)), c.outputs);
    } catch (const Ort::Exception& e) {
      // ADD_FAILURE records the error without returning, so the remaining models are still
      // checked; SCOPED_TRACE names the file concerned.
      ADD_FAILURE() << e.what();
    }
  }
}

}  // namespace
