/*
 * Checks the resampler and the embedding steps from single functions up to whole model runs. The
 * resampler is held to hand-worked figures, then its crop to its own full resize and its vector
 * loop to the scalar one. Geometry, profile parsing and normalisation are tested without a model.
 * The fixture tests work on a private copy of the component, whose model and profile they swap or
 * delete before loading, and so reach both the results and the error texts.
 */
#include "backend/expert_vision/dinov2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "backend/expert_vision/catmull_rom.h"
#include "backend/expert_vision/catmull_rom_internal.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

using testing::uniform_image;

using testing::TempDir;
using testing::write_bytes;

// Each byte a function of its position and channel, so that any shift or
// channel swap shows.
DecodedImage pattern(std::uint32_t w, std::uint32_t h) {
  // The first pixel is 0, 37, 74 and the second starts at 3 * 37 + 11 = 122, so neighbouring
  // pixels and channels differ.
  DecodedImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    img.pixels[i] = static_cast<std::uint8_t>((i * 37 + (i / 3) * 11) % 251);
  }
  return img;
}

// Channel c of the pixel at column x, row y. There is no bounds check, so callers compare the
// image size first.
std::uint8_t px(const DecodedImage& img, std::uint32_t x, std::uint32_t y, int c) {
  return img.pixels[(std::size_t{y} * img.width + x) * 3 + c];
}

TEST(CatmullRom, KernelAndTapsWorkedByHand) {
  // Exact comparison works because these results are exact binary fractions: at 0.5 the first
  // branch gives (1.125 - 3.75 + 6) / 6 = 0.5625, at 1.5 the second gives -0.375 / 6 = -0.0625.
  // The points 1 and 2 are where the branches change.
  EXPECT_EQ(catmull_rom_kernel(0.0f), 1.0f);
  EXPECT_EQ(catmull_rom_kernel(0.5f), 0.5625f);
  EXPECT_EQ(catmull_rom_kernel(-0.5f), 0.5625f);
  EXPECT_EQ(catmull_rom_kernel(1.0f), 0.0f);
  EXPECT_EQ(catmull_rom_kernel(1.5f), -0.0625f);
  EXPECT_EQ(catmull_rom_kernel(2.0f), 0.0f);

  // 4 -> 2: support 4 source pixels; output 0 is centred at 1.0 and reads
  // pixels 0..3 at distances -0.25, 0.25, 0.75, 1.25 (in shrunk units).
  const CubicTaps t = catmull_rom_taps(4, 2, 0);
  EXPECT_EQ(t.first, 0u);
  ASSERT_EQ(t.weights.size(), 4u);
  // The raw weights add up to 1.890625, not 1, so the expected values below include the division
  // by the sum.
  const float sum = 0.8671875f * 2 + 0.2265625f - 0.0703125f;
  EXPECT_FLOAT_EQ(t.weights[0], 0.8671875f / sum);
  EXPECT_FLOAT_EQ(t.weights[2], 0.2265625f / sum);
  EXPECT_FLOAT_EQ(t.weights[3], -0.0703125f / sum);
}

TEST(CatmullRom, SmallResizesWorkedByHand) {
  // Row [0, 100, 200, 255] to 2 pixels: (100·0.8672 + 200·0.2266 − 255·0.0703)
  // / 1.8906 = 60.35 and (100·0.2266 + 200·0.8672 + 255·0.8672) / 1.8906 = 220.68.
  DecodedImage row{4, 1, {0, 0, 0, 100, 100, 100, 200, 200, 200, 255, 255, 255}};
  // The height stays at 1, so the result depends on the row pass alone.
  auto shrunk = resize_catmull_rom(row, 2, 1);
  ASSERT_EQ(shrunk.pixels.size(), 6u);
  EXPECT_EQ(px(shrunk, 0, 0, 0), 60);
  EXPECT_EQ(px(shrunk, 1, 0, 2), 221);
  // Enlarging [100, 200] to 4: 1.0882·100 − 0.0882·200 = 91.18 at the left
  // edge; the overshoot below 0 of [0, 200] is clamped.
  auto grown = resize_catmull_rom(DecodedImage{2, 1, {100, 100, 100, 200, 200, 200}}, 4, 1);
  // Output 0 is centred at 0.25 in source pixels, where just two taps exist: 0.8672 and -0.0703.
  // Dividing by their sum, 0.7969, gives the 1.0882 and -0.0882 above.
  EXPECT_EQ(px(grown, 0, 0, 1), 91);
  // The unclamped value is -0.0882 * 200 = -17.6. Cast to a byte without the clamp it could not
  // come out as 0.
  EXPECT_EQ(px(resize_catmull_rom(DecodedImage{2, 1, {0, 0, 0, 200, 200, 200}}, 4, 1), 0, 0, 0), 0);

  // A uniform image keeps its value; the same size is a copy; no source
  // pixels give black.
  auto flat = resize_catmull_rom(uniform_image(37, 23, 77), 11, 60);
  EXPECT_EQ(flat.pixels, std::vector<std::uint8_t>(11 * 60 * 3, 77));
  const auto p = pattern(9, 7);
  EXPECT_EQ(resize_catmull_rom(p, 9, 7).pixels, p.pixels);
  // The source has no pixels to read, yet the result must have its full size: 3 * 2 * 3 = 18
  // bytes.
  auto black = resize_catmull_rom(DecodedImage{}, 3, 2);
  EXPECT_EQ(black.pixels, std::vector<std::uint8_t>(18, 0));
}

