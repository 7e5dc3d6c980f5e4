/*
 * Checks cluster_shots in two ways: small hand-made folders with the exact groups expected of
 * them, and seeded random folders whose result must equal that of reference_cluster, a slow second
 * implementation kept here. The reference runs in fixed stages: tie sequence runs, cut the
 * timeline into segments, merge within each segment, split groups that are too large, then sort.
 * It takes pair distances, capture times and sequence keys from the library, so the comparison
 * tests the grouping and not those helpers. The last test counts calls of the stop predicate to
 * check where a stopped run ends.
 */
#include "core/shot_clustering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/photo_similarity.h"

namespace vorpix {
namespace {

using Group = std::vector<std::size_t>;
using Groups = std::vector<Group>;

// ---- a plain transcription of the grouping, pair by pair ---------------
//
// Kept deliberately naive: every merge pass rescans all group pairs. Where
// the grouping leaves a choice open it takes the same one as the real code:
// groups are listed in ascending key order and a joined sequence run keeps
// its lowest index as key.
Groups reference_cluster(const std::vector<FastImageInfo>& photos, const ClusterOptions& o) {
  const std::size_t n = photos.size();
  if (n == 0) return {};
  if (n == 1) return {{0}};
  PhotoPairDistance pd(photos, o);
  std::map<std::pair<std::size_t, std::size_t>, double> distances;
  // Remembers each pair distance for the whole call, since the merge passes ask for the same pairs
  // repeatedly. The key from std::minmax refers to a and b, which live as long as the lambda call;
  // the map stores copies.
  const auto distance = [&](std::size_t a, std::size_t b) {
    const auto key = std::minmax(a, b);
    const auto it = distances.find(key);
    if (it != distances.end()) return it->second;
    return distances[key] = pd(a, b);
  };
  const auto time = [&](std::size_t i) { return capture_time_seconds(photos[i]); };
  // For sorting only: a missing time counts as 0. The tests on time differences use time()
  // instead, because there a missing time must not look like a real 0.
  const auto time0 = [&](std::size_t i) { return time(i).value_or(0.0); };

  // Sequence runs.
  struct Entry {
    std::optional<double> time;
    std::string prefix;
    std::uint64_t number;
    std::size_t index;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < n; ++i) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
    // name.
    const std::string name = photos[i].path.substr(photos[i].path.rfind('/') + 1);
    if (const auto key = file_sequence_key(name))
      entries.push_back({time(i), sequence_prefix(name), *key, i});
  }
  // Capture time plays no part in this order. Photos with the same prefix and number keep their
  // folder order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.number < b.number;
  });
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  // Finds the representative of x and shortens the chain on the way by pointing every visited
  // photo at its grandparent.
  const auto root = [&](std::size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  // Only neighbours in the sorted list are tested, so a run grows link by link and its ends may be
  // far apart. A failed link ends one run, and the next can begin at cur.
  for (std::size_t k = 1; k < entries.size(); ++k) {
    const Entry& prev = entries[k - 1];
    const Entry& cur = entries[k];
    // Within one prefix the numbers ascend, so the unsigned subtraction cannot wrap; the prefix
    // test has to come first for that. Equal numbers differ by 0 and may be tied.
    if (prev.prefix != cur.prefix || cur.number - prev.number > 3) continue;
    // The difference is signed: a later number stamped earlier gives a negative value and passes.
    // If either time is missing the test is skipped.
    if (prev.time && cur.time && !(*cur.time - *prev.time <= 1.2)) continue;
    const auto sim = hex_hash_similarity(photos[prev.index].phash, photos[cur.index].phash);
    // Turns similarity back into differing bits of a 64-bit hash: 0.71875 gives 0.28125 * 64 = 18,
    // which is still allowed. Without a similarity the hashes have no say.
    if (sim && (1.0 - *sim) * 64.0 > 18.0) continue;
    const std::size_t ra = root(prev.index), rb = root(cur.index);
    // The earlier run is hung under the later one, so a root is not necessarily the lowest index.
    // The root serves only to collect members; the merge stage picks its own key from the sorted
    // set.
    if (ra != rb) parent[ra] = rb;
  }
  std::map<std::size_t, std::set<std::size_t>> by_root;
  for (std::size_t i = 0; i < n; ++i) by_root[root(i)].insert(i);
  std::vector<std::set<std::size_t>> runs;
  for (auto& [r, members] : by_root) {
    if (members.size() >= 2) runs.push_back(members);
  }

  // Time segments.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return time0(a) < time0(b); });
  std::vector<std::vector<std::size_t>> segments;
  for (std::size_t i : order) {
    if (!segments.empty()) {
      // Compares with the latest photo of the open segment. Exactly 1800 s does not cut, and
      // neither does a missing time on either side: an untimed photo sorts at 0, and one stamped
      // 9000 right after it joins its segment.
      const auto last = time(segments.back().back());
      const auto cur = time(i);
      if (!(last && cur && *cur - *last > 1800.0)) {
        segments.back().push_back(i);
        continue;
      }
    }
    segments.push_back({i});
  }

  // Merging, segment by segment.
  const double thr = o.merge_threshold;
  Groups overall;
  for (const auto& segment : segments) {
    // Each group is keyed by its lowest index. Runs and merges both keep this true by always
    // adding to the smaller key.
    std::map<std::size_t, std::set<std::size_t>> groups;
    for (std::size_t i : segment) groups[i] = {i};
    // Applies the part of each run that lies in this segment. Runs share no photos, so none of
    // this run's members has been absorbed yet and looking for them among the keys is enough.
    for (const auto& run : runs) {
      std::set<std::size_t> cut;
      for (std::size_t i : run) {
        if (groups.count(i)) cut.insert(i);
      }
      if (cut.size() < 2) continue;
      const std::size_t key = *cut.begin();
      for (std::size_t other : cut) {
        if (other == key) continue;
        groups[key].insert(groups[other].begin(), groups[other].end());
        groups.erase(other);
      }
    }
    // Distances between whole groups, unlike the pair distances above. They are valid only while
    // both groups stay unchanged, and keys belong to one segment, so the cache starts afresh for
    // each.
    std::map<std::pair<std::size_t, std::size_t>, double> cache;
    while (true) {
      std::vector<std::size_t> keys;
      for (const auto& [k, g] : groups) keys.push_back(k);
      if (keys.size() < 2) break;
      std::optional<std::pair<std::size_t, std::size_t>> best;
      double best_d = 0.0;
      // A group distance starts at 0 and only grows, so the first pair at 0 cannot be beaten and
      // ends the scan.
      bool zero = false;
      for (std::size_t i = 0; i < keys.size() && !zero; ++i) {
        for (std::size_t j = i + 1; j < keys.size() && !zero; ++j) {
          const auto key = std::minmax(keys[i], keys[j]);
          double d;
          if (const auto it = cache.find(key); it != cache.end()) {
            d = it->second;
          } else {
            // The distance of two groups is that of their farthest pair. Once it exceeds the
            // threshold the exact value no longer matters, as such a pair cannot merge, so the
            // loops stop early and the cached value may be below the true maximum. With a NaN
            // threshold they never stop early.
            d = 0.0;
            for (std::size_t a : groups[keys[i]]) {
              for (std::size_t b : groups[keys[j]]) {
                const double pdist = distance(a, b);
                if (pdist > d) d = pdist;
                if (d > thr) break;
              }
              if (d > thr) break;
            }
            cache[key] = d;
          }
          // The strict comparison keeps the first of equally close pairs in ascending key order.
          // Allowing equality would change which groups form.
          if (!best || d < best_d) {
            best = std::pair(keys[i], keys[j]);
            best_d = d;
          }
          if (d <= 0.0) zero = true;
        }
      }
      // With a threshold of -1 even a distance of 0 is too large, so nothing merges here. With NaN
      // the test is never true, and merging goes on until one group is left.
      if (best_d > thr) break;
      const auto [k1, k2] = *best;
      groups[k1].insert(groups[k2].begin(), groups[k2].end());
      groups.erase(k2);
      // Only distances that involve the grown or the vanished group are stale. The rest are kept
      // for the next pass.
      std::erase_if(cache, [&](const auto& e) {
        return e.first.first == k1 || e.first.second == k1 || e.first.first == k2 ||
               e.first.second == k2;
      });
    }
    for (const auto& [k, g] : groups) overall.emplace_back(g.begin(), g.end());
  }

  // Splitting.
  Groups work = overall, result;
  // Works as a stack: the last group is taken first, and of two halves the later one is handled
  // before the earlier. This order stays visible in the result where groups begin at the same
  // time, because the final sort is stable.
  while (!work.empty()) {
    Group g = work.back();
    work.pop_back();
    if (g.size() <= o.max_group_size) {
      result.push_back(g);
      continue;
    }
    std::vector<std::pair<std::size_t, double>> timed;
    for (std::size_t i : g) timed.emplace_back(i, time0(i));
    std::stable_sort(timed.begin(), timed.end(),
                     [](auto& x, auto& y) { return x.second < y.second; });
    std::size_t split = timed.size() / 2;
    // Starting below 0 lets a first gap of 0 win, and the strict comparison then keeps the
    // earliest of equal gaps. Times 0, 1, 2 are therefore cut into one photo and two.
    double widest = -1.0;
    for (std::size_t k = 1; k < timed.size(); ++k) {
      if (timed[k].second - timed[k - 1].second > widest) {
        widest = timed[k].second - timed[k - 1].second;
        split = k;
      }
    }
    Group a, b;
    for (std::size_t k = 0; k < timed.size(); ++k) (k < split ? a : b).push_back(timed[k].first);
    work.push_back(a);
    work.push_back(b);
  }

  // Order.
  for (auto& g : result)
    std::stable_sort(g.begin(), g.end(), [&](auto a, auto b) { return time0(a) < time0(b); });
  // Groups are never empty here, so x[0] exists, and after the sort above it is the earliest
  // member.
  std::stable_sort(result.begin(), result.end(),
                   [&](auto& x, auto& y) { return time0(x[0]) < time0(y[0]); });
  return result;
}

