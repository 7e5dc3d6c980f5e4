#pragma once
// The preprocessing profile of the aesthetic-quality models, the file
// `quality_preprocessor.json` of the component that holds them, and the one
// profile the quality scoring supports: MUSIQ fed as multi-scale patches (32
// pixels, step 32, grid 10, copies with longer sides 224 and 384, every
// full-resolution patch), CLIP-IQA+ at the photo's own size, images capped at
// 1024 pixels, Pillow-style Lanczos with sizes rounded down. A directory whose
// profile is absent, unreadable or different holds no usable quality models.
//
//   if (!quality_preprocessor_accepted(dir)) return std::nullopt;   // no scores
//   auto profile = load_quality_preprocessor(dir);                  // the values
//
// The file is read strictly: keys matched exactly, unknown keys skipped, a
// key given twice refused, integers without fraction or exponent, triples of
// exactly three numbers, nothing but white space after the value, no
// byte-order mark. An array of the field values in declared order is taken
// for an object too. Every call reads the file anew.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/expert_vision/tensor.h"

namespace vorpix {

/// One further NIMA-style model of the profile, scored into a key of its own.
struct NimaExtraPreprocessor {
  std::string field;  ///< the score key it fills; never a declared quality field
  std::string path;   ///< relative to the component folder; never absolute, never `..`
  std::optional<std::string> name;
  std::uint32_t input_width = 224;
  std::uint32_t input_height = 224;
  std::uint32_t resize_shorter = 224;
  std::array<float, 3> mean = kImageNetMean;
  std::array<float, 3> std = kImageNetStd;
  std::optional<std::string> input_name;
  std::optional<std::string> output_name;

  bool operator==(const NimaExtraPreprocessor&) const = default;
};

/// The contents of `quality_preprocessor.json`; the defaults are those of an
/// empty JSON object (which is not an accepted profile).
struct ExpertQualityPreprocessor {
  std::uint32_t max_side = 1024;
  std::optional<std::uint32_t> musiq_input_width;
  std::optional<std::uint32_t> musiq_input_height;
  std::optional<std::string> musiq_input_kind;
  std::uint64_t musiq_patch_size = 32;
  std::uint64_t musiq_patch_stride = 32;
  std::uint64_t musiq_hse_grid_size = 10;
  std::vector<std::uint64_t> musiq_longer_side_lengths = {224, 384};
  std::int32_t musiq_max_seq_len_from_original_res = -1;
  std::optional<std::uint32_t> clipiqa_input_width = 224;  ///< absent key: 224; null: none
  std::optional<std::uint32_t> clipiqa_input_height = 224;
  std::optional<std::string> resize_filter;
  std::optional<std::string> resize_rounding;
  std::optional<std::array<float, 3>> mean;
  std::optional<std::array<float, 3>> std;
  bool scale_255 = false;
  std::optional<std::string> musiq_input_name;
  std::optional<std::string> musiq_output_name;
  std::optional<std::string> clipiqa_input_name;
  std::optional<std::string> clipiqa_output_name;
  std::optional<std::string> nima_model;
  std::uint32_t nima_input_width = 224;
  std::uint32_t nima_input_height = 224;
  std::uint32_t nima_resize_shorter = 224;
  std::array<float, 3> nima_mean = kImageNetMean;
  std::array<float, 3> nima_std = kImageNetStd;
  std::optional<std::string> nima_input_name;
  std::optional<std::string> nima_output_name;
  std::vector<NimaExtraPreprocessor> nima_extra_models;

  bool operator==(const ExpertQualityPreprocessor&) const = default;
};

/// Parses a profile text; fails with the reader's message and position
/// ("duplicate field `max_side` at line 1 column 30"). An extra model whose
/// `field` is a declared quality field, or whose `path` is absolute or holds
/// `..`, is refused like a value of the wrong kind.
std::expected<ExpertQualityPreprocessor, std::string> parse_quality_preprocessor(
    std::string_view text);

/// Reads `quality_preprocessor.json` in \p dir: the defaults when it is
/// absent; fails with "读取 Expert quality_preprocessor.json 失败: …" (unreadable,
/// not UTF-8) or "解析 Expert quality_preprocessor.json 失败: …" (not parsable).
std::expected<ExpertQualityPreprocessor, std::string> load_quality_preprocessor(
    const std::filesystem::path& dir);

/// True when \p profile is the one supported profile (the acceptance rule).
bool quality_profile_supported(const ExpertQualityPreprocessor& profile);

/// True when \p dir holds a `quality_preprocessor.json` that loads and is the
/// supported profile; false for an absent file although the loader would
/// answer defaults. Never fails.
bool quality_preprocessor_accepted(const std::filesystem::path& dir);

/// 224, 384: the default of `musiq_longer_side_lengths`.
std::vector<std::uint64_t> default_musiq_longer_side_lengths();

}  // namespace vorpix
