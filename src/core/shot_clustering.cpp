#include "core/shot_clustering.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/linkage_table.h"
#include "core/photo_similarity.h"
#include "core/photo_similarity_internal.h"

namespace vorpix {
namespace {

using linkage::Index;
using Groups = std::vector<std::vector<std::size_t>>;

constexpr std::uint64_t kRunMaxNumberGap = 3;
constexpr double kRunMaxSeconds = 1.2;
constexpr int kRunMaxHashBits = 18;
constexpr double kSegmentGapSeconds = 1800.0;
constexpr double kNever = std::numeric_limits<double>::infinity();

double time_key(const std::optional<double>& t) {
  return t.value_or(0.0);
}

// The caller's stop predicate as the grouping asks it: at every pass that
// takes a while, and at every few thousandth of the cheap steps, so that
// asking costs nothing beside the work. The grouping runs on one thread and
// ends at the first stop it is told, so nothing here needs to remember one.
class StopCheck {
 public:
  /// \p stop is the caller's, which outlives the grouping.
  explicit StopCheck(const StopRequested& stop) : stop_(stop) {}
  bool now() const { return stop_requested(stop_); }
  bool every_so_often() { return ++steps_ % kStride == 0 && now(); }

 private:
  static constexpr unsigned kStride = 4096;
  const StopRequested& stop_;
  unsigned steps_ = 0;
};

// ---- sequence runs -------------------------------------------------------

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// Run id of every photo (or -1): photos with the same name prefix, numbers
// at most 3 apart, shot within 1.2 s and with close cosine hashes.
std::vector<std::int64_t> sequence_runs(std::span<const FastImageInfo> photos,
                                        const PhotoPairDistance& distance) {
  struct SequenceEntry {
    std::optional<double> time;
    std::string prefix;
    std::uint64_t number;
    std::size_t index;
  };
  std::vector<SequenceEntry> entries;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const auto& f = distance.features(i);
    if (!f.sequence_key) continue;
    entries.push_back({f.capture_time, sequence_prefix(core_internal::file_name_of(photos[i].path)),
                       *f.sequence_key, i});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SequenceEntry& a, const SequenceEntry& b) {
                     if (a.prefix != b.prefix)
                       return a.prefix < b.prefix;  // byte-wise, shorter first on a tie
                     return a.number < b.number;
                   });

  std::vector<std::size_t> parent(photos.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  for (std::size_t k = 1; k < entries.size(); ++k) {
    const SequenceEntry& prev = entries[k - 1];
    const SequenceEntry& cur = entries[k];
    if (prev.prefix != cur.prefix || cur.number - prev.number > kRunMaxNumberGap) continue;
    // Signed on purpose: a neighbour stamped earlier than its predecessor passes.
    if (prev.time && cur.time && !(*cur.time - *prev.time <= kRunMaxSeconds)) continue;
    const auto& ha = distance.features(prev.index).hashes[0];
    const auto& hb = distance.features(cur.index).hashes[0];
    if (ha && hb && std::popcount(*ha ^ *hb) > kRunMaxHashBits) continue;
    const std::size_t ra = find_root(parent, prev.index);
    const std::size_t rb = find_root(parent, cur.index);
    if (ra != rb) parent[ra] = rb;
  }

  std::vector<std::size_t> size(photos.size(), 0);
  for (std::size_t i = 0; i < photos.size(); ++i) ++size[find_root(parent, i)];
  std::vector<std::int64_t> run(photos.size(), -1);
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const std::size_t r = find_root(parent, i);
    if (size[r] >= 2) run[i] = static_cast<std::int64_t>(r);
  }
  return run;
}

// ---- time segments -------------------------------------------------------

std::vector<std::vector<std::size_t>> time_segments(const PhotoPairDistance& distance) {
  std::vector<std::size_t> order(distance.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return time_key(distance.features(a).capture_time) <
           time_key(distance.features(b).capture_time);
  });
  std::vector<std::vector<std::size_t>> segments;
  for (std::size_t i : order) {
    if (!segments.empty()) {
      const auto& last = distance.features(segments.back().back()).capture_time;
      const auto& cur = distance.features(i).capture_time;
      if (!(last && cur && *cur - *last > kSegmentGapSeconds)) {
        segments.back().push_back(i);
        continue;
      }
    }
    segments.push_back({i});
  }
  return segments;
}

