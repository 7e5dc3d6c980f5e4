/*
 * Moves the review of a session forward: a choose, kick or skip changes the current group, a pass
 * walks over finished groups and, where allowed, applies their decisions to the folder, and the
 * reply shows the next undecided group. The choose and kick steps empty one or both sides of the
 * pair, then advance_pair refills them from the pending photos or finishes the group. run_step
 * wraps both in the undo snapshot, the pass and the save. Failures from the passes of one request
 * gather in a list that goes into the reply last, behind those the session still holds unreported.
 */
#include "backend/session/steps.h"

#include "backend/session/state_file.h"
#include "backend/session/view.h"

namespace vorpix {

SessionReply no_session_reply() {
  return fail(ErrorKind::bad_input, "没有会话");
}

// Starts the comparison over with the given candidates. The losers, extra winners, move log and id
// stay as they are, so a caller that wants those changed has to do it itself.
void reset_group_candidates(GroupState& g, std::vector<std::string> candidates) {
  g.left.reset();
  g.right.reset();
  g.winner.reset();
  g.pending.clear();
  g.finished = false;
  g.applied = false;
  g.decided_by_hand = false;
  g.transfer_failures.clear();
  // With no candidate the group is finished without a winner; left unfinished, it would stop the
  // pass at a pair with no photo to show.
  if (candidates.empty()) {
    g.finished = true;
    g.auto_selected = true;
  } else if (candidates.size() == 1) {
    g.winner = std::move(candidates.front());
    g.finished = true;
    g.auto_selected = true;
  } else {
    g.left = std::move(candidates[0]);
    g.right = std::move(candidates[1]);
    g.pending.assign(std::make_move_iterator(candidates.begin() + 2),
                     std::make_move_iterator(candidates.end()));
  }
}

// Fills empty sides from the front of pending, left first, so a photo that survived keeps its
// side. With keep_single a last photo stays undecided instead of winning by default: after
// "neither" on a and b with c pending, c stands on the left, the right is empty and the user still
// judges c.
void advance_pair(GroupState& g, bool keep_single) {
  if (!g.left && !g.pending.empty()) {
    g.left = g.pending.front();
    g.pending.erase(g.pending.begin());
  }
  if (!g.right && !g.pending.empty()) {
    g.right = g.pending.front();
    g.pending.erase(g.pending.begin());
  }
  if (!g.pending.empty()) return;
  if (g.left && g.right) return;
  // Nothing shown and nothing waiting ends the group with no winner set; photos kept by "neither"
  // are in extra_winners.
  if (!g.left && !g.right) {
    g.finished = true;
    return;
  }
  if (!keep_single) {
    g.winner = g.left ? *g.left : *g.right;
    g.finished = true;
  }
}

void choose_step(GroupState& g, std::string_view loser) {
  if (g.finished) return;
  auto take_both_into = [&](std::vector<std::string>& list) {
    if (g.left) list.push_back(*std::exchange(g.left, std::nullopt));
    if (g.right) list.push_back(*std::exchange(g.right, std::nullopt));
    advance_pair(g, true);
  };
  if (loser == "neither") {
    take_both_into(g.extra_winners);
  } else if (loser == "both") {
    take_both_into(g.losers);
  } else if (loser == "left" || loser == "right") {
    auto& side = loser == "left" ? g.left : g.right;
    // The named side may be empty. With c alone on the left, "right" rejects nothing and
    // advance_pair makes c the winner, while "left" rejects c and ends the group.
    if (side) g.losers.push_back(*std::exchange(side, std::nullopt));
    advance_pair(g, false);
  }
}

// Unlike choose_step, this refuses an empty side, so kicking the missing partner of a lone photo
// does not make that photo the winner. False means the group is unchanged.
bool kick_step(GroupState& g, std::string_view side_name) {
  if (g.finished) return false;
  if (side_name != "left" && side_name != "right") return false;
  auto& side = side_name == "left" ? g.left : g.right;
  if (!side) return false;
  g.losers.push_back(*std::exchange(side, std::nullopt));
  advance_pair(g, false);
  return true;
}

// Leaves current_group at an undecided group, or at the group count when every group is finished.
// A group already applied is passed without touching its files, so repeated calls are cheap.
std::vector<TransferFailure> skip_finished_groups(SessionState& s, FileOps& ops) {
  std::vector<TransferFailure> failures;
  const bool allowed = applying_allowed(s);
  std::optional<NamedPaths> spoken_for;  // gathered once, when a group is first applied
  auto pass_over = [&](std::size_t i) {
    if (!allowed || s.groups[i].applied) return;
    if (!spoken_for) spoken_for = session_named_paths(s);
    if (auto r = apply_finished_group(s, i, *spoken_for, ops); r)
      failures.insert(failures.end(), r->begin(), r->end());
  };
  const std::size_t n = s.groups.size();
  if (s.current_group > n) s.current_group = n;
  while (s.current_group < n && s.groups[s.current_group].finished) {
    pass_over(s.current_group);
    ++s.current_group;
  }
  if (s.current_group >= n) {
    // Undo, reopen and skip can leave undecided groups behind the current
    // one; the review is over only when none is left anywhere.
    for (std::size_t i = 0; i < n; ++i) {
      // With group 0 undecided, 1 and 2 finished and the current one 1, the first loop runs to 3
      // and this one returns to 0.
      if (!s.groups[i].finished) {
        s.current_group = i;
        break;
      }
      pass_over(i);
    }
  }
  return failures;
}

nlohmann::json next_group_view(SessionState& s, std::vector<TransferFailure>& failures,
                               FileOps& ops) {
  auto more = skip_finished_groups(s, ops);
  failures.insert(failures.end(), more.begin(), more.end());
  if (s.current_group < s.groups.size())
    return {{"done", false}, {"group", current_group_view(s, s.current_group)}};
  return {{"done", true}};
}

// Stores the group's id rather than its position, because a skip reorders the list before the
// failure is reported.
void keep_unreported_transfer_failures(SessionState& s, std::size_t position,
                                       const std::vector<TransferFailure>& failures) {
  if (position >= s.groups.size()) return;
  for (const auto& f : failures)
    s.unreported_transfer_failures.push_back({s.groups[position].id, f});
}

void drop_unreported_transfer_failures(SessionState& s, const std::string& group_id) {
  std::erase_if(s.unreported_transfer_failures,
                [&](const UnreportedTransferFailure& u) { return u.group_id == group_id; });
}

// Emptying the session's list here is what makes each kept failure appear in one reply only. Call
// it after the last pass, or that pass's failures miss the reply.
void add_transfer_failures(nlohmann::json& body, SessionState& s,
                           const std::vector<TransferFailure>& failures) {
  std::vector<TransferFailure> all;
  for (auto& u : std::exchange(s.unreported_transfer_failures, {}))
    all.push_back(std::move(u.failure));
  all.insert(all.end(), failures.begin(), failures.end());
  if (!all.empty()) body["transfer_failures"] = transfer_failures_json(all);
}

namespace {

template <class Step>
SessionReply run_step(std::optional<SessionState>& session, Step step, FileOps& ops) {
  if (!session) return no_session_reply();
  SessionState& s = *session;
  std::vector<TransferFailure> failures = skip_finished_groups(s, ops);
  if (s.current_group >= s.groups.size()) {
    nlohmann::json body = {{"done", true}};
    add_transfer_failures(body, s, failures);
    return body;
  }
  // The snapshot must be taken before the step changes the group; beyond the limit the oldest one
  // goes.
  s.undo_history.push_back({s.groups[s.current_group], s.current_group});
  if (s.undo_history.size() > kUndoHistoryLimit) s.undo_history.erase(s.undo_history.begin());
  GroupState& g = s.groups[s.current_group];
  step(g);
  // The pass above stopped at an unfinished group, so finished can only come from this step.
  if (g.finished) g.decided_by_hand = true;
  // Runs before the save so that the state file shows the position after the step.
  auto more = skip_finished_groups(s, ops);
  failures.insert(failures.end(), more.begin(), more.end());
  (void)save_session_state(s);
  nlohmann::json body = next_group_view(s, failures, ops);
  add_transfer_failures(body, s, failures);
  return body;
}

}  // namespace

SessionReply apply_choose(std::optional<SessionState>& session, std::string_view loser,
                          FileOps& ops) {
  return run_step(
      session, [&](GroupState& g) { choose_step(g, loser); }, ops);
}

SessionReply apply_kick(std::optional<SessionState>& session, std::string_view side, FileOps& ops) {
  return run_step(
      session, [&](GroupState& g) { (void)kick_step(g, side); }, ops);
}

SessionReply skip_group(std::optional<SessionState>& session, FileOps& ops) {
  if (!session) return no_session_reply();
  SessionState& s = *session;
  if (s.current_group < s.groups.size()) {
    // The groups behind move up, so the same index now names the next one: A, B, C at 0 becomes B,
    // C, A at 0.
    GroupState g = std::move(s.groups[s.current_group]);
    s.groups.erase(s.groups.begin() + static_cast<std::ptrdiff_t>(s.current_group));
    s.groups.push_back(std::move(g));
  }
  (void)save_session_state(s);
  std::vector<TransferFailure> failures;
  nlohmann::json body = next_group_view(s, failures, ops);
  add_transfer_failures(body, s, failures);
  return body;
}

SessionReply group_reply(std::optional<SessionState>& session, FileOps& ops) {
  if (!session) return nlohmann::json({{"done", true}, {"group", nullptr}});
  SessionState& s = *session;
  const std::vector<TransferFailure> failures = skip_finished_groups(s, ops);
  nlohmann::json body;
  if (s.current_group < s.groups.size()) {
    body = {{"done", false}, {"group", current_group_view(s, s.current_group)}};
  } else {
    body = {{"done", true}, {"group", nullptr}};
  }
  add_transfer_failures(body, s, failures);
  return body;
}

// Finds the group the pass would stop at without applying decisions or moving current_group, so it
// works on a const session.
nlohmann::json group_view_as_it_stands(const std::optional<SessionState>& session) {
  if (!session) return {{"done", true}, {"group", nullptr}};
  const SessionState& s = *session;
  // Where the pass would stop: the first undecided group from the current
  // one on, or else from the start of the list.
  const auto undecided = [&](std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < s.groups.size(); ++i)
      if (!s.groups[i].finished) return i;
    return std::nullopt;
  };
  auto at = undecided(s.current_group);
  if (!at) at = undecided(0);
  if (!at) return {{"done", true}, {"group", nullptr}};
  return {{"done", false}, {"group", current_group_view(s, *at)}};
}

}  // namespace vorpix
