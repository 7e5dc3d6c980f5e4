// The pairs the job leaves unverified change no group: many generated
// folders grouped with every candidate verified and with only the pairs
// worth verifying, by the job's grouping and by regroups at other settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/job/feature_match.h"
#include "backend/job/grouping_phase.h"
#include "backend/session/regroup.h"
#include "core/shot_clustering.h"

namespace vorpix {
namespace {

constexpr double kDayStart = 1714550400.0;  // 2024-05-01T08:00:00Z

std::string hex(std::uint64_t v) {
  return fmt::format("{:016x}", v);
}

// Where a photo's capture time comes from, as the grouping reads it: the
// EXIF date-time text first, else `timestamp`, else the file time.
enum class TimeSource { exif, timestamp, file, none };

// A capture time as whole seconds after kDayStart and microseconds, so that
// the EXIF text and the number say exactly the same instant; `nudge` moves a
// number one representable step up or down (the text cannot say that).
struct Instant {
  long seconds = 0;
  long micros = 0;
  int nudge = 0;
};

void set_time(FastImageInfo& p, TimeSource source, Instant at) {
  double t = kDayStart + static_cast<double>(at.seconds) + static_cast<double>(at.micros) / 1e6;
  if (at.nudge != 0)
    t = std::nextafter(t, at.nudge > 0 ? std::numeric_limits<double>::infinity() : 0.0);
  switch (source) {
    case TimeSource::exif: {
      if (!p.exif_summary) p.exif_summary = ExifSummary{};
      const long s = 8 * 3600 + at.seconds;
      p.exif_summary->datetime =
          fmt::format("2024-05-{:02}T{:02}:{:02}:{:02}.{:06}Z", 1 + s / 86400, s / 3600 % 24,
                      s / 60 % 60, s % 60, at.micros);
      p.mtime = t + 77.0;  // a file time that the EXIF time overrides
      break;
    }
    case TimeSource::timestamp:
      p.timestamp = t;
      break;
    case TimeSource::file:
      p.mtime = t;
      break;
    case TimeSource::none:
      break;
  }
}

std::vector<float> unit(std::vector<float> v) {
  double sq = 0.0;
  for (float x : v) sq += static_cast<double>(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(sq));
  return v;
}

// A folder of photos around a few moments exactly 1800 s apart (and one far
// off), each taken at the moment itself, a microsecond or one step either
// side of it, or up to a minute after; times from EXIF, the file or nowhere;
// names in sequence (some as a returned photo is renamed), a few looks with
// exact duplicates, and now and then an absurd stored histogram.
std::vector<FastImageInfo> random_folder(std::mt19937_64& rng, std::size_t n) {
  const auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
  const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  const long moments[] = {0, 1800, 3600, 5400, 1700, 20000};
  const Instant offsets[] = {{0, 0, 0},      {0, 0, 0},  {0, 1, 0},      {-1, 999999, 0},
                             {0, 0, 1},      {0, 0, -1}, {0, 0, 0},      {1, 0, 0},
                             {0, 250000, 0}, {30, 0, 0}, {61, 500000, 0}};
  const TimeSource sources[] = {TimeSource::exif, TimeSource::file, TimeSource::file,
                                TimeSource::timestamp, TimeSource::none};
  // One source for the whole folder most of the time, as a camera gives.
  const int mixed = chance(40);
  const TimeSource folder_source = pick(sources);
  const std::uint64_t looks[] = {rng(), rng(), rng(), rng()};
  const std::vector<float> hists[] = {unit({1, 2, 3, 4}), unit({1, 2, 3, 5}), unit({4, 1, 0, 1}),
                                      unit({0, 0, 1, 3})};
  const char* prefixes[] = {"IMG_", "IMG_", "IMG_", "DSC_"};

  std::vector<FastImageInfo> photos;
  std::set<std::string> taken;  // a folder never holds two files of one path
  std::uint64_t number = 100;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && chance(8)) {  // an exact duplicate, maybe at another time
      FastImageInfo copy = photos[rng() % photos.size()];
      copy.path = fmt::format("/shoot/copy_{}.jpg", i);
      taken.insert(copy.path);
      if (chance(50)) {
        copy.exif_summary.reset();
        copy.timestamp.reset();
        set_time(
            copy, TimeSource::file,
            {pick(moments) + static_cast<long>(rng() % 3), 0, static_cast<int>(rng() % 3) - 1});
      }
      photos.push_back(std::move(copy));
      continue;
    }
    FastImageInfo p;
    number += chance(70) ? 1 : 1 + rng() % 8;
    if (chance(6)) {
      p.path = fmt::format("/shoot/scene-{}x.jpg", i);  // no file number
    } else if (chance(8)) {  // as a photo that came back under a numbered name
      const std::uint64_t stem = number - rng() % 3;
      for (std::uint64_t k = 1 + rng() % 2; p.path.empty() || taken.contains(p.path); ++k)
        p.path = fmt::format("/shoot/IMG_{:04}_{}.jpg", stem, k);
    } else {
      p.path = fmt::format("/shoot/{}{:04}.jpg", pick(prefixes), number);
      if (taken.contains(p.path)) p.path = fmt::format("/shoot/IMG_{:04}.jpg", ++number);
    }
    taken.insert(p.path);
    const std::size_t look = rng() % 5;  // 4: a look of its own
    const std::uint64_t base = look < 4 ? looks[look] : rng();
    std::optional<std::string>* kinds[] = {&p.phash, &p.dhash, &p.whash, &p.ahash};
    for (auto* kind : kinds) {
      std::uint64_t h = base;
      for (int flips = static_cast<int>(rng() % 16); flips > 0 && chance(70); --flips)
        h ^= 1ull << (rng() % 64);
      if (chance(95)) *kind = hex(h);
    }
    const Instant offset = pick(offsets);
    set_time(p, mixed ? pick(sources) : folder_source,
             {pick(moments) + offset.seconds, offset.micros, offset.nudge});
    if (chance(35)) {
      if (!p.exif_summary) p.exif_summary = ExifSummary{};
      p.exif_summary->camera = chance(80) ? "Body A" : "Body B";
      p.exif_summary->lens = "L1";
      p.exif_summary->focal_length = chance(50) ? "50mm" : "70mm";
      p.exif_summary->aperture = "f/2.8";
    }
    if (chance(30)) {
      p.quality = QualityInfo{};
      p.quality->auto_reject = chance(15);
      p.quality->quality_score = chance(50) ? 80.0 : 40.0;
    }
    if (chance(75)) p.color_hist = look < 4 ? hists[look] : pick(hists);
    if (chance(3)) p.color_hist = std::vector<float>{30.0f, 40.0f, 20.0f, 10.0f};  // absurd
    photos.push_back(std::move(p));
  }
  return photos;
}