// ---- merging inside one segment ------------------------------------------
//
// Groups are keyed by a member's local id; local ids follow photo index, so
// "smaller key" means "lower photo index". Group distances only grow when
// groups merge (complete linkage), so a pair that is ever farther than the
// threshold can never merge again: it is stored as kNever and leaves the
// heap. That keeps every decision on exactly the distances a pair-by-pair
// rescan would compute, while each pass costs a heap pop instead of a scan.

using linkage::HeapEntry;
using linkage::MergeHeap;
// Every pair of groups in a triangular matrix. For thresholds at which pairs
// without verified matches can merge, most pairs may matter.
using DenseTable = linkage::TriangularTable;

// Only the pairs that can ever merge. Used when the threshold is below the
// distance any pair without enough verified matches can reach, so the
// candidate pairs are exactly the well-matched ones.
class SparseTable {
 public:
  explicit SparseTable(Index m) : neighbours_(m) {}

  void insert(Index i, Index j, double d) {
    finite_[key(i, j)] = d;
    neighbours_[i].push_back(j);
    neighbours_[j].push_back(i);
  }

  double get(Index i, Index j) const {
    const auto it = finite_.find(key(i, j));
    return it == finite_.end() ? kNever : it->second;
  }

  template <typename F>
  void for_each_finite(F&& f) const {
    for (const auto& [k, d] : finite_) f(d, static_cast<Index>(k >> 32), static_cast<Index>(k));
  }

  template <typename OnChange>
  void merge(Index a, Index b, OnChange&& on_change) {
    std::vector<Index> kept;
    for (Index k : neighbours_[a]) {
      if (k == b) continue;
      const auto ia = finite_.find(key(a, k));
      if (ia == finite_.end()) continue;  // stale: that group is gone or out of reach
      const auto ib = finite_.find(key(b, k));
      if (ib == finite_.end()) {
        finite_.erase(ia);
        continue;
      }
      kept.push_back(k);
      const double nd = std::max(ia->second, ib->second);
      if (nd != ia->second) {
        ia->second = nd;
        on_change(nd, a, k);
      }
    }
    for (Index k : neighbours_[b]) finite_.erase(key(b, k));
    neighbours_[a] = std::move(kept);
    std::vector<Index>().swap(neighbours_[b]);
  }

 private:
  static std::uint64_t key(Index i, Index j) {
    if (i > j) std::swap(i, j);
    return (static_cast<std::uint64_t>(i) << 32) | j;
  }

  std::unordered_map<std::uint64_t, double> finite_;
  std::vector<std::vector<Index>> neighbours_;
};

// Pairs with enough verified matches to come within reach when the
// threshold is tight, as local ids of their segment.
using LocalPairs = std::vector<std::pair<Index, Index>>;

class SegmentMerger {
 public:
  // `photos` holds the segment's photo indices in ascending order; their
  // positions are the local ids.
  SegmentMerger(std::vector<std::size_t> photos, const PhotoPairDistance& distance,
                const std::vector<std::int64_t>& run, double threshold)
      : distance_(distance), photos_(std::move(photos)), threshold_(threshold) {
    // Starting groups: single photos, and each sequence run (as far as it
    // lies in this segment) joined into one. Groups are numbered in the order
    // of their lowest member, so a lower number is a lower key.
    group_of_.resize(photos_.size());
    std::unordered_map<std::int64_t, Index> run_group;
    for (Index i = 0; i < photos_.size(); ++i) {
      const std::int64_t r = run[photos_[i]];
      Index g = static_cast<Index>(members_.size());
      if (r >= 0) g = run_group.try_emplace(r, g).first->second;
      if (g == members_.size()) members_.emplace_back();
      members_[g].push_back(i);
      group_of_[i] = g;
    }
    alive_.assign(members_.size(), 1);
  }

  // Appends the segment's groups, each in ascending index order, in key
  // order; false, with nothing appended, once \p check said stop.
  bool run(Groups& out, const LocalPairs* matched_pairs, StopCheck& check) {
    const Index g = static_cast<Index>(members_.size());
    if (g > 1 && matched_pairs) {
      SparseTable table(g);
      if (!fill_sparse(table, *matched_pairs, check) || !merge_all(table, check)) return false;
    } else if (g > 1) {
      DenseTable table(g, 0.0);
      if (!fill_dense(table, check) || !merge_dense(table, check)) return false;
    }
    for (Index k = 0; k < g; ++k) {
      if (!alive_[k]) continue;
      std::vector<Index>& mem = members_[k];
      std::sort(mem.begin(), mem.end());
      std::vector<std::size_t> group;
      group.reserve(mem.size());
      for (Index local : mem) group.push_back(photos_[local]);
      out.push_back(std::move(group));
    }
    return true;
  }

