/*
 * Builds JSON answers from the session's groups and the per-photo display data, reading both and
 * writing neither. Typed lookups pull one field out of a photo's data with a fallback; the
 * best-photo and earliest-time searches rest on them, and the group view and preview rest on those
 * searches. The summary and the winners list walk the groups themselves. Photos are matched by
 * exact path text throughout, and because a move renames a photo in the decision but not in the
 * group's image list, the move log links the two names.
 */
#include "backend/session/view.h"

#include <algorithm>
#include <set>

#include "backend/session/prescreen.h"
#include "backend/session/undo.h"

namespace vorpix {
namespace {

// Both arms are built as JSON so the conditional has one type; an absent value becomes an explicit
// null and its key stays in the object.
nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Gives nullptr for an unknown photo, for data that is not an object and for a missing key, so
// callers need one check before their own type test. The pointer leads into `meta` and holds only
// while that entry is left unchanged.
const nlohmann::json* meta_member(const std::string& path, const PhotoMeta& meta, const char* key) {
  auto it = meta.find(path);
  if (it == meta.end() || !it->second.is_object()) return nullptr;
  auto m = it->second.find(key);
  return m == it->second.end() ? nullptr : &*m;
}

// No path and a path without data both give null. Existing data is passed on whole, whatever its
// JSON type.
nlohmann::json meta_copy(const std::optional<std::string>& path, const PhotoMeta& meta) {
  if (!path) return nullptr;
  auto it = meta.find(*path);
  return it == meta.end() ? nlohmann::json(nullptr) : it->second;
}

// The photos the group keeps: its winner and the extra ones.
std::size_t kept_count(const GroupState& g) {
  // Does not look at `finished`, so choices made in a group still under review count too. The
  // winner must not also be among the extras, or it would count twice.
  return (g.winner ? 1 : 0) + g.extra_winners.size();
}

nlohmann::json work_file_error(const std::optional<WorkFileError>& e) {
  if (!e) return nullptr;
  return {{"path", e->path}, {"reason", e->reason}};
}

// Where a member of the group lies now: a photo that a transfer in mode
// "move" put into winners or losers is named by its new path in the group's
// decision (a copy leaves the photo where it was, and the group names it so).
std::string member_path_now(const GroupState& g, const std::string& path) {
  // This check tells a move from a copy, since the log records both alike. With /f/a logged to
  // /f/winners/a, a copy leaves "/f/a" as the winner, the destination is not found in the
  // decision, and "/f/a" is returned.
  auto decided_as = [&](const std::string& p) {
    return (g.winner && *g.winner == p) ||
           std::find(g.extra_winners.begin(), g.extra_winners.end(), p) != g.extra_winners.end() ||
           std::find(g.losers.begin(), g.losers.end(), p) != g.losers.end();
  };
  // Exact kinds keep companion files out, and the first matching entry decides.
  for (const auto& e : g.move_log)
    if (e.src == path && (e.kind == "winner" || e.kind == "loser") && decided_as(e.dst))
      return e.dst;
  return path;
}

// The first `count` characters of a UTF-8 text, whole characters only.
std::string first_chars(const std::string& text, std::size_t count) {
  // `i` counts bytes and `n` characters: each round takes a lead byte, then its continuation bytes
  // (bit pattern 10xxxxxx). Seven "é" are 14 bytes; a count of 6 stops at byte 12. Cutting inside
  // a character would leave invalid UTF-8, which the JSON library by default refuses to serialize.
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

// The order of the tests is the rule: a photo still shown on a side reports that side even if it
// is already among the losers. An extra winner shows as such at once, the main winner only after
// the group is finished. current_group_view applies the same order, so change both together.
std::string member_status(const GroupState& g, const std::string& path) {
  if (g.left && *g.left == path) return "current-left";
  if (g.right && *g.right == path) return "current-right";
  if (std::find(g.losers.begin(), g.losers.end(), path) != g.losers.end()) return "loser";
  if (std::find(g.extra_winners.begin(), g.extra_winners.end(), path) != g.extra_winners.end())
    return "winner";
  if (g.finished && g.winner && *g.winner == path) return "winner";
  return "pending";
}

// The fallback takes part in comparisons like a real score: a photo without data beats one scored
// 49.
double quality_score_of(const std::string& path, const PhotoMeta& meta) {
  const auto* v = meta_member(path, meta, "quality_score");
  if (v == nullptr || !v->is_number()) return 50.0;
  return v->get<double>();
}

std::optional<std::string> capture_time_of(const std::string& path, const PhotoMeta& meta) {
  const auto* v = meta_member(path, meta, "datetime");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> mtime_of(const std::string& path, const PhotoMeta& meta) {
  const auto* v = meta_member(path, meta, "mtime");
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Text order matches time order only when the texts share one fixed-width format: "10" comes
// before "9". Photos without a text are skipped.
std::optional<std::string> earliest_capture_time(const GroupState& g, const PhotoMeta& meta) {
  std::optional<std::string> best;
  for (const auto& p : g.images) {
    auto t = capture_time_of(p, meta);
    if (t && (!best || *t < *best)) best = std::move(t);
  }
  return best;
}

std::optional<std::string> best_path_of(const GroupState& g, const PhotoMeta& meta) {
  if (g.images.empty()) return std::nullopt;
  std::size_t best = 0;
  double best_score = quality_score_of(g.images[0], meta);
  for (std::size_t i = 1; i < g.images.size(); ++i) {
    const double score = quality_score_of(g.images[i], meta);
    // Negated so that a tie moves on to the later photo. Scores 70, 50, 70, 49, 50 start at index
    // 0, keep it against 50, move to index 2 on the equal 70, and stay there.
    if (!(best_score > score)) {
      best = i;
      best_score = score;
    }
  }
  return g.images[best];
}

nlohmann::json current_group_view(const SessionState& s, std::size_t index) {
  // `at` throws std::out_of_range for an index past the last group.
  const GroupState& g = s.groups.at(index);
  nlohmann::json members = nlohmann::json::array();
  // Sets spare a scan of both lists for each member; the status tests below must stay in the order
  // of member_status.
  const std::set<std::string> losers(g.losers.begin(), g.losers.end());
  const std::set<std::string> extras(g.extra_winners.begin(), g.extra_winners.end());
  for (const auto& p : g.images) {
    std::string status;
    if (g.left && *g.left == p)
      status = "current-left";
    else if (g.right && *g.right == p)
      status = "current-right";
    else if (losers.contains(p))
      status = "loser";
    else if (extras.contains(p))
      status = "winner";
    else if (g.finished && g.winner && *g.winner == p)
      status = "winner";
    else
      status = "pending";
    members.push_back({{"name", photo_name(p)}, {"path", p}, {"status", std::move(status)}});
  }
  // Only the newest step counts: a step of this group with another group's step after it gives
  // false.
  const bool can_undo = !s.undo_history.empty() && s.undo_history.back().group.id == g.id;
  // Counts photos on show or waiting, independently of `decided`: a photo shown on the left and
  // already among the losers is in both numbers.
  const std::size_t remaining = g.pending.size() + (g.left ? 1 : 0) + (g.right ? 1 : 0);
  return {
      {"applied", g.applied},
      {"best_path", optional_text(best_path_of(g, s.photo_meta))},
      {"can_undo", can_undo},
      {"decided", g.losers.size() + g.extra_winners.size()},
      {"earliest_dt", optional_text(earliest_capture_time(g, s.photo_meta))},
      {"finished", g.finished},
      {"id", g.id},
      {"id_short", first_chars(g.id, 6)},
      {"index", index},
      {"left", optional_text(g.left)},
      {"left_meta", meta_copy(g.left, s.photo_meta)},
      {"loser_count", g.losers.size()},
      {"members", std::move(members)},
      {"next_preload",
       g.pending.empty() ? nlohmann::json(nullptr) : nlohmann::json(g.pending.front())},
      {"pending_count", g.pending.size()},
      {"remaining_in_group", remaining},
      {"right", optional_text(g.right)},
      {"right_meta", meta_copy(g.right, s.photo_meta)},
      {"total_images", g.images.size()},
      {"winner", optional_text(g.winner)},
  };
}

nlohmann::json session_summary(const SessionState* s) {
  if (s == nullptr) return {{"ready", false}};
  std::size_t multi = 0, finished = 0, finished_multi = 0, images = 0, winners = 0, losers = 0;
  std::size_t by_hand = 0, unfinished_photos = 0, unapplied_photos = 0;
  std::size_t unapplied_winners = 0, unapplied_losers = 0;
  nlohmann::json unsorted = nlohmann::json::array();
  for (const auto& g : s->groups) {
    // The flag alone is not enough: a group marked as decided by hand but not finished adds 0.
    by_hand += g.finished && g.decided_by_hand;
    // The decided photos the winners and losers counts hold whose group has
    // not been carried out yet: none of them is in winners/ or losers/.
    if (!g.applied) {
      unapplied_winners += kept_count(g);
      unapplied_losers += g.losers.size();
    }
    // What the folder does not show yet: photos of groups still to decide,
    // and photos of decided groups not yet carried out (held back by the
    // pre-screen review, or waiting for the culling to pass them after a
    // regroup, an undo or a reopen).
    if (!g.finished)
      unfinished_photos += g.images.size();
    else if (!g.applied)
      unapplied_photos += g.images.size();
    // Failures are reported only while the group counts as applied; a list remaining on a group
    // that is not applied is left out.
    if (g.applied)
      for (const auto& f : g.transfer_failures)
        unsorted.push_back({{"group_id", g.id},
                            {"group_size", g.images.size()},
                            {"kind", f.kind},
                            {"name", photo_name(f.path)},
                            {"path", f.path},
                            {"reason", f.reason}});
    // One-photo groups count as groups and as finished ones, but stay out of both multi counts.
    const bool is_multi = g.images.size() >= 2;
    multi += is_multi;
    finished += g.finished;
    finished_multi += g.finished && is_multi;
    images += g.images.size();
    winners += kept_count(g);
    losers += g.losers.size();
  }
  // An undo passes over the steps of groups that are gone (a regroup built
  // new ones): only the others can be taken back.
  std::size_t undo_steps = 0;
  // Adds 1 for each step whose group id is still in the session: four steps, one of them for a
  // vanished group, give 3.
  for (const auto& step : s->undo_history) undo_steps += find_group(*s, step.group.id).has_value();
  const PrescreenCounts prescreen = count_prescreen_marks(*s);
  // `finished` counts a subset of the groups, so the unsigned subtraction for `unfinished_groups`
  // cannot wrap around.
  return {
      {"current", s->current_group},
      {"dry_run", s->dry_run},
      {"engine", s->engine},
      {"finished_groups", finished},
      {"finished_multi_groups", finished_multi},
      {"folder", s->folder},
      {"hand_decided_groups", by_hand},
      {"image_count", images},
      {"info_cache_error", work_file_error(s->info_cache_error)},
      {"loser_count", losers},
      {"mode", s->mode},
      {"multi_groups", multi},
      {"near_seconds", s->near_seconds},
      {"preferences", {{"decisions", 0}}},
      {"prescreen_auto_rejected_count", prescreen.rejected},
      {"prescreen_enabled", s->prescreen_enabled},
      {"prescreen_pending_count", prescreen.pending},
      {"prescreen_reviewed", s->prescreen_reviewed},
      {"prescreen_strength", s->prescreen_strength},
      {"ready", true},
      {"selection_started", s->selection_started},
      {"state_file_error", work_file_error(s->state_file_error)},
      {"threshold_far", s->threshold_far},
      {"threshold_near", s->threshold_near},
      {"total_groups", s->groups.size()},
      {"unapplied_losers", unapplied_losers},
      {"unapplied_photos", unapplied_photos},
      {"unapplied_winners", unapplied_winners},
      {"undo_steps", undo_steps},
      {"unfinished_groups", s->groups.size() - finished},
      {"unfinished_photos", unfinished_photos},
      {"unsorted", std::move(unsorted)},
      {"winner_count", winners},
  };
}

nlohmann::json group_preview(const GroupState& g, const PhotoMeta& meta) {
  // The cap at the group's size keeps the end iterator in range for groups of fewer than four
  // photos.
  std::vector<std::string> samples(g.images.begin(),
                                   g.images.begin() + std::min<std::size_t>(4, g.images.size()));
  std::vector<std::string> samples_now;
  for (const auto& p : samples) samples_now.push_back(member_path_now(g, p));
  std::vector<double> times;
  for (const auto& p : g.images)
    if (auto t = mtime_of(p, meta)) times.push_back(*t);
  // Spans the whole group, not just the samples, and leaves out photos without a numeric mtime.
  // Times 100, 160.5 and 130 give 60.5; fewer than two usable times give 0.
  double span = 0.0;
  if (times.size() >= 2) {
    const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
    span = *hi - *lo > 0.0 ? *hi - *lo : 0.0;
  }
  return {
      {"best_path", optional_text(best_path_of(g, meta))},
      {"earliest_dt", optional_text(earliest_capture_time(g, meta))},
      {"finished", g.finished},
      {"id", g.id},
      {"samples", std::move(samples)},
      {"samples_now", std::move(samples_now)},
      {"size", g.images.size()},
      {"span_seconds", span},
      {"winner_count", kept_count(g)},
  };
}

// With singles left out, a position in the result is no longer the group's index; the preview's
// `id` still identifies it.
std::vector<nlohmann::json> collect_group_previews(const std::vector<GroupState>& groups,
                                                   bool include_singles, const PhotoMeta& meta) {
  std::vector<nlohmann::json> out;
  for (const auto& g : groups)
    if (include_singles || g.images.size() >= 2) out.push_back(group_preview(g, meta));
  return out;
}

nlohmann::json collect_winner_entries(const std::vector<GroupState>& groups) {
  nlohmann::json out = nlohmann::json::array();
  auto add = [&](const GroupState& g, const std::string& p) {
    // A move names the kept photo by its file in winners, a copy by the
    // photo itself: the move log holds the other end of the transfer.
    std::string origin = p;
    nlohmann::json sorted = nullptr;
    // Both ends are compared with `p`, which is the destination after a move and the source after
    // a copy. Moved: "/f/winners/IMG_1_2.JPG" gets its origin "/f/c/IMG_1.JPG" and itself as
    // sorted path. Copied: "/f/b/IMG_1.JPG" remains its own origin and gets
    // "/f/winners/IMG_1_1.JPG". Without a matching entry the sorted path stays null. The loop runs
    // to the end, so a later match overrides an earlier one.
    for (const auto& e : g.move_log) {
      if (e.kind != "winner") continue;
      if (e.dst == p) {
        origin = e.src;
        sorted = e.dst;
      } else if (e.src == p) {
        sorted = e.dst;
      }
    }
    out.push_back({{"group_id", g.id},
                   {"group_size", g.images.size()},
                   {"name", photo_name(p)},
                   {"origin_path", std::move(origin)},
                   {"path", p},
                   {"sorted_path", std::move(sorted)}});
  };
  // Unfinished groups are not skipped: whatever they keep so far is listed, the main winner ahead
  // of the extras.
  for (const auto& g : groups) {
    if (g.winner) add(g, *g.winner);
    for (const auto& e : g.extra_winners) add(g, e);
  }
  return out;
}

}  // namespace vorpix
