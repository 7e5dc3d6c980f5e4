#include "backend/job/expert_clustering.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/job/grouping_phase.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

using Groups = std::vector<std::vector<std::size_t>>;

double time_key_of(const FastImageInfo& p) {
  return p.timestamp ? *p.timestamp : p.mtime.value_or(0.0);
}

// The grouping step by step as its description reads: a cluster table
// iterated in key order, cluster distances cached per key pair and dropped
// for the two keys of each merge, every pair of clusters looked at in every
// pass, complete linkage stopping at the first distance above the limit.
std::expected<Groups, std::string> plain_expert_clustering(const std::vector<FastImageInfo>& ps,
                                                           bool split = true) {
  std::vector<std::size_t> order(ps.size());
  for (std::size_t i = 0; i < ps.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return time_key_of(ps[a]) < time_key_of(ps[b]);
  });
  const auto timed = [&](std::size_t p) { return ps[p].timestamp || ps[p].mtime; };
  Groups segments;
  for (std::size_t p : order) {
    if (segments.empty()) {
      segments.push_back({p});
      continue;
    }
    const std::size_t last = segments.back().back();
    if (timed(last) && timed(p) && time_key_of(ps[p]) - time_key_of(ps[last]) > 2700.0) {
      segments.push_back({p});
    } else {
      segments.back().push_back(p);
    }
  }

  Groups all;
  for (const auto& segment : segments) {
    std::map<std::size_t, std::vector<std::size_t>> table;
    for (std::size_t p : segment) table[p] = {p};
    std::map<std::pair<std::size_t, std::size_t>, double> cache;
    while (true) {
      std::vector<std::size_t> keys;
      for (const auto& [k, members] : table) keys.push_back(k);
      if (keys.size() < 2) break;
      std::optional<std::tuple<double, std::size_t, std::size_t>> best;
      for (std::size_t a = 0; a < keys.size(); ++a) {
        for (std::size_t b = a + 1; b < keys.size(); ++b) {
          const std::size_t i = keys[a];
          const std::size_t j = keys[b];
          const auto key = std::make_pair(std::min(i, j), std::max(i, j));
          double dist = 0.0;
          if (auto it = cache.find(key); it != cache.end()) {
            dist = it->second;
          } else {
            bool stop = false;
            for (std::size_t x : table[i]) {
              for (std::size_t y : table[j]) {
                VORPIX_ASSIGN_OR_RETURN(const double sim, shot_similarity(ps[x], ps[y]));
                const double d = 1.0 - sim;
                if (d > dist) dist = d;
                if (d > 0.46) {
                  dist = d;
                  stop = true;
                  break;
                }
              }
              if (stop) break;
            }
            cache[key] = dist;
          }
          if (!best || dist < std::get<0>(*best)) best = std::make_tuple(dist, i, j);
        }
      }
      if (!best || std::get<0>(*best) > 0.46) break;
      const auto [d, i, j] = *best;
      std::vector<std::size_t> moved = std::move(table[j]);
      table.erase(j);
      table[i].insert(table[i].end(), moved.begin(), moved.end());
      std::erase_if(cache, [&](const auto& entry) {
        const auto& [x, y] = entry.first;
        return x == i || y == i || x == j || y == j;
      });
    }
    for (auto& [k, members] : table) all.push_back(std::move(members));
  }

  if (!split) return all;
  Groups result;
  while (!all.empty()) {
    std::vector<std::size_t> c = std::move(all.back());
    all.pop_back();
    if (c.size() <= 25) {
      result.push_back(std::move(c));
      continue;
    }
    auto keyed = group_time_keys(c, ps);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::size_t k_best = 1;
    for (std::size_t k = 1; k < keyed.size(); ++k) {
      if (keyed[k].first - keyed[k - 1].first > keyed[k_best].first - keyed[k_best - 1].first) {
        k_best = k;
      }
    }
    std::vector<std::size_t> first, second;
    for (std::size_t k = 0; k < keyed.size(); ++k)
      (k < k_best ? first : second).push_back(keyed[k].second);
    all.push_back(std::move(first));
    all.push_back(std::move(second));
  }
  for (auto& c : result) {
    std::stable_sort(c.begin(), c.end(), [&](std::size_t a, std::size_t b) {
      return time_key_of(ps[a]) < time_key_of(ps[b]);
    });
  }
  std::stable_sort(result.begin(), result.end(), [&](const auto& a, const auto& b) {
    return time_key_of(ps[a.front()]) < time_key_of(ps[b.front()]);
  });
  return result;
}

// The clusters of the merging alone, before the size limit.
Groups plain_expert_clustering_unsplit(const std::vector<FastImageInfo>& ps) {
  return plain_expert_clustering(ps, false).value();
}

FastImageInfo photo(std::string path, std::vector<float> dino, std::optional<double> mtime = {}) {
  FastImageInfo p;
  p.path = std::move(path);
  p.dinov2 = std::move(dino);
  p.mtime = mtime;
  return p;
}

// A random shoot: photos around a few scenes, faces from a few people,
// bursts of equal and close times with the odd long pause, cameras, lenses,
// positions and file numbers that sometimes agree.
std::vector<FastImageInfo> random_shoot(std::mt19937& rng, std::size_t n, float noise, bool burst) {
  constexpr std::size_t kDim = 8;
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 99);
  const std::size_t scenes = burst ? 1 : 1 + rng() % 4;
  std::vector<std::vector<float>> centres(scenes, std::vector<float>(kDim));
  for (auto& c : centres)
    for (auto& v : c) v = gauss(rng);
  std::vector<std::vector<float>> people(3, std::vector<float>(kDim));
  for (auto& c : people)
    for (auto& v : c) v = gauss(rng);

  std::vector<FastImageInfo> out;
  double clock = 1.7e9;
  for (std::size_t i = 0; i < n; ++i) {
    const int roll = pick(rng);
    if (burst) {
      clock += pick(rng) % 2;
    } else if (roll < 5) {
      clock += 3000.0 + pick(rng);  // a pause that starts a new segment
    } else if (roll < 40) {
      clock += pick(rng) % 3;  // same or next second
    } else {
      clock += pick(rng) * 0.7;
    }
    FastImageInfo p;
    p.path = fmt::format("/shoot/{}_{:04}.JPG", pick(rng) < 80 ? "IMG" : "DSC", i * 3 + rng() % 3);
    const int timing = pick(rng);
    if (timing < 70) p.mtime = clock;
    if (timing >= 50 && timing < 95) p.timestamp = clock + (pick(rng) < 50 ? 0.0 : 0.5);
    const auto& centre = centres[rng() % scenes];
    std::vector<float> dino(kDim);
    for (std::size_t k = 0; k < kDim; ++k) dino[k] = centre[k] + noise * gauss(rng);
    p.dinov2 = std::move(dino);
    const int faces = pick(rng) < 40 ? static_cast<int>(rng() % 3) + 1 : 0;
    for (int f = 0; f < faces; ++f) {
      std::vector<float> e = people[rng() % people.size()];
      for (auto& v : e) v += 0.6f * gauss(rng);
      p.face_embeddings.push_back(std::move(e));
    }
    if (burst || pick(rng) < 70) {
      ExifSummary exif;
      if (burst || pick(rng) < 80) exif.camera = burst || pick(rng) < 70 ? "X-T5" : "A7 IV";
      if (burst || pick(rng) < 60) exif.lens = burst || pick(rng) < 50 ? "35mm" : "85mm";
      if (pick(rng) < 40) {
        exif.gps_lat = 31.2 + 0.001 * (pick(rng) % 5);
        exif.gps_lon = 121.4 + 0.001 * (pick(rng) % 5);
      }
      p.exif_summary = std::move(exif);
    }
    out.push_back(std::move(p));
  }
  return out;
}