// ---- helpers -------------------------------------------------------------

FastImageInfo shot(const std::string& name, std::optional<double> time,
                   std::optional<std::string> phash = std::nullopt) {
  FastImageInfo p;
  p.path = "/shoot/" + name;
  p.timestamp = time;
  p.phash = std::move(phash);
  return p;
}

// Writes 16 digits with the lowest four bits last, so flipping one bit of v changes exactly one
// bit of the hash text. The tests rely on this to set exact bit distances.
std::string hex(std::uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[i] = digits[v & 15];
  return s;
}

// Groups as a set of sorted member sets: for results whose group order the
// grouping leaves open.
std::set<std::set<std::size_t>> as_sets(const Groups& groups) {
  std::set<std::set<std::size_t>> out;
  for (const auto& g : groups) out.emplace(g.begin(), g.end());
  return out;
}

// Every index below n must appear exactly once. The range check is an ASSERT because seen[i] would
// otherwise be written out of bounds; it leaves this helper, not the calling test.
void expect_partition(const Groups& groups, std::size_t n) {
  std::vector<int> seen(n, 0);
  for (const auto& g : groups) {
    EXPECT_FALSE(g.empty());
    for (std::size_t i : g) {
      ASSERT_LT(i, n);
      ++seen[i];
    }
  }
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << "photo " << i;
}

