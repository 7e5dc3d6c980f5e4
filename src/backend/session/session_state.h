// File: session_state.h
//
// The culling session of one photo folder: the groups of similar shots the
// analysis job built, how far the user has got through each, what has been
// transferred into `winners` and `losers`, and the undo history. At most one
// session lives in the shared backend state; every function of this folder
// works on the session in hand while the caller holds the state lock.
//
//   vorpix::SessionState s;
//   s.folder = "/photos/wedding";
//   s.groups.push_back(vorpix::new_group_state({"/photos/wedding/a.jpg",
//   "/photos/wedding/b.jpg"}));
//   // groups[0]: left a.jpg, right b.jpg, nothing pending, not finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/session/skipped_item.h"

namespace vorpix {

/// Which file sits at a path: device, inode, size and modification time, so
/// that a file put in place by a transfer is told apart from one that took
/// its name afterwards.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// One file transfer of an applied group: where the file was, where it went,
/// and "winner", "loser", "winner_companion" or "loser_companion".
struct MoveLogEntry {
  std::string src;
  std::string dst;
  std::string kind;
  /// The file the transfer put at `dst`, as it was then (in memory only; the
  /// state file holds the three texts). Undo and reopen touch `dst` only
  /// while it is still this file.
  std::optional<FileIdentity> placed;
  friend bool operator==(const MoveLogEntry&, const MoveLogEntry&) = default;
};

/// A file of a decision that was to be transferred and stayed where it was.
struct TransferFailure {
  std::string path;
  std::string kind;  ///< as in MoveLogEntry
  std::string reason;
  friend bool operator==(const TransferFailure&, const TransferFailure&) = default;
};

/// A work file of the photo folder (the state file, the analysis cache) whose
/// last write failed: the file's path and the failure text, which ends with
/// the system's reason. The folder holds an older file then, or none.
struct WorkFileError {
  std::string path;
  std::string reason;
  friend bool operator==(const WorkFileError&, const WorkFileError&) = default;
};

/// A failed transfer that no answer has carried yet, and the group whose
/// decision it belongs to.
struct UnreportedTransferFailure {
  std::string group_id;
  TransferFailure failure;
  friend bool operator==(const UnreportedTransferFailure&,
                         const UnreportedTransferFailure&) = default;
};

/// One group of similar shots and the user's progress through it.
struct GroupState {
  std::vector<std::string> images;   ///< every member, in grouping order; never changed by steps
  std::vector<std::string> pending;  ///< members still waiting for their first comparison
  std::optional<std::string> left;
  std::optional<std::string> right;
  std::vector<std::string> losers;
  std::optional<std::string> winner;
  std::vector<std::string> extra_winners;  ///< kept by "neither"; count as winners
  bool finished = false;
  bool applied = false;  ///< the decision has been carried out on the folder
  std::string id;        ///< 32 lowercase hexadecimal digits
  /// Transfers that really happened, in the order they were made; what undo
  /// and reopen take back.
  std::vector<MoveLogEntry> move_log;
  std::vector<std::string> auto_rejected;
  std::map<std::string, std::string> auto_reject_reasons;
  bool auto_selected = false;
  std::vector<std::string> manual_restored;

  // In memory only; the state file never holds these.
  /// The files of the applied decision that stayed where they were, and why:
  /// what the summary names as not sorted until the group is decided again.
  std::vector<TransferFailure> transfer_failures;
  /// A choose or kick step of the user finished the group (not the analysis,
  /// the pre-screen or a group of one photo deciding itself).
  bool decided_by_hand = false;
  friend bool operator==(const GroupState&, const GroupState&) = default;
};

/// A group as it was just before a choose or kick step. The group is found
/// again by its id (skip reorders the list, regroup replaces it); `index` is
/// where it stood when the step was taken.
struct UndoSnapshot {
  GroupState group;
  std::size_t index = 0;
};

/// The undo history never holds more than this many steps.
inline constexpr std::size_t kUndoHistoryLimit = 50;

/// Verified feature-match counts of photo pairs, keyed by the two paths in
/// ascending order.
using PathPairScores = std::map<std::pair<std::string, std::string>, std::uint32_t>;

struct SessionState {
  std::string folder;  ///< the photo folder; the state file and winners/losers live in it
  bool dry_run = false;
  std::string mode = "copy";  ///< "move" moves files, anything else copies them
  std::string engine = "fast";
  std::size_t current_group = 0;
  std::int32_t threshold_near = 10;
  std::int32_t threshold_far = 6;
  std::int32_t near_seconds = 300;
  bool prescreen_enabled = false;
  std::string prescreen_strength = "standard";
  bool prescreen_reviewed = false;
  std::vector<std::string> prescreen_rejected;
  std::map<std::string, std::string> prescreen_reject_reasons;
  std::vector<std::string> prescreen_restored;
  /// Same-stem companion files (RAW, sidecars) of a photo; only photos that
  /// have at least one are listed.
  std::map<std::string, std::vector<std::string>> companions;
  std::vector<GroupState> groups;