TEST(ExpertClustering, SameGroupsAsThePlainStepByStepMerging) {
  std::mt19937 rng(20261217);
  int compared = 0;
  int multi_photo_groups = 0;
  int split_groups = 0;
  for (int round = 0; round < 120; ++round) {
    // Every fifth shoot is one long burst, which the size limit splits.
    const bool burst = round % 5 == 4;
    const std::size_t n = burst ? 40 + rng() % 40 : 1 + rng() % 70;
    const float noise = std::array{0.05f, 0.3f, 0.6f, 1.0f}[round % 4];
    const auto photos = random_shoot(rng, n, noise, burst);
    const auto fast = cluster_expert_shots(photos);
    const auto plain = plain_expert_clustering(photos);
    if (burst) {
      const auto whole = plain_expert_clustering_unsplit(photos);
      for (const auto& g : whole) split_groups += g.size() > 25 ? 1 : 0;
    }
    ASSERT_TRUE(fast.has_value()) << fast.error();
    ASSERT_TRUE(plain.has_value()) << plain.error();
    ASSERT_EQ(*fast, *plain) << "round " << round << ", " << n << " photos";
    ++compared;
    for (const auto& g : *fast) {
      if (g.size() > 1) ++multi_photo_groups;
    }
  }
  // The random shoots must exercise merging (and not only single photos).
  EXPECT_EQ(compared, 120);
  EXPECT_GT(multi_photo_groups, 100);
  EXPECT_GT(split_groups, 0) << "some shoots must exceed the size limit";
}

// Whether two distances differ although no 32-bit float tells them apart:
// both lie strictly between the same two adjacent floats and round to the
// same one.
bool float_blind(double x, double y) {
  if (x == y || static_cast<float>(x) != static_cast<float>(y)) return false;
  float below = static_cast<float>(x);
  if (below > x) below = std::nextafter(below, 0.0f);
  const double above = std::nextafter(below, 1.0f);
  return below < x && x < above && below < y && y < above;
}

// A near-copy of \p v: its last value moved by \p ulps floats.
std::vector<float> nudged(std::vector<float> v, int ulps) {
  for (int k = 0; k < std::abs(ulps); ++k)
    v.back() = std::nextafter(v.back(), ulps > 0 ? 2.0f : -2.0f);
  return v;
}

TEST(ExpertClustering, DistancesOnlyDoublesTellApartDecideAsTheyWould) {
  // A hub and two near-copies: each copy is within the limit of the hub and
  // the copies are not within it of each other (one shares only the hub's
  // camera, the other only its lens, and they lie a minute apart), so the
  // copy closer to the hub takes it. The copies' distances to the hub differ
  // by less than a 32-bit float can show.
  const auto at = [](const char* path, double mtime, std::vector<float> dino, const char* camera,
                     const char* lens) {
    FastImageInfo p = photo(path, std::move(dino), mtime);
    p.exif_summary = ExifSummary{};
    if (camera) p.exif_summary->camera = camera;
    if (lens) p.exif_summary->lens = lens;
    return p;
  };
  const std::vector<float> base{0.8f, 0.6f};
  const FastImageInfo hub = at("/s/hub.jpg", 100.0, {1.0f, 0.0f}, "X-T5", "35mm");
  std::optional<FastImageInfo> early;
  std::optional<FastImageInfo> late;
  for (int shift = 0; shift < 400 && !late; ++shift) {
    FastImageInfo e = at("/s/early.jpg", 70.0, nudged(base, shift), "X-T5", nullptr);
    FastImageInfo l = at("/s/late.jpg", 130.0, nudged(*e.dinov2, -1), nullptr, "35mm");
    const double d_early = 1.0 - shot_similarity(hub, e).value();
    const double d_late = 1.0 - shot_similarity(hub, l).value();
    if (d_late < d_early && float_blind(d_early, d_late)) {
      early = std::move(e);
      late = std::move(l);
    }
  }
  ASSERT_TRUE(late.has_value()) << "no near-copy found";
  ASSERT_GT(1.0 - shot_similarity(*early, *late).value(), kExpertMergeLimit);
  ASSERT_LE(1.0 - shot_similarity(hub, *early).value(), kExpertMergeLimit);

  struct Case {
    const char* name;
    std::vector<FastImageInfo> photos;
    Groups expected;
  };
  const std::vector<Case> cases = {
      // One row of the table holds both pairs.
      {"the hub first", {hub, *early, *late}, {{1}, {0, 2}}},
      // The two pairs lie in two rows, each its row's best.
      {"the hub last", {*early, *late, hub}, {{0}, {2, 1}}},
      {"the closer copy first", {hub, *late, *early}, {{2}, {0, 1}}},
  };
  for (const auto& c : cases) {
    const auto groups = cluster_expert_shots(c.photos);
    ASSERT_TRUE(groups.has_value()) << c.name;
    EXPECT_EQ(*groups, plain_expert_clustering(c.photos).value()) << c.name;
    EXPECT_EQ(*groups, c.expected) << c.name;
  }
}

