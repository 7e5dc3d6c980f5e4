// File: view.h
//
// What the culling pages see of the session, built afresh from the session
// each time it is asked for: the view of one group (the pair under
// comparison, every member with its status, counters, the best-scored photo,
// the earliest capture time), the session summary, the group previews and
// the winners list. All of them are JSON objects with ascending keys and
// change nothing.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/session/session_state.h"

namespace vorpix {

using PhotoMeta = std::map<std::string, nlohmann::json>;

/// "current-left", "current-right", "loser", "winner" or "pending".
std::string member_status(const GroupState& group, const std::string& path);

/// The photo's `quality_score` when its display data holds a number; 50.0 otherwise.
double quality_score_of(const std::string& path, const PhotoMeta& meta);

/// The photo's `datetime` text, when its display data holds one.
std::optional<std::string> capture_time_of(const std::string& path, const PhotoMeta& meta);

/// The photo's `mtime` number, when its display data holds one.
std::optional<double> mtime_of(const std::string& path, const PhotoMeta& meta);

/// The smallest capture time text of the group's photos, compared byte by byte.
std::optional<std::string> earliest_capture_time(const GroupState& group, const PhotoMeta& meta);

/// The highest-scored photo; among equal scores the later one; null for an empty group.
std::optional<std::string> best_path_of(const GroupState& group, const PhotoMeta& meta);

/// The view of the group at \p index (below the number of groups).
nlohmann::json current_group_view(const SessionState& session, std::size_t index);

/// The summary of /api/status; {"ready": false} without a session. Besides
/// the counters: `hand_decided_groups`, the groups a step of the user
/// finished; `unfinished_photos`, the photos of the groups not finished;
/// `unapplied_photos`, the photos of finished groups whose decision has not
/// been carried out on the folder yet; `unapplied_winners` and
/// `unapplied_losers`, the photos of `winner_count` and `loser_count` whose
/// group has not been carried out yet (decided or not), so that none of them
/// is in winners/ or losers/; `undo_steps`, the steps /api/undo can still
/// take back (those of groups a regroup replaced are passed over);
/// `unsorted`, every file of an applied decision that stayed where it was
/// ({group_id, group_size, kind, name, path, reason}); and
/// `state_file_error` and `info_cache_error`: {path, reason} of the state
/// file or the analysis cache while its last write has failed (the folder's
/// copy is not this session's), null otherwise. The pre-screen counts are
/// those of count_prescreen_marks, so they agree with what
/// /api/auto_rejected lists.
nlohmann::json session_summary(const SessionState* session);

/// The preview card of one group: its first four photos (`samples`, by the
/// paths the analysis gave them) and where each of them lies now
/// (`samples_now`, the same order: in winners or losers once a transfer in
/// mode "move" put it there), besides the best photo, the times, the size,
/// whether the group is `finished` and how many of its photos are kept
/// (`winner_count`, 0 for a group that gave up every photo).
nlohmann::json group_preview(const GroupState& group, const PhotoMeta& meta);

/// One preview per group, in order; groups of fewer than two photos only
/// when \p include_singles is set.
std::vector<nlohmann::json> collect_group_previews(const std::vector<GroupState>& groups,
                                                   bool include_singles, const PhotoMeta& meta);

/// Every winner and extra winner so far, group by group. Besides the four
/// keys of an entry: `origin_path`, where the analysis found the photo (a
/// photo moved into winners is named there by `path`), and `sorted_path`,
/// the file its transfer made in winners (a copy may carry a numbered name),
/// null while the group has not been carried out on the folder.
nlohmann::json collect_winner_entries(const std::vector<GroupState>& groups);

}  // namespace vorpix
