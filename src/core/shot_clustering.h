// Shot grouping: divides a folder's analysed photos into groups of
// near-duplicate and burst shots.
//
//   std::vector<std::vector<std::size_t>> groups = cluster_shots(photos, options);
//
// 1. Sequence runs: photos whose names share a prefix and carry numbers at
//    most 3 apart, shot within 1.2 s of each other with close cosine hashes,
//    are tied together before anything else.
// 2. Time segments: ordered by capture time, the photos are cut wherever two
//    neighbours are more than 30 minutes apart; no group spans two segments.
// 3. Merging: inside a segment the two closest groups (complete linkage:
//    the largest photo-pair distance between them) merge while that distance
//    is at most options.merge_threshold. Among equally close pairs the one
//    with the smallest group keys (lowest photo indices) merges first.
// 4. A group larger than options.max_group_size is cut at its widest time gap
//    until every piece fits; members and groups come out in capture-time
//    order (photos without a time count as 0).
//
// Every index 0..n-1 appears in exactly one group. Pure and cannot fail.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/cluster_options.h"
#include "core/fast_image_info.h"
#include "core/stop_request.h"

namespace vorpix {

std::vector<std::vector<std::size_t>> cluster_shots(std::span<const FastImageInfo> photos,
                                                    const ClusterOptions& options);

/// The same, asking \p stop between the passes (a table row filled, a group
/// pair merged, a few thousand cheaper steps): Stopped once it answered
/// true. A large shoot's grouping takes seconds; the wait after a stop is
/// bounded by one such pass.
Stoppable<std::vector<std::vector<std::size_t>>> cluster_shots(
    std::span<const FastImageInfo> photos, const ClusterOptions& options,
    const StopRequested& stop);

/// Which photo pairs of a list could change the groups of cluster_shots
/// through their verified match count (their `pair_scores` entry). A pair
/// answered false changes no group whatever count it has or lacks, under any
/// options (merge threshold, largest group, the other pairs' counts, any
/// time scale above 0) and whatever file names the photos are given later;
/// only the photos' times, hashes, histograms, EXIF and quality values,
/// which stay as they are, decide it. The list must outlive this object.
///
///   MatchCountRelevance relevance(photos);
///   if (relevance.can_change_groups(i, j)) verify(i, j);
class MatchCountRelevance {
 public:
  explicit MatchCountRelevance(std::span<const FastImageInfo> photos);
  ~MatchCountRelevance();
  MatchCountRelevance(const MatchCountRelevance&) = delete;
  MatchCountRelevance& operator=(const MatchCountRelevance&) = delete;

  /// False for a pair whose count is never looked at or cannot change a
  /// decision (also for a == b and positions past the list).
  bool can_change_groups(std::size_t a, std::size_t b) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorpix
