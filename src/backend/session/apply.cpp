/*
 * Sorts the photos of a finished group into the winners and losers folders under the session
 * folder, by move or by copy, and takes their companion files along. The work runs in three steps
 * that apply_finished_group chains: a plan is read from the session, the plan is carried out on
 * disk without access to the session, and the outcomes are written back into it. A failed transfer
 * does not stop the others; it is recorded as a failure. A dry run skips the disk step but still
 * marks the group as applied.
 */
#include "backend/session/apply.h"

#include <map>

#include "backend/platform/file_safety.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

// A path that ends in a slash has an empty filename, so "/a/b/" gives "image".
std::string transfer_name(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? std::string("image") : name;
}

}  // namespace

// Starts from an explicit array, so an empty list of failures becomes [] and not null.
nlohmann::json transfer_failures_json(const std::vector<TransferFailure>& failures) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : failures)
    list.push_back({{"kind", f.kind}, {"path", f.path}, {"reason", f.reason}});
  return list;
}

// Blocks only while a prescreen is enabled and not yet reviewed. The functions below do not ask
// this themselves, so it is up to their caller.
bool applying_allowed(const SessionState& session) {
  return !(session.prescreen_enabled && !session.prescreen_reviewed);
}

std::expected<TransferPlan, std::string> plan_group_transfers(const SessionState& session,
                                                              std::size_t position) {
  if (position >= session.groups.size()) return std::unexpected("group not ready");
  const GroupState& g = session.groups[position];
  // Refusing an applied group keeps its files from being transferred twice.
  if (!g.finished || g.applied) return std::unexpected("group not ready");

  TransferPlan plan;
  plan.group_position = position;
  // The empty plan still carries the group's position, which record_move_log needs to mark it.
  if (session.dry_run) return plan;

  const std::filesystem::path base(session.folder);
  const auto winners = base / "winners";
  const auto losers = base / "losers";
  plan.folders = {winners, losers};

  auto add = [&](const std::string& src, const std::filesystem::path& folder, const char* kind) {
    FileTransfer t;
    t.src = src;
    t.folder = folder;
    t.name = transfer_name(src);
    t.kind = kind;
    if (auto it = session.companions.find(src); it != session.companions.end())
      t.companions = it->second;
    plan.transfers.push_back(std::move(t));
  };
  // Transfers run in this order, so the winner gets first pick when two photos want the same name
  // in one folder.
  if (g.winner) add(*g.winner, winners, "winner");
  for (const auto& p : g.extra_winners) add(p, winners, "winner");
  for (const auto& p : g.losers) add(p, losers, "loser");
  return plan;
}

// Takes the stem from the photo's final name and the extension from the companion, so the pair
// still matches after a rename: photo "b.jpg" with companion "a.xmp" gives "b.xmp".
std::string companion_file_name(const std::string& photo_dst_name, const std::string& companion) {
  std::string base = split_file_name(photo_dst_name).stem;
  if (base.empty()) base = "image";
  const std::string ext = split_file_name(transfer_name(companion)).extension;
  return ext.empty() ? base : base + "." + ext;
}

std::string cannot_create_folder_reason(const std::filesystem::path& folder,
                                        const std::string& system_text) {
  return "cannot create folder '" + folder.string() + "': " + system_text;
}

