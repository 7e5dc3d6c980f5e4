// File: undo.h
//
// Taking decisions back: undo restores the group of the newest choose or
// kick step, and reopen restarts a named group from its first two photos.
// When the group's files had been transferred, the move log is reversed:
// copies are deleted (or, when the original has gone meanwhile, the copy is
// moved back in its place, so the photo is never lost), moved files are moved
// back, beside a file that has taken their old name if need be, and the
// session then names them by the path they really got, in their own group
// only. A logged destination is touched only while the file there is still
// the one the transfer put in place; anything else there ("target changed")
// belongs to someone else and is left alone. A returning file takes no name
// the session still names for another file.
//
// The reversal runs with the state lock held, like everything here, so no
// step can slip in between. The entries whose reversal failed stay in the
// move log, so a later undo or reopen can finish what is left.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/session/file_ops.h"
#include "backend/session/session_state.h"
#include "backend/session/steps.h"

namespace vorpix {

/// One file to bring back: remove the copy at `from`, or move `from` to the
/// first free name of `to_name` in `to_folder`.
struct UndoStep {
  MoveLogEntry entry;
  std::filesystem::path from;
  std::filesystem::path to_folder;
  std::string to_name;
  bool remove = false;
};

struct UndoPlan {
  std::vector<UndoStep> steps;
  std::vector<MoveLogEntry> saved_move_log;
  std::size_t group_position = 0;
  /// The paths the session names (session_named_paths): a returning file
  /// takes none of them but its own former place.
  std::unordered_set<std::string> spoken_for;
};

/// A file that could not be brought back: {"path", "reason"}.
struct UndoFailure {
  std::string path;
  std::string reason;  ///< "target missing", "target changed" or the system's text
};

/// What a reversal did.
struct UndoOutcome {
  std::vector<UndoFailure> failures;
  /// Entries whose file is still at its logged place and could not be
  /// brought back; what the move log keeps for the next attempt.
  std::vector<MoveLogEntry> remaining_log;
  /// Files that came back under another name than they had: old -> new.
  std::vector<std::pair<std::string, std::string>> returned_elsewhere;
};

nlohmann::json undo_failures_json(const std::vector<UndoFailure>& failures);

/// The reversal of the move log of the group at \p position (no steps when
/// there is no such group). Reads the session and the file system only.
UndoPlan plan_undo_transfers(const SessionState& session, std::size_t position,
                             FileOps& ops = system_file_ops());

/// Carries out every step, whatever happened to the ones before.
UndoOutcome undo_group_transfers(const UndoPlan& plan, FileOps& ops = system_file_ops());

/// Puts the outcome into the session: the group at the plan's position keeps
/// only the entries still to reverse, and every file that came back under a
/// new name is called by it.
void record_undo_outcome(SessionState& session, const UndoPlan& plan, const UndoOutcome& outcome);

/// Restarts a group for reopen: every photo of `images` back in the
/// comparison, nothing decided, not finished, not applied.
void restart_group(GroupState& group);

/// Reverses the transfers of the group at \p position (when it has any) and
/// records the outcome; answers the failures.
std::vector<UndoFailure> reverse_group_transfers(SessionState& session, std::size_t position,
                                                 FileOps& ops = system_file_ops());

/// POST /api/undo: the next-group view; a conflict "撤销文件恢复失败" with
/// details {"failed": [...]} when a file could not be brought back;
/// no_session_reply() without a session.
SessionReply undo_last_step(std::optional<SessionState>& session, FileOps& ops = system_file_ops());

/// POST /api/reopen_group: {"failed", "ok"}; no_session_reply() without a
/// session.
SessionReply reopen_group(std::optional<SessionState>& session, const std::string& group_id,
                          FileOps& ops = system_file_ops());

/// Position of the first group with \p id.
std::optional<std::size_t> find_group(const SessionState& session, const std::string& id);

}  // namespace vorpix
