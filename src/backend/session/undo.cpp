#include "backend/session/undo.h"

#include "backend/session/state_file.h"

namespace vorpix {
namespace {

std::string name_or_image(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  return name.empty() ? std::string("image") : name;
}

bool original_still_there(const MoveLogEntry& entry, FileOps& ops) {
  auto original = ops.identify(entry.src);
  if (!original || !*original || !entry.placed) return false;  // unsure: keep the copy
  return (*original)->size == entry.placed->size && (*original)->mtime_ns == entry.placed->mtime_ns;
}

}  // namespace

nlohmann::json undo_failures_json(const std::vector<UndoFailure>& failures) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : failures) list.push_back({{"path", f.path}, {"reason", f.reason}});
  return list;
}

std::optional<std::size_t> find_group(const SessionState& s, const std::string& id) {
  for (std::size_t i = 0; i < s.groups.size(); ++i)
    if (s.groups[i].id == id) return i;
  return std::nullopt;
}

UndoPlan plan_undo_transfers(const SessionState& s, std::size_t position, FileOps& ops) {
  UndoPlan plan;
  plan.group_position = position;
  if (position >= s.groups.size()) return plan;
  plan.saved_move_log = s.groups[position].move_log;
  plan.spoken_for = session_named_paths(s);
  const std::filesystem::path folder(s.folder);
  for (const auto& entry : plan.saved_move_log) {
    if (entry.dst.empty()) continue;
    UndoStep step;
    step.entry = entry;
    step.from = entry.dst;
    if (!entry.src.empty()) {
      const std::filesystem::path src(entry.src);
      step.to_folder = src.has_parent_path() ? src.parent_path() : folder;
      step.to_name = name_or_image(src);
    } else {
      step.to_folder = folder;
      step.to_name = name_or_image(step.from);
    }
    if (s.mode == "copy") {
      // The copy goes only while the original is still the file it was made
      // from (a copy keeps its original's size and modification time). When
      // the original has gone, or another file has taken its name, the copy
      // may be all that is left of the photo: it goes back beside the
      // original's place under a free name instead.
      step.remove = entry.src.empty() || original_still_there(entry, ops);
    }
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

UndoOutcome undo_group_transfers(const UndoPlan& plan, FileOps& ops) {
  UndoOutcome out;
  for (const auto& step : plan.steps) {
    const std::string from_text = step.from.string();
    auto present = ops.identify(step.from);
    if (!present) {
      out.failures.push_back({from_text, present.error()});
      out.remaining_log.push_back(step.entry);
      continue;
    }
    if (!*present) {
      // Nothing left to bring back; reported, but not kept for another try.
      out.failures.push_back({from_text, "target missing"});
      continue;
    }
    if (!step.entry.placed || **present != *step.entry.placed) {
      // Another file has taken the name since (the user replaced ours, or
      // deleted it and something else came): not ours to move or delete.
      // Ours is not coming back, so the entry is not kept either.
      out.failures.push_back({from_text, "target changed"});
      continue;
    }
    if (step.remove) {
      if (auto r = ops.remove_file(step.from); !r) {
        out.failures.push_back({from_text, r.error()});
        out.remaining_log.push_back(step.entry);
      }
      continue;
    }
    // Moving a folder's photos away empties it, and an empty folder is easily
    // deleted; the file goes back all the same.
    (void)ops.create_folders(step.to_folder);
    const SpokenFor spoken_for = [&](const std::filesystem::path& p) {
      const std::string text = p.string();
      return text != step.entry.src && plan.spoken_for.contains(text);
    };
    auto back =
        ops.transfer_to_free_name(step.from, step.to_folder, step.to_name, true, spoken_for);
    if (!back) {
      out.failures.push_back({from_text, back.error()});
      out.remaining_log.push_back(step.entry);
      continue;
    }
    if (!step.entry.src.empty() && back->string() != step.entry.src)
      out.returned_elsewhere.emplace_back(step.entry.src, back->string());
  }
  return out;
}

void record_undo_outcome(SessionState& s, const UndoPlan& plan, const UndoOutcome& outcome) {
  if (plan.group_position < s.groups.size())
    s.groups[plan.group_position].move_log = outcome.remaining_log;
  for (const auto& [from, to] : outcome.returned_elsewhere)
    rename_returned_path(s, plan.group_position, from, to);
}

void restart_group(GroupState& g) {
  g.winner.reset();
  g.extra_winners.clear();
  g.losers.clear();
  g.finished = false;
  g.applied = false;
  g.left.reset();
  g.right.reset();
  g.pending.clear();
  if (!g.images.empty()) g.left = g.images[0];
  if (g.images.size() >= 2) g.right = g.images[1];
  if (g.images.size() > 2) g.pending.assign(g.images.begin() + 2, g.images.end());
}

std::vector<UndoFailure> reverse_group_transfers(SessionState& s, std::size_t position,
                                                 FileOps& ops) {
  if (position >= s.groups.size() || s.groups[position].move_log.empty()) return {};
  const UndoPlan plan = plan_undo_transfers(s, position, ops);
  const UndoOutcome outcome = undo_group_transfers(plan, ops);
  record_undo_outcome(s, plan, outcome);
  return outcome.failures;
}

SessionReply undo_last_step(std::optional<SessionState>& session, FileOps& ops) {
  if (!session) return no_session_reply();
  SessionState& s = *session;
  // A snapshot whose group no longer exists (the groups were rebuilt) can
  // restore nothing; it must not block the older ones either.
  while (!s.undo_history.empty() && !find_group(s, s.undo_history.back().group.id))
    s.undo_history.pop_back();

  std::vector<TransferFailure> transfer_failures;
  if (s.undo_history.empty()) {
    (void)save_session_state(s);
    nlohmann::json body = next_group_view(s, transfer_failures, ops);
    add_transfer_failures(body, transfer_failures);
    return body;
  }

  const UndoSnapshot& snap = s.undo_history.back();
  const std::size_t pos = *find_group(s, snap.group.id);
  const UndoPlan plan = plan_undo_transfers(s, pos, ops);
  s.groups[pos] = snap.group;
  s.current_group = pos;
  const UndoOutcome outcome = undo_group_transfers(plan, ops);
  record_undo_outcome(s, plan, outcome);

  if (!outcome.failures.empty()) {
    // The snapshot stays, so the user can try again once the obstacle is gone.
    (void)save_session_state(s);
    return fail(ErrorKind::conflict, "撤销文件恢复失败",
                {{"failed", undo_failures_json(outcome.failures)}});
  }
  s.undo_history.pop_back();
  (void)save_session_state(s);
  nlohmann::json body = next_group_view(s, transfer_failures, ops);
  add_transfer_failures(body, transfer_failures);
  return body;
}

SessionReply reopen_group(std::optional<SessionState>& session, const std::string& group_id,
                          FileOps& ops) {
  if (!session) return no_session_reply();
  SessionState& s = *session;
  std::vector<UndoFailure> failures;
  if (auto pos = find_group(s, group_id)) {
    const UndoPlan plan = plan_undo_transfers(s, *pos, ops);
    restart_group(s.groups[*pos]);
    s.current_group = *pos;
    const UndoOutcome outcome = undo_group_transfers(plan, ops);
    record_undo_outcome(s, plan, outcome);
    failures = outcome.failures;
  }
  (void)save_session_state(s);
  return nlohmann::json({{"failed", undo_failures_json(failures)}, {"ok", failures.empty()}});
}

}  // namespace vorpix