TEST(ExpertClustering, NearCopiesGroupAsThePlainMerging) {
  // Shoots of near-copies: a few embeddings, each photo one of them moved by
  // a few floats, at a handful of times, with faces from two people (some
  // photos with two or three). Many distances differ by less than a 32-bit
  // float can show, also between groups of several photos.
  std::mt19937 rng(7031);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  int multi_photo_groups = 0;
  for (int round = 0; round < 60; ++round) {
    std::vector<std::vector<float>> bases(2 + rng() % 3, std::vector<float>(6));
    for (auto& b : bases)
      for (auto& v : b) v = gauss(rng);
    std::vector<std::vector<float>> people(2, std::vector<float>(4));
    for (auto& pe : people)
      for (auto& v : pe) v = gauss(rng);
    std::vector<FastImageInfo> photos;
    const std::size_t n = 10 + rng() % 40;
    for (std::size_t i = 0; i < n; ++i) {
      FastImageInfo p = photo(fmt::format("/n/IMG_{:04}.JPG", rng() % 60),
                              nudged(bases[rng() % bases.size()], static_cast<int>(rng() % 9) - 4),
                              100.0 + 20.0 * static_cast<double>(rng() % 4));
      if (rng() % 2 == 0) {
        p.exif_summary = ExifSummary{};
        if (rng() % 2 == 0) p.exif_summary->camera = "X-T5";
        if (rng() % 2 == 0) p.exif_summary->lens = "35mm";
      }
      for (int f = static_cast<int>(rng() % 4) - 1; f > 0; --f)
        p.face_embeddings.push_back(nudged(people[rng() % 2], static_cast<int>(rng() % 5)));
      photos.push_back(std::move(p));
    }
    const auto fast = cluster_expert_shots(photos);
    const auto plain = plain_expert_clustering(photos);
    ASSERT_TRUE(fast.has_value()) << fast.error();
    ASSERT_EQ(*fast, plain.value()) << "round " << round << ", " << n << " photos";
    for (const auto& g : *fast) multi_photo_groups += g.size() > 1 ? 1 : 0;
  }
  EXPECT_GT(multi_photo_groups, 60);
}

TEST(ExpertClustering, CopiesOfOnePhotoTieWithoutWorkingDistancesAgain) {
  // Copies of one photo (the same record in folders of their own): every
  // pair has one and the same distance, so the keys decide every tie and no
  // distance is worked out again. Looking again at every tied candidate from
  // its member photos costs about n³/6 distances (560,000 here).
  constexpr std::size_t n = 150;
  const auto copy = [](std::size_t i, double mtime) {
    return photo(fmt::format("/card{}/IMG_0001.JPG", i), {0.6f, 0.8f, 0.3f}, mtime);
  };
  std::vector<FastImageInfo> copies;
  for (std::size_t i = 0; i < n; ++i) copies.push_back(copy(i, 1000.0));
  expert_clustering_internal::Work work;
  const auto groups = expert_clustering_internal::cluster_expert_shots(copies, work);
  ASSERT_TRUE(groups.has_value()) << groups.error();
  EXPECT_EQ(*groups, plain_expert_clustering(copies).value());
  EXPECT_EQ(work.distances_worked_again, 0u);

  // One more copy a little later, whose distance to the others rounds to
  // their float but is not their double: that float now stands for two
  // doubles and its ties are looked at again, each look ending at the first
  // photo pair that cannot make the candidate closer. The work stays within
  // a few times the number of pairs.
  const double d_copies = 1.0 - shot_similarity(copies[0], copies[1]).value();
  std::optional<FastImageInfo> late;
  for (int k = 1; k < 200 && !late; ++k) {
    FastImageInfo p = copy(n, 1000.0 + k * 1e-6);
    if (float_blind(d_copies, 1.0 - shot_similarity(copies[0], p).value())) late = std::move(p);
  }
  ASSERT_TRUE(late.has_value()) << "no float-blind time found";
  copies.push_back(*late);
  work = {};
  const auto with_late = expert_clustering_internal::cluster_expert_shots(copies, work);
  ASSERT_TRUE(with_late.has_value()) << with_late.error();
  EXPECT_EQ(*with_late, plain_expert_clustering(copies).value());
  EXPECT_GT(work.distances_worked_again, 0u);
  EXPECT_LT(work.distances_worked_again, 3 * copies.size() * copies.size());
}

