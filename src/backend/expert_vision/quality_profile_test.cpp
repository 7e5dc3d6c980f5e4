/*
 * Checks the profile reader, the acceptance rule, the folder loader and the file-presence checks
 * of the model folder. The first tests work on JSON texts alone; the later ones write small files
 * into a temporary folder and change it step by step, so their statements depend on the order they
 * stand in. Parsing and acceptance are tested apart, since a refused profile is often a perfectly
 * readable one. The last test covers the fixture component that other tests build on.
 */
#include "backend/expert_vision/quality_profile.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/expert_vision/model_files.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

using testing::TempDir;
using testing::write_bytes;

// Each of the three members is needed: the kind has no default, and the CLIP-IQA+ sides would fall
// back to 224, which the rule refuses. The rest may stay out because their defaults are the
// accepted values.
constexpr const char* kMinimalAccepted =
    R"({"musiq_input_kind":"pyiqa_multiscale_patches","clipiqa_input_width":null,)"
    R"("clipiqa_input_height":null})";

// The minimal accepted profile with one more member (or members) spliced in.
std::string accepted_with(const std::string& members) {
  std::string s = kMinimalAccepted;
  // Drops the closing brace so that more members can follow. They must not repeat one of the three
  // keys already there, as the reader refuses a key given twice.
  s.pop_back();
  return s + "," + members + "}";
}

TEST(QualityProfile, EmptyObjectGivesTheDefaults) {
  auto p = parse_quality_preprocessor("{}");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->max_side, 1024u);
  EXPECT_EQ(p->musiq_patch_size, 32u);
  EXPECT_EQ(p->musiq_patch_stride, 32u);
  EXPECT_EQ(p->musiq_hse_grid_size, 10u);
  EXPECT_EQ(p->musiq_longer_side_lengths, default_musiq_longer_side_lengths());
  EXPECT_EQ(p->musiq_max_seq_len_from_original_res, -1);
  EXPECT_EQ(p->clipiqa_input_width, 224u);
  EXPECT_EQ(p->clipiqa_input_height, 224u);
  EXPECT_EQ(p->nima_input_width, 224u);
  EXPECT_EQ(p->nima_resize_shorter, 224u);
  // Written out as numbers rather than as `kImageNetMean`, so a changed constant is noticed here.
  EXPECT_EQ(p->nima_mean, (std::array<float, 3>{0.485f, 0.456f, 0.406f}));
  EXPECT_EQ(p->nima_std, (std::array<float, 3>{0.229f, 0.224f, 0.225f}));
  EXPECT_FALSE(p->scale_255);
  EXPECT_FALSE(p->musiq_input_kind || p->mean || p->std || p->resize_filter || p->nima_model ||
               p->musiq_output_name || p->nima_input_name);
  EXPECT_TRUE(p->nima_extra_models.empty());
  // Readable but not accepted: an empty object names no kind and leaves the CLIP-IQA+ sides at
  // 224.
  EXPECT_FALSE(quality_profile_supported(*p));
  // The array form: one value, the rest defaults.
  EXPECT_EQ(parse_quality_preprocessor("[1024]").value(), *p);
}

TEST(QualityProfile, ExtraEntriesTakeTheirDefaults) {
  // One entry is an object with just the two required keys, the other an array with all ten
  // values; both forms may stand in the same list.
  auto p = parse_quality_preprocessor(
      R"({"nima_extra_models":[{"field":"koniq","path":"models/quality/k.onnx"},)"
      R"(["spaq","s.onnx","SPAQ",300,200,256,[1,2,3],[4,5,6],"in","out"]]})");
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->nima_extra_models.size(), 2u);
  const auto& a = p->nima_extra_models[0];
  EXPECT_EQ(a.field, "koniq");
  EXPECT_EQ(a.path, "models/quality/k.onnx");
  EXPECT_EQ(a.input_width, 224u);
  EXPECT_EQ(a.input_height, 224u);
  EXPECT_EQ(a.resize_shorter, 224u);
  EXPECT_EQ(a.mean, kImageNetMean);
  EXPECT_EQ(a.std, kImageNetStd);
  EXPECT_FALSE(a.name || a.input_name || a.output_name);
  // Filled by position. Width, height and shorter side get three different numbers, 300, 200 and
  // 256, so a swap of two of them would show.
  const auto& b = p->nima_extra_models[1];
  EXPECT_EQ(b.name, "SPAQ");
  EXPECT_EQ(b.input_width, 300u);
  EXPECT_EQ(b.input_height, 200u);
  EXPECT_EQ(b.resize_shorter, 256u);
  EXPECT_EQ(b.mean, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(b.output_name, "out");
}