// Stands in for the ORB matching: a fixed count per pair of a folder, from
// nothing to far more than the grouping's highest step.
std::uint64_t stand_in_count(std::uint64_t folder_seed, std::size_t i, std::size_t j) {
  std::mt19937_64 r(folder_seed * 1000003u + i * 7919u + j);
  const std::uint64_t counts[] = {0, 2, 4, 5, 12, 29, 30, 60, 79, 80, 150};
  return counts[r() % std::size(counts)];
}

PairScores scores_of(const CandidatePairs& pairs, std::uint64_t seed) {
  PairScores out;
  for (const auto& [i, j] : pairs.pairs)
    if (const std::uint64_t n = stand_in_count(seed, i, j); n >= 1) out[{i, j}] = n;
  return out;
}

std::vector<std::vector<std::string>> images_of(const SessionState& s) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : s.groups) out.push_back(g.images);
  return out;
}

// The grouping settings of the start request and of a regroup: defaults,
// each side of the sparse-table threshold, the clamps, negative values and
// the i32 extremes a request may carry.
const std::int32_t kNear[] = {10, 0, 1, 5, 9, 11, 17, 18, -4, 2147483647, -2147483647 - 1};
const std::int32_t kFar[] = {6, 0, 3, 12, 50, -7};
const std::int32_t kSeconds[] = {300, 0, -60, 26, 900, 9000, 2147483647, -2147483647 - 1};

