/*
 * Reads the preview settings from a request body and gathers the session's winner photos that the
 * index in those settings points into. Parsing is all or nothing: one value of the wrong type
 * discards the whole body in favour of the fallback.
 */
#include "backend/watermark/watermark_config.h"

#include <filesystem>
#include <optional>

#include "text/utf8.h"

namespace vorpix {
namespace {

bool read_template(const nlohmann::ordered_json& value, WatermarkConfig& config) {
  if (!value.is_string()) return false;
  config.template_id = value.get<std::string>();
  return true;
}

// Only a plain non-negative integer: the parser keeps 1.0 and 1e2 as floats
// and anything above 2^64 - 1 as a float too.
bool read_index(const nlohmann::ordered_json& value, WatermarkConfig& config) {
  if (!value.is_number_unsigned()) return false;
  config.preview_index = value.get<std::uint64_t>();
  return true;
}

// A missing key keeps its default, but a present null is rejected.
std::optional<WatermarkConfig> read_config(const nlohmann::ordered_json& body) {
  WatermarkConfig config;
  if (body.is_object()) {
    if (auto it = body.find("template"); it != body.end() && !read_template(*it, config)) {
      return std::nullopt;
    }
    if (auto it = body.find("preview_index"); it != body.end() && !read_index(*it, config)) {
      return std::nullopt;
    }
    return config;
  }
  // The same fields by position: ["D_full", 3] sets both, and [] keeps the defaults.
  if (body.is_array()) {
    if (body.size() > 2) return std::nullopt;
    if (body.size() >= 1 && !read_template(body[0], config)) return std::nullopt;
    if (body.size() == 2 && !read_index(body[1], config)) return std::nullopt;
    return config;
  }
  return std::nullopt;
}

}  // namespace

WatermarkConfig watermark_config_from_json(const nlohmann::ordered_json& body) {
  return read_config(body).value_or(WatermarkConfig{"", 0});
}

// JSON text must be UTF-8, so a name in another encoding becomes empty.
std::string winner_file_name(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return is_valid_utf8(name) ? name : std::string();
}

// The order is what preview_index counts: group by group, the winner before its extras. A group
// without a winner still adds its extras.
std::vector<std::string> collect_winner_photos(const SessionState& session) {
  std::vector<std::string> winners;
  for (const GroupState& group : session.groups) {
    if (group.winner) winners.push_back(*group.winner);
    winners.insert(winners.end(), group.extra_winners.begin(), group.extra_winners.end());
  }
  return winners;
}

}  // namespace vorpix
