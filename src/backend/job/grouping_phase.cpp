/*
 * Turns the analysed photo records into a complete culling session, with group previews and the
 * list of paths. Records are first clustered into lists of positions, unless the caller brings its
 * own clusters; the positions are then resolved to paths, and the session refers to photos by path
 * from there on. Pre-screen rejects have to be gathered from the records before the groups are
 * split into rejects and candidates, and the groups have to be in the session before the previews
 * are made. The small helpers at the top work on positions and paths alone and keep no state.
 */
#include "backend/job/grouping_phase.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "backend/job/exif_summary_json.h"
#include "backend/quality/quality_info_json.h"
#include "backend/session/regroup.h"
#include "backend/session/steps.h"
#include "backend/session/view.h"
#include "core/shot_clustering.h"

namespace vorpix {

std::vector<cv::DMatch> filter_good_matches(const std::vector<cv::DMatch>& matches) {
  std::vector<cv::DMatch> good;
  for (const auto& m : matches) {
    // Strictly below: a distance of exactly 60 is dropped.
    if (m.distance < 60.0f) good.push_back(m);
  }
  return good;
}

ClusterMap make_singleton_clusters(std::vector<std::size_t> positions) {
  ClusterMap map;
  map.reserve(positions.size());
  // A repeated position is ignored because emplace keeps the entry already there, so {4, 7, 4}
  // gives two clusters.
  for (std::size_t p : positions) map.emplace(p, std::vector<std::size_t>{p});
  return map;
}

std::vector<std::size_t> collect_cluster_keys(const ClusterMap& clusters) {
  std::vector<std::size_t> keys;
  keys.reserve(clusters.size());
  // The order is that of the hash table and not stable across libraries; a caller that needs a
  // fixed order has to sort.
  for (const auto& [key, members] : clusters) keys.push_back(key);
  return keys;
}

// The source is taken by value, so even passing the target itself is sound: the inserted range
// lies in a separate copy that growth of the target cannot invalidate.
void append_cluster_members(std::vector<std::size_t>& target, std::vector<std::size_t> source) {
  target.insert(target.end(), source.begin(), source.end());
}

// Taking the map by value lets a caller move it in and have the member lists handed on without
// copying; a caller that passes an lvalue keeps its map intact.
std::vector<std::vector<std::size_t>> collect_cluster_members(ClusterMap clusters) {
  std::vector<std::vector<std::size_t>> out;
  out.reserve(clusters.size());
  for (auto& [key, members] : clusters) out.push_back(std::move(members));
  return out;
}

std::vector<std::pair<double, std::size_t>> group_time_keys(
    std::vector<std::size_t> positions, const std::vector<FastImageInfo>& photos) {
  std::vector<std::pair<double, std::size_t>> out;
  out.reserve(positions.size());
  for (std::size_t p : positions) {
    double key = 0.0;
    // A position past the end keeps the key 0.0 instead of being read or dropped, so the result
    // has one entry per input position.
    if (p < photos.size()) {
      const FastImageInfo& info = photos[p];
      // The timestamp wins whenever it is present: 5.0 with an mtime of 9.0 gives 5.0.
      key = info.timestamp ? *info.timestamp : info.mtime.value_or(0.0);
    }
    out.emplace_back(key, p);
  }
  return out;
}

std::vector<std::string> collect_candidate_images(const std::vector<std::string>& images,
                                                  const std::set<std::string>& rejected) {
  std::vector<std::string> out;
  for (const auto& image : images) {
    if (!rejected.contains(image)) out.push_back(image);
  }
  return out;
}

std::vector<std::string> collect_all_paths(const std::vector<InfoRecord>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.info.path);
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view file_name_stem(std::string_view path) {
  std::string_view name = path;
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos)
    name = path.substr(slash + 1);
  // A path that ends in a slash has no name after it, so the whole path is used: "/p/" gives
  // "/p/".
  if (name.empty()) name = path;
  // The stem drops the last extension, but a name whose only dot leads it
  // (".12") and the name ".." are stems as they stand.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name != "..") return name.substr(0, dot);
  return name;
}