TEST(QualityProfile, ReaderRefusals) {
  // Every field in declared order, then one value more.
  const std::string thirty_values =
      "[1024,null,null,null,32,32,10,[224,384],-1,null,null,null,null,null,null,false,"
      "null,null,null,null,null,224,224,224,[0,0,0],[1,1,1],null,null,[],5]";
  struct Case {
    const char* name;
    std::string text;
    const char* fragment;  // part of the reader's message
  };
  // Where the fragment names a column, it pins the spot: in {"max_side":1024.0} column 18 is the
  // digit after the point. The range cases sit just past the limit: 4294967296 is 2^32 and
  // 2147483648 is 2^31.
  const Case cases[] = {
      {"empty file", "", "line 1 column 0"},
      {"white space only", " \n", "line 2"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "line 1"},
      {"text after the value", "{} x", "trailing characters at line 1 column 4"},
      {"a number", "7", "expected struct ExpertQualityPreprocessor"},
      {"key twice", R"({"max_side":null,"max_side":1024})", "duplicate field `max_side`"},
      {"fraction", R"({"max_side":1024.0})", "line 1 column 18"},
      {"exponent", R"({"musiq_patch_size":3e1})", "line 1"},
      {"negative unsigned", R"({"nima_input_width":-1})", "line 1"},
      {"u32 out of range", R"({"max_side":4294967296})", "line 1"},
      {"i32 out of range", R"({"musiq_max_seq_len_from_original_res":2147483648})", "line 1"},
      {"two numbers", R"({"mean":[0.5,0.5]})", "invalid length 2"},
      {"four numbers", R"({"nima_std":[1,1,1,1]})", "invalid length 4"},
      {"text in a triple", R"({"std":[1,"1",1]})", "expected f32"},
      {"scale_255 null", R"({"scale_255":null})", "expected a boolean"},
      {"nima_mean null", R"({"nima_mean":null})", "line 1"},
      {"extras null", R"({"nima_extra_models":null})", "expected a sequence"},
      {"lengths null", R"({"musiq_longer_side_lengths":null})", "expected a sequence"},
      {"entry without path", R"({"nima_extra_models":[{"field":"a"}]})", "missing field `path`"},
      {"entry as a number", R"({"nima_extra_models":[1]})",
       "expected struct NimaExtraPreprocessor"},
      {"entry array too short", R"({"nima_extra_models":[["a"]]})",
       "expected struct NimaExtraPreprocessor with 10 elements"},
      {"too many values", thirty_values,
       "expected struct ExpertQualityPreprocessor with at most 29"},
      // Mends: a score key that would clash with the record, a path leaving
      // the component folder.
      {"field names a declared field",
       R"({"nima_extra_models":[{"field":"auto_reject","path":"a"}]})",
       "expected a score key that is no declared quality field"},
      {"field flags", R"({"nima_extra_models":[["flags","a"]]})", "no declared quality field"},
      {"absolute path", R"({"nima_extra_models":[{"field":"s","path":"/etc/m.onnx"}]})",
       "without `..`"},
      {"dot-dot path", R"({"nima_extra_models":[{"field":"s","path":"models/../../m.onnx"}]})",
       "without `..`"},
  };
  for (const auto& c : cases) {
    auto p = parse_quality_preprocessor(c.text);
    // Has to be an ASSERT, because the next line reads the error, which a parsed profile does not
    // have.
    ASSERT_FALSE(p) << c.name;
    EXPECT_NE(p.error().find(c.fragment), std::string::npos) << c.name << ": " << p.error();
  }
}