// Three photos in one segment with their own embeddings; \p dino_cos picks
// how alike the embeddings of the two photos are.
std::vector<float> unit_at(double cos_to_x) {
  return {static_cast<float>(cos_to_x), static_cast<float>(std::sqrt(1.0 - cos_to_x * cos_to_x))};
}

TEST(ExpertClustering, TimeSegments) {
  // Alike photos (same embedding and camera) merge whenever they share a
  // segment.
  const auto alike = [](const char* path, std::optional<double> mtime,
                        std::optional<double> timestamp = {}) {
    FastImageInfo p = photo(path, {1.0f, 0.0f}, mtime);
    p.timestamp = timestamp;
    p.exif_summary = ExifSummary{};
    p.exif_summary->camera = "X-T5";
    return p;
  };
  struct Case {
    const char* name;
    std::vector<FastImageInfo> photos;
    Groups expected;
  };
  const std::vector<Case> cases = {
      {"a step of exactly 2700 s stays in the segment",
       {alike("/s/a.jpg", 1000.0), alike("/s/b.jpg", 3700.0)},
       {{0, 1}}},
      {"a step of 2700.5 s starts a new segment",
       {alike("/s/a.jpg", 1000.0), alike("/s/b.jpg", 3700.5)},
       {{0}, {1}}},
      {"the timestamp counts before the mtime",
       {alike("/s/a.jpg", 1000.0, 1000.0), alike("/s/b.jpg", 1001.0, 3700.5)},
       {{0}, {1}}},
      // Without a time the key is 0: the photo comes first and the next one
      // joins its segment whatever its time.
      {"an untimed photo and the one after it share a segment",
       {alike("/s/a.jpg", 90000.0), alike("/s/c.jpg", std::nullopt)},
       {{1, 0}}},
  };
  for (const auto& c : cases) {
    const auto groups = cluster_expert_shots(c.photos);
    ASSERT_TRUE(groups.has_value()) << c.name;
    EXPECT_EQ(*groups, c.expected) << c.name;
  }
}

TEST(ExpertClustering, MergeLimitAndCompleteLinkage) {
  // Two photos a second apart with no other facts in common: the distance is
  // about 0.755 − 0.41 · cos, so a cosine near 0.72 lies at the limit.
  const auto pair_distance = [](double c) {
    const auto s =
        shot_similarity(photo("/x/p.jpg", {1.0f, 0.0f}, 50.0), photo("/y/q.jpg", unit_at(c), 51.0));
    return 1.0 - s.value();
  };
  // Walk the float embedding towards the limit from both sides.
  double below = 0.7;
  double above = 0.74;
  for (int k = 0; k < 60; ++k) {
    const double mid = (below + above) / 2.0;
    (pair_distance(mid) > kExpertMergeLimit ? below : above) = mid;
  }
  ASSERT_GT(pair_distance(below), kExpertMergeLimit);
  ASSERT_LE(pair_distance(above), kExpertMergeLimit);
  const auto two = [](double c) {
    return cluster_expert_shots(
        {photo("/x/p.jpg", {1.0f, 0.0f}, 50.0), photo("/y/q.jpg", unit_at(c), 51.0)});
  };
  EXPECT_EQ(two(above).value(), (Groups{{0, 1}})) << "within the limit merges";
  EXPECT_EQ(two(below).value(), (Groups{{0}, {1}})) << "beyond the limit stays apart";

  // a–b and b–c are close, a–c is not: complete linkage never puts a and c
  // together; b goes with the closer of the two.
  const std::vector<FastImageInfo> chain = {
      photo("/x/a.jpg", unit_at(1.0), 50.0),
      photo("/x/b.jpg", unit_at(0.9397), 51.0),  // 20° from a
      photo("/x/c.jpg", unit_at(0.6428), 52.0),  // 50° from a
  };
  ASSERT_GT(1.0 - shot_similarity(chain[0], chain[2]).value(), kExpertMergeLimit);
  ASSERT_LE(1.0 - shot_similarity(chain[0], chain[1]).value(), kExpertMergeLimit);
  ASSERT_LE(1.0 - shot_similarity(chain[1], chain[2]).value(), kExpertMergeLimit);
  EXPECT_EQ(cluster_expert_shots(chain).value(), (Groups{{0, 1}, {2}}));
}