 private:
  // A group distance starts from 0 and is the largest of its member pairs'
  // distances (complete linkage); beyond the threshold only "too far" counts.
  double stored(double d) const {
    const double v = std::fmax(0.0, d);
    return v > threshold_ ? kNever : v;
  }

  // Each row measures the pairs of one photo with every later one.
  bool fill_dense(DenseTable& table, StopCheck& check) const {
    const Index m = static_cast<Index>(photos_.size());
    std::vector<double> row(m);
    for (Index i = 0; i + 1 < m; ++i) {
      if (check.now()) return false;
      const std::span<const std::size_t> later(photos_.data() + i + 1, m - i - 1);
      distance_.distances(photos_[i], later, std::span<double>(row.data(), later.size()));
      const Index gi = group_of_[i];
      for (Index j = i + 1; j < m; ++j) {
        const Index gj = group_of_[j];
        if (gi == gj) continue;
        const double d = stored(row[j - i - 1]);
        if (d > table.get(gi, gj)) table.set(gi, gj, d);
      }
    }
    return true;
  }

  bool fill_sparse(SparseTable& table, const LocalPairs& pairs, StopCheck& check) const {
    // A group pair is within reach only when every member pair is: count
    // the member pairs seen within reach and keep the largest distance.
    struct Reach {
      double largest = 0.0;
      std::uint64_t pairs = 0;
      bool too_far = false;
    };
    std::unordered_map<std::uint64_t, Reach> reach;
    for (const auto& [a, b] : pairs) {
      if (check.every_so_often()) return false;
      const Index ga = std::min(group_of_[a], group_of_[b]);
      const Index gb = std::max(group_of_[a], group_of_[b]);
      if (ga == gb) continue;
      Reach& r = reach[(static_cast<std::uint64_t>(ga) << 32) | gb];
      const double d = stored(distance_(photos_[a], photos_[b]));
      r.too_far = r.too_far || d == kNever;
      r.largest = std::max(r.largest, d);
      ++r.pairs;
    }
    for (const auto& [key, r] : reach) {
      const Index ga = static_cast<Index>(key >> 32);
      const Index gb = static_cast<Index>(key);
      if (!r.too_far && r.pairs == members_[ga].size() * members_[gb].size()) {
        table.insert(ga, gb, r.largest);
      }
    }
    return true;
  }

  void join(Index a, Index b) {
    alive_[b] = 0;
    if (members_[a].size() < members_[b].size()) members_[a].swap(members_[b]);
    members_[a].insert(members_[a].end(), members_[b].begin(), members_[b].end());
    std::vector<Index>().swap(members_[b]);
  }

  // Merges the closest pair of groups (smallest distance, then smallest
  // keys) again and again while it is within the threshold. With few pairs
  // in reach, every one of them waits in the heap.
  bool merge_all(SparseTable& table, StopCheck& check) {
    MergeHeap heap;
    table.for_each_finite([&](double d, Index a, Index b) { heap.push(d, a, b); });
    heap.build();
    while (!heap.empty()) {
      if (check.every_so_often()) return false;
      const HeapEntry e = heap.pop();
      if (!alive_[e.a] || !alive_[e.b] || table.get(e.a, e.b) != e.d) continue;  // outdated
      table.merge(e.a, e.b, [&](double d, Index a, Index k) { heap.push(d, a, k); });
      join(e.a, e.b);
    }
    return true;
  }

