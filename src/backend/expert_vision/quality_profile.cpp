/*
 * Turns the JSON text of a quality profile into a struct and decides whether that struct is the
 * one supported profile. The loader reads the file's text, the parser hands it to `read_profile`,
 * and that calls `read_nima_extra` for each listed extra model. Reading and acceptance are
 * separate steps: a text can parse well and still be turned down. The struct's member initialisers
 * supply the values of missing keys, so changing one there changes what a short profile means.
 */
#include "backend/expert_vision/quality_profile.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "backend/expert_vision/model_files.h"
#include "backend/expert_vision/profile_internal.h"
#include "core/quality_info.h"
#include "error/propagate.h"
#include "json/json_read.h"

namespace vorpix {
namespace {

namespace evi = expert_vision_internal;

// The error texts in `load_quality_preprocessor` spell this name out again, so a new name has to
// be changed there too.
constexpr std::string_view kFileName = "quality_preprocessor.json";

// An extra model's score is written into the photo's quality record beside
// the declared fields; a key equal to one of them would shadow that field
// (the reject decision, the score) or make the stored record unreadable.
std::expected<std::string, std::string> read_score_field(const JsonValue& value) {
  // If the value is no readable string, `text` already holds the reader's error; the key check is
  // skipped and that error is returned unchanged.
  auto text = read_json_string(value);
  if (text && is_quality_info_declared_key(*text)) {
    return std::unexpected(value.invalid_value("a score key that is no declared quality field"));
  }
  return text;
}

// The model path is joined to the component folder: it must stay inside it.
std::expected<std::string, std::string> read_model_path(const JsonValue& value) {
  auto text = read_json_string(value);
  if (!text) return text;
  const std::filesystem::path path(*text);
  // Joining an absolute path to the component folder would replace the folder altogether, so such
  // a path counts as leaving it.
  bool escapes = path.is_absolute();
  // Whole path components are compared, not substrings: "models/../../m.onnx" is refused, while a
  // file called "a..b.onnx" passes.
  for (const auto& part : path) escapes = escapes || part == "..";
  if (escapes) {
    return std::unexpected(
        value.invalid_value("a path relative to the component folder, without `..`"));
  }
  return text;
}

std::expected<NimaExtraPreprocessor, std::string> read_nima_extra(const JsonValue& value) {
  // The order is also that of the array form: in ["spaq","s.onnx","SPAQ",300,200,256] the 300 is
  // `input_width` and the 256 `resize_shorter`. A new name put in the middle would shift the
  // meaning of later elements.
  static constexpr std::string_view kFields[] = {
      "field",          "path", "name", "input_width", "input_height",
      "resize_shorter", "mean", "std",  "input_name",  "output_name"};
  // The array form needs `field` and `path`; the message names the whole record.
  if (value.json().is_array() && value.size() < 2) {
    // For ["a"] this gives "invalid length 1, expected struct NimaExtraPreprocessor with 10
    // elements".
    return std::unexpected(value.error_here(
        fmt::format("invalid length {}, expected struct NimaExtraPreprocessor with {} elements",
                    value.size(), std::size(kFields))));
  }
  JsonRecord rec(value, "NimaExtraPreprocessor", std::span<const std::string_view>(kFields), 2);
  NimaExtraPreprocessor e;
  e.field = rec.required("field", read_score_field);
  e.path = rec.required("path", read_model_path);
  e.name = rec.nullable("name", read_json_string);
  // Passing the member's own value as the fallback keeps each default in one place, the struct in
  // the header.
  e.input_width = rec.defaulted("input_width", read_json_u32, e.input_width);
  e.input_height = rec.defaulted("input_height", read_json_u32, e.input_height);
  e.resize_shorter = rec.defaulted("resize_shorter", read_json_u32, e.resize_shorter);
  e.mean = rec.defaulted("mean", evi::read_json_triple, e.mean);
  e.std = rec.defaulted("std", evi::read_json_triple, e.std);
  e.input_name = rec.nullable("input_name", read_json_string);
  e.output_name = rec.nullable("output_name", read_json_string);
  // The reads above return plain values, so a failed one surfaces here, where the answer is either
  // the struct or the error.
  return rec.finish(std::move(e));
}

std::expected<ExpertQualityPreprocessor, std::string> read_profile(const JsonValue& value) {
  // These 29 names stand in the order of the array form, so [1024] sets `max_side` alone. Keep
  // them in step with the struct, and mind that inserting a name moves the position of those after
  // it.
  JsonRecord rec(value, "ExpertQualityPreprocessor",
                 {"max_side",
                  "musiq_input_width",
                  "musiq_input_height",
                  "musiq_input_kind",
                  "musiq_patch_size",
                  "musiq_patch_stride",
                  "musiq_hse_grid_size",
                  "musiq_longer_side_lengths",
                  "musiq_max_seq_len_from_original_res",
                  "clipiqa_input_width",
                  "clipiqa_input_height",
                  "resize_filter",
                  "resize_rounding",
                  "mean",
                  "std",
                  "scale_255",
                  "musiq_input_name",
                  "musiq_output_name",
                  "clipiqa_input_name",
                  "clipiqa_output_name",
                  "nima_model",
                  "nima_input_width",
                  "nima_input_height",
                  "nima_resize_shorter",
                  "nima_mean",
                  "nima_std",
                  "nima_input_name",
                  "nima_output_name",
                  "nima_extra_models"},
                 0);
  ExpertQualityPreprocessor p;
  p.max_side = rec.defaulted("max_side", read_json_u32, p.max_side);
  // Null and a missing key both leave the width unset, which is the state the acceptance rule asks
  // for.
  p.musiq_input_width = rec.nullable("musiq_input_width", read_json_u32);
  p.musiq_input_height = rec.nullable("musiq_input_height", read_json_u32);
  p.musiq_input_kind = rec.nullable("musiq_input_kind", read_json_string);
  p.musiq_patch_size = rec.defaulted("musiq_patch_size", read_json_u64, p.musiq_patch_size);
  p.musiq_patch_stride = rec.defaulted("musiq_patch_stride", read_json_u64, p.musiq_patch_stride);
  p.musiq_hse_grid_size =
      rec.defaulted("musiq_hse_grid_size", read_json_u64, p.musiq_hse_grid_size);
  // A given list replaces the default as a whole: [] yields no lengths at all rather than 224 and
  // 384, and the acceptance rule then refuses it.
  p.musiq_longer_side_lengths = rec.defaulted(
      "musiq_longer_side_lengths", read_json_array(read_json_u64), p.musiq_longer_side_lengths);
  p.musiq_max_seq_len_from_original_res = rec.defaulted(
      "musiq_max_seq_len_from_original_res", read_json_i32, p.musiq_max_seq_len_from_original_res);
  // Absent means 224; only an explicit null lets CLIP-IQA+ take any size.
  p.clipiqa_input_width = rec.defaulted("clipiqa_input_width", read_json_optional(read_json_u32),
                                        p.clipiqa_input_width);
  p.clipiqa_input_height = rec.defaulted("clipiqa_input_height", read_json_optional(read_json_u32),
                                         p.clipiqa_input_height);
  p.resize_filter = rec.nullable("resize_filter", read_json_string);
  p.resize_rounding = rec.nullable("resize_rounding", read_json_string);
  // Unlike the NIMA triples below, these have no ImageNet fallback: left out, they stay unset.
  p.mean = rec.nullable("mean", evi::read_json_triple);
  p.std = rec.nullable("std", evi::read_json_triple);
  p.scale_255 = rec.defaulted("scale_255", read_json_bool, p.scale_255);
  p.musiq_input_name = rec.nullable("musiq_input_name", read_json_string);
  p.musiq_output_name = rec.nullable("musiq_output_name", read_json_string);
  p.clipiqa_input_name = rec.nullable("clipiqa_input_name", read_json_string);
  p.clipiqa_output_name = rec.nullable("clipiqa_output_name", read_json_string);
  p.nima_model = rec.nullable("nima_model", read_json_string);
  p.nima_input_width = rec.defaulted("nima_input_width", read_json_u32, p.nima_input_width);
  p.nima_input_height = rec.defaulted("nima_input_height", read_json_u32, p.nima_input_height);
  p.nima_resize_shorter =
      rec.defaulted("nima_resize_shorter", read_json_u32, p.nima_resize_shorter);
  p.nima_mean = rec.defaulted("nima_mean", evi::read_json_triple, p.nima_mean);
  p.nima_std = rec.defaulted("nima_std", evi::read_json_triple, p.nima_std);
  p.nima_input_name = rec.nullable("nima_input_name", read_json_string);
  p.nima_output_name = rec.nullable("nima_output_name", read_json_string);
  // One bad entry fails the whole profile; entries are not dropped singly here.
  p.nima_extra_models =
      rec.defaulted("nima_extra_models", read_json_array(read_nima_extra), p.nima_extra_models);
  return rec.finish(std::move(p));
}

}  // namespace

std::expected<ExpertQualityPreprocessor, std::string> parse_quality_preprocessor(
    std::string_view text) {
  return read_json_text(text, read_profile);
}

std::expected<ExpertQualityPreprocessor, std::string> load_quality_preprocessor(
    const std::filesystem::path& dir) {
  // Three outcomes are told apart: a read error, which gets the prefix, no text for an absent
  // file, and the text itself.
  VORPIX_ASSIGN_OR_RETURN(auto text, evi::read_profile_text(dir / kFileName),
                          "读取 Expert quality_preprocessor.json 失败: " + _);
  // An absent file is no error, yet these defaults do not pass `quality_profile_supported`: they
  // have no MUSIQ input kind and fix the CLIP-IQA+ sides at 224.
  if (!text) return ExpertQualityPreprocessor{};
  VORPIX_ASSIGN_OR_RETURN(auto profile, parse_quality_preprocessor(*text),
                          "解析 Expert quality_preprocessor.json 失败: " + _);
  return profile;
}

bool quality_profile_supported(const ExpertQualityPreprocessor& p) {
  // An unset kind compares unequal to the string, so it has to be spelled out, while filter and
  // rounding may stay unset. Mean, std, `scale_255`, tensor names and the NIMA settings are not
  // looked at: a profile with "std":[1,0,1] is accepted here and fails when a photo is scored.
  return p.max_side == 1024 && !p.musiq_input_width && !p.musiq_input_height &&
         p.musiq_input_kind == "pyiqa_multiscale_patches" && p.musiq_patch_size == 32 &&
         p.musiq_patch_stride == 32 && p.musiq_hse_grid_size == 10 &&
         p.musiq_longer_side_lengths == std::vector<std::uint64_t>{224, 384} &&
         p.musiq_max_seq_len_from_original_res < 0 && !p.clipiqa_input_width &&
         !p.clipiqa_input_height && (!p.resize_filter || *p.resize_filter == "pillow_lanczos") &&
         (!p.resize_rounding || *p.resize_rounding == "floor");
}

bool quality_preprocessor_accepted(const std::filesystem::path& dir) {
  if (!model_file_present(dir / kFileName)) return false;
  auto profile = load_quality_preprocessor(dir);
  // A load error simply becomes false and its text is dropped; callers who need the reason call
  // the loader.
  return profile && quality_profile_supported(*profile);
}

std::vector<std::uint64_t> default_musiq_longer_side_lengths() {
  // The same pair stands in the struct's initialiser and in the acceptance rule, so all three
  // places have to change together.
  return {224, 384};
}

}  // namespace vorpix