TEST(VerificationSkip, GroupsAreThoseOfEveryCandidateVerifiedAfterTheJobAndRegroups) {
  const std::filesystem::path nowhere =
      std::filesystem::temp_directory_path() / "vorpix-no-such-folder" / "shoot";
  std::mt19937_64 rng(4141);
  std::size_t candidates = 0, verified = 0, regroups = 0;
  for (int round = 0; round < 600; ++round) {
    const std::uint64_t seed = rng();
    const std::size_t n = 2 + rng() % 40;
    const std::vector<FastImageInfo> photos = random_folder(rng, n);
    SCOPED_TRACE(fmt::format("round {}, {} photos", round, n));

    const CandidatePairs all = find_candidate_pairs(photos);
    const CandidatePairs kept = pairs_worth_verifying(photos, all);
    candidates += all.pairs.size();
    verified += kept.pairs.size();

    std::vector<InfoRecord> records(photos.size());
    for (std::size_t i = 0; i < photos.size(); ++i) records[i].info = photos[i];
    StartRequest request;
    request.folder = nowhere.string();
    request.engine = "fast";
    request.prescreen_enabled = rng() % 2 == 0;
    request.threshold_near = kNear[rng() % std::size(kNear)];
    request.threshold_far = kFar[rng() % std::size(kFar)];
    request.near_seconds = kSeconds[rng() % std::size(kSeconds)];
    SCOPED_TRACE(fmt::format("job settings {} {} {}", request.threshold_near, request.threshold_far,
                             request.near_seconds));
    GroupingOutcome every = build_grouping(request, records, scores_of(all, seed), {});
    GroupingOutcome skipped = build_grouping(request, records, scores_of(kept, seed), {});
    ASSERT_EQ(images_of(skipped.session), images_of(every.session));

    // Now and then a photo came back from winners/losers under a numbered
    // name before the regroup: its file number and prefix change.
    std::optional<SessionState> a = std::move(every.session);
    std::optional<SessionState> b = std::move(skipped.session);
    std::vector<std::string> names;
    for (const auto& p : photos) names.push_back(p.path);
    for (std::size_t g = 0; g < a->groups.size(); ++g) {
      if (rng() % 100 >= 15) continue;
      // The first free numbered name, as the transfer takes it.
      const std::string from = a->groups[g].images.front();
      std::string to;
      for (int k = 1; to.empty() || std::find(names.begin(), names.end(), to) != names.end(); ++k)
        to = fmt::format("{}_{}.jpg", from.substr(0, from.rfind('.')), k);
      names.push_back(to);
      rename_returned_paths(*a, {{g, from, to}});
      rename_returned_paths(*b, {{g, from, to}});
    }
    for (int k = 0; k < 3; ++k) {
      RegroupRequest change;
      if (rng() % 4 != 0) change.threshold_near = kNear[rng() % std::size(kNear)];
      if (rng() % 4 != 0) change.threshold_far = kFar[rng() % std::size(kFar)];
      if (rng() % 4 != 0) change.near_seconds = kSeconds[rng() % std::size(kSeconds)];
      const auto cluster = [](const std::vector<FastImageInfo>& p, const ClusterOptions& o) {
        return cluster_shots(p, o);
      };
      ASSERT_TRUE(regroup_session(a, photos, change, cluster).has_value());
      ASSERT_TRUE(regroup_session(b, photos, change, cluster).has_value());
      SCOPED_TRACE(
          fmt::format("regroup {} {} {}", a->threshold_near, a->threshold_far, a->near_seconds));
      ASSERT_EQ(images_of(*b), images_of(*a));
      ++regroups;
    }
  }
  // The folders leave a fair share unverified, or this proves little.
  EXPECT_GT(candidates, 20000u);
  EXPECT_LT(verified * 10, candidates * 9) << verified << " of " << candidates;
  EXPECT_GT(verified * 4, candidates) << verified << " of " << candidates;
  EXPECT_EQ(regroups, 1800u);
}

FastImageInfo alike(const std::string& name, std::optional<double> time) {
  FastImageInfo p;
  p.path = "/shoot/" + name;
  p.phash = p.dhash = p.whash = p.ahash = hex(0x0123456789abcdefull);
  p.color_hist = unit({1, 2, 3, 4});
  p.mtime = time;
  return p;
}

