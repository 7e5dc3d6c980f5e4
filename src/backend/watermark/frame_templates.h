#pragma once
// The built-in frame templates and how a template id picks a layout.
//
//   for (const auto& t : watermark_templates()) list.push_back(template_view(t));
//   const FrameStyle style = frame_style("C_clean");   // {FrameFamily::frosted, true}

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorpix {

/// One built-in template: its id, the name shown to users, a one-line description.
struct WatermarkTemplate {
  std::string id;
  std::string name;
  std::string desc;
};

/// The eleven templates, in the order the pages list them. Built on each call.
std::vector<WatermarkTemplate> watermark_templates();

/// A template as the API shows it: {"id", "name", "desc"} in that order.
nlohmann::ordered_json template_view(const WatermarkTemplate& row);

/// The layout a template id selects.
enum class FrameFamily {
  standard_bar,   ///< "A", the empty id and every id of no other family
  slim_bar,       ///< B
  frosted,        ///< C
  passe_partout,  ///< D
  magazine,       ///< F
  thin_border,    ///< G
  playback,       ///< H
};

struct FrameStyle {
  FrameFamily family = FrameFamily::standard_bar;
  /// The id ends with "_clean": brand only, no shooting parameters (only the
  /// slim bar, C, D and F draw a brand-only variant).
  bool brand_only = false;
};

/// The family is the text before the first "_" (the whole id without one);
/// only a single upper-case B, C, D, F, G or H selects a layout of its own.
FrameStyle frame_style(std::string_view template_id);

}  // namespace vorpix