  // The same merging over the full table. Pushing every changed pair would
  // grow the heap with the square of the group count; instead each row (the
  // pairs of a group with all later groups) keeps its closest pair, and the
  // heap holds one entry per row. A merge can only raise distances, so a
  // row's closest pair changes only when it pointed at one of the two
  // merged groups; only those rows and the merged row are scanned again.
  bool merge_dense(DenseTable& table, StopCheck& check) {
    const Index g = static_cast<Index>(members_.size());
    std::vector<double> best_d(g, kNever);
    std::vector<Index> best_j(g, 0);
    MergeHeap heap;
    const auto rescan = [&](Index r) {
      best_d[r] = kNever;
      const double* row = table.row(r);
      for (Index j = r + 1; j < g; ++j) {
        if (alive_[j] && row[j - r - 1] < best_d[r]) {  // strict: the lowest key wins a tie
          best_d[r] = row[j - r - 1];
          best_j[r] = j;
        }
      }
      if (best_d[r] != kNever) heap.push(best_d[r], r, best_j[r]);
    };
    for (Index r = 0; r + 1 < g; ++r) {
      if (check.now()) return false;
      rescan(r);
    }
    heap.build();

    while (!heap.empty()) {
      const HeapEntry e = heap.pop();
      if (!alive_[e.a] || best_d[e.a] != e.d || best_j[e.a] != e.b) continue;  // outdated
      // A merge updates a whole row of the table and rescans some.
      if (check.now()) return false;
      const Index a = e.a;
      const Index b = e.b;
      alive_[b] = 0;
      for (Index k = 0; k < g; ++k) {
        if (!alive_[k] || k == a) continue;
        const double da = table.get(a, k);
        const double db = table.get(b, k);
        if (db > da) table.set(a, k, db);
      }
      join(a, b);
      for (Index r = 0; r < b; ++r) {
        if (alive_[r] && (r == a || (best_d[r] != kNever && (best_j[r] == a || best_j[r] == b)))) {
          rescan(r);
        }
      }
    }
    return true;
  }

  const PhotoPairDistance& distance_;
  std::vector<std::size_t> photos_;
  double threshold_;
  std::vector<Index> group_of_;              // local id -> starting group
  std::vector<std::vector<Index>> members_;  // by group, local ids
  std::vector<std::uint8_t> alive_;
};

// ---- splitting and order -------------------------------------------------

Groups split_large(Groups work, std::size_t max_size, const PhotoPairDistance& distance) {
  // A limit of 0 would make every piece too large; one photo is the least.
  max_size = std::max<std::size_t>(max_size, 1);
  Groups result;
  while (!work.empty()) {
    std::vector<std::size_t> group = std::move(work.back());
    work.pop_back();
    if (group.size() <= max_size) {
      result.push_back(std::move(group));
      continue;
    }
    std::vector<std::pair<std::size_t, double>> timed;
    timed.reserve(group.size());
    for (std::size_t i : group) timed.emplace_back(i, time_key(distance.features(i).capture_time));
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& x, const auto& y) { return x.second < y.second; });
    std::size_t split = timed.size() / 2;
    double widest = -1.0;
    for (std::size_t k = 1; k < timed.size(); ++k) {
      const double gap = timed[k].second - timed[k - 1].second;
      if (gap > widest) {
        widest = gap;
        split = k;
      }
    }
    std::vector<std::size_t> earlier;
    std::vector<std::size_t> later;
    for (std::size_t k = 0; k < timed.size(); ++k) {
      (k < split ? earlier : later).push_back(timed[k].first);
    }
    work.push_back(std::move(earlier));
    work.push_back(std::move(later));
  }
  return result;
}

}  // namespace

Groups cluster_shots(std::span<const FastImageInfo> photos, const ClusterOptions& options) {
  return cluster_shots(photos, options, StopRequested{}).value();
}

Stoppable<Groups> cluster_shots(std::span<const FastImageInfo> photos,
                                const ClusterOptions& options, const StopRequested& stop) {
  if (photos.empty()) return Groups{};
  if (photos.size() == 1) return Groups{{0}};
  StopCheck check(stop);
  if (check.now()) return Stopped{};

  const PhotoPairDistance distance(photos, options);
  const std::vector<std::int64_t> run = sequence_runs(photos, distance);

  // Beyond any reachable distance (or not a number) every pair merges.
  const double thr = options.merge_threshold;
  const double threshold = (std::isnan(thr) || thr >= DBL_MAX) ? DBL_MAX : thr;

  std::vector<std::vector<std::size_t>> segments = time_segments(distance);
  std::vector<Index> segment_of(photos.size());
  std::vector<Index> local_of(photos.size());
  for (Index s = 0; s < segments.size(); ++s) {
    std::sort(segments[s].begin(), segments[s].end());
    for (Index i = 0; i < segments[s].size(); ++i) {
      segment_of[segments[s][i]] = s;
      local_of[segments[s][i]] = i;
    }
  }

  // When the threshold is below what a pair without enough verified matches
  // can reach, only the well-matched pairs need a distance at all.
  const bool sparse = threshold < core_internal::distance_floor_without_matches();
  std::vector<LocalPairs> matched(sparse ? segments.size() : 0);
  if (sparse) {
    for (const auto& [pair, score] : options.pair_scores) {
      if (check.every_so_often()) return Stopped{};
      const auto [a, b] = pair;
      if (score < 5 || a >= b || b >= photos.size() || segment_of[a] != segment_of[b]) continue;
      matched[segment_of[a]].emplace_back(local_of[a], local_of[b]);
    }
  }

  Groups groups;
  for (Index s = 0; s < segments.size(); ++s) {
    if (!SegmentMerger(std::move(segments[s]), distance, run, threshold)
             .run(groups, sparse ? &matched[s] : nullptr, check))
      return Stopped{};
  }
  groups = split_large(std::move(groups), options.max_group_size, distance);

  const auto earlier = [&](std::size_t a, std::size_t b) {
    return time_key(distance.features(a).capture_time) <
           time_key(distance.features(b).capture_time);
  };
  for (auto& g : groups) std::stable_sort(g.begin(), g.end(), earlier);
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const auto& x, const auto& y) { return earlier(x.front(), y.front()); });
  return groups;
}

