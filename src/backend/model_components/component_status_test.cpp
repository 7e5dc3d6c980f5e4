/*
 * Checks how a component's status follows from the files in a temporary folder: a test writes or
 * removes model files and manifests, asks again, and compares the returned text. The fixture's
 * helpers read the folder on each call, so every assertion depends on the writes before it and the
 * order of steps inside a test matters. Further tests cover the manifest parser, the capability
 * flags, the JSON view, the lookups that build on the status, and the catalogue.
 */
#include "backend/model_components/component_status.h"

#include <gtest/gtest.h>

#include "support/job_fixtures.h"
#include "support/model_fixtures.h"

namespace vorpix {
namespace {

using testing::JobTempDir;
using testing::write_bytes;

// With all of these present and a good manifest the expert component counts as installed. The
// tests write a single byte to each, so here it is presence that decides, not content.
constexpr const char* kExpertFiles[] = {
    "models/dinov2-small.onnx", "models/insightface/det_10g.onnx",
    "models/insightface/w600k_r50.onnx", "models/insightface/1k3d68.onnx"};

class ComponentStatus : public ::testing::Test {
 protected:
  std::filesystem::path expert() const { return dir_ / "expert"; }
  void models() {
    for (const char* f : kExpertFiles) write_bytes(expert() / f, "m");
  }
  // Evaluates the folder afresh on each call. The catalogue entry is dereferenced directly, so the
  // catalogue has to hold "expert".
  std::string status() const {
    return component_status(dir_.path(), *find_catalogue_entry("expert")).status;
  }
  JobTempDir dir_;
};

TEST_F(ComponentStatus, DecidesFromManifestAndModelFiles) {
  const std::string verified =
      R"({"id":"expert","version":"onnx-v1","runtime":"other","checksum_status":"verified"})";
  EXPECT_EQ(status(), "not_installed");
  models();
  // Complete model files alone are not enough: without component.json the component stays not
  // installed.
  EXPECT_EQ(status(), "not_installed") << "no manifest";

  struct Case {
    const char* name;
    std::string manifest;
    const char* status;
  };
  // All four model files stay in place for every row, so the manifest alone makes the difference.
  // A manifest that is refused gives not_installed, one that reads but names another id or version
  // gives version_mismatch, and a matching one without the exact text "verified" gives unverified.
  const Case cases[] = {
      {"verified, runtime ignored", verified, "installed"},
      {"two byte-order marks and a blank line",
       "\xEF\xBB\xBF\xEF\xBB\xBF\n \xE3\x80\x80" + verified, "installed"},
      {"trailing white space", verified + " \r\n\t", "installed"},
      {"text after the document", verified + " x", "not_installed"},
      {"not UTF-8", R"({"id":"expert","version":"onnx-v1","runtime":"o","models":["\xFF"]})",
       "not_installed"},
      {"other version",
       R"({"id":"expert","version":"onnx-v2","runtime":"o","checksum_status":"verified"})",
       "version_mismatch"},
      {"other id", R"({"id":"expert-quality","version":"onnx-v1","runtime":"o"})",
       "version_mismatch"},
      {"no checksum status", R"({"id":"expert","version":"onnx-v1","runtime":"o"})", "unverified"},
      {"checksum status case",
       R"({"id":"expert","version":"onnx-v1","runtime":"o","checksum_status":"Verified"})",
       "unverified"},
      {"missing runtime", R"({"id":"expert","version":"onnx-v1","checksum_status":"verified"})",
       "not_installed"},
      {"key twice", R"({"id":"expert","id":"expert","version":"onnx-v1","runtime":"o"})",
       "not_installed"},
      {"file size fraction",
       R"({"id":"expert","version":"onnx-v1","runtime":"o","files":[{"path":"a","size_bytes":1.5}]})",
       "not_installed"},
  };
  for (const auto& c : cases) {
    // Each round overwrites the manifest of the round before, so the rows do not depend on their
    // order.
    write_bytes(expert() / "component.json", c.manifest);
    EXPECT_EQ(status(), c.status) << c.name;
  }

  // The loop leaves a refused manifest behind, so the good one is restored first. Removing one
  // model then lowers the status to unverified, not to not_installed, because the manifest still
  // reads.
  write_bytes(expert() / "component.json", verified);
  std::filesystem::remove(expert() / "models/insightface/1k3d68.onnx");
  EXPECT_EQ(status(), "unverified");
  EXPECT_FALSE(is_component_installed(dir_.path(), "expert"));
  write_bytes(expert() / "models/insightface/1k3d68.onnx", "m");
  EXPECT_TRUE(is_component_installed(dir_.path(), "expert"));
  // Ids are compared exactly: "Expert" does not match "expert", and "fast" has no catalogue entry,
  // so both answer false without an error.
  EXPECT_FALSE(is_component_installed(dir_.path(), "fast"));
  EXPECT_FALSE(is_component_installed(dir_.path(), "Expert"));
}

TEST_F(ComponentStatus, QualityComponentNeedsItsModelsAndAnAcceptedProfile) {
  const auto quality = dir_ / "expert-quality";
  testing::copy_component(quality, "expert-quality");
  write_bytes(quality / "component.json",
              R"({"id":"expert-quality","version":"onnx-v1","runtime":"onnxruntime",)"
              R"("checksum_status":"verified"})");
  // Hides the fixture's status(), which asks about "expert", for the rest of this test.
  auto status = [&] {
    return component_status(dir_.path(), *find_catalogue_entry("expert-quality")).status;
  };
  EXPECT_EQ(status(), "installed");

  // Kept so that the profile can be put back below; the missing model is then the only reason left
  // for the last unverified.
  const std::string profile = testing::read_bytes(quality / "quality_preprocessor.json");
  write_bytes(quality / "quality_preprocessor.json",
              R"({"musiq_input_kind":"pyiqa_multiscale_patches"})");
  EXPECT_EQ(status(), "unverified") << "CLIP-IQA+ at a fixed 224 is another profile";
  std::filesystem::remove(quality / "quality_preprocessor.json");
  EXPECT_EQ(status(), "unverified") << "no profile";
  write_bytes(quality / "quality_preprocessor.json", profile);
  std::filesystem::remove(quality / "models/quality/nima_koniq.onnx");
  EXPECT_EQ(status(), "unverified") << "an extra NIMA model missing";
}

TEST_F(ComponentStatus, ManifestDefaults) {
  // The unknown key "extra" is accepted, and a file entry needs no more than its path: the url and
  // the install time stay empty, and the model list is an empty list.
  auto m = parse_component_manifest(R"({"id":"expert","version":"onnx-v1","runtime":"onnxruntime",)"
                                    R"("files":[{"path":"models/a.onnx"}],"extra":1})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->models.empty());
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_FALSE(m->files[0].url);
  EXPECT_FALSE(m->installed_at);
  // Both id and version are missing here; the error has to name id.
  auto missing = parse_component_manifest(R"({"runtime":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `id`"), std::string::npos) << missing.error();
}

TEST_F(ComponentStatus, CapabilitiesReportFilesWhateverTheStatus) {
  ExpertComponentCapabilities none = expert_capabilities(dir_.path());
  EXPECT_FALSE(none.dinov2 || none.insightface_detection || none.musiq || none.nima ||
               none.nima_legacy);
  // This flag is already true for an empty folder and turns false below once a NIMA file is there.
  EXPECT_TRUE(none.nima_legacy_unavailable);

  // No component.json is written in this test, so the flags set below come from the files alone.
  write_bytes(expert() / "models/dinov2-small.onnx", "m");
  write_bytes(expert() / "models/insightface/det_10g.onnx", "m");
  // Quality files only in the expert folder are found there.
  write_bytes(expert() / "models/quality/musiq.onnx", "m");
  write_bytes(expert() / "models/quality/nima_vgg16_ava.onnx", "m");
  ExpertComponentCapabilities some = expert_capabilities(dir_.path());
  EXPECT_TRUE(some.dinov2);
  EXPECT_TRUE(some.insightface_detection);
  EXPECT_FALSE(some.insightface_recognition);
  EXPECT_FALSE(some.insightface_landmark);
  EXPECT_TRUE(some.musiq);
  EXPECT_FALSE(some.clipiqa);
  // One NIMA model is enough for this flag, whereas the quality component's status above drops
  // when a single one is missing.
  EXPECT_TRUE(some.nima);
  EXPECT_FALSE(some.nima_legacy_unavailable);

  // A quality folder of its own wins as soon as it holds any quality file.
  write_bytes(dir_ / "expert-quality/quality_preprocessor.json", "{}");
  // musiq.onnx still lies in the expert folder, but the lone profile file in the quality folder is
  // enough to stop the search there.
  EXPECT_FALSE(expert_capabilities(dir_.path()).musiq);
}

TEST_F(ComponentStatus, ViewsOfAnEmptyFolder) {
  // The folder itself does not exist; both components must still be listed, with the paths they
  // would be installed to.
  const auto views = list_components(dir_ / "missing");
  ASSERT_EQ(views.size(), 2u);
  for (const auto& view : views) {
    EXPECT_EQ(view.status, "not_installed");
    EXPECT_TRUE(view.download_required);
    EXPECT_FALSE(view.manifest);
    EXPECT_FALSE(view.install_state);
    EXPECT_EQ(view.install_dir, (dir_ / "missing" / view.id).string());
  }
  // Comparing the whole text fixes the key order as well as the absence of the manifest and
  // install_state keys. The folder is spliced in because it differs from run to run.
  EXPECT_EQ(
      component_view_to_json(views[1]).dump(),
      R"({"description":"约 1.1 GB，可选追加 MUSIQ、CLIP-IQA+ 与 NIMA 审美/质量评分；不影响标准 Expert )"
      R"(分组使用。","download_required":true,"engines":[],"estimated_size_mb":1075,"id":)"
      R"("expert-quality","install_dir":")" +
          (dir_ / "missing/expert-quality").string() +
          R"(","label":"Expert 质量模型扩展","models":["quality-musiq","quality-clipiqa-plus",)"
          R"("quality-nima-vgg16-ava","quality-nima-inception-ava","quality-nima-koniq",)"
          R"("quality-nima-spaq"],"runtime":"onnxruntime","status":"not_installed",)"
          R"("version":"onnx-v1"})");
  // "fast" is listed although nothing is installed and the catalogue does not know it.
  EXPECT_EQ(installed_engines(dir_.path()), std::vector<std::string>{"fast"});
  EXPECT_EQ(component_status_map(dir_.path()).dump(),
            R"({"expert":"not_installed","expert-quality":"not_installed"})");
}

