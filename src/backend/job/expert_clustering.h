#pragma once
// Shot grouping of the expert engines: photos compared by their DINOv2
// embeddings and matched faces, helped by capture-time closeness, camera and
// lens agreement, GPS closeness and file-number closeness. Photos are cut
// into time segments (a step of more than 2700 s between two timed photos),
// each segment is merged by complete linkage up to a distance of 0.46, and
// groups above 25 photos are split at their widest time gap.
//
//   auto groups = cluster_expert_shots(collect_cluster_records(records));
//   if (!groups) return end_with_error(groups.error());
//   // *groups: positions into the list, every position exactly once.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/fast_image_info.h"
#include "core/stop_request.h"

namespace vorpix {

inline constexpr double kExpertSegmentGapSeconds = 2700.0;
inline constexpr double kExpertMergeLimit = 0.46;
inline constexpr double kExpertFaceMatch = 0.45;
inline constexpr std::size_t kExpertGroupSizeLimit = 25;

/// The failure when a compared photo has no usable DINOv2 embedding.
inline constexpr const char* kExpertClusteringNeedsDinov2 =
    "Expert/Riviro clustering requires DINOv2 embeddings";

/// Similarity of two photos, 0 to 1 (their distance is 1 minus it); fails
/// when either embedding is missing, empty, of a different length than the
/// other, or of a squared norm below 1e-12.
std::expected<double, std::string> shot_similarity(const FastImageInfo& a, const FastImageInfo& b);

/// The photos of \p photos as groups of positions: members by time key,
/// groups by their first member's time key. Every position lies in exactly
/// one group; an empty list gives no group.
std::expected<std::vector<std::vector<std::size_t>>, std::string> cluster_expert_shots(
    const std::vector<FastImageInfo>& photos);

/// The same, asking \p stop before each row of a segment's distance table
/// (from the pool's threads) and before each merge: Stopped once it said
/// stop. A segment of 20,000 photos has 200 million
/// pairs; no pass between two looks takes more than a moment.
std::expected<Stoppable<std::vector<std::vector<std::size_t>>>, std::string> cluster_expert_shots(
    const std::vector<FastImageInfo>& photos, const StopRequested& stop);

namespace expert_clustering_internal {

/// What a grouping did beyond filling its distance table.
struct Work {
  /// Photo distances worked out again to tell apart candidates whose
  /// distances the table cannot (they share one 32-bit float).
  std::size_t distances_worked_again = 0;
};

/// cluster_expert_shots, adding what it did to \p work.
std::expected<std::vector<std::vector<std::size_t>>, std::string> cluster_expert_shots(
    const std::vector<FastImageInfo>& photos, Work& work);
/// The same with a stop predicate.
std::expected<Stoppable<std::vector<std::vector<std::size_t>>>, std::string> cluster_expert_shots(
    const std::vector<FastImageInfo>& photos, Work& work, const StopRequested& stop);

}  // namespace expert_clustering_internal
}  // namespace vorpix
