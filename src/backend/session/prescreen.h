// File: prescreen.h
//
// The review of the defect pre-screen: the photos each group holds as
// rejected, giving one of them back to its group, and the confirmation that
// ends the review. Until the user confirms, no group of a pre-screened
// session transfers any file; the confirmation applies every finished group.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "backend/session/file_ops.h"
#include "backend/session/session_state.h"
#include "backend/session/steps.h"
#include "backend/session/undo.h"

namespace vorpix {

/// GET /api/auto_rejected: {"items": [{group_id, name, path, reason, restored}]},
/// one item for each photo a group holds as rejected (`auto_rejected`).
SessionReply list_auto_rejected(const std::optional<SessionState>& session);

/// The pre-screen counts of /api/status, from the same marks the list above
/// shows: `rejected` counts the photos the pre-screen rejected that a group
/// still holds as rejected or as given back by the user (`manual_restored`),
/// `pending` those rejected and not given back. The session's own list
/// (`prescreen_rejected`) keeps naming every photo the job rejected, while
/// the groups a regroup makes hold no marks: both counts are then 0, as the
/// list is empty.
struct PrescreenCounts {
  std::size_t rejected = 0;
  std::size_t pending = 0;
};
PrescreenCounts count_prescreen_marks(const SessionState& session);

/// POST /api/restore_rejected: the photo \p path leaves the rejects of the
/// group \p group_id and the group's comparison restarts with it. A group
/// whose files were already transferred has them brought back first (the
/// group then restarts from its undecided photos); when they cannot all
/// come back the group keeps its decision, nothing is restored, and the
/// answer is {"failed": [...], "ok": false}. \p compared: the compares of
/// copies_to_compare(restore_reverses(...)) (undo.h).
SessionReply restore_rejected(std::optional<SessionState>& session, const std::string& group_id,
                              const std::string& path, FileOps& ops = system_file_ops(),
                              const CopyCompares& compared = {});

/// The group restore_rejected(\p group_id) would bring files back from.
std::vector<std::size_t> restore_reverses(const SessionState& session, const std::string& group_id);

/// POST /api/confirm_prescreen: {"all_paths", "async": true}; applies every
/// finished group not yet applied.
SessionReply confirm_prescreen(std::optional<SessionState>& session,
                               const std::vector<std::string>& all_paths,
                               FileOps& ops = system_file_ops());

}  // namespace vorpix