TEST(VerificationSkip, WhichPairsAreLeftOutAndWhichPhotosAreDecoded) {
  struct Case {
    std::optional<double> a, b;
    bool verified;
    const char* why;
  };
  const double t = kDayStart;
  const Case cases[] = {
      {t, t + 1800.0, true, "exactly 1800 s apart: the count is read"},
      {t, std::nextafter(t + 1800.0, 0.0), true, "just under 1800 s"},
      {t, std::nextafter(t + 1800.0, 1e12), false, "one step over 1800 s"},
      {t, t + 6 * 3600.0, false, "hours apart"},
      {t, std::nullopt, true, "one time unknown, one segment"},
  };
  for (const auto& c : cases) {
    const std::vector<FastImageInfo> photos{alike("a.jpg", c.a), alike("b.jpg", c.b)};
    const CandidatePairs all = find_candidate_pairs(photos);
    ASSERT_EQ(all.pairs.size(), 1u) << c.why;
    const CandidatePairs kept = pairs_worth_verifying(photos, all);
    EXPECT_EQ(kept.pairs.size(), c.verified ? 1u : 0u) << c.why;
    EXPECT_EQ(kept.needs_features, std::vector<bool>(2, c.verified)) << c.why;
  }

  // A photo without a time joins the first segment (it counts as 0), so its
  // pair with a photo of a later segment is never compared.
  {
    const std::vector<FastImageInfo> photos{alike("a.jpg", t), alike("b.jpg", t + 7200.0),
                                            alike("c.jpg", std::nullopt)};
    const CandidatePairs kept = pairs_worth_verifying(photos, find_candidate_pairs(photos));
    EXPECT_EQ(kept.pairs, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}}));
    EXPECT_EQ(kept.needs_features, (std::vector<bool>{true, false, true}));
  }

  // More than 1800 s apart in one segment (a photo between them): the
  // count is not read. With absurd stored histograms half the similarity
  // could still pass the sparse table's floor, and the count is kept.
  {
    std::vector<FastImageInfo> photos{alike("a.jpg", t), alike("b.jpg", t + 2000.0),
                                      alike("c.jpg", t + 1000.0)};
    using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(pairs_worth_verifying(photos, find_candidate_pairs(photos)).pairs,
              (Pairs{{0, 2}, {1, 2}}));
    photos[0].color_hist = photos[1].color_hist = std::vector<float>{30.0f, 40.0f, 0.0f, 0.0f};
    photos[2].color_hist.reset();
    EXPECT_EQ(pairs_worth_verifying(photos, find_candidate_pairs(photos)).pairs,
              (Pairs{{0, 1}, {0, 2}, {1, 2}}));
  }

  // Neighbours by file number from one camera whose looks disagree: without
  // times their similarity stays below 0.45 under every setting; 30 s apart
  // a long time scale lifts it past, and the count is read.
  {
    std::vector<FastImageInfo> photos{alike("IMG_0001.jpg", std::nullopt),
                                      alike("IMG_0002.jpg", std::nullopt)};
    photos[1].phash = photos[1].dhash = photos[1].whash = photos[1].ahash =
        hex(~0x0123456789abcdefull);
    photos[1].color_hist = unit({4, 3, 0, 0});
    for (auto& p : photos) {
      p.exif_summary = ExifSummary{};
      p.exif_summary->camera = "Body A";
    }
    const CandidatePairs all = find_candidate_pairs(photos);
    ASSERT_EQ(all.pairs.size(), 1u);
    EXPECT_TRUE(pairs_worth_verifying(photos, all).pairs.empty());
    photos[0].mtime = t;
    photos[1].mtime = t + 30.0;
    EXPECT_EQ(pairs_worth_verifying(photos, all).pairs.size(), 1u);
  }

  // Two photos 10 s apart whose looks disagree: their file numbers do not
  // match at first, so their similarity stays below 0.45 at every time
  // scale. One of them comes back under a numbered name that matches the
  // other's, and at a long time scale the sequence term lifts them past
  // 0.45: their count then decides whether a regroup joins them, so it is
  // verified.
  {
    std::vector<FastImageInfo> photos{alike("IMG_0042.jpg", std::nullopt),
                                      alike("IMG_0042_2.jpg", std::nullopt)};
    photos[0].timestamp = kDayStart;
    photos[1].timestamp = kDayStart + 10.0;
    photos[1].phash = photos[1].dhash = photos[1].whash = photos[1].ahash =
        hex(~0x0123456789abcdefull);
    photos[0].color_hist = unit({1, 0, 0, 0});
    photos[1].color_hist = unit({3, 0, 0, 9.539392f});  // a cosine of 0.3
    for (auto& p : photos) {
      p.exif_summary = ExifSummary{};
      p.exif_summary->camera = "Body A";
      p.exif_summary->lens = "L1";
    }
    const CandidatePairs all = find_candidate_pairs(photos);
    ASSERT_EQ(all.pairs.size(), 1u);
    const CandidatePairs kept = pairs_worth_verifying(photos, all);
    ASSERT_EQ(kept.pairs.size(), 1u);

    std::vector<InfoRecord> records(2);
    for (std::size_t i = 0; i < 2; ++i) records[i].info = photos[i];
    StartRequest request;
    request.folder = (std::filesystem::temp_directory_path() / "vorpix-no-such-folder").string();
    request.engine = "fast";
    // The regroup joins them with their count, and only with it.
    for (const std::uint64_t count : {80, 0}) {
      SCOPED_TRACE(count);
      PairScores counts;
      if (count) counts[{0, 1}] = count;
      std::optional<SessionState> session = build_grouping(request, records, counts, {}).session;
      ASSERT_EQ(session->groups.size(), 2u);
      const std::size_t first = session->groups[0].images[0] == photos[0].path ? 0 : 1;
      rename_returned_paths(*session, {{first, photos[0].path, "/shoot/IMG_0042_1.jpg"}});
      RegroupRequest change;
      change.near_seconds = 2147483647;
      ASSERT_TRUE(regroup_session(session, photos, change,
                                  [](const std::vector<FastImageInfo>& p, const ClusterOptions& o) {
                                    return cluster_shots(p, o);
                                  })
                      .has_value());
      EXPECT_EQ(session->groups.size(), count ? 1u : 2u);
    }
  }
}

}  // namespace
}  // namespace vorpix