TEST_F(ComponentStatus, InstalledComponentLookups) {
  // The two errors differ: an id outside the catalogue is unknown, while a catalogue id without
  // its files is reported as not installed.
  EXPECT_EQ(installed_component_dir(dir_.path(), "fast").error(), "unknown model component: fast");
  EXPECT_EQ(installed_component_dir(dir_.path(), "expert").error(), "模型组件 expert 尚未安装");
  models();
  write_bytes(
      expert() / "component.json",
      R"({"id":"expert","version":"onnx-v1","runtime":"onnxruntime","checksum_status":"verified"})");
  // A state file with a byte-order mark does not read, and changes nothing.
  write_bytes(expert() / "install_state.json",
              "\xEF\xBB\xBF{\"id\":\"expert\",\"status\":\"done\",\"done\":1,\"total\":1,"
              "\"current\":\"\"}");
  const ComponentView view = component_status(dir_.path(), *find_catalogue_entry("expert"));
  EXPECT_EQ(view.status, "installed");
  EXPECT_FALSE(view.download_required);
  ASSERT_TRUE(view.manifest);
  // The unreadable state file is treated as absent, so the status above stays installed and the
  // JSON below has no install_state key.
  EXPECT_FALSE(view.install_state);
  EXPECT_EQ(installed_component_dir(dir_.path(), "expert").value(), expert());
  EXPECT_EQ(installed_engines(dir_.path()), (std::vector<std::string>{"expert", "fast"}));
  EXPECT_EQ(component_status_map(dir_.path())["expert"], "installed");
  const auto json = component_view_to_json(view);
  EXPECT_EQ(json["manifest"]["checksum_status"], "verified");
  EXPECT_FALSE(json.contains("install_state"));
}

TEST(ComponentCatalogue, HoldsTheTwoComponents) {
  ASSERT_EQ(component_catalogue().size(), 2u);
  EXPECT_EQ(component_catalogue()[0].id, "expert");
  // These sizes count UTF-8 bytes, not characters. The second label, for example, has 7 ASCII
  // bytes ("Expert " with its space) and six Chinese characters of 3 bytes each: 7 + 18 = 25.
  EXPECT_EQ(component_catalogue()[0].label.size(), 19u);
  EXPECT_EQ(component_catalogue()[0].description.size(), 94u);
  EXPECT_EQ(component_catalogue()[1].label.size(), 25u);
  EXPECT_EQ(component_catalogue()[1].description.size(), 113u);
  EXPECT_EQ(find_catalogue_entry("expert-quality")->estimated_size_mb, 1075u);
  EXPECT_EQ(find_catalogue_entry("EXPERT"), nullptr);
}

}  // namespace
}  // namespace vorpix
