#include "backend/session/undo.h"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "backend/session/apply.h"
#include "backend/session/state_file.h"

namespace vorpix {
namespace {

// One file to bring back: remove the copy at `from`, or move `from` to the
// first free name of `to_name` in `to_folder`.
struct UndoStep {
  MoveLogEntry entry;
  std::size_t log_index = 0;  // the entry's place in its group's move log
  std::filesystem::path from;
  std::filesystem::path to_folder;
  std::string to_name;
  bool remove = false;
  /// The file at `from` that counts as the one the transfer put there: the
  /// logged one, or a copy of the same bytes as its original that the look
  /// found in its place.
  std::optional<FileIdentity> ours;
};

struct UndoPlan {
  std::vector<UndoStep> steps;
  std::size_t group_position = 0;
};

// What became of one step of a reversal.
struct UndoStepResult {
  enum class Result {
    reversed,  // the copy is gone, or the file is back at `now_at`
    kept,      // the file is still at its logged place
    dropped,   // nothing of ours is at the logged place any more
  };
  Result result = Result::kept;
  std::filesystem::path now_at;  // where a file moved back now is
};

// What a reversal did: its failures, and one result per step of the plan.
struct UndoOutcome {
  std::vector<UndoFailure> failures;
  std::vector<UndoStepResult> steps;
};

// Why a step's file cannot come back. A file that is gone from its logged
// place, or that another file has replaced there, is not coming back at
// all: its entry is dropped rather than kept for another try.
struct StepRefusal {
  std::string reason;
  bool dropped = false;
};

std::string name_or_image(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  return name.empty() ? std::string("image") : name;
}

std::filesystem::path folder_of(const std::filesystem::path& p) {
  return p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
}

bool original_still_there(const MoveLogEntry& entry, FileOps& ops) {
  auto original = ops.identify(entry.src);
  if (!original || !*original || !entry.placed) return false;  // unsure: keep the copy
  return (*original)->size == entry.placed->size && (*original)->mtime_ns == entry.placed->mtime_ns;
}

UndoPlan plan_undo_transfers(const SessionState& s, std::size_t position, FileOps& ops) {
  UndoPlan plan;
  plan.group_position = position;
  if (position >= s.groups.size()) return plan;
  const std::filesystem::path folder(s.folder);
  const auto& log = s.groups[position].move_log;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const MoveLogEntry& entry = log[i];
    if (entry.dst.empty()) continue;
    UndoStep step;
    step.entry = entry;
    step.log_index = i;
    step.from = entry.dst;
    step.ours = entry.placed;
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

// What sits at the step's logged place, when it is not the file the
// transfer put there: something else is not ours to move or delete. A copy
// with the bytes of its original is ours whatever its identity (the look
// below tells it), and \p same_as_original is asked only when the identity
// differs.
std::optional<StepRefusal> refusal_at_logged_place(
    UndoStep& step, FileOps& ops,
    const std::function<bool(UndoStep&, const FileIdentity&)>& same_as_original = {}) {
  auto present = ops.identify(step.from);
  if (!present) return StepRefusal{present.error(), false};
  if (!*present) return StepRefusal{"target missing", true};
  if (step.ours && **present == *step.ours) return std::nullopt;
  // Touched, or rewritten with the same bytes, or put back by the user: a
  // copy that still holds its original's bytes is the session's copy.
  if (same_as_original && same_as_original(step, **present)) {
    step.ours = **present;
    return std::nullopt;
  }
  // The user replaced ours, or deleted it and something else came.
  return StepRefusal{"target changed", true};
}

// The look taken at every file before a reversal moves any: what sits at
// its logged place (in copy mode a file of another identity is the copy
// when the compare made before found its original's bytes in it), whether
// the file's own flags let it go, whether that folder lets it go, and
// whether the folder it goes back to takes it or can be made. Each folder is
// looked at once.
class ReversalLook {
 public:
  ReversalLook(FileOps& ops, bool copies, const CopyCompares& compared)
      : ops_(ops), copies_(copies) {
    for (const CopyCompare& c : compared) compared_.emplace(c.copy, &c);
  }

  std::optional<StepRefusal> refusal(UndoStep& step) {
    const auto same = [this](UndoStep& s, const FileIdentity& present) {
      return same_as_original(s, present);
    };
    if (auto refused = refusal_at_logged_place(step, ops_, same)) return refused;
    // An immutable or append-only file can be neither moved nor deleted.
    if (auto why = ops_.flag_refusal(step.from)) return StepRefusal{std::move(*why)};
    // Deleted or moved back, the file leaves the folder it was sorted into.
    const std::filesystem::path sorted_into = folder_of(step.from);
    if (const auto& why = look(sorted_into, FolderUse::take_out))
      return StepRefusal{"cannot remove files from folder '" + sorted_into.string() +
                         "': " + why->reason};
    if (step.remove) return std::nullopt;
    if (const auto& why = look(step.to_folder, FolderUse::put_in)) {
      if (why->missing)
        return StepRefusal{cannot_create_folder_reason(step.to_folder, why->reason)};
      return StepRefusal{"cannot put files back into folder '" + step.to_folder.string() +
                         "': " + why->reason};
    }
    return std::nullopt;
  }

 private:
  // A copy of its original's size whose bytes are the original's: deleting
  // it loses nothing, whatever the original's own identity is by now. The
  // compare ran before, holding no lock; the copy and its original must
  // still be the very files it read (a change meanwhile is a change).
  bool same_as_original(UndoStep& step, const FileIdentity& present) {
    if (!copies_ || step.entry.src.empty()) return false;
    const auto it = compared_.find(step.from.string());
    if (it == compared_.end()) return false;
    const CopyCompare& c = *it->second;
    if (c.original != step.entry.src || !c.found || !c.found->same) return false;
    if (c.found->copy.identity != present) return false;
    auto copy_now = ops_.stamp(step.from, false);
    auto original_now = ops_.stamp(step.entry.src, true);
    if (!copy_now || !*copy_now || **copy_now != c.found->copy) return false;
    if (!original_now || !*original_now || **original_now != c.found->original) return false;
    step.remove = true;
    return true;
  }

  const std::optional<FolderRefusal>& look(const std::filesystem::path& folder, FolderUse use) {
    auto [it, fresh] = looks_.try_emplace({folder.string(), use});
    if (fresh)
      if (auto r = ops_.look_at_folder(folder, use); !r) it->second = std::move(r.error());
    return it->second;
  }

  FileOps& ops_;
  bool copies_ = false;
  std::unordered_map<std::string, const CopyCompare*> compared_;
  std::map<std::pair<std::string, FolderUse>, std::optional<FolderRefusal>> looks_;
};

// Brings back the plan's files, each to a name that \p spoken_for does not
// hold (its own former place aside); each name taken joins it. Every file is
// tried, so that each one that fails is answered.
UndoOutcome undo_group_transfers(UndoPlan& plan, NamedPaths& spoken_for_names, FileOps& ops) {
  using Result = UndoStepResult::Result;
  UndoOutcome out;
  for (auto& step : plan.steps) {
    const std::string from_text = step.from.string();
    UndoStepResult& done = out.steps.emplace_back();
    // Still at its logged place: the entry stays for another try.
    auto keep = [&](std::string reason) { out.failures.push_back({from_text, std::move(reason)}); };
    if (auto refused = refusal_at_logged_place(step, ops)) {
      out.failures.push_back({from_text, std::move(refused->reason)});
      if (refused->dropped) done.result = Result::dropped;
      continue;
    }
    if (step.remove) {
      if (auto r = ops.remove_file(step.from); !r) {
        keep(r.error());
      } else {
        done.result = Result::reversed;
      }
      continue;
    }
    // Moving a folder's photos away empties it, and an empty folder is easily
    // deleted; the file goes back all the same, unless the folder cannot be
    // made again.
    if (auto made = ops.create_folders(step.to_folder); !made) {
      keep(cannot_create_folder_reason(step.to_folder, made.error()));
      continue;
    }
    const SpokenFor spoken_for = [&](const std::filesystem::path& p) {
      const std::string text = p.string();
      return text != step.entry.src && spoken_for_names.contains(text);
    };
    auto back =
        ops.transfer_to_free_name(step.from, step.to_folder, step.to_name, true, spoken_for);
    if (!back) {
      keep(back.error());
      continue;
    }
    done.result = Result::reversed;
    done.now_at = *back;
    spoken_for_names.insert(back->string());
  }
  return out;
}

const char* reversal_step_text(ReversalStep by) {
  switch (by) {
    case ReversalStep::undo:
      return "an undo";
    case ReversalStep::reopen:
      return "a reopen";
    case ReversalStep::restore:
      return "a restore";
    case ReversalStep::regroup:
      return "a regroup";
  }
  return "an undo";
}

}  // namespace

nlohmann::json undo_failures_json(const std::vector<UndoFailure>& failures) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : failures) {
    nlohmann::json item = {{"path", f.path}, {"reason", f.reason}};
    if (!f.note.empty()) item["note"] = f.note;
    list.push_back(std::move(item));
  }
  return list;
}

std::optional<std::size_t> find_group(const SessionState& s, const std::string& id) {
  for (std::size_t i = 0; i < s.groups.size(); ++i)
    if (s.groups[i].id == id) return i;
  return std::nullopt;
}

void restart_group(GroupState& g) {
  g.decided_by_hand = false;
  g.transfer_failures.clear();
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

namespace {

void rename_decided_path(GroupState& g, const std::string& from, const std::string& to) {
  if (g.winner && *g.winner == from) *g.winner = to;
  for (auto& p : g.extra_winners)
    if (p == from) p = to;
  for (auto& p : g.losers)
    if (p == from) p = to;
}

// An entry that left its group's log because nothing of ours is at its
// logged place any more.
struct DroppedEntry {
  std::size_t position = 0;
  MoveLogEntry entry;
};

bool is_photo_kind(const std::string& kind) {
  return kind == "winner" || kind == "loser";
}

// The photo at \p src (where the analysis found it) or \p dst (where the
// decision put it) is no longer one of the group's: it leaves every list.
// A comparison it was part of goes on with the others; a group it leaves
// empty-handed is over.
void leave_photo_out(GroupState& g, const std::string& src, const std::string& dst) {
  const auto gone = [&](const std::string& p) { return p == src || p == dst; };
  for (auto* list :
       {&g.images, &g.pending, &g.losers, &g.extra_winners, &g.auto_rejected, &g.manual_restored})
    std::erase_if(*list, gone);
  g.auto_reject_reasons.erase(src);
  g.auto_reject_reasons.erase(dst);
  for (auto* one : {&g.winner, &g.left, &g.right})
    if (*one && gone(**one)) one->reset();
  if (g.finished) return;
  advance_pair(g, true);
  if (!g.left && g.right) g.left = std::exchange(g.right, std::nullopt);
}

// In move mode a file whose entry left the log is neither where the
// analysis found it (it was moved from there) nor, as the session's, where
// the decision put it: the user deleted, replaced or changed it there, or
// moved it on. The session stops naming it: a photo leaves its group and
// that group's undo snapshots, and no regroup takes it in again; a
// companion leaves its photo's list, so no later transfer looks for it.
// A photo's companions go with it: their entries leave the log too, and they
// stay where they are, so that no reversal ever takes a sidecar away from
// its photo. The answer that drops a file tells it, once, with
// kKeptWhereYouPutIt, and each companion that stays with it with
// kStaysWithItsPhoto. A copy (copy mode) leaves its original where it was
// and named as before.
void leave_out_dropped(SessionState& s, const std::vector<DroppedEntry>& dropped,
                       std::vector<UndoFailure>& failures) {
  if (s.mode != "move" || dropped.empty()) return;
  std::unordered_set<std::string> told;
  std::unordered_map<std::string, std::size_t> failure_at;  // path -> index in failures
  for (std::size_t i = 0; i < failures.size(); ++i) failure_at.emplace(failures[i].path, i);
  std::vector<UndoFailure> staying;  // companions that stay with a photo left out
  for (const auto& [position, e] : dropped) {
    if (e.src.empty()) continue;
    told.insert(e.dst);
    if (is_photo_kind(e.kind)) {
      if (position < s.groups.size()) {
        GroupState& g = s.groups[position];
        if (auto it = s.companions.find(e.src); it != s.companions.end()) {
          const std::unordered_set<std::string> own(it->second.begin(), it->second.end());
          std::erase_if(g.move_log, [&](const MoveLogEntry& c) {
            if (is_photo_kind(c.kind) || !own.contains(c.src)) return false;
            if (auto f = failure_at.find(c.dst); f != failure_at.end()) {
              failures[f->second].note = kStaysWithItsPhoto;
            } else {
              staying.push_back({c.dst, kPhotoLeftOutReason, kStaysWithItsPhoto});
            }
            return true;
          });
        }
        leave_photo_out(g, e.src, e.dst);
        for (auto& snap : s.undo_history)
          if (snap.group.id == g.id) leave_photo_out(snap.group, e.src, e.dst);
      }
      s.companions.erase(e.src);
      std::erase(s.prescreen_rejected, e.src);
      s.prescreen_reject_reasons.erase(e.src);
      std::erase(s.prescreen_restored, e.src);
      s.left_out.insert(e.src);
    } else {
      for (auto& [photo, list] : s.companions) std::erase(list, e.src);
      std::erase_if(s.companions, [](const auto& kv) { return kv.second.empty(); });
    }
  }
  for (auto& f : failures)
    if (told.contains(f.path)) f.note = kKeptWhereYouPutIt;
  failures.insert(failures.end(), staying.begin(), staying.end());
}

// After a reversal that could not bring every file back: the files that did
// come back go where the decision had put them, so the group stays exactly
// as it was applied. What can be put back neither way stays where it came
// back to; the group names it there (a moved photo that came back under
// another name is renamed through \p renames), and it joins \p failures
// beside the file that could not come back.
void keep_group_applied(SessionState& s, const UndoPlan& plan, const UndoOutcome& outcome,
                        ReversalStep by, NamedPaths& spoken_for_names, FileOps& ops,
                        std::vector<ReturnedPath>& renames, std::vector<UndoFailure>& failures,
                        std::vector<DroppedEntry>& dropped) {
  using Result = UndoStepResult::Result;
  const std::size_t pos = plan.group_position;
  const bool move = s.mode == "move";
  std::vector<MoveLogEntry> log;
  std::vector<TransferFailure> stranded;
  for (std::size_t i = 0; i < plan.steps.size() && i < outcome.steps.size(); ++i) {
    const UndoStep& step = plan.steps[i];
    const UndoStepResult& done = outcome.steps[i];
    if (done.result == Result::kept) log.push_back(step.entry);
    if (done.result == Result::dropped) dropped.push_back({pos, step.entry});
    if (done.result != Result::reversed) continue;

    const std::filesystem::path dst(step.entry.dst);
    const std::filesystem::path folder =
        dst.has_parent_path() ? dst.parent_path() : std::filesystem::path(s.folder);
    const SpokenFor spoken_for = [&](const std::filesystem::path& p) {
      const std::string text = p.string();
      return text != step.entry.dst && spoken_for_names.contains(text);
    };
    // A deleted copy is made again from its original, which was still the
    // file it had been made from; a moved file goes back itself.
    std::expected<std::filesystem::path, std::string> again;
    if (auto made = ops.create_folders(folder); !made)
      again = std::unexpected(cannot_create_folder_reason(folder, made.error()));
    else if (step.remove)
      again =
          ops.transfer_to_free_name(step.entry.src, folder, name_or_image(dst), false, spoken_for);
    else
      again = ops.transfer_to_free_name(done.now_at, folder, name_or_image(dst), true, spoken_for);
    if (again) {
      spoken_for_names.insert(again->string());
      MoveLogEntry entry = step.entry;
      entry.dst = again->string();
      if (auto id = ops.identify(*again); id && *id) entry.placed = **id;
      if (move && entry.dst != step.entry.dst)
        rename_decided_path(s.groups[pos], step.entry.dst, entry.dst);
      log.push_back(std::move(entry));
      continue;
    }
    // Stranded: the photo (or companion) is back in the folder and no longer
    // where the decision says. In move mode the group names it where it is.
    const std::string now_at = step.remove ? step.entry.src : std::string(done.now_at.string());
    if (move && !step.entry.src.empty() && now_at != step.entry.src)
      renames.push_back({pos, step.entry.src, now_at});
    if (move) rename_decided_path(s.groups[pos], step.entry.dst, now_at);
    stranded.push_back({now_at, step.entry.kind,
                        std::string("back in the folder after ") + reversal_step_text(by) +
                            " that could not finish, and could not be put back: " + again.error()});
    failures.push_back({now_at, stranded.back().reason});
  }
  s.groups[pos].move_log = std::move(log);
  auto& kept = s.groups[pos].transfer_failures;
  kept.insert(kept.end(), stranded.begin(), stranded.end());
}

}  // namespace

CopyCompares copies_to_compare(const SessionState& s, const std::vector<std::size_t>& positions,
                               FileOps& ops) {
  CopyCompares out;
  if (s.mode != "copy") return out;
  for (std::size_t position : positions) {
    if (position >= s.groups.size()) continue;
    for (const MoveLogEntry& entry : s.groups[position].move_log) {
      if (entry.dst.empty() || entry.src.empty()) continue;
      // The file the transfer put there needs no compare; only a file of
      // another identity and of its original's size may still be the copy.
      auto present = ops.identify(entry.dst);
      if (!present || !*present || (entry.placed && **present == *entry.placed)) continue;
      auto original = ops.identify(entry.src);
      if (!original || !*original || (*original)->size != (*present)->size) continue;
      out.push_back({entry.dst, entry.src});
    }
  }
  return out;
}

bool compare_copies(CopyCompares& compares, FileOps& ops, const StopAsked& stop) {
  for (CopyCompare& c : compares) {
    if (stop && stop()) return false;
    auto found = ops.same_bytes(c.copy, c.original, stop);
    if (found) {
      c.found = *found;
    } else if (stop && stop()) {
      return false;
    }
  }
  return true;
}

std::vector<std::size_t> undo_reverses(const SessionState& s) {
  for (auto snap = s.undo_history.rbegin(); snap != s.undo_history.rend(); ++snap)
    if (auto pos = find_group(s, snap->group.id)) return {*pos};
  return {};
}

std::vector<std::size_t> reopen_reverses(const SessionState& s, const std::string& group_id) {
  if (auto pos = find_group(s, group_id)) return {*pos};
  return {};
}

std::vector<UndoFailure> reverse_groups_transfers(SessionState& s,
                                                  const std::vector<std::size_t>& positions,
                                                  ReversalStep by, FileOps& ops,
                                                  const CopyCompares& compared) {
  std::vector<UndoPlan> plans;
  for (std::size_t position : positions)
    if (position < s.groups.size() && !s.groups[position].move_log.empty())
      plans.push_back(plan_undo_transfers(s, position, ops));

  // Every file is looked at before any moves. When some cannot come back,
  // nothing is moved or copied, and the answer names each of them, so that
  // one fix and one retry are enough. What is gone from its logged place
  // leaves the log all the same: it is not coming back, and the next
  // attempt goes ahead without it.
  std::vector<UndoFailure> failures;
  std::vector<DroppedEntry> dropped;
  {
    ReversalLook look(ops, s.mode == "copy", compared);
    std::map<std::size_t, std::vector<std::size_t>> gone;  // group position -> log indexes
    for (UndoPlan& plan : plans)
      for (UndoStep& step : plan.steps)
        if (auto refused = look.refusal(step)) {
          failures.push_back({step.from.string(), std::move(refused->reason)});
          if (refused->dropped) {
            gone[plan.group_position].push_back(step.log_index);
            dropped.push_back({plan.group_position, step.entry});
          }
        }
    if (!failures.empty()) {
      for (const auto& [position, indexes] : gone) {
        auto& log = s.groups[position].move_log;
        for (auto i = indexes.rbegin(); i != indexes.rend(); ++i)
          log.erase(log.begin() + static_cast<std::ptrdiff_t>(*i));
      }
      leave_out_dropped(s, dropped, failures);
      return failures;
    }
  }

  struct Reversal {
    UndoPlan plan;
    UndoOutcome outcome;
  };
  std::vector<Reversal> reversals;
  reversals.reserve(plans.size());
  // The names in use, gathered once for the whole run and kept current as
  // files come back, rather than gathered again for each group.
  NamedPaths spoken_for;
  if (!plans.empty()) spoken_for = session_named_paths(s);
  for (UndoPlan& plan : plans) {
    Reversal& r = reversals.emplace_back();
    r.plan = std::move(plan);
    r.outcome = undo_group_transfers(r.plan, spoken_for, ops);
    failures.insert(failures.end(), r.outcome.failures.begin(), r.outcome.failures.end());
    // A failure the look could not foresee (a move refused only when it is
    // tried): the later groups are not touched, and the ones already
    // brought back go back below.
    if (!failures.empty()) break;
  }

  std::vector<ReturnedPath> renames;
  if (failures.empty()) {
    // Every file is back; those that came back under another name than they
    // had are called by it.
    for (const Reversal& r : reversals) {
      const std::size_t position = r.plan.group_position;
      s.groups[position].move_log.clear();
      for (std::size_t i = 0; i < r.plan.steps.size(); ++i) {
        const std::string& src = r.plan.steps[i].entry.src;
        const std::string now_at = r.outcome.steps[i].now_at.string();
        if (!src.empty() && !now_at.empty() && now_at != src)
          renames.push_back({position, src, now_at});
      }
    }
  } else {
    for (auto r = reversals.rbegin(); r != reversals.rend(); ++r)
      keep_group_applied(s, r->plan, r->outcome, by, spoken_for, ops, renames, failures, dropped);
  }
  rename_returned_paths(s, renames);
  leave_out_dropped(s, dropped, failures);
  return failures;
}

std::vector<UndoFailure> reverse_group_transfers(SessionState& s, std::size_t position,
                                                 ReversalStep by, FileOps& ops,
                                                 const CopyCompares& compared) {
  return reverse_groups_transfers(s, {position}, by, ops, compared);
}

SessionReply undo_last_step(std::optional<SessionState>& session, FileOps& ops,
                            const CopyCompares& compared) {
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
    add_transfer_failures(body, s, transfer_failures);
    return body;
  }

  const std::size_t pos = *find_group(s, s.undo_history.back().group.id);
  const std::vector<UndoFailure> failures =
      reverse_group_transfers(s, pos, ReversalStep::undo, ops, compared);
  if (!failures.empty()) {
    // The group keeps the decision whose files are still sorted, and the
    // step stays in the history, so the user can try again once the
    // obstacle is gone.
    (void)save_session_state(s);
    return fail(ErrorKind::conflict, "撤销文件恢复失败",
                {{"failed", undo_failures_json(failures)}});
  }
  // Files that came back under another name are called by it in the
  // snapshot too (rename_returned_paths renames the group's snapshots).
  drop_unreported_transfer_failures(s, s.groups[pos].id);
  s.groups[pos] = s.undo_history.back().group;
  s.current_group = pos;
  s.undo_history.pop_back();
  (void)save_session_state(s);
  nlohmann::json body = next_group_view(s, transfer_failures, ops);
  add_transfer_failures(body, s, transfer_failures);
  return body;
}

