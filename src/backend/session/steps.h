// File: steps.h
//
// The comparison steps of a group and the session actions the culling pages
// drive: a group shows two photos, a left and a right one; each step gives up
// one side, both, or neither (keeping both as extra winners); the next
// pending photo fills the emptied place, and the last photo standing wins.
// Finished groups are applied (apply.h) by the pass that moves the session
// on; "done" means no unfinished group is left anywhere in the list.
//
// The actions answer a SessionReply: the JSON body the route sends, or the
// failure it answers. They take the optional session of the shared state
// and must be called with the state lock held.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/session/apply.h"
#include "backend/session/file_ops.h"
#include "backend/session/session_state.h"
#include "error/error.h"

namespace vorpix {

/// What a session action answers: the JSON body of its success, or why it
/// failed.
using SessionReply = std::expected<nlohmann::json, Error>;

/// The failure of an action that needs an open session: bad input "没有会话".
SessionReply no_session_reply();

/// Restarts the comparison from \p candidates: none finishes the group
/// without a winner, one makes it the winner (both auto-selected), two or
/// more show the first two. Losers, extra winners and the move log stay.
void reset_group_candidates(GroupState& group, std::vector<std::string> candidates);

/// Refills the pair from the pending photos and finishes the group when the
/// comparisons have run out. \p keep_single keeps a lone photo on show for
/// the next step (after "both" and "neither").
void advance_pair(GroupState& group, bool keep_single);

/// "left", "right", "both", "neither"; any other text changes nothing.
void choose_step(GroupState& group, std::string_view loser);

/// "left" or "right"; answers whether a photo was given up.
bool kick_step(GroupState& group, std::string_view side);

/// Moves `current_group` over finished groups, applying those not yet
/// applied (unless the pre-screen still waits for review); at the end of the
/// list it goes back to the first unfinished group, if any. Answers the files
/// that could not be transferred.
std::vector<TransferFailure> skip_finished_groups(SessionState& session,
                                                  FileOps& ops = system_file_ops());

/// Runs the pass, then {"done": true} or {"done": false, "group": view}.
/// Failed transfers of groups the pass applied are added to \p failures.
nlohmann::json next_group_view(SessionState& session, std::vector<TransferFailure>& failures,
                               FileOps& ops = system_file_ops());

/// Keeps the failures of the group at \p position, applied while no answer
/// waits for them, for the next answer that reports transfer failures.
void keep_unreported_transfer_failures(SessionState& session, std::size_t position,
                                       const std::vector<TransferFailure>& failures);

/// Forgets the unreported failures of the group \p group_id: its decision is
/// taken back, so they no longer hold.
void drop_unreported_transfer_failures(SessionState& session, const std::string& group_id);

/// Adds "transfer_failures" to \p body when any file stayed where it was:
/// the session's unreported failures (which are then reported), followed by
/// \p failures.
void add_transfer_failures(nlohmann::json& body, SessionState& session,
                           const std::vector<TransferFailure>& failures);

/// POST /api/choose and POST /api/kick: one step on the current group.
SessionReply apply_choose(std::optional<SessionState>& session, std::string_view loser,
                          FileOps& ops = system_file_ops());
SessionReply apply_kick(std::optional<SessionState>& session, std::string_view side,
                        FileOps& ops = system_file_ops());

/// POST /api/skip_group: the current group goes to the end of the list.
SessionReply skip_group(std::optional<SessionState>& session, FileOps& ops = system_file_ops());

/// GET /api/group: {"done", "group"}; does not write the state file.
SessionReply group_reply(std::optional<SessionState>& session, FileOps& ops = system_file_ops());

/// GET /api/group while another step of the session is under way: the
/// group group_reply would show, read from the session as it stands, without
/// the pass that applies finished groups (the step under way may be moving
/// their files); changes nothing, and carries no transfer failures (the
/// next answer that reports them still does).
nlohmann::json group_view_as_it_stands(const std::optional<SessionState>& session);

}  // namespace vorpix
