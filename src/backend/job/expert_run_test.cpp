/*
 * Checks the set-up of the expert and riviro engines and the photo-by-photo run, on component
 * folders copied into a temporary directory. The set-up tests change an input or a model file,
 * load the engine, and look at the models, the error text or the warnings that come back. The run
 * tests write small JPEGs and pass a loaded engine to analyze_entries_one_by_one with a fresh
 * shared state. They check how long each photo's memory is held, what is skipped, and that a
 * failing photo ends the run instead of blocking it.
 */
#include "backend/job/expert_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backend/job/analysis_run.h"
#include "backend/llm_provider/provider_settings.h"
#include "backend/state/shared_state.h"
#include "support/imaging_fixtures.h"
#include "support/model_fixtures.h"
#include "support/pipe_guard.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::copy_component;
using testing::TempDir;

// Every test works on its own copies of both component folders, so it may delete or swap model
// files without affecting another test.
class ExpertSetUp : public ::testing::Test {
 protected:
  // The environment variable belongs to the whole process, so it is set again for each test, whose
  // temporary directory is a new one.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir_.str("config").c_str(), 1);
    copy_component(expert_, "expert");
    copy_component(quality_, "expert-quality");
  }

  // Both components present and no model override; a test edits the returned copy to describe its
  // own case.
  ExpertSetUpInputs inputs(const std::string& engine) const {
    return {expert_, quality_, engine, paths_, std::nullopt};
  }

  // Clears the warnings first, so warnings_ holds only those of the latest load.
  std::expected<ExpertEngine, std::string> load(const ExpertSetUpInputs& in) {
    warnings_.clear();
    return load_expert_engine(in, [&](const std::string& w) { warnings_.push_back(w); });
  }

  // The address is on the loopback interface, so a review that tries it stays on this machine. A
  // failed assertion in here leaves only this helper, and the calling test goes on.
  void save_provider() {
    SaveProviderRequest form;
    form.protocol = LlmProtocol::openai_chat_completions;
    form.base_url = "http://127.0.0.1:9/v1";
    form.api_key = "sk-test-0123456789";
    form.model = "saved-model";
    ASSERT_TRUE(save_provider_config(paths_, form).has_value());
  }

  // Must stay the first member: the three paths below are built from it, and members are
  // initialised in declaration order.
  TempDir dir_;
  fs::path expert_ = dir_ / "expert";
  fs::path quality_ = dir_ / "expert-quality";
  ProviderPaths paths_ = provider_paths(dir_ / "llm_provider");
  std::vector<std::string> warnings_;
};

TEST_F(ExpertSetUp, EveryModelLoadedAndTheProviderResolved) {
  save_provider();
  ExpertSetUpInputs in = inputs("riviro");
  // Differs from the saved "saved-model", so the check below can tell which of the two was used.
  in.llm_model = "vision-2";
  const auto engine = load(in);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_TRUE(engine->models.faces.has_value());
  EXPECT_TRUE(engine->models.quality.has_value());
  ASSERT_TRUE(engine->provider.has_value());
  EXPECT_EQ(engine->provider->config.model, "vision-2") << "the request's model wins";
  EXPECT_TRUE(warnings_.empty());

  // The provider is still saved at this point, so its absence from this engine comes from the
  // engine name and not from missing settings.
  const auto expert = load(inputs("expert"));
  ASSERT_TRUE(expert.has_value()) << expert.error();
  EXPECT_FALSE(expert->provider.has_value()) << "only riviro asks for the provider";
}

