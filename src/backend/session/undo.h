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
// the one the transfer put in place, or, in copy mode, a file that holds the
// original's bytes (a touched or rewritten copy is still the copy); anything
// else there ("target changed") belongs to someone else and is left alone.
// A returning file takes no name the session still names for another file.
//
// The reversal runs with the state lock held, like everything here, so no
// step can slip in between. The one part that may take long, comparing
// copies with their originals, comes before it and holds no lock:
//
//   CopyCompares compares = copies_to_compare(session, undo_reverses(session), ops);  // locked
//   compare_copies(compares, ops, stop);                                             // unlocked
//   undo_last_step(session_again, ops, compares);                                    // locked
//
// and the reversal takes a compared copy as the session's only while the
// copy and its original are still the files that were compared. It is all
// or nothing: every file is looked at before any moves, and when one cannot
// come back, none is moved; a failure no look could foresee puts back the
// files that did come back. The group keeps the decision it had, so a later
// undo or reopen starts from what is on disk and deciding again never works
// from paths where the files are not. A regroup reverses every group as
// one: all of them, or none.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/session/file_ops.h"
#include "backend/session/session_state.h"
#include "backend/session/steps.h"

namespace vorpix {

/// A file that could not be brought back: {"path", "reason"}, and "note"
/// when there is one.
struct UndoFailure {
  std::string path;
  std::string reason;  ///< "target missing", "target changed" or the system's text
  /// kKeptWhereYouPutIt for a moved file the session no longer names, else empty.
  std::string note = {};
};

/// Told once of a moved file the user deleted, replaced, changed or moved on
/// from where the decision put it: the session leaves it there and names it
/// nowhere any more (it leaves its group, and no regroup takes it in).
inline constexpr const char* kKeptWhereYouPutIt =
    "已不在整理时放的位置：保留在你放的地方，本次挑选不再移动或列出它";

/// Told once of a companion (a RAW, a sidecar) whose photo the session no
/// longer names: it stays where it is, with its photo, and is named nowhere
/// any more either.
inline constexpr const char* kStaysWithItsPhoto =
    "同名照片已不在整理时放的位置：它和照片一起留在原处，本次挑选不再移动或列出它";

/// The reason given for such a companion.
inline constexpr const char* kPhotoLeftOutReason = "photo left where the user put it";

/// One copy that a reversal may delete only if it still holds its
/// original's bytes (copy mode: the file at the logged place is not the one
/// the transfer put there, but has its original's size), and what its
/// compare found.
struct CopyCompare {
  std::string copy;      ///< the logged destination
  std::string original;  ///< the entry's source
  /// Set by compare_copies when the compare could be made; none counts as
  /// a copy that changed.
  std::optional<ByteCompare> found = {};
};
using CopyCompares = std::vector<CopyCompare>;

/// The copies the reversal of the groups at \p positions will need compared
/// (none outside copy mode). Reads the files' status only, so it may run
/// with the state lock held; changes nothing.
CopyCompares copies_to_compare(const SessionState& session,
                               const std::vector<std::size_t>& positions,
                               FileOps& ops = system_file_ops());

/// Compares each copy with its original, to the end however large they
/// are; call it holding no lock. A compare that fails leaves its entry
/// without a finding. Answers false, leaving the rest uncompared, as soon
/// as \p stop asks to stop.
bool compare_copies(CopyCompares& compares, FileOps& ops, const StopAsked& stop = {});

/// The group undo_last_step would bring files back from: the group of the
/// newest snapshot whose group still exists. Empty when there is none.
std::vector<std::size_t> undo_reverses(const SessionState& session);

/// The group reopen_group(\p group_id) would bring files back from.
std::vector<std::size_t> reopen_reverses(const SessionState& session, const std::string& group_id);

nlohmann::json undo_failures_json(const std::vector<UndoFailure>& failures);

/// Restarts a group for reopen: every photo of `images` back in the
/// comparison, nothing decided, not finished, not applied.
void restart_group(GroupState& group);

/// The step that takes files back; a file it strands is told by it.
enum class ReversalStep { undo, reopen, restore, regroup };

/// Brings back every file the group at \p position transferred, or none of
/// them. Every logged file is looked at first, before anything moves: what
/// sits at its logged place (the file the transfer put there, nothing:
/// "target missing", another file: "target changed"; in copy mode a file of
/// another identity is the copy all the same, and is deleted, when \p compared
/// found it holding its original's bytes and both files are still the ones
/// compared), whether the file's own immutable or append-only
/// flag holds it there, whether the folder it was sorted into lets it go
/// (its flags included),
/// and whether the folder it returns to takes it or can be made. When the look finds files that
/// cannot come back, nothing is moved or copied and each of them is answered. A failure the look
/// could not foresee is the back-stop's: the files that did come back are put back where the
/// decision had put them. Either way the group stays as it was applied (decision, paths, move log),
/// so that what the session says agrees with the disk and a later attempt starts from there.
/// Entries whose file is gone from its logged place are dropped from the log either way; in move
/// mode the file is then named nowhere (the photo leaves its group and its
/// snapshots, a companion its photo's list, and no regroup takes the photo
/// in), and its failure carries kKeptWhereYouPutIt; the companions of such a
/// photo leave the log with it and stay where they are (each answered with
/// kPhotoLeftOutReason and kStaysWithItsPhoto), so none ever moves without
/// its photo. A file
/// that can be put back neither way stays where it came back to; the group
/// then names it there, among the files of its decision that were not
/// sorted, and it is answered too, after the failures, with the reason it
/// could not be put back, which names \p by. Answers the failures; empty when
/// every file is back and the move log is empty.
std::vector<UndoFailure> reverse_group_transfers(SessionState& session, std::size_t position,
                                                 ReversalStep by, FileOps& ops = system_file_ops(),
                                                 const CopyCompares& compared = {});

/// The same for the groups at \p positions together, all or nothing across
/// them: the look covers every file of every group, so a refusal names them
/// all and moves nothing; when the back-stop meets a failure in one group,
/// the groups already reversed are put back as they were applied too, and
/// the groups after it are not touched. Groups without a move log are passed
/// over.
std::vector<UndoFailure> reverse_groups_transfers(SessionState& session,
                                                  const std::vector<std::size_t>& positions,
                                                  ReversalStep by, FileOps& ops = system_file_ops(),
                                                  const CopyCompares& compared = {});

/// POST /api/undo: the next-group view; a conflict "撤销文件恢复失败" with
/// details {"failed": [...]} when a file could not be brought back (the
/// group then stays as it was applied and the step stays in the history);
/// no_session_reply() without a session.
/// \p compared: the compares of copies_to_compare(undo_reverses(...)).
SessionReply undo_last_step(std::optional<SessionState>& session, FileOps& ops = system_file_ops(),
                            const CopyCompares& compared = {});

/// POST /api/reopen_group: {"failed", "ok"}; no_session_reply() without a
/// session. A group whose files cannot all be brought back is not restarted.
/// When the only files in the way are ones the session stops naming (a
/// moved photo the user took away, and its companions), the reopen goes
/// ahead without them in the same request and answers them, once, in
/// "left_out" beside {"failed": [], "ok": true}. \p compared: the compares
/// of copies_to_compare(reopen_reverses(...)).
SessionReply reopen_group(std::optional<SessionState>& session, const std::string& group_id,
                          FileOps& ops = system_file_ops(), const CopyCompares& compared = {});

/// Position of the first group with \p id.
std::optional<std::size_t> find_group(const SessionState& session, const std::string& id);

}  // namespace vorpix