std::optional<std::uint64_t> file_sequence_number(std::string_view path) {
  const std::string_view stem = file_name_stem(path);
  std::size_t digits = 0;
  // Counts digits from the end of the stem and stops at the first other character, so "IMG_12a"
  // has none while "DSC01234" has five.
  while (digits < stem.size() && stem[stem.size() - 1 - digits] >= '0' &&
         stem[stem.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  const std::string_view run = stem.substr(stem.size() - digits);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  // A run too large for 64 bits gives nothing rather than a wrapped value. Leading zeros do not
  // count towards that: twenty zeros and a 7 still give 7.
  if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
  return value;
}

ClusterOptions fast_cluster_options(const StartRequest& request, PairScores pair_scores) {
  ClusterOptions options = cluster_options_from_thresholds(
      request.threshold_near, request.threshold_far, request.near_seconds);
  // With no scores, the options keep whatever the threshold conversion put there.
  if (!pair_scores.empty()) options.pair_scores = std::move(pair_scores);
  return options;
}

namespace {

// The display data of one photo: its non-null EXIF values, overlaid by its
// non-null quality values, then the modification time and the expert counts.
nlohmann::json photo_meta_of(const FastImageInfo& info) {
  // Starts as an empty object so that a photo without any data yields {} and not null.
  nlohmann::json meta = nlohmann::json::object();
  // A later call overwrites keys set by an earlier one, but a null never erases a value. With an
  // EXIF width of 6000 and a quality width of 1365, the result is 1365.
  auto copy_non_null = [&](const nlohmann::json& from) {
    if (!from.is_object()) return;
    for (const auto& [key, value] : from.items()) {
      if (!value.is_null()) meta[key] = value;
    }
  };
  if (info.exif_summary) copy_non_null(exif_summary_to_json(*info.exif_summary));
  if (info.quality) copy_non_null(quality_info_to_json(*info.quality));
  if (info.mtime) meta["mtime"] = *info.mtime;
  // Only the sizes of the embeddings are passed on, not the vectors themselves.
  if (info.dinov2) meta["dinov2_dim"] = info.dinov2->size();
  if (!info.face_embeddings.empty()) meta["face_embedding_count"] = info.face_embeddings.size();
  return meta;
}

}  // namespace

GroupingOutcome build_grouping(const StartRequest& request, const std::vector<InfoRecord>& records,
                               const PairScores& pair_scores,
                               const std::vector<SkippedItem>& skipped) {
  // Takes the value without asking whether the grouping stopped, which relies on a default
  // StopRequested never asking for a stop.
  return build_grouping(request, records, pair_scores, skipped, StopRequested{}).value();
}

Stoppable<GroupingOutcome> build_grouping(const StartRequest& request,
                                          const std::vector<InfoRecord>& records,
                                          const PairScores& pair_scores,
                                          const std::vector<SkippedItem>& skipped,
                                          const StopRequested& stop) {
  IndexGroups clusters;
  // Without records the clustering is skipped, and the empty cluster list leads to a session that
  // has settings but no groups.
  if (!records.empty()) {
    auto made = cluster_shots(collect_cluster_records(records),
                              fast_cluster_options(request, pair_scores), stop);
    // This check must come before the value is taken. Stopping here means that no part of a
    // session has been built yet.
    if (made.stopped()) return Stopped{};
    clusters = std::move(made).value();
  }
  return build_grouping_from_clusters(request, records, clusters, pair_scores, skipped);
}

GroupingOutcome build_grouping_from_clusters(const StartRequest& request,
                                             const std::vector<InfoRecord>& records,
                                             const IndexGroups& clusters,
                                             const PairScores& pair_scores,
                                             const std::vector<SkippedItem>& skipped) {
  // Cluster members and pair score keys are positions in this list, so it has to be made from the
  // same records, in the same order, as the clusters.
  const std::vector<FastImageInfo> photos = collect_cluster_records(records);

  std::vector<GroupState> groups;
  for (const auto& cluster : clusters) {
    std::vector<std::string> paths = collect_group_paths(cluster, photos);
    if (!paths.empty()) groups.push_back(new_group_state(std::move(paths)));
  }
  // Falls back to one group per photo, but only when no cluster gave a usable group. Once a single
  // group exists, a photo that is in no cluster is not added here.
  if (groups.empty()) {
    for (const auto& photo : photos) groups.push_back(new_group_state({photo.path}));
  }

  SessionState session;
  // The thresholds and pre-screen settings are copied so that the session can be used without the
  // request; the progress fields start at their initial values.
  session.folder = request.folder;
  session.mode = request.mode;
  session.engine = request.engine;
  session.dry_run = request.dry_run;
  session.current_group = 0;
  session.threshold_near = request.threshold_near;
  session.threshold_far = request.threshold_far;
  session.near_seconds = request.near_seconds;
  session.prescreen_enabled = request.prescreen_enabled;
  session.prescreen_strength = request.prescreen_strength;
  session.prescreen_reviewed = false;
  session.skipped = skipped;
  session.selection_started = false;

  for (const auto& record : records) {
    const FastImageInfo& info = record.info;
    session.photo_meta[info.path] = photo_meta_of(info);
    if (!record.companions.empty()) session.companions[info.path] = record.companions;
    // A missing auto_reject counts as not rejected, and with the pre-screen off the flags in the
    // records have no effect on the session.
    if (request.prescreen_enabled && info.quality && info.quality->auto_reject.value_or(false)) {
      session.prescreen_rejected.push_back(info.path);
      session.prescreen_reject_reasons[info.path] =
          info.quality->reject_reason.value_or("智能初筛");
    }
  }

  for (auto& group : groups) {
    for (const auto& path : session.prescreen_rejected) {
      // The session's reject list covers the whole folder, so each group picks out its own
      // members. The second test keeps a path from being entered twice if the list repeats it.
      const bool member =
          std::find(group.images.begin(), group.images.end(), path) != group.images.end();
      const bool marked = std::find(group.auto_rejected.begin(), group.auto_rejected.end(), path) !=
                          group.auto_rejected.end();
      if (!member || marked) continue;
      group.auto_rejected.push_back(path);
      // A reject is also a loser straight away, in addition to being marked as set aside by the
      // pre-screen.
      group.losers.push_back(path);
      if (auto reason = session.prescreen_reject_reasons.find(path);
          reason != session.prescreen_reject_reasons.end()) {
        group.auto_reject_reasons[path] = reason->second;
      }
    }
    const std::set<std::string> rejected(group.auto_rejected.begin(), group.auto_rejected.end());
    // Runs for groups without rejects too, since this sets up the first comparison. With images
    // 100, 101 and 102 and 101 rejected, 100 meets 102; a single survivor becomes the winner, and
    // with none left the group finishes without one.
    reset_group_candidates(group, collect_candidate_images(group.images, rejected));
  }

  for (const auto& [pair, count] : pair_scores) {
    // A pair that names a position outside the photo list is skipped, as it has no path to be
    // stored under.
    if (pair.first >= photos.size() || pair.second >= photos.size()) continue;
    // The session stores 32-bit counts, so a larger one is held at 4294967295 instead of wrapping
    // to a small number.
    const auto capped = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
    set_verified_pair_score(session, photos[pair.first].path, photos[pair.second].path, capped);
  }

  session.groups = std::move(groups);

  GroupingOutcome out;
  // Reads the groups and display data from the session, so it has to stand between moving the
  // groups in and moving the session out.
  out.previews = collect_group_previews(session.groups, true, session.photo_meta);
  out.all_paths = collect_all_paths(records);
  out.session = std::move(session);
  return out;
}

}  // namespace vorpix