TEST(QualityProfile, AcceptanceRule) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Most rows change one member of the minimal profile, so a wrong verdict points at the condition
  // for that member. Lengths are compared in order, strings by exact case, and the sequence limit
  // by sign: 0 is refused, -7 accepted.
  const Case cases[] = {
      {"minimal", kMinimalAccepted, true},
      {"only the kind", R"({"musiq_input_kind":"pyiqa_multiscale_patches"})", false},
      {"CLIP width 224",
       R"({"musiq_input_kind":"pyiqa_multiscale_patches","clipiqa_input_width":224,"clipiqa_input_height":null})",
       false},
      {"kind with a trailing space",
       R"({"musiq_input_kind":"pyiqa_multiscale_patches ","clipiqa_input_width":null,"clipiqa_input_height":null})",
       false},
      {"max_side 2048", accepted_with(R"("max_side":2048)"), false},
      {"max_side 1024", accepted_with(R"("max_side":1024)"), true},
      {"fixed MUSIQ width", accepted_with(R"("musiq_input_width":224)"), false},
      {"patch 16", accepted_with(R"("musiq_patch_size":16)"), false},
      {"stride 16", accepted_with(R"("musiq_patch_stride":16)"), false},
      {"grid 9", accepted_with(R"("musiq_hse_grid_size":9)"), false},
      {"lengths reversed", accepted_with(R"("musiq_longer_side_lengths":[384,224])"), false},
      {"three lengths", accepted_with(R"("musiq_longer_side_lengths":[224,384,512])"), false},
      {"no lengths", accepted_with(R"("musiq_longer_side_lengths":[])"), false},
      {"max seq 0", accepted_with(R"("musiq_max_seq_len_from_original_res":0)"), false},
      {"max seq -7", accepted_with(R"("musiq_max_seq_len_from_original_res":-7)"), true},
      {"filter case", accepted_with(R"("resize_filter":"Pillow_lanczos")"), false},
      {"filter empty", accepted_with(R"("resize_filter":"")"), false},
      {"filter null", accepted_with(R"("resize_filter":null)"), true},
      {"filter pillow", accepted_with(R"("resize_filter":"pillow_lanczos")"), true},
      {"rounding ceil", accepted_with(R"("resize_rounding":"ceil")"), false},
      {"rounding floor", accepted_with(R"("resize_rounding":"floor")"), true},
      {"unknown key", accepted_with(R"("whatever":[1,{"a":2}])"), true},
      {"mean null", accepted_with(R"("mean":null)"), true},
  };
  for (const auto& c : cases) {
    auto p = parse_quality_preprocessor(c.text);
    // The refused profiles must parse too; otherwise a reader error could pass for a verdict of
    // the rule.
    ASSERT_TRUE(p) << c.name << ": " << p.error();
    EXPECT_EQ(quality_profile_supported(*p), c.accepted) << c.name;
  }
}

TEST(QualityProfile, LoaderAndAcceptanceReadTheFolder) {
  TempDir dir;
  // The same path is in turn absent, accepted, empty, not UTF-8 and a directory; each block relies
  // on what the one before it left.
  const auto file = dir / "quality_preprocessor.json";

  auto absent = load_quality_preprocessor(dir.path());
  ASSERT_TRUE(absent) << absent.error();
  // Compares every member through the defaulted operator==, extra models included.
  EXPECT_EQ(*absent, ExpertQualityPreprocessor{});
  EXPECT_FALSE(quality_preprocessor_accepted(dir.path())) << "an absent profile is never accepted";

  write_bytes(file, kMinimalAccepted);
  EXPECT_TRUE(quality_preprocessor_accepted(dir.path()));

  // An empty file is not treated like an absent one: it is a parse failure, not a source of
  // defaults.
  write_bytes(file, "");
  auto empty = load_quality_preprocessor(dir.path());
  ASSERT_FALSE(empty);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // reader's own wording open.
  EXPECT_EQ(empty.error().rfind("解析 Expert quality_preprocessor.json 失败: ", 0), 0u)
      << empty.error();
  EXPECT_FALSE(quality_preprocessor_accepted(dir.path()));

  // The byte 0xFF never occurs in UTF-8. The fault is reported as a failure to read, before the
  // JSON parser sees the text.
  write_bytes(file, "{\"nima_model\":\"\xFF\"}");
  auto bad_utf8 = load_quality_preprocessor(dir.path());
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error(),
            "读取 Expert quality_preprocessor.json 失败: stream did not contain valid UTF-8");

  // The file has to go first, since a directory cannot be created over it. The path then exists
  // but holds no readable text, which must be an error and not the defaults.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto folder = load_quality_preprocessor(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().rfind("读取 Expert quality_preprocessor.json 失败: ", 0), 0u)
      << folder.error();
  EXPECT_FALSE(quality_preprocessor_accepted(dir.path()));
}