SessionReply reopen_group(std::optional<SessionState>& session, const std::string& group_id,
                          FileOps& ops, const CopyCompares& compared) {
  if (!session) return no_session_reply();
  SessionState& s = *session;
  std::vector<UndoFailure> failures;
  std::vector<UndoFailure> left_out;
  if (auto pos = find_group(s, group_id)) {
    failures = reverse_group_transfers(s, *pos, ReversalStep::reopen, ops, compared);
    // Files the session has just stopped naming (a photo the user took away
    // and its companions) are no obstacle: they have left the log, and the
    // rest of the group comes back now rather than at a second click.
    const auto left_where_they_are = [](const UndoFailure& f) { return !f.note.empty(); };
    if (!failures.empty() && std::ranges::all_of(failures, left_where_they_are)) {
      left_out = std::exchange(failures, {});
      failures = reverse_group_transfers(s, *pos, ReversalStep::reopen, ops, compared);
    }
    if (failures.empty()) {
      restart_group(s.groups[*pos]);
      drop_unreported_transfer_failures(s, group_id);
      s.current_group = *pos;
    }
  }
  (void)save_session_state(s);
  if (!failures.empty()) {
    // Told once: a refused reopen names the files it left out among the rest.
    failures.insert(failures.begin(), left_out.begin(), left_out.end());
    return nlohmann::json({{"failed", undo_failures_json(failures)}, {"ok", false}});
  }
  nlohmann::json body = {{"failed", nlohmann::json::array()}, {"ok", true}};
  if (!left_out.empty()) body["left_out"] = undo_failures_json(left_out);
  return body;
}

}  // namespace vorpix
