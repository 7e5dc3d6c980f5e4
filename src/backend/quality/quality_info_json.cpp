/*
 * Turns the quality record into JSON and reads it back. Writing goes through one template that
 * fills either an ordered or a key-sorted tree, so both forms hold the same keys and values; the
 * text writer uses the ordered one. Reading takes the declared fields one by one through a record
 * reader and gathers the remaining keys into extra. The key names appear once in the writing code
 * and once in the reading code, and have to match each other as well as the declared key list.
 */
#include "backend/quality/quality_info_json.h"

#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

namespace vorpix {

namespace {

// Builds either tree kind with the declared keys in declared order; a JSON
// object that sorts its keys reorders them itself.
template <class Json>
Json to_tree(const QualityInfo& q) {
  Json out = Json::object();
  // JSON has no NaN or infinity, so those become null like an absent value, and read back as
  // absent. The return type is spelled out because the two returns differ in type.
  auto number = [](std::optional<double> v) -> Json {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
  };
  // Generic over the optional's type, so that a 64-bit file size stays an integer and does not
  // lose digits by passing through double.
  auto integer = [](auto v) -> Json {
    if (!v) return nullptr;
    return *v;
  };
  out["blur_score"] = number(q.blur_score);
  out["brightness_mean"] = number(q.brightness_mean);
  out["brightness_std"] = number(q.brightness_std);
  out["contrast_score"] = number(q.contrast_score);
  out["overexposed_ratio"] = number(q.overexposed_ratio);
  out["underexposed_ratio"] = number(q.underexposed_ratio);
  out["entropy"] = number(q.entropy);
  out["width"] = integer(q.width);
  out["height"] = integer(q.height);
  out["file_size"] = integer(q.file_size);
  out["quality_score"] = number(q.quality_score);
  // An empty list is written as [], never null, because the reader refuses a null here.
  out["flags"] = Json::array();
  for (const auto& f : q.flags) out["flags"].push_back(f);
  // Tests for presence, not truth: a stored false is written as false, and only an absent verdict
  // becomes null.
  out["auto_reject"] = q.auto_reject ? Json(*q.auto_reject) : Json(nullptr);
  out["reject_reason"] = q.reject_reason ? Json(*q.reject_reason) : Json(nullptr);
  out["salient_sharpness"] = number(q.salient_sharpness);
  out["blur_combined"] = number(q.blur_combined);
  out["motion_anisotropy"] = number(q.motion_anisotropy);
  out["edge_width_pix"] = number(q.edge_width_pix);
  out["focus_ratio"] = number(q.focus_ratio);
  out["horizon_tilt_deg"] = number(q.horizon_tilt_deg);
  out["composition"] = number(q.composition);
  // Added last, so in the ordered tree the extra entries follow composition.
  for (const auto& [key, value] : q.extra) {
    // A declared name in extra would give the object that key twice, which
    // no strict reader takes back; the declared field wins.
    if (is_quality_info_declared_key(key)) continue;
    out[key] = Json(value);
  }
  return out;
}

}  // namespace

nlohmann::ordered_json quality_info_to_ordered_json(const QualityInfo& info) {
  return to_tree<nlohmann::ordered_json>(info);
}

nlohmann::json quality_info_to_json(const QualityInfo& info) {
  return to_tree<nlohmann::json>(info);
}

void write_quality_info(JsonWriter& writer, const QualityInfo& info) {
  writer.tree(quality_info_to_ordered_json(info));
}

std::expected<QualityInfo, std::string> parse_quality_info(const JsonValue& value) {
  // Rejected before the field reader is set up, so that an array or null gets a message naming the
  // expected type.
  if (!value.json().is_object()) return std::unexpected(value.invalid_type("struct QualityInfo"));
  // The declared names tell the reader which keys are known; the others come out of further_fields
  // below.
  JsonRecord rec(value, "QualityInfo", quality_info_declared_keys());
  QualityInfo q;
  q.blur_score = rec.nullable("blur_score", read_json_f64);
  q.brightness_mean = rec.nullable("brightness_mean", read_json_f64);
  q.brightness_std = rec.nullable("brightness_std", read_json_f64);
  q.contrast_score = rec.nullable("contrast_score", read_json_f64);
  q.overexposed_ratio = rec.nullable("overexposed_ratio", read_json_f64);
  q.underexposed_ratio = rec.nullable("underexposed_ratio", read_json_f64);
  q.entropy = rec.nullable("entropy", read_json_f64);
  q.width = rec.nullable("width", read_json_u32);
  q.height = rec.nullable("height", read_json_u32);
  q.file_size = rec.nullable("file_size", read_json_u64);
  q.quality_score = rec.nullable("quality_score", read_json_f64);
  // The one declared field that is not nullable: a missing key gives the empty list, a null is an
  // error.
  q.flags = rec.defaulted("flags", read_json_array(read_json_string), {});
  q.auto_reject = rec.nullable("auto_reject", read_json_bool);
  q.reject_reason = rec.nullable("reject_reason", read_json_string);
  q.salient_sharpness = rec.nullable("salient_sharpness", read_json_f64);
  q.blur_combined = rec.nullable("blur_combined", read_json_f64);
  q.motion_anisotropy = rec.nullable("motion_anisotropy", read_json_f64);
  q.edge_width_pix = rec.nullable("edge_width_pix", read_json_f64);
  q.focus_ratio = rec.nullable("focus_ratio", read_json_f64);
  q.horizon_tilt_deg = rec.nullable("horizon_tilt_deg", read_json_f64);
  q.composition = rec.nullable("composition", read_json_f64);
  q.extra = rec.further_fields();
  // The field reads above are not checked one by one; finish hands back either the filled record
  // or the failure, so a partly read record does not reach the caller.
  return rec.finish(std::move(q));
}

}  // namespace vorpix
