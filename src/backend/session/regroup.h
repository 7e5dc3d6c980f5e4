// File: regroup.h
//
// Turning the grouping's index groups into session groups, the grouping
// settings the user controls, and regrouping an open session with new
// settings from the last job's photo records (no photo is analysed again).
//
//   ClusterOptions o = cluster_options_from_thresholds(10, 6, 300);  // 0.4, 20, 60 s
//   extend_group_states(session.groups, cluster_shots(records, o), records);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/session/session_state.h"
#include "backend/session/steps.h"
#include "backend/session/undo.h"
#include "core/cluster_options.h"
#include "core/fast_image_info.h"

namespace vorpix {

using IndexGroups = std::vector<std::vector<std::size_t>>;

/// The grouping itself (cluster_shots), passed in so the session does not
/// depend on how groups are found.
using ClusterFunction =
    std::function<IndexGroups(const std::vector<FastImageInfo>&, const ClusterOptions&)>;

/// The body of a regroup: absent fields keep the session's values.
struct RegroupRequest {
  std::optional<std::int32_t> threshold_near;
  std::optional<std::int32_t> threshold_far;
  std::optional<std::int32_t> near_seconds;
};

/// A copy of each record's `info`, in order (for lists of records that carry one).
template <class Records>
std::vector<FastImageInfo> collect_cluster_records(const Records& records) {
  std::vector<FastImageInfo> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.info);
  return out;
}

/// Options from the three user settings: time scale max(near_seconds / 5, 5),
/// merge threshold 0.8 - 0.04 * threshold_near kept within 0.1 .. 0.75,
/// largest group 2 * clamp(threshold_far, 3, 12) + 8.
ClusterOptions cluster_options_from_thresholds(std::int32_t threshold_near,
                                               std::int32_t threshold_far,
                                               std::int32_t near_seconds);

/// The paths of the records at the group's positions, in order; positions
/// past the end are skipped.
std::vector<std::string> collect_group_paths(const std::vector<std::size_t>& index_group,
                                             const std::vector<FastImageInfo>& records);

/// Appends one fresh group per index group, in order, an empty one included.
void extend_group_states(std::vector<GroupState>& groups, IndexGroups index_groups,
                         const std::vector<FastImageInfo>& records);

/// The session's verified pair counts as position pairs of \p records.
std::map<std::pair<std::size_t, std::size_t>, std::uint64_t> pair_scores_for(
    const SessionState& session, const std::vector<FastImageInfo>& records);

/// POST /api/regroup: {"ok": true, "rejects_kept_alone": n}, where n counts
/// the photos the pre-screen held back (and the user had not given back) that
/// now stand alone in a group, which keeps its one photo without a
/// comparison; no_session_reply() without a session.
/// The files of every applied group are brought back first, as a reopen
/// brings them, all or nothing (reverse_groups_transfers): every file is
/// looked at before any moves, and when some cannot come back, no file is
/// moved or copied, nothing is regrouped and every group keeps its decision,
/// with its files where the decision put them; the answer is a conflict
/// kRegroupFilesNotBackMessage with details {"failed": [...]} naming every
/// file that cannot come back. A file the user deleted or replaced in
/// winners/losers refuses the regroup once, named with "target missing" or
/// "target changed"; its entry leaves the log, so the next regroup goes ahead
/// (in move mode without that photo: the new groups leave out every photo of
/// `left_out`). Files held by their own flags are named all together.
/// \p compared: the compares of copies_to_compare(regroup_reverses(...)).
SessionReply regroup_session(std::optional<SessionState>& session,
                             const std::vector<FastImageInfo>& job_records,
                             const RegroupRequest& request, const ClusterFunction& cluster,
                             FileOps& ops = system_file_ops(), const CopyCompares& compared = {});

/// The groups regroup_session brings files back from: every applied group
/// and every group with a move log.
std::vector<std::size_t> regroup_reverses(const SessionState& session);

/// The conflict message of a regroup whose files could not all come back.
inline constexpr const char* kRegroupFilesNotBackMessage =
    "有文件无法从 winners/losers 移回原处，没有重新分组";

}  // namespace vorpix
