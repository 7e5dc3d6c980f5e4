// Parameters of the shot grouping.
//
//   ClusterOptions o = default_cluster_options();
//   o.pair_scores[{3, 7}] = 42;   // 42 verified feature matches between photos 3 and 7
//   auto groups = cluster_shots(photos, o);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

namespace vorpix {

struct ClusterOptions {
  /// Verified feature-match count of a photo pair, keyed by (smaller index,
  /// larger index) into the photo list handed to cluster_shots. Pairs not in
  /// the map count 0; keys in another order or out of range are ignored.
  std::map<std::pair<std::size_t, std::size_t>, std::uint64_t> pair_scores;
  /// Largest complete-linkage distance at which two groups still merge.
  double merge_threshold = 0.38;
  /// A larger group is cut at its widest capture-time gap. 0 counts as 1.
  std::size_t max_group_size = 25;
  /// Decay length of the capture-time term; must be greater than 0.
  double time_scale_seconds = 60.0;
};

/// Empty pair_scores, merge_threshold 0.38, max_group_size 25, 60 s.
ClusterOptions default_cluster_options();

}  // namespace vorpix