TEST(CatmullRom, TwoDimensionalResizesWorkedOnce) {
  // A grey 4 x 4 image resized both ways. The figures were worked out once
  // with a float32 transcription of the two passes; the enlargement tells a
  // float intermediate from one rounded to bytes between the passes (which
  // would give 37 for 32 in the first row, 246 for 251 in the last).
  const std::uint8_t src[4][4] = {
      {0, 90, 200, 30}, {255, 10, 120, 60}, {40, 220, 5, 180}, {100, 70, 250, 15}};
  // 4 x 4 pixels of three channels make 48 bytes. The channels are equal, so one expected figure
  // per pixel serves all three.
  DecodedImage grey{4, 4, std::vector<std::uint8_t>(48)};
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) grey.pixels[(y * 4 + x) * 3 + c] = src[y][x];
  struct Case {
    std::uint32_t w, h;
    std::vector<std::uint8_t> expected;  // row-major, one value per pixel
  };
  // The first case shrinks both axes and the second enlarges both, reaching the clamp at 0 in its
  // corners.
  const Case cases[] = {
      {3, 3, {64, 127, 77, 149, 80, 104, 81, 157, 96}},
      {6, 5, {0,  32, 115, 202, 117, 17,  211, 106, 24,  139, 102, 36, 162, 145, 107,
              46, 85, 138, 32,  120, 185, 78,  99,  147, 105, 73,  88, 251, 138, 0}},
  };
  for (const auto& c : cases) {
    const auto out = resize_catmull_rom(grey, c.w, c.h);
    // Fatal, because px would read past the end of a smaller result.
    ASSERT_EQ(out.pixels.size(), std::size_t{c.w} * c.h * 3);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      for (std::uint32_t x = 0; x < c.w; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          EXPECT_EQ(px(out, x, y, ch), c.expected[y * c.w + x])
              << c.w << "x" << c.h << " at " << x << "," << y << " channel " << ch;
        }
      }
    }
  }
}