TEST(ExpertClustering, SimilarityTerms) {
  const std::vector<float> x{1.0f, 0.0f};
  const auto sim = [](const FastImageInfo& a, const FastImageInfo& b) {
    return shot_similarity(a, b).value();
  };
  // Only the dino term: 0.41 · cos, and never below 0.
  EXPECT_DOUBLE_EQ(sim(photo("/a", x), photo("/b", x)), 0.41);
  EXPECT_DOUBLE_EQ(sim(photo("/a", x), photo("/b", {-1.0f, 0.0f})), 0.0);

  // File numbers: same prefix within 30, different prefixes, too far apart.
  const auto seq = [&](const char* a, const char* b) {
    return (sim(photo(a, x), photo(b, x)) - 0.41) / 0.1;
  };
  EXPECT_NEAR(seq("/s/IMG_0012.JPG", "/s/IMG_0015.JPG"), 0.9, 1e-12);
  EXPECT_NEAR(seq("/s/IMG_0012.JPG", "/s/DSC_0012.JPG"), 0.0, 1e-12);
  EXPECT_NEAR(seq("/s/IMG_0012.JPG", "/s/IMG_0072.JPG"), 0.0, 1e-12);
  EXPECT_NEAR(seq("/s/IMG_0012.JPG", "/t/IMG_0012.jpeg"), 1.0, 1e-12);

  // Time term: mtime only, e^(−Δ/60).
  FastImageInfo t1 = photo("/a", x, 100.0);
  FastImageInfo t2 = photo("/b", x, 160.0);
  EXPECT_NEAR(sim(t1, t2), 0.41 + 0.245 * std::exp(-1.0), 1e-12);
  t1.mtime.reset();
  t1.timestamp = 100.0;
  EXPECT_DOUBLE_EQ(sim(t1, t2), 0.41);

  // Weight sets: faces on both sides and GPS change the columns.
  ExifSummary here;
  here.camera = "X-T5";
  here.lens = "35mm";
  here.gps_lat = 31.2;
  here.gps_lon = 121.4;
  ExifSummary no_gps = here;
  no_gps.gps_lat.reset();
  const auto with = [&](std::optional<ExifSummary> exif, int faces) {
    FastImageInfo p = photo("/p", x);
    p.exif_summary = std::move(exif);
    for (int f = 0; f < faces; ++f) p.face_embeddings.push_back({0.0f, 1.0f});
    return p;
  };
  struct Case {
    const char* name;
    FastImageInfo a, b;
    double expected;
  };
  const std::vector<Case> cases = {
      {"faces and GPS", with(here, 1), with(here, 1), 0.2 + 0.05 + 0.5 + 0.05},
      {"faces, no GPS", with(no_gps, 1), with(here, 1), 0.2 + 0.1 + 0.5},
      {"GPS, faces on one side", with(here, 1), with(here, 0), 0.41 + 0.145 + 0.1},
      {"neither", with(no_gps, 0), with(no_gps, 0), 0.41 + 0.245},
      {"one photo without EXIF", with(here, 0), with(std::nullopt, 0), 0.41},
  };
  for (const auto& c : cases) EXPECT_NEAR(sim(c.a, c.b), c.expected, 1e-12) << c.name;

  // GPS closeness: 0.0009° apart in latitude gives e^−1.
  ExifSummary near = here;
  near.gps_lat = 31.2009;
  EXPECT_NEAR(sim(with(here, 0), with(near, 0)), 0.41 + 0.145 + 0.1 * std::exp(-1.0), 1e-9);

  // A degree of longitude counts cos(mean latitude) of a degree of latitude:
  // at 60° north or south half of one, so 0.0018° of longitude there is as
  // close as 0.0009° of latitude.
  struct Position {
    double lat, lon;
  };
  struct GpsCase {
    const char* name;
    Position a, b;
    double term;
  };
  const std::vector<GpsCase> gps_cases = {
      {"equator, longitude", {0.0, 10.0}, {0.0, 10.0009}, std::exp(-1.0)},
      {"60° north, longitude", {60.0, 10.0}, {60.0, 10.0018}, std::exp(-1.0)},
      {"60° south, longitude", {-60.0, -70.0}, {-60.0, -70.0018}, std::exp(-1.0)},
      {"mean of 59.9991° and 60.0009°",
       {59.9991, 10.0},
       {60.0009, 10.0018},
       std::exp(-std::sqrt(5.0))},
      {"60° north, latitude only", {59.9991, 10.0}, {60.0009, 10.0}, std::exp(-2.0)},
  };
  for (const auto& c : gps_cases) {
    ExifSummary ea = here;
    ea.gps_lat = c.a.lat;
    ea.gps_lon = c.a.lon;
    ExifSummary eb = here;
    eb.gps_lat = c.b.lat;
    eb.gps_lon = c.b.lon;
    EXPECT_NEAR(sim(with(ea, 0), with(eb, 0)), 0.41 + 0.145 + 0.1 * c.term, 1e-7) << c.name;
  }
}