TEST_F(ExpertSetUp, TextsPerEngineAndMissingFile) {
  // One change to the set-up, and the start of the error text each engine must answer with after
  // it.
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
         // The file is present but does not load, so riviro gets a different text here than for
         // the missing file above.
         testing::use_variant(expert_, "models/insightface/w600k_r50.onnx", "garbage.onnx");
       },
       "", "Riviro 模式需要可用的人脸组件，当前加载失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string engine_name : {"expert", "riviro"}) {
      // The previous pass may have deleted or replaced a model file, so each pass starts from a
      // fresh copy.
      fs::remove_all(expert_);
      copy_component(expert_, "expert");
      save_provider();
      ExpertSetUpInputs in = inputs(engine_name);
      // Has to come after the copy and before the load, since a change edits either the inputs or
      // the files on disk.
      c.change(in);
      const auto engine = load(in);
      const std::string& want = engine_name == "expert" ? c.expert : c.riviro;
      // In the table only the expert engine has empty texts, both for face model trouble, which it
      // survives by running without faces.
      if (want.empty()) {
        ASSERT_TRUE(engine.has_value()) << engine_name << ": " << engine.error();
        EXPECT_FALSE(engine->models.faces.has_value()) << engine_name << ": goes on without faces";
      } else {
        ASSERT_FALSE(engine.has_value()) << engine_name;
        EXPECT_TRUE(engine.error().starts_with(want)) << engine_name << ": " << engine.error();
        // The other texts are compared by their start, as details may follow; here nothing may be
        // added.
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

  // With the face files back, the provider is the only thing still lacking, so its text comes up.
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

  // The folder still exists but a model file is gone, which counts as having no quality models and
  // gives no warning.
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

// Watches a run's photos at the gate: how many are held at once, and
// whether each is held until its event is recorded. When a photo is let go
// it gives the next one a moment to come in first, so that a next photo
// prepared ahead is seen beside it.
struct HeldPhotos {
  // Guards the counters below, since photos come in on the helper thread while another thread may
  // be letting one go. entered only grows, held goes up and down, and most is the highest held has
  // been.
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  int held = 0;
  int most = 0;
  int let_go_before_recorded = 0;

  // Wraps reserve so that each admitted photo gets a token whose deleter does the measuring. The
  // gate and its tokens refer to this object and to ctx, so both must outlive them.
  DecodeGate gate(const JobContext& ctx, DecodeGate reserve) {
    return [this, &ctx,
            reserve](const fs::path& path) -> std::expected<std::shared_ptr<void>, std::string> {
      // Reserved before anything is counted, so a photo still waiting for memory does not show up
      // as held. A refusal is passed on unchanged.
      auto admitted = reserve(path);
      if (!admitted) return admitted;
      std::shared_ptr<void> reservation = std::move(*admitted);
      int index = 0;
      {
        std::lock_guard lock(mutex);
        // Zero-based place in the order of admission, so the first photo gets 0.
        index = entered++;
        most = std::max(most, ++held);
      }
      changed.notify_all();
      // The int is only a dummy to own; the deleter runs when the last holder lets go. The
      // reservation it captures lives until the deleter itself is destroyed, so the photo's memory
      // stays taken throughout the wait below.
      return std::shared_ptr<void>(new int(0), [this, &ctx, reservation, index](int* p) {
        delete p;
        std::size_t recorded = 0;
        {
          // Released before the watch's own mutex is taken, so the two locks are never held
          // together here.
          std::lock_guard lock(ctx.shared->mutex);
          recorded = ctx.shared->job.events.size();
        }
        std::unique_lock lock(mutex);
        // Photo 0 needs at least one recorded event by now, photo 1 at least two, and so on.
        if (recorded < static_cast<std::size_t>(index) + 1) ++let_go_before_recorded;
        // Waiting unlocks the mutex, so the next photo can be counted meanwhile. If the budget has
        // no room for it, or there is no next photo, the wait runs out after 300 ms.
        changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return entered > index + 1; });
        --held;
      });
    };
  }
};

TEST_F(ExpertSetUp, PhotosPreparedAheadOnlyWithinTheMemoryBudget) {
  ExpertSetUpInputs in = inputs("expert");
  in.quality_dir.reset();
  const auto engine = load(in);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  std::vector<PhotoEntry> entries;
  for (int i = 0; i < 3; ++i) {
    const fs::path file = dir_ / fmt::format("IMG_{}.jpg", i);
    testing::write_bytes(file, imaging_fixtures::jpeg_of(imaging_fixtures::quadrant_image(96, 64)));
    entries.push_back({file, {}, file});
  }
  // The three files have the same content, so the claim of the first stands for each of them.
  const std::uint64_t one =
      decode_memory_claim(entries[0].path, DecodeUse::full_and_fitted, kFastAnalysisSide).bytes;

  struct Case {
    const char* name;
    std::uint64_t budget;
    int most_held;
  };
  // If one claim were 100 bytes, the budgets would be 150, which fits one photo but not two, and
  // 200, which fits exactly two.
  const std::vector<Case> cases = {
      {"room for one photo: one after the other", one + one / 2, 1},
      {"room for two: the next is prepared meanwhile", 2 * one, 2},
  };
  for (const auto& c : cases) {
    JobContext ctx;
    ctx.shared = make_shared_state();
    ctx.generation = ctx.shared->job.generation;
    auto budget = std::make_shared<MemoryBudget>(MemoryBudget::Limits{c.budget, c.budget});
    HeldPhotos watch;
    StartRequest request;
    request.engine = "expert";
    std::vector<InfoRecord> records;
    std::vector<SkippedItem> skipped;
    ASSERT_TRUE(analyze_entries_one_by_one(
        ctx, *engine, entries, 0, request, records, skipped,
        watch.gate(ctx, memory_gate(budget, DecodeUse::full_and_fitted))))
        << c.name;
    EXPECT_EQ(records.size(), 3u) << c.name;
    EXPECT_EQ(watch.entered, 3) << c.name;
    EXPECT_EQ(watch.most, c.most_held) << c.name;
    // Every token must be gone by the time the run returns.
    EXPECT_EQ(watch.held, 0) << c.name;
    EXPECT_EQ(watch.let_go_before_recorded, 0) << c.name;
  }
}