TEST(ModelFiles, QualityModelsUsableNeedsBothFilesBeforeTheProfile) {
  TempDir dir;
  // An acceptable profile is in place from the start, so the first false below comes from the
  // missing CLIP-IQA+ file alone.
  write_bytes(dir / "quality_preprocessor.json", kMinimalAccepted);
  // One byte is enough: the checks look at whether the file is there and do not open it as a
  // model.
  write_bytes(dir / "models/quality/musiq.onnx", "m");
  EXPECT_FALSE(musiq_clipiqa_models_present(dir.path()));
  EXPECT_FALSE(quality_models_usable(dir.path()));
  // A folder of that name counts, and so does a link to a file.
  std::filesystem::create_directories(dir / "models/quality/clipiqa_plus.onnx");
  EXPECT_TRUE(quality_models_usable(dir.path()));
  // Both model files are still there; now the profile, which parses but is not accepted, makes the
  // folder unusable.
  write_bytes(dir / "quality_preprocessor.json", "{}");
  EXPECT_FALSE(quality_models_usable(dir.path()));

  EXPECT_FALSE(nima_legacy_model_present(dir.path()));
  // The link leads to the existing musiq.onnx, so it counts as a present file.
  std::filesystem::create_symlink(dir / "models/quality/musiq.onnx",
                                  dir / "models/quality/nima_vgg16_ava.onnx");
  EXPECT_TRUE(nima_legacy_model_present(dir.path()));
  std::filesystem::create_symlink(dir / "nowhere", dir / "models/quality/nima_koniq.onnx");
  // The other two extra models really exist, which leaves the dangling link as the only reason for
  // the false below.
  write_bytes(dir / "models/quality/nima_inception_ava.onnx", "m");
  write_bytes(dir / "models/quality/nima_spaq.onnx", "m");
  EXPECT_FALSE(nima_extra_models_present(dir.path())) << "a dangling link is no file";

  // The complete fixture gives the true case; the folder built next has two of the files and must
  // give false.
  EXPECT_TRUE(insightface_models_present(testing::stand_in_component("expert")));
  std::filesystem::create_directories(dir / "models/insightface");
  write_bytes(dir / "models/insightface/det_10g.onnx", "m");
  write_bytes(dir / "models/insightface/1k3d68.onnx", "m");
  EXPECT_FALSE(insightface_models_present(dir.path())) << "recognizer missing";
}

TEST(ModelFiles, StandInComponentsAreUsable) {
  const auto quality = testing::stand_in_component("expert-quality");
  EXPECT_TRUE(quality_models_usable(quality));
  EXPECT_TRUE(nima_legacy_model_present(quality));
  EXPECT_TRUE(nima_extra_models_present(quality));
  auto profile = load_quality_preprocessor(quality);
  ASSERT_TRUE(profile) << profile.error();
  // Ties the profile's list to the fixture: the scoring tests expect three extra scores from this
  // component.
  EXPECT_EQ(profile->nima_extra_models.size(), 3u);
}

}  // namespace
}  // namespace vorpix
