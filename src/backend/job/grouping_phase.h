#pragma once
// The grouping phase of a job: from the analysed photos to a new culling
// session. The fast road clusters the photos with the shot grouping (its
// verified pair counts included); every group then gets its pre-screen
// rejects set aside and its first comparison pair, and the session receives
// the request's settings, the photos' display data and companion files.
//
//   GroupingOutcome g = build_grouping(request, records, pair_scores, skipped);
//   // g.session is complete; g.previews and g.all_paths go to the pages.
//
// Also here: the small helpers the grouping steps share (match filter,
// cluster maps, time keys, candidates, file numbers).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/types.hpp>

#include "backend/job/feature_match.h"
#include "backend/job/info_cache.h"
#include "backend/session/regroup.h"
#include "backend/session/session_state.h"
#include "backend/state/job_state.h"
#include "core/cluster_options.h"
#include "core/fast_image_info.h"
#include "core/stop_request.h"

namespace vorpix {

/// The matches whose Hamming distance is below 60, in the matcher's order.
std::vector<cv::DMatch> filter_good_matches(const std::vector<cv::DMatch>& matches);

/// Cluster map of a step-by-step merge: key position -> member positions.
using ClusterMap = std::unordered_map<std::size_t, std::vector<std::size_t>>;

/// One cluster per position, each holding only that position.
ClusterMap make_singleton_clusters(std::vector<std::size_t> positions);
/// The key positions, in the map's own order.
std::vector<std::size_t> collect_cluster_keys(const ClusterMap& clusters);
/// Appends \p source after the members of \p target.
void append_cluster_members(std::vector<std::size_t>& target, std::vector<std::size_t> source);
/// The member lists, in the map's own order.
std::vector<std::vector<std::size_t>> collect_cluster_members(ClusterMap clusters);

/// (time key, position) per position, in order; the time key is the photo's
/// `timestamp`, else its `mtime`, else 0.
std::vector<std::pair<double, std::size_t>> group_time_keys(
    std::vector<std::size_t> positions, const std::vector<FastImageInfo>& photos);

/// The images not in \p rejected, in order.
std::vector<std::string> collect_candidate_images(const std::vector<std::string>& images,
                                                  const std::set<std::string>& rejected);

/// The path of every record, in order.
std::vector<std::string> collect_all_paths(const std::vector<InfoRecord>& records);

/// The file name of \p path without its last extension (the whole path
/// when it has no file name; a leading dot starts no extension).
std::string_view file_name_stem(std::string_view path);

/// The number formed by the ASCII digits ending the file stem of \p path
/// ("IMG_0042.JPG" -> 42); nothing without such digits or beyond 64 bits.
std::optional<std::uint64_t> file_sequence_number(std::string_view path);

/// The grouping settings of a request as shot-grouping options (the session
/// keeps its own copy of this rule for regrouping).
ClusterOptions fast_cluster_options(const StartRequest& request, PairScores pair_scores);

/// What the grouping phase hands to the end of the job.
struct GroupingOutcome {
  SessionState session;
  std::vector<nlohmann::json> previews;  ///< one per group, single photos included
  std::vector<std::string> all_paths;    ///< every record's path, in record order
};

/// Groups \p records (fast road: the shot grouping with \p pair_scores) and
/// builds the new session of \p request. The session also keeps the verified
/// pair counts by photo path, for a later regroup.
GroupingOutcome build_grouping(const StartRequest& request, const std::vector<InfoRecord>& records,
                               const PairScores& pair_scores,
                               const std::vector<SkippedItem>& skipped);
/// The same, the shot grouping asking \p stop between its passes: Stopped
/// once it said stop.
Stoppable<GroupingOutcome> build_grouping(const StartRequest& request,
                                          const std::vector<InfoRecord>& records,
                                          const PairScores& pair_scores,
                                          const std::vector<SkippedItem>& skipped,
                                          const StopRequested& stop);

/// The same from clusters already made (the expert engines' grouping):
/// positions into \p records.
GroupingOutcome build_grouping_from_clusters(const StartRequest& request,
                                             const std::vector<InfoRecord>& records,
                                             const IndexGroups& clusters,
                                             const PairScores& pair_scores,
                                             const std::vector<SkippedItem>& skipped);

}  // namespace vorpix