TEST(CatmullRom, CropEqualsTheRegionOfTheFullResize) {
  const auto src = pattern(61, 47);
  struct Case {
    std::uint32_t w, h, left, top, cw, ch;
  };
  // In order: a region inside a shrunk image, the whole image, a region of an enlarged one, a
  // width that stays at 61 while the height shrinks, and the single pixel in the last corner.
  const Case cases[] = {{20, 15, 3, 2, 11, 9},
                        {20, 15, 0, 0, 20, 15},
                        {150, 90, 60, 40, 30, 20},
                        {61, 20, 10, 5, 40, 10},
                        {7, 5, 6, 4, 1, 1}};
  for (const auto& c : cases) {
    const auto full = resize_catmull_rom(src, c.w, c.h);
    const auto crop = resize_catmull_rom_crop(src, c.w, c.h, c.left, c.top, c.cw, c.ch);
    ASSERT_EQ(crop.width, c.cw);
    ASSERT_EQ(crop.height, c.ch);
    for (std::uint32_t y = 0; y < c.ch; ++y) {
      for (std::uint32_t x = 0; x < c.cw; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          // The crop's pixel (x, y) must be the full image's pixel (left + x, top + y), with no
          // tolerance. Taps or rounding that depended on the crop's origin would show here.
          ASSERT_EQ(px(crop, x, y, ch), px(full, c.left + x, c.top + y, ch))
              << c.w << "x" << c.h << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(CatmullRom, VectorLoopAddsLikeTheScalarOne) {
  // Running AVX2 instructions on a processor without them would end the test program, so this
  // check must come first.
  if (!expert_vision_internal::catmull_rom_uses_avx2()) GTEST_SKIP() << "no AVX2 here";
  std::vector<std::uint8_t> src(61);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 97 % 256);
  // Lengths around the block of eight: nothing, only leftovers, one full block, one block and one
  // left, and 61 = 7 * 8 + 5.
  for (std::size_t n : {0u, 7u, 8u, 9u, 61u}) {
    std::vector<float> a(n), b(n);
    // Both start from the same non-zero values, negative and positive, so overwriting instead of
    // adding would show.
    for (std::size_t i = 0; i < n; ++i) a[i] = b[i] = 0.1f * float(i) - 1.7f;
    // 1/3 and 1/7 have no exact float, so products get rounded and a fused multiply-add could give
    // other last bits. The three weights add into the same buffers, which carries any difference
    // along to the comparison.
    for (float w : {0.3333333f, -0.0703125f, 1.0f / 7.0f}) {
      expert_vision_internal::accumulate_weighted_row_scalar(a.data(), src.data(), n, w);
      expert_vision_internal::accumulate_weighted_row_avx2(b.data(), src.data(), n, w);
    }
    // Compares floats for equality, not closeness, because the two forms promise the same result.
    EXPECT_EQ(a, b) << n;
  }
}

TEST(Dinov2, GeometryOfTheResizeAndCrop) {
  struct Case {
    std::uint32_t w, h, shorter;
    Dinov2Geometry expected;
  };
  // The enlarged case has scale 256 / 50 = 5.12, so 100 becomes 512 and left is (512 - 224) / 2 =
  // 144. The panorama has scale 1.28: 3000 becomes 3840 and left is 1808. In the last case 1 x 1
  // becomes 100 x 100, is raised to 224 x 224 and leaves no margin.
  const Case cases[] = {
      {4000, 3000, 256, {341, 256, 58, 16}},   {100, 50, 256, {512, 256, 144, 16}},  // enlarged
      {3000, 200, 256, {3840, 256, 1808, 16}},                                       // panorama
      {224, 224, 256, {256, 256, 16, 16}},     {1, 1, 100, {224, 224, 0, 0}},  // raised to the crop
  };
  for (const auto& c : cases) {
    Dinov2Preprocessor p;
    p.resize_shorter = c.shorter;
    auto g = dinov2_geometry(p, c.w, c.h);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->resized_width, c.expected.resized_width) << c.w << "x" << c.h;
    EXPECT_EQ(g->resized_height, c.expected.resized_height) << c.w << "x" << c.h;
    EXPECT_EQ(g->left, c.expected.left) << c.w << "x" << c.h;
    EXPECT_EQ(g->top, c.expected.top) << c.w << "x" << c.h;
  }
  Dinov2Preprocessor zero;
  // One zero size is enough to be refused, even though the other two keep their defaults.
  zero.input_height = 0;
  EXPECT_EQ(dinov2_geometry(zero, 10, 10).error(), "DINOv2 预处理尺寸不能为 0");
  // A profile asking for more than 8192 pixels is refused instead of
  // exhausting memory at the first photo.
  Dinov2Preprocessor huge;
  huge.resize_shorter = 8193;
  EXPECT_EQ(dinov2_geometry(huge, 10, 10).error(), "DINOv2 预处理尺寸不能超过 8192");
  // The limit itself is allowed. Only the geometry is worked out here, so no image of that size is
  // created.
  huge.resize_shorter = 8192;
  EXPECT_TRUE(dinov2_geometry(huge, 10, 10));
}

TEST(Dinov2, ProfileReader) {
  auto defaults = parse_dinov2_preprocessor("{}");
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(*defaults, Dinov2Preprocessor{});
  EXPECT_EQ(defaults->embedding_dim, 384u);
  EXPECT_EQ(defaults->mean, kImageNetMean);

  // The unknown key `comment` is ignored, and comparing the whole struct shows that nothing but
  // embedding_dim changed.
  auto dim = parse_dinov2_preprocessor(R"({"embedding_dim":768,"comment":"x"})");
  ASSERT_TRUE(dim) << dim.error();
  Dinov2Preprocessor expected;
  expected.embedding_dim = 768;
  EXPECT_EQ(*dim, expected);

  // The array form is read by position: 300 is resize_shorter, 200 input_width, 100 input_height.
  // It stops after six values, and the last two fields keep their defaults.
  auto array = parse_dinov2_preprocessor(R"([300, 200, 100, [0,0,0], [1,1,1], "in"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->resize_shorter, 300u);
  EXPECT_EQ(array->input_height, 100u);
  EXPECT_EQ(array->input_name, "in");
  EXPECT_FALSE(array->output_name);
  EXPECT_EQ(array->embedding_dim, 384u);

  struct Case {
    const char* name;
    const char* text;
    const char* fragment;
  };
  // 256.0 is refused although it is a whole number, and a byte-order mark is not skipped. In the
  // nine-value case the two nulls are valid names, so the count alone is at fault.
  const Case refused[] = {
      {"two std values", R"({"std":[1,1]})", "invalid length 2"},
      {"key twice", R"({"input_width":224,"input_width":224})", "duplicate field `input_width`"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "line 1"},
      {"fraction", R"({"resize_shorter":256.0})", "line 1"},
      {"negative", R"({"embedding_dim":-1})", "line 1"},
      {"null size", R"({"resize_shorter":null})", "line 1"},
      {"a number", "3", "expected struct Dinov2Preprocessor"},
      {"nine values", R"([256,224,224,[0,0,0],[1,1,1],null,null,384,1])",
       "expected struct Dinov2Preprocessor with at most 8 elements"},
  };
  for (const auto& c : refused) {
    auto p = parse_dinov2_preprocessor(c.text);
    ASSERT_FALSE(p) << c.name;
    // Looks for a fragment, since the message also carries the reader's own wording and position.
    EXPECT_NE(p.error().find(c.fragment), std::string::npos) << c.name << ": " << p.error();
  }
}

TEST(Dinov2, EmbeddingCutAndNormalised) {
  // Laid out like 257 tokens of 384 values each, flattened.
  std::vector<float> tokens(257 * 384, 0.0f);
  tokens[0] = 3.0f;
  tokens[1] = 4.0f;
  tokens[384] = 100.0f;  // the second token is not part of the embedding
  // Cut to the first token the norm is 5, giving 0.6 and 0.8. With the 100 included it would be
  // about 100.1, and the first value about 0.03.
  auto e = dinov2_embedding(tokens, 384);
  ASSERT_TRUE(e) << e.error();
  ASSERT_EQ(e->size(), 384u);
  EXPECT_FLOAT_EQ((*e)[0], 0.6f);
  EXPECT_FLOAT_EQ((*e)[1], 0.8f);

  EXPECT_EQ(dinov2_embedding(std::vector<float>(300, 1.0f), 384).error(),
            "DINOv2 输出维度不足：300 < 384");
  EXPECT_EQ(dinov2_embedding(std::vector<float>(384, 0.0f), 384).error(), "DINOv2 输出零向量");
  // A dim of 0 is not too long for ten values, but the empty cut has norm 0.
  EXPECT_EQ(dinov2_embedding(std::vector<float>(10, 1.0f), 0).error(), "DINOv2 输出零向量");
  // A NaN or an infinity anywhere leaves no direction: refused, not passed
  // on as NaN values that the grouping cannot compare.
  for (const float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity()}) {
    std::vector<float> values(384, 1.0f);
    values[7] = bad;
    // Both entry points are tried, since unit_length is also called directly, without the cut.
    for (const auto& e : {dinov2_embedding(values, 384), unit_length(values)}) {
      ASSERT_FALSE(e) << bad;
      EXPECT_EQ(e.error(), "DINOv2 输出零向量") << bad;
    }
  }
  // The largest finite values still give a unit vector: their squares fit
  // in 64 bits.
  auto big = unit_length(std::vector<float>(4, std::numeric_limits<float>::max()));
  ASSERT_TRUE(big) << big.error();
  EXPECT_FLOAT_EQ((*big)[0], 0.5f);
}

// Gives each test its own copy of the component in a temporary directory, so files can be deleted
// or replaced without affecting other tests. The profile is read at load, so a test must write it
// before calling load_dinov2_model.
class Dinov2Run : public ::testing::Test {
 protected:
  void SetUp() override { testing::copy_component(dir_.path(), "expert"); }
  std::filesystem::path dir() const { return dir_.path(); }
  void profile(const std::string& text) { write_bytes(dir_ / "preprocessor.json", text); }
  // What the echo model hands back under the profile the tests write: the
  // 4 x 2 crop at (1, 1) of the resized photo, plane by plane, as
  // (byte / 255 − mean) / std, divided by the norm.
  static void expect_echoed_crop(const std::vector<float>& embedding, const DecodedImage& resized) {
    // Must match the mean and std of the profile written by the test that calls this helper.
    const float mean[3] = {0.1f, 0.5f, 0.9f};
    const float std[3] = {0.5f, 0.25f, 2.0f};
    std::vector<float> expected;
    for (int c = 0; c < 3; ++c) {
      for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
          // The loops run channel, row, column, the order of the tensor's planes. The + 1 is the
          // crop origin: (6 - 4) / 2 across and (4 - 2) / 2 down.
          expected.push_back((float(px(resized, x + 1, y + 1, c)) / 255.0f - mean[c]) / std[c]);
        }
      }
    }
    double norm = 0.0;
    for (float v : expected) norm += double(v) * v;
    norm = std::sqrt(norm);
    // Fatal, so the loop can't index past a short embedding. It leaves just this helper, not the
    // calling test.
    ASSERT_EQ(embedding.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_FLOAT_EQ(embedding[i], float(expected[i] / norm)) << i;
    }
  }
  TempDir dir_;
};