// ---- the grouping's edge cases -------------------------------------------

TEST(ClusterShots, EmptyAndSingle) {
  EXPECT_TRUE(cluster_shots({}, ClusterOptions{}).empty());
  const std::vector<FastImageInfo> one{shot("a.jpg", std::nullopt)};
  EXPECT_EQ(cluster_shots(one, ClusterOptions{}), (Groups{{0}}));
}

TEST(ClusterShots, ThirtyMinutesCutTheTimeline) {
  // 29 minutes are 1740 s and 31 are 1860 s, on either side of the 1800 s limit.
  for (double gap_minutes : {29.0, 31.0}) {
    SCOPED_TRACE(gap_minutes);
    const std::vector<FastImageInfo> ps{shot("a.jpg", 0.0, hex(42)),
                                        shot("b.jpg", gap_minutes * 60, hex(42))};
    ClusterOptions o;
    // Equal hashes and many matches bring the two photos close, so only the cut can keep them
    // apart.
    o.pair_scores[{0, 1}] = 500;
    const Groups g = cluster_shots(ps, o);
    EXPECT_EQ(g.size(), gap_minutes < 30 ? 1u : 2u);
  }
}

TEST(ClusterShots, BurstIsTiedBeforeMerging) {
  // Ten frames at 5 fps, each phash 6 bits from the one before, so the
  // first and last are far apart; nothing may merge (threshold -1).
  std::vector<FastImageInfo> ps;
  std::uint64_t h = 0;
  for (int i = 0; i < 10; ++i) {
    ps.push_back(shot("IMG_0" + std::to_string(101 + i) + ".JPG", 1000.0 + 0.2 * i, hex(h)));
    // Flips six bits not touched before. Neighbours thus differ by 6, well under the 18 allowed,
    // while the last frame differs from the first by 9 * 6 = 54.
    h ^= 0x3full << (6 * i);
  }
  ClusterOptions o;
  o.merge_threshold = -1.0;
  const Groups g = cluster_shots(ps, o);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0], (Group{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ClusterShots, SequenceTieConditions) {
  // The second photo of a pair and whether it must be tied to the first, which is the same in each
  // case.
  struct Case {
    const char* name;
    const char* second_name;
    std::optional<double> second_time;
    std::optional<std::string> second_phash;
    bool tied;
  };
  const std::string base = hex(0);
  // The first photo is IMG_0101.JPG at 1000.0 with the hash base. Each row changes one condition
  // against a pair that would be tied, so a failure points at that condition.
  const Case cases[] = {
      {"gap of 3 numbers", "IMG_0104.JPG", 1000.5, base, true},
      {"gap of 4 numbers", "IMG_0105.JPG", 1000.5, base, false},
      {"other prefix", "DSC_0102.JPG", 1000.5, base, false},
      {"1 s apart", "IMG_0102.JPG", 1001.0, base, true},
      {"1.25 s apart", "IMG_0102.JPG", 1001.25, base, false},
      {"stamped earlier", "IMG_0102.JPG", 900.0, base, true},
      {"18 bits apart", "IMG_0102.JPG", 1000.5, hex((1ull << 18) - 1), true},
      {"19 bits apart", "IMG_0102.JPG", 1000.5, hex((1ull << 19) - 1), false},
      {"no phash", "IMG_0102.JPG", 1000.5, std::nullopt, true},
      {"unreadable phash", "IMG_0102.JPG", 1000.5, "not-hex", true},
      {"no time", "IMG_0102.JPG", std::nullopt, base, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FastImageInfo> ps{shot("IMG_0101.JPG", 1000.0, base),
                                        shot(c.second_name, c.second_time, c.second_phash)};
    ClusterOptions o;
    // Distances are not below 0, so a threshold of -1 rules out merging, and one group can only
    // come from the sequence tie.
    o.merge_threshold = -1.0;
    EXPECT_EQ(cluster_shots(ps, o).size(), c.tied ? 1u : 2u);
  }
}

TEST(ClusterShots, RunsAreCutAtSegmentBorders) {
  // IMG_0002 is stamped long before IMG_0001 (a reset clock): the signed
  // time test ties them, but they sit in different segments.
  const std::vector<FastImageInfo> ps{shot("IMG_0001.JPG", 5000.0), shot("IMG_0002.JPG", 0.0),
                                      shot("IMG_0010.JPG", 9000.0), shot("IMG_0011.JPG", 9000.5),
                                      shot("IMG_0012.JPG", 9001.0)};
  ClusterOptions o;
  o.merge_threshold = -1.0;
  // The times sort as 0, 5000, 9000 with gaps of 5000 and 4000 s, which gives three segments. The
  // tie between the first two photos is lost at the border, while the last three keep theirs.
  EXPECT_EQ(cluster_shots(ps, o), (Groups{{1}, {0}, {2, 3, 4}}));
  o.max_group_size = 2;  // the run is then split like any group
  // Both gaps in the run are 0.5 s, so the first one wins and photo 2 is split off alone.
  EXPECT_EQ(as_sets(cluster_shots(ps, o)),
            (std::set<std::set<std::size_t>>{{0}, {1}, {2}, {3, 4}}));
}

TEST(ClusterShots, PhotosWithoutTimeShareOneSegment) {
  std::vector<FastImageInfo> ps{shot("a.jpg", std::nullopt, hex(7)),
                                shot("b.jpg", std::nullopt, hex(7)),
                                shot("c.jpg", std::nullopt, hex(7))};
  ClusterOptions o;
  o.pair_scores = {{{0, 1}, 100}, {{0, 2}, 100}, {{1, 2}, 100}};
  EXPECT_EQ(cluster_shots(ps, o).size(), 1u);
  // The same photos an hour apart each are never compared.
  for (std::size_t i = 0; i < ps.size(); ++i) ps[i].timestamp = 3600.0 * static_cast<double>(i);
  EXPECT_EQ(cluster_shots(ps, o).size(), 3u);
}

TEST(ClusterShots, CompleteLinkageMergesClosestFirst) {
  // A-B 80+ matches (distance 0.05), B-C 50 matches (0.15), A-C none
  // (0.45): A and B merge first, and C stays out because A is too far.
  const std::vector<FastImageInfo> ps{shot("a.jpg", 10.0, hex(1)), shot("b.jpg", 11.0, hex(1)),
                                      shot("c.jpg", 12.0, hex(1))};
  ClusterOptions o;
  o.pair_scores = {{{0, 1}, 100}, {{1, 2}, 50}};
  EXPECT_EQ(cluster_shots(ps, o), (Groups{{0, 1}, {2}}));
  // Swap the strengths and B joins C instead.
  o.pair_scores = {{{0, 1}, 50}, {{1, 2}, 100}};
  EXPECT_EQ(cluster_shots(ps, o), (Groups{{0}, {1, 2}}));
  // With A-C matched as well, all three are within reach.
  o.pair_scores[{0, 2}] = 40;
  EXPECT_EQ(cluster_shots(ps, o), (Groups{{0, 1, 2}}));
}

TEST(ClusterShots, NearlyEqualDistancesAreNotTies) {
  // B-C is closer than A-B by about 3e-10 (a tenth of a microsecond more
  // between A and B): well below single precision, yet B-C must merge first.
  std::vector<FastImageInfo> ps{shot("a.jpg", 0.0, hex(9)), shot("b.jpg", 1.0000001, hex(9)),
                                shot("c.jpg", 2.0000001, hex(9))};
  for (auto& p : ps) {
    p.exif_summary = ExifSummary{};
    p.exif_summary->camera = "Body A";
  }
  ClusterOptions o;
  o.pair_scores = {{{0, 1}, 50}, {{1, 2}, 50}};
  PhotoPairDistance d(ps, o);
  // Checks the test data first: the distances must differ as double and coincide as float. If they
  // were equal as double too, the pair of photos 0 and 1 would merge first by order and the result
  // below would be wrong for another reason.
  ASSERT_GT(d(0, 1), d(1, 2));
  ASSERT_EQ(static_cast<float>(d(0, 1)), static_cast<float>(d(1, 2)));
  EXPECT_EQ(cluster_shots(ps, o), (Groups{{0}, {1, 2}}));
}

TEST(ClusterShots, SplitsAtTheWidestGap) {
  std::vector<FastImageInfo> ps;
  for (int i = 0; i < 30; ++i) {
    // Two letters tell the names apart: i = 0 gives paa.jpg and i = 26 gives pab.jpg.
    ps.push_back(shot("p" + std::string(1, static_cast<char>('a' + i % 26)) +
                          std::string(1, static_cast<char>('a' + i / 26)) + ".jpg",
                      i < 10 ? 100.0 + i : 200.0 + i));
  }
  ClusterOptions o;
  o.merge_threshold = 1.0;  // everything merges
  const Groups g = cluster_shots(ps, o);
  // The times run from 100 to 109 and from 210 to 229, so the widest gap is the 101 s after the
  // tenth photo. Both parts then fit the default size limit and are not cut again.
  Group early(10), late(20);
  std::iota(early.begin(), early.end(), std::size_t{0});
  std::iota(late.begin(), late.end(), std::size_t{10});
  EXPECT_EQ(g, (Groups{early, late}));
}

TEST(ClusterShots, EqualTimesSplitOneByOne) {
  std::vector<FastImageInfo> ps;
  for (int i = 0; i < 30; ++i) ps.push_back(shot("x" + std::to_string(i) + "y.jpg", 100.0));
  ClusterOptions o;
  o.merge_threshold = 1.0;
  const Groups g = cluster_shots(ps, o);
  // Every gap is 0, so the first gap wins each time: 1 + 29, 1 + 28, ...
  std::set<std::set<std::size_t>> expected{{0}, {1}, {2}, {3}, {4}};
  std::set<std::size_t> rest;
  for (std::size_t i = 5; i < 30; ++i) rest.insert(i);
  expected.insert(rest);
  EXPECT_EQ(as_sets(g), expected);
}

TEST(ClusterShots, ThresholdExtremes) {
  // Two sequences in one segment and three unrelated photos.
  std::vector<FastImageInfo> ps{shot("IMG_0001.JPG", 10.0), shot("IMG_0002.JPG", 10.5),
                                shot("x.jpg", 20.0),        shot("y.jpg", 30.0),
                                shot("DSC_0001.JPG", 40.0), shot("DSC_0002.JPG", 40.1),
                                shot("z.jpg", 7200.0)};
  ClusterOptions o;
  o.merge_threshold = 0.0;  // below every distance here
  EXPECT_EQ(as_sets(cluster_shots(ps, o)),
            (std::set<std::set<std::size_t>>{{0, 1}, {2}, {3}, {4, 5}, {6}}));
  o.merge_threshold = 1.0;  // each segment becomes one group
  EXPECT_EQ(cluster_shots(ps, o), (Groups{{0, 1, 2, 3, 4, 5}, {6}}));
  o.merge_threshold = std::numeric_limits<double>::quiet_NaN();  // never "exceeded"
  EXPECT_EQ(cluster_shots(ps, o), (Groups{{0, 1, 2, 3, 4, 5}, {6}}));
  o.max_group_size = 0;  // treated as 1
  EXPECT_EQ(cluster_shots(ps, o).size(), 7u);
}

TEST(ClusterShots, MembersAndGroupsInTimeOrder) {
  std::vector<FastImageInfo> ps;
  for (int i = 0; i < 8; ++i)
    ps.push_back(shot("q" + std::to_string(i) + "q.jpg", 10000.0 * (i + 1), hex(i)));
  // These two photos leave their regular places and lie one second apart, far from all others,
  // with equal hashes and a high score so that they merge.
  ps[7].timestamp = 36001.0;  // 10:00:01
  ps[3].timestamp = 36002.0;  // 10:00:02
  ps[3].phash = ps[7].phash;
  ps[5].timestamp = std::nullopt;  // counts as 0: first
  ClusterOptions o;
  // The lower index comes first in the key although photo 7 was taken earlier.
  o.pair_scores[{3, 7}] = 500;
  const Groups g = cluster_shots(ps, o);
  // Photo 7 stands before photo 3 because time, not index, orders the members. Photo 5 shares a
  // segment with photo 0, as a missing time does not cut, yet the two are too far apart to merge.
  EXPECT_EQ(g, (Groups{{5}, {0}, {1}, {2}, {7, 3}, {4}, {6}}));
}

// ---- the fast grouping against the transcription -------------------------

struct RandomFolder {
  // The pair scores in options are keyed by positions in this list, so reordering the photos would
  // give the scores to other pairs.
  std::vector<FastImageInfo> photos;
  ClusterOptions options;
};

// Builds a folder that mixes near and far photos with missing and malformed fields. Values come
// straight from the generator with a remainder, since the standard distributions may differ
// between libraries. One more or one fewer draw changes everything generated after it.
RandomFolder random_folder(std::mt19937_64& rng, std::size_t n) {
  const auto pick = [&](auto const& list) { return list[rng() % std::size(list)]; };
  const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  // Four base hashes for the whole folder: photos that draw the same look are near duplicates,
  // others are unrelated.
  const std::uint64_t looks[] = {rng(), rng(), rng(), rng()};
  // Each photo adds up to 3.5 s to its base. 0 and 40 fall close together, while the steps to 2000
  // and from 2030 to 9000 exceed the 1800 s cut.
  const double bases[] = {0.0, 40.0, 2000.0, 2030.0, 9000.0};
  const char* prefixes[] = {"IMG_", "IMG_", "DSC_", "img_", ""};

  RandomFolder f;
  for (std::size_t i = 0; i < n; ++i) {
    FastImageInfo p;
    // Only twelve numbers, so that repeats and small gaps within a prefix are common.
    const std::uint64_t number = 100 + rng() % 12;
    p.path = chance(85) ? std::string("/f/") + pick(prefixes) + std::to_string(number) + ".JPG"
                        : "/f/scene.jpg";
    const std::size_t look = rng() % 4;
    std::optional<std::string>* kinds[] = {&p.phash, &p.dhash, &p.whash, &p.ahash};
    for (auto* kind : kinds) {
      std::uint64_t h = looks[look];
      if (chance(50)) {
        // Up to 11 flips; the same bit may be drawn twice, which undoes the first flip.
        for (int flips = static_cast<int>(rng() % 12); flips > 0; --flips)
          h ^= 1ull << (rng() % 64);
      }
      if (chance(90)) *kind = chance(97) ? hex(h) : "xyz";
    }
    if (chance(90)) {
      const double t = pick(bases) + 0.5 * static_cast<double>(rng() % 8);
      if (chance(80)) {
        p.timestamp = t;
      } else {
        p.exif_summary = ExifSummary{};
        p.exif_summary->datetime = "1970-01-01T00:00:00Z";  // plus t, written out below
        const auto whole = static_cast<long>(t);
        char buf[64];
        // Times are multiples of 0.5, so one decimal loses nothing: 2000.5 becomes 00:33:20.5.
        std::snprintf(buf, sizeof buf, "1970-01-01T%02ld:%02ld:%02ld.%d", whole / 3600,
                      whole / 60 % 60, whole % 60,
                      static_cast<int>((t - static_cast<double>(whole)) * 10));
        p.exif_summary->datetime = buf;
      }
    }
    if (chance(40)) {
      // Created only when absent, or the capture time written above would be lost.
      if (!p.exif_summary) p.exif_summary = ExifSummary{};
      p.exif_summary->camera = chance(70) ? "Body A" : "Body B";
      p.exif_summary->lens = chance(70) ? "L1" : "L2";
      p.exif_summary->focal_length = pick(std::vector<std::string>{"50mm", "70mm", "bad"});
      p.exif_summary->aperture = pick(std::vector<std::string>{"f/2.8", "4"});
      if (chance(30)) {
        p.exif_summary->gps_lat = 45.0 + 0.0005 * static_cast<double>(rng() % 3);
        p.exif_summary->gps_lon = 7.0;
      }
    }
    if (chance(40)) {
      p.quality = QualityInfo{};
      p.quality->auto_reject = chance(20);
      p.quality->quality_score = pick(std::vector<double>{40.0, 70.0, 95.0});
    }
    if (chance(40)) {
      p.color_hist =
          chance(50) ? std::vector<float>{0.6f, 0.8f, 0.0f} : std::vector<float>{0.0f, 0.6f, 0.8f};
    }
    f.photos.push_back(std::move(p));
  }
  const std::uint64_t scores[] = {0, 3, 5, 20, 35, 79, 80, 200};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (chance(35)) f.options.pair_scores[{i, j}] = pick(scores);
    }
  }
  // Testing n first also keeps n - 1 from wrapping round on an empty folder.
  if (n > 2 && chance(20)) f.options.pair_scores[{n - 1, 0}] = 200;  // wrong order: never read
  if (chance(20)) f.options.pair_scores[{n + 3, n + 9}] = 200;       // out of range: never read
  const double thresholds[] = {
      -1.0, 0.0,  0.05, 0.1, 0.2,  0.3, 0.38, 0.4,
      0.44, 0.45, 0.5,  0.6, 0.75, 1.0, 5.0,  std::numeric_limits<double>::quiet_NaN()};
  f.options.merge_threshold = pick(thresholds);
  // Never 0: the reference splits until a group fits, and a single photo cannot be divided
  // further.
  f.options.max_group_size = pick(std::vector<std::size_t>{1, 2, 3, 4, 7, 25});
  f.options.time_scale_seconds = pick(std::vector<double>{60.0, 5.0, 20.0});
  return f;
}

