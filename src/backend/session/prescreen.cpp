#include "backend/session/prescreen.h"

#include <algorithm>
#include <set>

#include "backend/session/apply.h"
#include "backend/session/state_file.h"
#include "backend/session/undo.h"

namespace vorpix {
namespace {

constexpr const char* kDefaultRejectReason = "智能初筛";

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void erase_all(std::vector<std::string>& list, const std::string& value) {
  std::erase(list, value);
}

// Calls visit(group, path, restored) for each photo a group holds as
// rejected, in group order: what the list answers and the counts count.
template <class Visit>
void for_each_reject(const SessionState& s, Visit&& visit) {
  const std::set<std::string> restored(s.prescreen_restored.begin(), s.prescreen_restored.end());
  for (const auto& g : s.groups)
    for (const auto& p : g.auto_rejected) visit(g, p, restored.contains(p));
}

}  // namespace

SessionReply list_auto_rejected(const std::optional<SessionState>& session) {
  nlohmann::json items = nlohmann::json::array();
  if (session) {
    for_each_reject(*session, [&](const GroupState& g, const std::string& p, bool restored) {
      auto reason = g.auto_reject_reasons.find(p);
      items.push_back(
          {{"group_id", g.id},
           {"name", photo_name(p)},
           {"path", p},
           {"reason", reason == g.auto_reject_reasons.end() ? std::string(kDefaultRejectReason)
                                                            : reason->second},
           {"restored", restored}});
    });
  }
  return nlohmann::json({{"items", std::move(items)}});
}

PrescreenCounts count_prescreen_marks(const SessionState& s) {
  PrescreenCounts counts;
  for_each_reject(s, [&](const GroupState&, const std::string&, bool restored) {
    ++counts.rejected;
    counts.pending += !restored;
  });
  // The photos given back to their group were rejected too.
  const std::set<std::string> rejected(s.prescreen_rejected.begin(), s.prescreen_rejected.end());
  for (const auto& g : s.groups)
    for (const auto& p : g.manual_restored)
      counts.rejected += rejected.contains(p) && !contains(g.auto_rejected, p);
  return counts;
}

std::vector<std::size_t> restore_reverses(const SessionState& s, const std::string& group_id) {
  auto pos = find_group(s, group_id);
  if (pos && s.groups[*pos].applied && !s.groups[*pos].move_log.empty()) return {*pos};
  return {};
}

SessionReply restore_rejected(std::optional<SessionState>& session, const std::string& group_id,
                              const std::string& path, FileOps& ops, const CopyCompares& compared) {
  if (!session) return no_session_reply();
  SessionState& s = *session;
  std::vector<UndoFailure> failures;
  auto pos = find_group(s, group_id);
  if (!restore_reverses(s, group_id).empty()) {
    // The decision was carried out: take the transfers back first, so that
    // the files are where the restarted group expects them. When they cannot
    // all come back, the group keeps its decision and nothing is restored.
    failures = reverse_group_transfers(s, *pos, ReversalStep::restore, ops, compared);
    if (failures.empty()) {
      GroupState& g = s.groups[*pos];
      restart_group(g);
      g.losers = g.auto_rejected;
    } else {
      pos.reset();
    }
  }
  if (pos) {
    GroupState& g = s.groups[*pos];
    drop_unreported_transfer_failures(s, g.id);
    erase_all(g.auto_rejected, path);
    erase_all(g.losers, path);
    if (!contains(g.manual_restored, path)) g.manual_restored.push_back(path);
    if (!contains(s.prescreen_restored, path)) s.prescreen_restored.push_back(path);
    // Every photo not already given up or kept is a candidate again, so each
    // member stays in exactly one place.
    const std::set<std::string> decided = [&] {
      std::set<std::string> d(g.losers.begin(), g.losers.end());
      d.insert(g.extra_winners.begin(), g.extra_winners.end());
      return d;
    }();
    std::vector<std::string> candidates;
    for (const auto& p : g.images)
      if (!decided.contains(p)) candidates.push_back(p);
    reset_group_candidates(g, std::move(candidates));
  }
  (void)save_session_state(s);
  if (!failures.empty())
    return nlohmann::json({{"failed", undo_failures_json(failures)}, {"ok", false}});
  return nlohmann::json({{"ok", true}});
}

SessionReply confirm_prescreen(std::optional<SessionState>& session,
                               const std::vector<std::string>& all_paths, FileOps& ops) {
  nlohmann::json body = {{"all_paths", all_paths}, {"async", true}};
  if (session) {
    SessionState& s = *session;
    s.prescreen_reviewed = true;
    s.selection_started = true;
    std::vector<TransferFailure> failures;
    NamedPaths spoken_for = session_named_paths(s);
    for (std::size_t i = 0; i < s.groups.size(); ++i) {
      if (!s.groups[i].finished || s.groups[i].applied) continue;
      auto r = apply_finished_group(s, i, spoken_for, ops);
      if (!r) break;
      failures.insert(failures.end(), r->begin(), r->end());
    }
    (void)save_session_state(s);
    add_transfer_failures(body, s, failures);
  }
  return body;
}

}  // namespace vorpix
