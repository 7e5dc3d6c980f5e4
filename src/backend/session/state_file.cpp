#include "backend/session/state_file.h"

#include <filesystem>

#include "backend/platform/file_safety.h"
#include "json/json_write.h"

namespace vorpix {
namespace {

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json group_state_to_json(const GroupState& g) {
  nlohmann::json log = nlohmann::json::array();
  for (const auto& e : g.move_log) log.push_back({{"dst", e.dst}, {"kind", e.kind}, {"src", e.src}});
  nlohmann::json reasons = nlohmann::json::object();
  for (const auto& [path, reason] : g.auto_reject_reasons) reasons[path] = reason;
  return {
      {"applied", g.applied},
      {"auto_reject_reasons", std::move(reasons)},
      {"auto_rejected", g.auto_rejected},
      {"auto_selected", g.auto_selected},
      {"extra_winners", g.extra_winners},
      {"finished", g.finished},
      {"id", g.id},
      {"images", g.images},
      {"left", optional_text(g.left)},
      {"losers", g.losers},
      {"manual_restored", g.manual_restored},
      {"move_log", std::move(log)},
      {"pending", g.pending},
      {"right", optional_text(g.right)},
      {"winner", optional_text(g.winner)},
  };
}

nlohmann::json session_state_to_json(const SessionState& s) {
  nlohmann::json companions = nlohmann::json::object();
  for (const auto& [photo, list] : s.companions) companions[photo] = list;
  nlohmann::json reasons = nlohmann::json::object();
  for (const auto& [path, reason] : s.prescreen_reject_reasons) reasons[path] = reason;
  nlohmann::json groups = nlohmann::json::array();
  for (const auto& g : s.groups) groups.push_back(group_state_to_json(g));
  return {
      {"companions", std::move(companions)},
      {"current_group", static_cast<std::uint64_t>(s.current_group)},
      {"dry_run", s.dry_run},
      {"engine", s.engine},
      {"folder", s.folder},
      {"groups", std::move(groups)},
      {"mode", s.mode},
      {"near_seconds", s.near_seconds},
      {"prescreen_enabled", s.prescreen_enabled},
      {"prescreen_reject_reasons", std::move(reasons)},
      {"prescreen_rejected", s.prescreen_rejected},
      {"prescreen_restored", s.prescreen_restored},
      {"prescreen_reviewed", s.prescreen_reviewed},
      {"prescreen_strength", s.prescreen_strength},
      {"schema", 6},
      {"threshold_far", s.threshold_far},
      {"threshold_near", s.threshold_near},
  };
}

std::expected<void, std::string> save_session_state(const SessionState& session) {
  const auto path = std::filesystem::path(session.folder) / kSessionStateFileName;
  const std::string text = dump_json(session_state_to_json(session), JsonLayout::indented);
  if (auto written = write_file_atomic(path, text); !written)
    return std::unexpected("write state tmp: " + written.error());
  return {};
}

}  // namespace vorpix