  // In memory only; the state file never holds these.
  std::vector<UndoSnapshot> undo_history;  ///< oldest first
  std::map<std::string, nlohmann::json> photo_meta;
  std::vector<SkippedItem> skipped;
  bool selection_started = false;
  /// The job's verified pair counts, so a regroup can merge what the job's
  /// feature matching confirmed (see set_verified_pair_score).
  PathPairScores verified_pair_scores;
  /// Photos that came back from winners/losers under another name because
  /// their old name had been taken meanwhile: old path -> path they now have.
  /// A regroup reads the job's records, which still hold the old paths.
  std::map<std::string, std::string> returned_paths;
  /// Moved photos the session no longer names (the user deleted, replaced,
  /// changed or moved them on from winners/losers), by the path their group
  /// held them under: a regroup leaves them out of the new groups.
  std::set<std::string> left_out;
  /// Files that transfers outside any answer (the analysis applying the
  /// groups it decided itself) could not sort; the next answer that reports
  /// transfer failures carries them, once, unless their group is decided
  /// again before (reopened, restored, undone or regrouped).
  std::vector<UnreportedTransferFailure> unreported_transfer_failures;
  /// The last write of the state file failed: the file in the folder shows an
  /// earlier session, or an earlier point of this one, until a write succeeds.
  std::optional<WorkFileError> state_file_error;
  /// The analysis cache of the job that built the session could not be
  /// written: the folder holds another job's records, or none.
  std::optional<WorkFileError> info_cache_error;
  /// Each group's text in the state file as last written, by position: the
  /// file is rewritten after every step, and most groups have not changed.
  mutable std::vector<std::pair<GroupState, std::string>> state_text_cache;
};

/// A random version-4 UUID as 32 lowercase hexadecimal digits, no hyphens.
std::string new_group_id();

/// A fresh group of \p images: one photo is its own winner (finished); two or
/// more show the first two and keep the rest pending; none leaves it empty.
GroupState new_group_state(std::vector<std::string> images);

/// Records the verified match count of the photos \p a and \p b (either order).
void set_verified_pair_score(SessionState& session, const std::string& a, const std::string& b,
                             std::uint32_t matches);

/// Every path the session names: the photos of every group and undo
/// snapshot wherever they are decided to be, the sources and destinations of
/// every move log, and the companion files. A file may come back to any of
/// them, so none of them is a free name for another file, even when nothing
/// sits there now.
std::unordered_set<std::string> session_named_paths(const SessionState& session);

/// One file of the group at `position` that was at `from` and came back at
/// `to`.
struct ReturnedPath {
  std::size_t position = 0;
  std::string from;
  std::string to;
};

/// Each returned file is called by its new name where that file is meant,
/// and only there: in its group and that group's undo snapshots, in the
/// companion lists of that group's photos, and in the entries keyed by the
/// photo (companions, display data, pre-screen lists, pair scores). No entry
/// of another photo is replaced. One pass over the session's lists and pair
/// scores serves every file (a reversal brings back every file of a group, a
/// regroup those of every group). No path may be both one file's `from` and
/// another's `to`: a file comes back only to a name the session does not
/// name.
void rename_returned_paths(SessionState& session, const std::vector<ReturnedPath>& renames);

/// The last component of \p path, or \p path itself when it has none.
std::string photo_name(const std::string& path);

}  // namespace vorpix
