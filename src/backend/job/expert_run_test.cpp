#include "backend/job/expert_run.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/llm_provider/provider_settings.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::copy_component;
using testing::TempDir;

class ExpertSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir_.str("config").c_str(), 1);
    copy_component(expert_, "expert");
    copy_component(quality_, "expert-quality");
  }

  ExpertSetUpInputs inputs(const std::string& engine) const {
    return {expert_, quality_, engine, paths_, std::nullopt};
  }

  std::expected<ExpertEngine, std::string> load(const ExpertSetUpInputs& in) {
    warnings_.clear();
    return load_expert_engine(in, [&](const std::string& w) { warnings_.push_back(w); });
  }

  void save_provider() {
    SaveProviderRequest form;
    form.protocol = LlmProtocol::openai_chat_completions;
    form.base_url = "http://127.0.0.1:9/v1";
    form.api_key = "sk-test-0123456789";
    form.model = "saved-model";
    ASSERT_TRUE(save_provider_config(paths_, form).has_value());
  }

  TempDir dir_;
  fs::path expert_ = dir_ / "expert";
  fs::path quality_ = dir_ / "expert-quality";
  ProviderPaths paths_ = provider_paths(dir_ / "llm_provider");
  std::vector<std::string> warnings_;
};

TEST_F(ExpertSetUp, EveryModelLoadedAndTheProviderResolved) {
  save_provider();
  ExpertSetUpInputs in = inputs("riviro");
  in.llm_model = "vision-2";
  const auto engine = load(in);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_TRUE(engine->models.faces.has_value());
  EXPECT_TRUE(engine->models.quality.has_value());
  ASSERT_TRUE(engine->provider.has_value());
  EXPECT_EQ(engine->provider->config.model, "vision-2") << "the request's model wins";
  EXPECT_TRUE(warnings_.empty());

  const auto expert = load(inputs("expert"));
  ASSERT_TRUE(expert.has_value()) << expert.error();
  EXPECT_FALSE(expert->provider.has_value()) << "only riviro asks for the provider";
}

TEST_F(ExpertSetUp, TextsPerEngineAndMissingFile) {
  struct Case {
    const char* name;
    std::function<void(ExpertSetUpInputs&)> change;
    std::string expert;  // empty: the set-up succeeds
    std::string riviro;
  };
  const std::string kNotInstalled = "模型组件 expert 尚未安装";
  const std::vector<Case> cases = {
      {"component not installed",
       [&](ExpertSetUpInputs& in) { in.expert_dir = std::unexpected(kNotInstalled); },
       kNotInstalled, "Riviro 模式需要先安装 Expert DINOv2 + 人脸组件: " + kNotInstalled},
      {"DINOv2 file missing",
       [&](ExpertSetUpInputs&) { fs::remove(expert_ / "models/dinov2-small.onnx"); },
       "Expert 组件缺少 DINOv2 ONNX 文件：", "Expert 组件缺少 DINOv2 ONNX 文件："},
      {"a face model file missing",
       [&](ExpertSetUpInputs&) { fs::remove(expert_ / "models/insightface/1k3d68.onnx"); }, "",
       "Riviro 模式需要 Expert 人脸组件：det_10g / w600k_r50 / 1k3d68"},
      {"a face model that does not load",
       [&](ExpertSetUpInputs&) {
         testing::use_variant(expert_, "models/insightface/w600k_r50.onnx", "garbage.onnx");
       },
       "", "Riviro 模式需要可用的人脸组件，当前加载失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string engine_name : {"expert", "riviro"}) {
      fs::remove_all(expert_);
      copy_component(expert_, "expert");
      save_provider();
      ExpertSetUpInputs in = inputs(engine_name);
      c.change(in);
      const auto engine = load(in);
      const std::string& want = engine_name == "expert" ? c.expert : c.riviro;
      if (want.empty()) {
        ASSERT_TRUE(engine.has_value()) << engine_name << ": " << engine.error();
        EXPECT_FALSE(engine->models.faces.has_value()) << engine_name << ": goes on without faces";
      } else {
        ASSERT_FALSE(engine.has_value()) << engine_name;
        EXPECT_TRUE(engine.error().starts_with(want)) << engine_name << ": " << engine.error();
        if (std::string(c.name) == "component not installed") {
          EXPECT_EQ(engine.error(), want) << engine_name << ": the text unchanged";
        }
      }
    }
  }
}

TEST_F(ExpertSetUp, FaceChecksComeBeforeTheProvider) {
  // No provider saved: riviro without face files names the faces.
  fs::remove(expert_ / "models/insightface/det_10g.onnx");
  const auto engine = load(inputs("riviro"));
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error(), "Riviro 模式需要 Expert 人脸组件：det_10g / w600k_r50 / 1k3d68");

  fs::remove_all(expert_);
  copy_component(expert_, "expert");
  const auto no_provider = load(inputs("riviro"));
  ASSERT_FALSE(no_provider.has_value());
  EXPECT_EQ(no_provider.error(), "请先配置 AI 服务商");
}

TEST_F(ExpertSetUp, QualityModelsAreOptional) {
  // No quality folder, or one without its files: silently none.
  ExpertSetUpInputs none = inputs("expert");
  none.quality_dir.reset();
  auto engine = load(none);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_FALSE(engine->models.quality.has_value());
  EXPECT_TRUE(warnings_.empty());

  fs::remove(quality_ / "models/quality/musiq.onnx");
  engine = load(inputs("expert"));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_FALSE(engine->models.quality.has_value());
  EXPECT_TRUE(warnings_.empty());

  // Present but failing to load: a warning, and the run goes on.
  testing::use_variant(quality_, "models/quality/musiq.onnx", "garbage.onnx");
  engine = load(inputs("expert"));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_FALSE(engine->models.quality.has_value());
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_TRUE(
      warnings_[0].starts_with("Expert 质量模型暂不可用，继续使用 DINOv2/人脸能力: 加载 MUSIQ"))
      << warnings_[0];
}

}  // namespace
}  // namespace vorpix
