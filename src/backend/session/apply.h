// File: apply.h
//
// Carrying out a finished group's decision on the photo folder: the winner
// and extra winners go into `winners`, the losers into `losers`, each photo
// with its same-stem companion files, moved or copied by the session's mode
// (nothing at all in a dry run). Every destination name is decided at the
// moment of the transfer by a no-replace operation, so two photos of the same
// name never land on one file: the second becomes IMG_7_1.JPG, and its
// companions follow as IMG_7_1.CR3, IMG_7_1.xmp. A name the session still
// names for another file (a transferred file the user deleted, say) is not
// taken either, and the log records which file each transfer put in place.
//
// Only what really happened is written to the group's move log, and in move
// mode only photos that really moved get their new path in the group. What
// failed is answered to the caller, which passes it on to the user.
//
//   auto failures = vorpix::apply_finished_group(session, session.current_group);
//   if (!failures) ...               // "group not ready"
//   else if (!failures->empty()) ... // some files stayed where they were
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/session/file_ops.h"
#include "backend/session/session_state.h"

namespace vorpix {

/// One photo to transfer, with its companions.
struct FileTransfer {
  std::string src;                      ///< the photo's path as the group holds it
  std::filesystem::path folder;         ///< winners or losers
  std::string name;                     ///< the file name it should get there
  std::vector<std::string> companions;  ///< companion paths, as the session's map lists them
  std::string kind;                     ///< "winner" or "loser"
};

/// What one group's application will do; the names are wishes, the free name
/// is found when each file is transferred.
struct TransferPlan {
  std::vector<std::filesystem::path> folders;  ///< winners, then losers; empty in a dry run
  std::vector<FileTransfer> transfers;  ///< winner, extra winners, losers; empty in a dry run
  std::size_t group_position = 0;
};

/// The paths no transfer may take although nothing sits there: what
/// session_named_paths answers, since a file may come back to each of them.
using NamedPaths = std::unordered_set<std::string>;

/// What happened to one file of a plan.
struct TransferOutcome {
  std::string src;
  std::string kind;                    ///< "winner", "loser", "winner_companion", "loser_companion"
  std::optional<std::string> dst;      ///< where it is now; absent when it was not transferred
  std::string error;                   ///< why not, when dst is absent
  bool photo = true;                   ///< false for a companion
  std::optional<FileIdentity> placed;  ///< the file now at dst
};

/// {"kind", "path", "reason"} objects, in order.
nlohmann::json transfer_failures_json(const std::vector<TransferFailure>& failures);

/// The plan of the group at \p position, or "group not ready" when there is
/// no such group or it is not finished or already applied. Reads the session only.
std::expected<TransferPlan, std::string> plan_group_transfers(const SessionState& session,
                                                              std::size_t position);

/// The file name a companion gets beside its photo, whose destination name is
/// \p photo_dst_name: the photo's stem (after any clash suffix) with the
/// companion's own extension, case kept ("IMG_7_1.JPG" + "x/IMG_7.CR3" gives
/// "IMG_7_1.CR3"); the stem alone when the companion has no extension.
std::string companion_file_name(const std::string& photo_dst_name, const std::string& companion);

/// The reason given for a file that cannot go into \p folder because the
/// folder cannot be made: "cannot create folder '<folder>': <system text>"
/// (the system's text alone, "No such file or directory", would read as if
/// the photo were missing).
std::string cannot_create_folder_reason(const std::filesystem::path& folder,
                                        const std::string& system_text);

/// Creates the plan's folders and transfers every photo and then its
/// companions, in plan order, with \p mode ("move" moves, anything else
/// copies), taking no name of \p spoken_for. A photo that cannot be
/// transferred keeps its companions with it. Every planned file gets one
/// outcome, in order.
std::vector<TransferOutcome> execute_transfers(const TransferPlan& plan, const std::string& mode,
                                               const NamedPaths& spoken_for,
                                               FileOps& ops = system_file_ops());

/// Writes the transfers that happened into the group's move log, in move mode
/// points the group's winner, extra winners and losers at the files' new
/// places, and marks the group applied. Answers the files that were not transferred.
std::vector<TransferFailure> record_move_log(SessionState& session, const TransferPlan& plan,
                                             const std::vector<TransferOutcome>& outcomes);

/// Plan, execute and record in one call. A dry run only marks the group applied.
std::expected<std::vector<TransferFailure>, std::string> apply_finished_group(
    SessionState& session, std::size_t position, FileOps& ops = system_file_ops());

/// The same within a run of applications: \p spoken_for is
/// session_named_paths(session) when the run starts, and each destination
/// taken is added to it, so the session is not scanned again for each group.
std::expected<std::vector<TransferFailure>, std::string> apply_finished_group(
    SessionState& session, std::size_t position, NamedPaths& spoken_for,
    FileOps& ops = system_file_ops());

/// True when the session may transfer files now: not while a pre-screen's
/// rejections are still waiting for the user's review.
bool applying_allowed(const SessionState& session);

}  // namespace vorpix