// A photo file that became a pipe after the listing is skipped with the
// reason a pipe gets, though the JPEG twin that stands in for its decoding
// decodes; the photo after it is analysed.
TEST_F(ExpertSetUp, APhotoThatIsNotARegularFileIsSkippedWhateverDecodesForIt) {
  ExpertSetUpInputs in = inputs("expert");
  in.quality_dir.reset();
  const auto engine = load(in);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  const std::string jpeg = imaging_fixtures::jpeg_of(imaging_fixtures::quadrant_image(96, 64));
  const fs::path pipe = dir_ / "IMG_1.CR2";
  const fs::path twin = dir_ / "IMG_1.JPG";
  const fs::path next = dir_ / "IMG_2.JPG";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  testing::write_bytes(twin, jpeg);
  testing::write_bytes(next, jpeg);
  // The last field is the file that gets decoded: the twin for the pipe, the photo itself for the
  // second entry.
  const std::vector<PhotoEntry> entries = {{pipe, {twin}, twin}, {next, {}, next}};
  JobContext ctx;
  ctx.shared = make_shared_state();
  ctx.generation = ctx.shared->job.generation;
  StartRequest request;
  request.engine = "expert";
  std::vector<InfoRecord> records;
  std::vector<SkippedItem> skipped;
  // Opening a pipe for reading blocks until a writer appears, and there is none here, so the run
  // goes through within_wait.
  ASSERT_TRUE(testing::within_wait(dir_.path(), [&] {
    return analyze_entries_one_by_one(ctx, *engine, entries, 0, request, records, skipped, {});
  }));
  ASSERT_EQ(skipped.size(), 1u);
  // The skipped item names the photo, not the twin that would have been decoded for it.
  EXPECT_EQ(skipped[0].path, pipe.string());
  EXPECT_EQ(skipped[0].reason, pipe.string() + " is not a regular file");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].info.path, next.string());
}

TEST_F(ExpertSetUp, AFailedPhotoLetsThePhotoPreparedAheadThrough) {
  // riviro with a provider nobody answers: the first photo's review fails
  // and ends the run while the second photo waits at the gate for the
  // first one's memory.
  save_provider();
  const auto engine = load(inputs("riviro"));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  std::vector<PhotoEntry> entries;
  for (int i = 0; i < 2; ++i) {
    const fs::path file = dir_ / fmt::format("IMG_{}.jpg", i);
    testing::write_bytes(file, imaging_fixtures::jpeg_of(imaging_fixtures::quadrant_image(96, 64)));
    entries.push_back({file, {}, file});
  }
  JobContext ctx;
  ctx.shared = make_shared_state();
  ctx.generation = ctx.shared->job.generation;
  const std::uint64_t one =
      decode_memory_claim(entries[0].path, DecodeUse::full_and_fitted, kFastAnalysisSide).bytes;
  // Exactly one claim, so the second photo cannot be admitted while the first holds its memory.
  auto budget = std::make_shared<MemoryBudget>(MemoryBudget::Limits{one, one});
  StartRequest request;
  request.engine = "riviro";
  std::vector<InfoRecord> records;
  std::vector<SkippedItem> skipped;
  // Runs on its own thread so that the test can notice a run that never ends.
  auto run = std::async(std::launch::async, [&] {
    return analyze_entries_one_by_one(ctx, *engine, entries, 0, request, records, skipped,
                                      memory_gate(budget, DecodeUse::full_and_fitted));
  });
  // Leaving the test normally would not help, because the destructor of a future from std::async
  // waits for its thread.
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the run waits for itself";
    std::abort();  // the run's threads cannot be joined
  }
  EXPECT_FALSE(run.get());
  std::lock_guard lock(ctx.shared->mutex);
  EXPECT_EQ(ctx.shared->job.status, "error");
  // The review failed before the first photo was recorded, and the second must not be recorded
  // after the run has ended.
  EXPECT_TRUE(ctx.shared->job.events.empty());
}

}  // namespace
}  // namespace vorpix
