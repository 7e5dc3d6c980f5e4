#pragma once
// What the preview and export requests ask for, and whose photos they take.
//
//   const WatermarkConfig config = watermark_config_from_json(body_json_of(req));
//   const auto winners = collect_winner_photos(*session);

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/session/session_state.h"

namespace vorpix {

struct WatermarkConfig {
  std::string template_id = "A";
  std::uint64_t preview_index = 0;
};

/// Reads {"template": text, "preview_index": unsigned} (each optional, other
/// keys ignored) or [template, preview_index] (at most two elements). Any
/// other body, or a field of the wrong kind (a negative, fractional or
/// exponent number, a null), gives the empty template id and index 0, which
/// draws the standard frame.
WatermarkConfig watermark_config_from_json(const nlohmann::ordered_json& body);

/// The file name of a winner's path; empty when it has none or it is not
/// valid UTF-8.
std::string winner_file_name(const std::string& path);

/// Each group's winner, then its extra winners, in session order. Nothing is
/// filtered: undecided groups give their extra winners, repeats stay.
std::vector<std::string> collect_winner_photos(const SessionState& session);

}  // namespace vorpix