// Gives one outcome per photo and per companion, each photo directly before its own companions.
std::vector<TransferOutcome> execute_transfers(const TransferPlan& plan, const std::string& mode,
                                               const NamedPaths& spoken_for_names, FileOps& ops) {
  const bool move = mode == "move";
  // A folder that cannot be made is named as the reason of every transfer
  // into it.
  std::map<std::filesystem::path, std::string> unmade;
  for (const auto& folder : plan.folders)
    if (auto made = ops.create_folders(folder); !made)
      unmade.emplace(folder, cannot_create_folder_reason(folder, made.error()));
  // The set does not grow during the run; apply_finished_group adds the new names afterwards.
  const SpokenFor spoken_for = [&spoken_for_names](const std::filesystem::path& p) {
    return spoken_for_names.contains(p.string());
  };
  // Notes where a file went and which file now sits there.
  auto transferred = [&ops](TransferOutcome& out, const std::filesystem::path& dst) {
    out.dst = dst.string();
    // An identity that cannot be read leaves placed empty; the transfer still counts as done.
    if (auto id = ops.identify(dst); id && *id) out.placed = **id;
  };

  std::vector<TransferOutcome> outcomes;
  for (const auto& t : plan.transfers) {
    TransferOutcome photo{t.src, t.kind, std::nullopt, {}, true, std::nullopt};
    std::expected<std::filesystem::path, std::string> dst;
    if (auto it = unmade.find(t.folder); it != unmade.end())
      dst = std::unexpected(it->second);
    else
      dst = ops.transfer_to_free_name(t.src, t.folder, t.name, move, spoken_for);
    if (dst) {
      transferred(photo, *dst);
    } else {
      photo.error = dst.error();
    }
    outcomes.push_back(photo);
    const std::string companion_kind = t.kind + "_companion";
    for (const auto& c : t.companions) {
      TransferOutcome co{c, companion_kind, std::nullopt, {}, false, std::nullopt};
      if (!dst) {
        // The companion stays beside its photo rather than travel alone.
        co.error = "photo not transferred";
      } else {
        auto cdst = ops.transfer_to_free_name(
            c, t.folder, companion_file_name(dst->filename().string(), c), move, spoken_for);
        if (cdst) {
          transferred(co, *cdst);
        } else {
          co.error = cdst.error();
        }
      }
      outcomes.push_back(std::move(co));
    }
  }
  return outcomes;
}

// Changes nothing and returns no failures when the position is out of range or the group is
// already applied.
std::vector<TransferFailure> record_move_log(SessionState& session, const TransferPlan& plan,
                                             const std::vector<TransferOutcome>& outcomes) {
  std::vector<TransferFailure> failures;
  if (plan.group_position >= session.groups.size()) return failures;
  GroupState& g = session.groups[plan.group_position];
  if (g.applied) return failures;
  const bool move = session.mode == "move";
  g.transfer_failures.clear();
  if (!session.dry_run) {
    for (const auto& o : outcomes) {
      if (!o.dst) {
        failures.push_back({o.src, o.kind, o.error});
        g.transfer_failures.push_back(failures.back());
        continue;
      }
      g.move_log.push_back({o.src, *o.dst, o.kind, o.placed});
      // A copy leaves the originals in place, so the group keeps its paths. After a move, the
      // photo's entry must follow it to the new path; companions are only logged, as the group's
      // lists hold photos.
      if (!move || !o.photo) continue;
      if (o.kind == "winner") {
        if (g.winner && *g.winner == o.src) {
          g.winner = *o.dst;
        } else {
          for (auto& e : g.extra_winners)
            if (e == o.src) {
              e = *o.dst;
              break;
            }
        }
      } else {
        for (auto& l : g.losers)
          if (l == o.src) {
            l = *o.dst;
            break;
          }
      }
    }
  }
  // Set even when some transfers failed, so the group cannot be planned again; what failed stays
  // readable in transfer_failures.
  g.applied = true;
  return failures;
}

// Collects the names in use for this one group; a dry run places no files and skips that.
std::expected<std::vector<TransferFailure>, std::string> apply_finished_group(SessionState& session,
                                                                              std::size_t position,
                                                                              FileOps& ops) {
  NamedPaths spoken_for;
  if (!session.dry_run) spoken_for = session_named_paths(session);
  return apply_finished_group(session, position, spoken_for, ops);
}

std::expected<std::vector<TransferFailure>, std::string> apply_finished_group(
    SessionState& session, std::size_t position, NamedPaths& spoken_for, FileOps& ops) {
  VORPIX_ASSIGN_OR_RETURN(const auto plan, plan_group_transfers(session, position));
  if (session.dry_run) return record_move_log(session, plan, {});
  auto outcomes = execute_transfers(plan, session.mode, spoken_for, ops);
  // Lets a caller pass the same set on to the next group, which then avoids the names just given
  // out.
  for (const auto& o : outcomes)
    if (o.dst) spoken_for.insert(*o.dst);
  return record_move_log(session, plan, outcomes);
}

}  // namespace vorpix