// ---- which match counts can matter ----------------------------------------
//
// A verified count reaches the groups in two places only: the pair distance
// (adjusted_similarity) and, when the threshold is below
// distance_floor_without_matches(), the choice of the pairs with at least 5
// matches that the sparse table measures. A count is never looked at, in
// either place, for
//   1. photos in different time segments: they are never compared, and the
//      sparse table only takes pairs of one segment;
//   2. photos whose hashes disagree and whose similarity stays below 0.45
//      under every time scale and name (unmatched_look of the similarity
//      ceiling): adjusted_similarity answers s before it reads the count,
//      and the distance, above 0.55, is "too far" for the sparse table,
//      where such a pair weighs exactly as a missing one does (a group pair
//      enters it only when every member pair is within reach);
//   3. photos whose capture times are both known and more than 1800 s apart
//      (taken_far_apart): adjusted_similarity answers half the similarity,
//      or s as in 2, before it reads the count. For the sparse table the
//      distance must also stay at or above its floor, which holds while the
//      similarity ceiling stays below 2 * (1 - floor); unit-length
//      histograms keep it near 1.06, and only absurd stored values break
//      that, whereupon the pair is kept.
// Segments follow the capture times alone, and none of this reads the
// options or the file names, so the answer holds for every option set with
// a time scale above 0 (all the grouping accepts), for the job's settings
// and a regroup's alike, and after a photo came back under another name.

namespace {
// Room for rounding between the similarity ceiling and the similarity a
// setting gives: both add the same terms, some of them smaller.
constexpr double kCeilingMargin = 1e-9;
}  // namespace

struct MatchCountRelevance::State {
  explicit State(std::span<const FastImageInfo> photos) : distance(photos, options) {}
  ClusterOptions options;  // before `distance`, which keeps a reference to it
  PhotoPairDistance distance;
  std::vector<Index> segment_of;
};

MatchCountRelevance::MatchCountRelevance(std::span<const FastImageInfo> photos)
    : state_(std::make_unique<State>(photos)) {
  state_->segment_of.assign(photos.size(), 0);
  const auto segments = time_segments(state_->distance);
  for (Index s = 0; s < segments.size(); ++s)
    for (std::size_t i : segments[s]) state_->segment_of[i] = s;
}

MatchCountRelevance::~MatchCountRelevance() = default;

bool MatchCountRelevance::can_change_groups(std::size_t a, std::size_t b) const {
  const PhotoPairDistance& distance = state_->distance;
  if (a == b || a >= distance.size() || b >= distance.size()) return false;
  if (state_->segment_of[a] != state_->segment_of[b]) return false;  // 1.
  const core_internal::PhotoFeatures& fa = distance.features(a);
  const core_internal::PhotoFeatures& fb = distance.features(b);
  const double ceiling = core_internal::similarity_ceiling(fa, fb);
  // 2.: s, at most the ceiling up to rounding, is then below 0.45 too.
  if (core_internal::unmatched_look(core_internal::hash_similarity(fa, fb),
                                    ceiling + kCeilingMargin)) {
    return false;
  }
  // 3.
  const double floor = core_internal::distance_floor_without_matches();
  return !(core_internal::taken_far_apart(fa, fb) &&
           1.0 - 0.5 * (ceiling + kCeilingMargin) >= floor);
}

}  // namespace vorpix