TEST_F(Dinov2Run, LoadFailures) {
  const auto model = dir() / "models/dinov2-small.onnx";
  // Two faults at once, a missing model and an unreadable profile: the error shows which is
  // checked first.
  std::filesystem::remove(model);
  profile("not json");
  // The model file is checked first.
  EXPECT_EQ(load_dinov2_model(dir()).error(),
            "Expert 组件缺少 DINOv2 ONNX 文件：" + model.string());

  // Now the model file exists but can't be loaded, and the profile is still bad. Getting the
  // profile's error shows that the session is opened later.
  testing::use_variant(dir(), "models/dinov2-small.onnx", "garbage.onnx");
  auto unparsable = load_dinov2_model(dir());
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().rfind("解析 DINOv2 preprocessor.json 失败: ", 0), 0u)
      << unparsable.error() << " (the profile is read before the engine is asked)";

  // 0xC3 starts a two-byte UTF-8 sequence, but 0x28 can't continue one, so the text fails before
  // any JSON is parsed.
  profile("{\"input_name\":\"\xC3\x28\"}");
  EXPECT_EQ(load_dinov2_model(dir()).error(),
            "读取 DINOv2 preprocessor.json 失败: stream did not contain valid UTF-8");
  std::filesystem::remove(dir() / "preprocessor.json");
  // A directory under the profile's name exists but can't be read as a file. It must give a read
  // error, not count as absent and fall back to the defaults.
  std::filesystem::create_directory(dir() / "preprocessor.json");
  EXPECT_EQ(load_dinov2_model(dir()).error().rfind("读取 DINOv2 preprocessor.json 失败: ", 0), 0u);
  // With no profile in the way, loading gets as far as the garbage model.
  std::filesystem::remove(dir() / "preprocessor.json");

  auto garbage = load_dinov2_model(dir());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().rfind("加载 DINOv2 ONNX 失败: ", 0), 0u) << garbage.error();
}

