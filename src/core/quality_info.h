#pragma once
// The stored quality record of one photo: the fast measures rounded for
// storage, the pre-screen's verdict, and whatever per-photo values later
// analysis stages add under keys of their own (kept in `extra`).
//
// It is the `quality` field of a photo's analysis record and travels in the
// per-folder analysis cache. Reading and writing the JSON form live in
// backend/quality/quality_info_json.h.
//
// Every measure is optional: absent means "could not be computed" and is
// written as null. `flags` is always a list (empty when the stored object
// had none).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorpix {

struct QualityInfo {
  std::optional<double> blur_score;          // 3 decimals when stored
  std::optional<double> brightness_mean;     // 3
  std::optional<double> brightness_std;      // 3
  std::optional<double> contrast_score;      // 3
  std::optional<double> overexposed_ratio;   // 5
  std::optional<double> underexposed_ratio;  // 5
  std::optional<double> entropy;             // 5
  std::optional<std::uint32_t> width;        // of the upright photo the measures saw
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> file_size;  // bytes
  std::optional<double> quality_score;     // 0..100; later stages may lower it
  std::vector<std::string> flags;          // issue codes, pre-screen's first
  std::optional<bool> auto_reject;
  std::optional<std::string> reject_reason;  // Chinese text shown for a reject
  std::optional<double> salient_sharpness;   // 3
  std::optional<double> blur_combined;       // 3
  std::optional<double> motion_anisotropy;   // 3
  std::optional<double> edge_width_pix;      // 2
  std::optional<double> focus_ratio;         // 3
  std::optional<double> horizon_tilt_deg;    // 2
  std::optional<double> composition;         // 3
  // Further keys, written after the declared ones. Never holds a declared key
  // when the record was read from JSON.
  std::map<std::string, nlohmann::json> extra;

  bool operator==(const QualityInfo&) const = default;
};

/// The 21 declared keys of the record's JSON form, in declared order.
std::span<const std::string_view> quality_info_declared_keys();

/// True when \p key is one of the declared keys; a further key of that name
/// would clash with the declared field when the record is written.
bool is_quality_info_declared_key(std::string_view key);

}  // namespace vorpix