TEST(ExpertClustering, FaceMatching) {
  const auto faces_term = [](std::vector<std::vector<float>> fa,
                             std::vector<std::vector<float>> fb) {
    FastImageInfo a = photo("/a", {1.0f, 0.0f});
    FastImageInfo b = photo("/b", {1.0f, 0.0f});
    a.face_embeddings = std::move(fa);
    b.face_embeddings = std::move(fb);
    return (shot_similarity(a, b).value() - 0.2) / 0.5;
  };
  const auto at = [](double c) { return unit_at(c); };
  // Exactly 0.45 is no match; just above is.
  // (9, 17, 5, 2, 1) has length 20, so its cosine with the first axis is
  // exactly 0.45.
  EXPECT_NEAR(faces_term({{1, 0, 0, 0, 0}}, {{9, 17, 5, 2, 1}}), 0.0, 1e-12);
  EXPECT_NEAR(faces_term({at(1.0)}, {at(0.4501)}), 1.0, 1e-12);
  // Greedy: the first face takes its best partner; m / (na + nb − m).
  EXPECT_NEAR(faces_term({at(1.0), at(0.0)}, {at(0.9), at(0.95)}), 1.0 / 3.0, 1e-12);
  EXPECT_NEAR(faces_term({at(1.0), at(0.95)}, {at(0.97), at(0.9)}), 1.0, 1e-12);
  // Greedy from the first photo's side: the same faces in the other order
  // match differently (faces at 0° and 40° against faces at 30° and 90°).
  const auto deg = [](double d) { return unit_at(std::cos(d * M_PI / 180.0)); };
  EXPECT_NEAR(faces_term({deg(0), deg(40)}, {deg(30), deg(90)}), 1.0, 1e-12);
  EXPECT_NEAR(faces_term({deg(30), deg(90)}, {deg(0), deg(40)}), 1.0 / 3.0, 1e-12);
  // An unusable face is cosine 0, not a failure.
  EXPECT_NEAR(faces_term({{0.0f, 0.0f}}, {at(1.0)}), 0.0, 1e-12);
  EXPECT_NEAR(faces_term({{1.0f, 0.0f, 0.0f}}, {at(1.0)}), 0.0, 1e-12);
}