TEST_F(Dinov2Run, EmbedsThroughTheStandInModel) {
  std::filesystem::remove(dir() / "preprocessor.json");
  auto model = load_dinov2_model(dir());
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->preprocessor, Dinov2Preprocessor{}) << "no profile: the defaults";

  const auto photo = pattern(400, 300);
  auto a = embed_dinov2(*model, photo);
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->size(), 384u);
  double sq = 0.0;
  for (float v : *a) sq += double(v) * v;
  // The values were rounded to 32 bits after the division, so their squares add up to 1 only
  // approximately.
  EXPECT_NEAR(sq, 1.0, 1e-5);
  EXPECT_EQ(embed_dinov2(*model, photo).value(), *a) << "deterministic";
  auto b = embed_dinov2(*model, uniform_image(400, 300, 200));
  ASSERT_TRUE(b) << b.error();
  // A different photo must change the result; an embedding that ignored its input would pass the
  // checks above.
  EXPECT_NE(*b, *a);

  // The first output [1, 257, 384] and the named pooled output [1, 384]
  // hold the same vector in the stand-in.
  profile(R"({"output_name":"pooler_output","input_name":"pixel_values"})");
  // The profile is read once, at load, so the new names need a second load; the first model keeps
  // its defaults.
  auto pooled = load_dinov2_model(dir());
  ASSERT_TRUE(pooled) << pooled.error();
  EXPECT_EQ(embed_dinov2(*pooled, photo).value(), *a);
}