TEST(ClusterShots, MatchesThePairByPairTranscription) {
  std::mt19937_64 rng(20240501);
  for (int round = 0; round < 1500; ++round) {
    // From 0 to 35 photos, so empty and single-photo folders occur as well.
    const std::size_t n = rng() % 36;
    const RandomFolder f = random_folder(rng, n);
    SCOPED_TRACE("round " + std::to_string(round) + ", n " + std::to_string(n) + ", threshold " +
                 std::to_string(f.options.merge_threshold));
    const Groups fast = cluster_shots(f.photos, f.options);
    expect_partition(fast, n);
    for (const auto& g : fast)
      EXPECT_LE(g.size(), std::max<std::size_t>(f.options.max_group_size, 1));
    // Compares the order of groups and members too, which works only because the reference
    // resolves every tie in the same way. ASSERT ends the test at the first mismatch, and the
    // trace names its round.
    ASSERT_EQ(fast, reference_cluster(f.photos, f.options));
  }
}

TEST(ClusterShots, MatchesTheTranscriptionOnLargerFolders) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 12; ++round) {
    // 120 to 179 photos. The size limit and threshold set below replace the values drawn at
    // random.
    RandomFolder f = random_folder(rng, 120 + rng() % 60);
    f.options.max_group_size = 25;
    f.options.merge_threshold = round % 2 == 0 ? 0.4 : 0.6;  // both storage modes
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(cluster_shots(f.photos, f.options), reference_cluster(f.photos, f.options));
  }
}