TEST(ExpertClustering, SizeLimitSplitsAtTheWidestGap) {
  const std::vector<float> same{1.0f, 0.0f};
  // 26 alike photos a second apart, with one wider gap after the tenth.
  std::vector<FastImageInfo> photos;
  for (int i = 0; i < 26; ++i)
    photos.push_back(
        photo(fmt::format("/s/IMG_{:04}.JPG", i), same, 100.0 + i + (i >= 10 ? 5 : 0)));
  auto groups = cluster_expert_shots(photos).value();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].size(), 10u);
  EXPECT_EQ(groups[1].size(), 16u);
  EXPECT_EQ(groups[1].front(), 10u);

  // 25 stay whole.
  photos.pop_back();
  EXPECT_EQ(cluster_expert_shots(photos).value().size(), 1u);

  // 40 taken at the same second: split off one photo at a time until no part
  // exceeds 25.
  std::vector<FastImageInfo> burst;
  for (int i = 0; i < 40; ++i) burst.push_back(photo(fmt::format("/s/b{}.jpg", i), same, 500.0));
  groups = cluster_expert_shots(burst).value();
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> seen;
  for (const auto& g : groups) {
    sizes.push_back(g.size());
    seen.insert(seen.end(), g.begin(), g.end());
  }
  std::sort(sizes.begin(), sizes.end());
  std::vector<std::size_t> expected_sizes(15, 1);
  expected_sizes.push_back(25);
  EXPECT_EQ(sizes, expected_sizes);
  std::sort(seen.begin(), seen.end());
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(seen[i], i);
}

TEST(ExpertClustering, EmbeddingFailuresAndTrivialInputs) {
  EXPECT_EQ(cluster_expert_shots({}).value(), Groups{});
  FastImageInfo lone = photo("/a", {1.0f});
  lone.dinov2.reset();
  // A photo alone in its segment is never compared.
  EXPECT_EQ(cluster_expert_shots({lone}).value(), (Groups{{0}}));

  const auto fails = [](std::vector<FastImageInfo> photos) {
    const auto r = cluster_expert_shots(photos);
    return !r.has_value() && r.error() == kExpertClusteringNeedsDinov2;
  };
  EXPECT_TRUE(fails({photo("/a", {1.0f, 0.0f}), lone}));
  EXPECT_TRUE(fails({photo("/a", {1.0f, 0.0f}), photo("/b", {1.0f, 0.0f, 0.0f})}));
  EXPECT_TRUE(fails({photo("/a", {1.0f, 0.0f}), photo("/b", {})}));
  EXPECT_TRUE(fails({photo("/a", {1.0f, 0.0f}), photo("/b", {1e-7f, 0.0f})}));
  EXPECT_TRUE(fails({photo("/a", {1.0f, 0.0f}), photo("/b", {std::nanf(""), 0.0f})}));
  // The same photos in two segments are fine.
  EXPECT_FALSE(fails({photo("/a", {1.0f, 0.0f}, 0.5), photo("/b", {1.0f, 0.0f, 0.0f}, 9000.0)}));
}

TEST(ExpertClustering, AStopEndsTheGroupingAtTheLookThatSawIt) {
  std::mt19937 rng(4412);
  const auto photos = random_shoot(rng, 300, 0.3f, false);
  std::atomic<std::size_t> looks{0};
  const auto whole = cluster_expert_shots(photos, [&] {
    ++looks;
    return false;
  });
  ASSERT_TRUE(whole.has_value()) << whole.error();
  ASSERT_FALSE(whole->stopped());
  EXPECT_EQ(whole->value(), cluster_expert_shots(photos).value());
  // Every row of the distance table asks, from whichever thread fills it.
  EXPECT_GE(looks.load(), photos.size() / 2);
  // The first look, one halfway and the very last one (a merge).
  for (const std::size_t at : {std::size_t{1}, looks.load() / 2, looks.load()}) {
    SCOPED_TRACE(at);
    std::atomic<std::size_t> calls{0};
    const auto stopped = cluster_expert_shots(photos, [&] { return ++calls >= at; });
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_TRUE(stopped->stopped());
  }
  // A grouping that cannot be made is refused with its reason, as before.
  std::vector<FastImageInfo> broken = photos;
  broken[0].dinov2.reset();
  const auto refused = cluster_expert_shots(broken, [] { return false; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kExpertClusteringNeedsDinov2);
}

}  // namespace
}  // namespace vorpix
