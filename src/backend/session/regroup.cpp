#include "backend/session/regroup.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "backend/session/state_file.h"
#include "backend/session/undo.h"

namespace vorpix {

ClusterOptions cluster_options_from_thresholds(std::int32_t threshold_near,
                                               std::int32_t threshold_far,
                                               std::int32_t near_seconds) {
  ClusterOptions o;
  o.time_scale_seconds = std::max(static_cast<double>(near_seconds) / 5.0, 5.0);
  double merge = static_cast<double>(threshold_near) * -0.04 + 0.8;
  if (merge < 0.1) merge = 0.1;
  if (merge > 0.75) merge = 0.75;
  o.merge_threshold = merge;
  const std::int32_t c = std::clamp<std::int32_t>(threshold_far, 3, 12);
  o.max_group_size = static_cast<std::size_t>(2 * c + 8);
  return o;
}

std::vector<std::string> collect_group_paths(const std::vector<std::size_t>& index_group,
                                             const std::vector<FastImageInfo>& records) {
  std::vector<std::string> paths;
  for (std::size_t i : index_group)
    if (i < records.size()) paths.push_back(records[i].path);
  return paths;
}

void extend_group_states(std::vector<GroupState>& groups, IndexGroups index_groups,
                         const std::vector<FastImageInfo>& records) {
  for (const auto& ig : index_groups)
    groups.push_back(new_group_state(collect_group_paths(ig, records)));
}

std::map<std::pair<std::size_t, std::size_t>, std::uint64_t> pair_scores_for(
    const SessionState& session, const std::vector<FastImageInfo>& records) {
  std::map<std::pair<std::size_t, std::size_t>, std::uint64_t> scores;
  if (session.verified_pair_scores.empty()) return scores;
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < records.size(); ++i) position.emplace(records[i].path, i);
  for (const auto& [pair, n] : session.verified_pair_scores) {
    auto a = position.find(pair.first);
    auto b = position.find(pair.second);
    if (a == position.end() || b == position.end() || a->second == b->second) continue;
    scores[std::minmax(a->second, b->second)] = n;
  }
  return scores;
}

std::vector<std::size_t> regroup_reverses(const SessionState& s) {
  std::vector<std::size_t> sorted;
  for (std::size_t i = 0; i < s.groups.size(); ++i)
    if (s.groups[i].applied || !s.groups[i].move_log.empty()) sorted.push_back(i);
  return sorted;
}

SessionReply regroup_session(std::optional<SessionState>& session,
                             const std::vector<FastImageInfo>& job_records,
                             const RegroupRequest& request, const ClusterFunction& cluster,
                             FileOps& ops, const CopyCompares& compared) {
  if (!session) return no_session_reply();
  SessionState& s = *session;
  // The new groups start undecided, so the files the old ones sorted come
  // back first, as a reopen brings them. All or nothing: every file is looked
  // at before any moves, and when some cannot come back, none moves, every
  // group keeps its decision and its files where the decision put them, and
  // nothing is regrouped; the answer names every file that cannot come back.
  const std::vector<UndoFailure> failures =
      reverse_groups_transfers(s, regroup_reverses(s), ReversalStep::regroup, ops, compared);
  if (!failures.empty()) {
    (void)save_session_state(s);
    return fail(ErrorKind::conflict, kRegroupFilesNotBackMessage,
                {{"failed", undo_failures_json(failures)}});
  }
  // The old groups and what they could not sort are no longer to be reported.
  s.unreported_transfer_failures.clear();

  if (request.threshold_near) s.threshold_near = *request.threshold_near;
  if (request.threshold_far) s.threshold_far = *request.threshold_far;
  if (request.near_seconds) s.near_seconds = *request.near_seconds;

  // The job's records name photos by the paths the job saw; a photo that came
  // back from winners/losers under another name is named by the one it has now.
  std::vector<FastImageInfo> records = job_records;
  if (!s.returned_paths.empty())
    for (auto& r : records)
      if (auto it = s.returned_paths.find(r.path); it != s.returned_paths.end())
        r.path = it->second;
  // Photos the session no longer names stay where the user put them.
  if (!s.left_out.empty())
    std::erase_if(records, [&](const FastImageInfo& r) { return s.left_out.contains(r.path); });

  // The photos the pre-screen still holds back (not given back by hand) by
  // the names they have now: the new groups hold no marks, and those of them
  // that stand alone in a group are kept without a comparison.
  const std::set<std::string> restored(s.prescreen_restored.begin(), s.prescreen_restored.end());
  std::set<std::string> held;
  for (const auto& g : s.groups)
    for (const auto& p : g.auto_rejected)
      if (!restored.contains(p)) held.insert(p);

  ClusterOptions options =
      cluster_options_from_thresholds(s.threshold_near, s.threshold_far, s.near_seconds);
  options.pair_scores = pair_scores_for(s, records);
  std::vector<GroupState> groups;
  extend_group_states(groups, cluster(records, options), records);
  std::size_t kept_alone = 0;
  for (const auto& g : groups) kept_alone += g.images.size() == 1 && held.contains(g.images[0]);
  s.groups = std::move(groups);
  s.current_group = 0;
  (void)save_session_state(s);
  return nlohmann::json({{"ok", true}, {"rejects_kept_alone", kept_alone}});
}

}  // namespace vorpix