TEST_F(Dinov2Run, InputLayoutAndNormalisationEndToEnd) {
  // The echo model returns its input flattened: the crop of the resized
  // photo, plane by plane, normalised. A 6 x 4 photo is already at the
  // resized size (shorter side 4: kept; crop 4 x 2 at (1, 1)); a 9 x 6 one is
  // resized to 6 x 4 with Catmull-Rom first, where another resampler gives
  // other bytes.
  testing::use_variant(dir(), "models/dinov2-small.onnx", "dinov2_echo.onnx");
  // 24 is the whole input, 3 channels * 2 rows * 4 columns, so the embedding covers each value the
  // model was given. The null output name selects the first output.
  profile(R"({"resize_shorter":4,"input_width":4,"input_height":2,"mean":[0.1,0.5,0.9],)"
          R"("std":[0.5,0.25,2],"embedding_dim":24,"output_name":null})");
  auto model = load_dinov2_model(dir());
  ASSERT_TRUE(model) << model.error();
  const auto at_size = pattern(6, 4);
  const auto larger = pattern(9, 6);
  // Pairs each photo with the image its crop should come from. For 9 x 6 the scale is 4 / 6,
  // giving 6 x 4.
  const std::pair<const DecodedImage*, DecodedImage> cases[] = {
      {&at_size, at_size},
      {&larger, resize_catmull_rom(larger, 6, 4)},
  };
  for (const auto& [photo, resized] : cases) {
    SCOPED_TRACE(std::to_string(photo->width) + " x " + std::to_string(photo->height));
    auto e = embed_dinov2(*model, *photo);
    ASSERT_TRUE(e) << e.error();
    ASSERT_EQ(e->size(), 24u);
    expect_echoed_crop(*e, resized);
  }
}

TEST_F(Dinov2Run, RunFailures) {
  struct Case {
    const char* name;
    const char* variant;  // nullptr: the stand-in
    std::string profile;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  // The sizes and std in the last two cases are accepted at load and refused only when a photo is
  // embedded. A width of 100 passes the geometry, and the model itself rejects the tensor.
  const Case cases[] = {
      {"zero output", "dinov2_zero.onnx", "{}", "DINOv2 输出零向量"},
      {"short output", "dinov2_300.onnx", R"({"output_name":"pooler_output"})",
       "DINOv2 输出维度不足：300 < 384"},
      {"missing output", nullptr, R"({"output_name":"cls"})", "DINOv2 输出缺少字段: cls"},
      {"empty output name", nullptr, R"({"output_name":""})", "DINOv2 输出缺少字段: "},
      {"unknown input", nullptr, R"({"input_name":"image"})", "运行 DINOv2 失败: "},
      {"input the model refuses", nullptr, R"({"input_width":100})", "运行 DINOv2 失败: "},
      {"size 0 loads, photos fail", nullptr, R"({"resize_shorter":0})",
       "DINOv2 预处理尺寸不能为 0"},
      {"std 0", nullptr, R"({"std":[0.2,0,0.2]})", "DINOv2 预处理 std 不能为 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.variant) testing::use_variant(dir(), "models/dinov2-small.onnx", c.variant);
    profile(c.profile);
    auto model = load_dinov2_model(dir());
    // Loading must succeed in each case, so that the error checked below comes from the run.
    ASSERT_TRUE(model) << model.error();
    auto e = embed_dinov2(*model, pattern(300, 240));
    ASSERT_FALSE(e);
    // Errors ending in a colon are prefixes, followed by the engine's text. The missing-field
    // message for an empty name also ends that way, but is complete, so it is compared exactly.
    if (c.error.ends_with(": ") && c.error != "DINOv2 输出缺少字段: ") {
      EXPECT_EQ(e.error().rfind(c.error, 0), 0u) << e.error();
      // The engine's reason must follow the prefix, not an empty text.
      EXPECT_GT(e.error().size(), c.error.size());
    } else {
      EXPECT_EQ(e.error(), c.error);
    }
    // Puts the stock model back; otherwise a variant from this case would still be in place for
    // cases that name none.
    testing::copy_component(dir(), "expert");
  }
}

}  // namespace
}  // namespace vorpix
