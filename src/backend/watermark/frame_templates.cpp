/*
 * Maps a template id to the layout that draws it and lists the ids users can pick. The list and
 * the parser are separate: frame_style never consults the table, so a new row also needs its
 * letter in the switch to get a layout of its own.
 */
#include "backend/watermark/frame_templates.h"

namespace vorpix {

std::vector<WatermarkTemplate> watermark_templates() {
  return {
      {"A", "标准底栏", "完整底栏 + 品牌 + 参数"},
      {"B_full", "极简底栏-详细", "更轻的底栏，保留参数"},
      {"B_clean", "极简底栏-极简", "只保留品牌和型号"},
      {"C_full", "毛玻璃悬浮-详细", "半透明悬浮块 + 参数"},
      {"C_clean", "毛玻璃悬浮-极简", "半透明悬浮块 + 品牌"},
      {"D_full", "经典白边相框-详细", "白边相框 + 参数"},
      {"D_clean", "经典白边相框-极简", "白边相框 + 品牌"},
      {"F_full", "杂志风-详细", "大图 + 侧边色块 + 参数"},
      {"F_clean", "杂志风-极简", "大图 + 侧边色块 + 品牌"},
      {"G", "极简白边", "只有细边和品牌"},
      {"H", "相机回放", "相机背屏风格的玩味样式"},
  };
}

// ordered_json keeps insertion order, so these assignments fix the key order of the reply.
nlohmann::ordered_json template_view(const WatermarkTemplate& row) {
  nlohmann::ordered_json view;
  view["id"] = row.id;
  view["name"] = row.name;
  view["desc"] = row.desc;
  return view;
}

FrameStyle frame_style(std::string_view template_id) {
  // Without an underscore, find gives npos and substr keeps the whole id. "C_clean" gives "C" and
  // brand_only true, hence frosted.
  const std::string_view family = template_id.substr(0, template_id.find('_'));
  const bool brand_only = template_id.ends_with("_clean");
  if (family.size() != 1) return {FrameFamily::standard_bar, brand_only};
  switch (family.front()) {
    case 'B':
      return {FrameFamily::slim_bar, brand_only};
    case 'C':
      return {FrameFamily::frosted, brand_only};
    case 'D':
      return {FrameFamily::passe_partout, brand_only};
    case 'F':
      return {FrameFamily::magazine, brand_only};
    case 'G':
      return {FrameFamily::thin_border, brand_only};
    case 'H':
      return {FrameFamily::playback, brand_only};
    default:
      return {FrameFamily::standard_bar, brand_only};
  }
}

}  // namespace vorpix