// ---- stopping ----------------------------------------------------------------

TEST(ClusterShots, AStopEndsTheGroupingAtTheLookThatSawIt) {
  // Both tables: a threshold below the reach of unmatched pairs keeps only
  // the well-matched ones, a wide one measures every pair.
  std::mt19937_64 rng(5);
  for (const double threshold : {0.4, 0.6}) {
    SCOPED_TRACE(threshold);
    RandomFolder f = random_folder(rng, 400);
    f.options.merge_threshold = threshold;
    f.options.max_group_size = 25;
    std::size_t looks = 0;
    // A predicate that never stops counts the looks of a full run; these give the positions at
    // which the runs below are stopped.
    const auto whole = cluster_shots(f.photos, f.options, [&] {
      ++looks;
      return false;
    });
    ASSERT_FALSE(whole.stopped());
    EXPECT_EQ(whole.value(), cluster_shots(f.photos, f.options));
    // Asked all along the work, not once: with every pair measured, at
    // least once per table row.
    EXPECT_GE(looks, threshold > 0.5 ? f.photos.size() / 2 : 4);
    // The first look, one halfway and the very last one.
    for (const std::size_t at : {std::size_t{1}, looks / 2, looks}) {
      SCOPED_TRACE(at);
      std::size_t calls = 0;
      // Keeps answering true from the chosen look on, so any further question would push calls
      // above at. This needs every run on the same folder to ask equally often, or the last
      // position might not be reached.
      const auto stopped = cluster_shots(f.photos, f.options, [&] { return ++calls >= at; });
      EXPECT_TRUE(stopped.stopped());
      EXPECT_EQ(calls, at) << "nothing is done, nor asked, after the stop";
    }
  }
}

}  // namespace
}  // namespace vorpix
