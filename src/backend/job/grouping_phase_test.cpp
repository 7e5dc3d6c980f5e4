/*
 * Checks the grouping helpers on small literal inputs, then builds whole sessions from four
 * synthetic photo records and inspects the outcome. No image files are needed, because the records
 * carry ready-made hashes, times and quality values. The session tests start from the same records
 * and change only the reject flags, reasons or companions they are about. Groups are looked up by
 * a photo they hold, so the tests do not depend on the order in which clusters come out.
 */
#include "backend/job/grouping_phase.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorpix {
namespace {

TEST(GroupingHelpers, FileSequenceNumbers) {
  // In ".12" the leading dot starts no extension, so the digits belong to the stem. "a.b.17.tar"
  // loses only ".tar" and ends in 17. The two 21-digit names differ in value, not length: the
  // nines overflow 64 bits, the zeros with a 7 do not.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"/p/IMG_0042.JPG", 42},
      {"/p/DSC01234", 1234},
      {"/p/photo.jpg", std::nullopt},
      {"/p/IMG_12a.jpg", std::nullopt},
      {"/p/.12", 12},
      {"/p/IMG_999999999999999999999.jpg", std::nullopt},
      {"/p/IMG_000000000000000000007.jpg", 7},
      {"/p/a.b.17.tar", 17},
      {"0005.jpg", 5},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(file_sequence_number(path), expected) << path;
}

TEST(GroupingHelpers, GoodMatchesAreStrictlyBelowSixty) {
  EXPECT_TRUE(filter_good_matches({}).empty());
  // The fields are query index, train index and distance. The survivors have distances 59.9 and
  // 12.0 in that order, which shows that the filter does not sort.
  const std::vector<cv::DMatch> all = {{0, 5, 59.9f}, {1, 6, 60.0f}, {2, 7, 12.0f}, {3, 8, 61.0f}};
  const auto good = filter_good_matches(all);
  ASSERT_EQ(good.size(), 2u);
  EXPECT_EQ(good[0].queryIdx, 0);
  EXPECT_EQ(good[1].queryIdx, 2);
  EXPECT_EQ(good[1].trainIdx, 7);
}

TEST(GroupingHelpers, ClusterMapsTimeKeysCandidatesAndPaths) {
  // The repeated 4 must not create a second cluster or a second member.
  ClusterMap m = make_singleton_clusters({4, 7, 4});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[4], std::vector<std::size_t>{4});
  auto keys = collect_cluster_keys(m);
  // Sorted first because the map gives its keys in no fixed order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::size_t>{4, 7}));
  std::vector<std::size_t> target{4};
  append_cluster_members(target, {7, 9});
  EXPECT_EQ(target, (std::vector<std::size_t>{4, 7, 9}));
  auto members = collect_cluster_members(std::move(m));
  EXPECT_EQ(members.size(), 2u);

  // The photos cover the three sources of a time key: the first has both times and uses the
  // timestamp, the second has only an mtime, and the third has neither and gets 0.
  std::vector<FastImageInfo> photos(3);
  photos[0].timestamp = 5.0;
  photos[0].mtime = 9.0;
  photos[1].mtime = 3.0;
  // The positions are out of order on purpose; the result follows them and is not sorted by time.
  const auto keyed = group_time_keys({2, 0, 1}, photos);
  EXPECT_EQ(keyed, (std::vector<std::pair<double, std::size_t>>{{0.0, 2}, {5.0, 0}, {3.0, 1}}));

  EXPECT_EQ(collect_candidate_images({"a", "b", "c"}, {"b"}), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(collect_candidate_images({"a", "b"}, {"a", "b"}).empty());

  std::vector<InfoRecord> records(2);
  records[0].info.path = "/x/1.jpg";
  records[1].info.path = "/x/2.jpg";
  EXPECT_EQ(collect_all_paths(records), (std::vector<std::string>{"/x/1.jpg", "/x/2.jpg"}));
}

TEST(GroupingHelpers, ClusterOptionsFromTheRequest) {
  struct Case {
    std::int32_t near, far, seconds;
    double merge;
    std::size_t max_group;
    double scale;
  };
  // The first three rows lie within the accepted ranges, where the time scale is a fifth of the
  // seconds: 300 gives 60.0 and 26 gives 5.2. The last two show the limits: near -4 acts like 0
  // and 30 like 18, far -1 acts like 3 and 40 like 12, and negative seconds give the lowest scale,
  // 5.0.
  const Case cases[] = {{10, 6, 300, 0.4, 20, 60.0},
                        {0, 3, 25, 0.75, 14, 5.0},
                        {18, 12, 26, 0.1, 32, 5.2},
                        {-4, -1, -9, 0.75, 14, 5.0},
                        {30, 40, 3000, 0.1, 32, 600.0}};
  for (const auto& c : cases) {
    StartRequest r;
    r.threshold_near = c.near;
    r.threshold_far = c.far;
    r.near_seconds = c.seconds;
    const ClusterOptions o = fast_cluster_options(r, {});
    EXPECT_NEAR(o.merge_threshold, c.merge, 1e-12) << c.near;
    EXPECT_EQ(o.max_group_size, c.max_group) << c.far;
    EXPECT_NEAR(o.time_scale_seconds, c.scale, 1e-12) << c.seconds;
    EXPECT_TRUE(o.pair_scores.empty());
  }
  // Scores handed in must reach the options under the same pair of positions.
  EXPECT_EQ(fast_cluster_options(StartRequest{}, {{{0, 1}, 42}}).pair_scores.at({0, 1}), 42u);
}

// Three shots of one burst (same hashes, a second apart) and a distinct one
// an hour later.
std::vector<InfoRecord> burst_records() {
  std::vector<InfoRecord> records;
  for (int i = 0; i < 4; ++i) {
    InfoRecord r;
    const bool burst = i < 3;
    // Gives IMG_100, IMG_101 and IMG_102 for the burst and IMG_900 for the distinct photo.
    r.info.path = "/shoot/IMG_" + std::to_string(burst ? 100 + i : 900) + ".jpg";
    const std::string h = burst ? "f0f0f0f00f0f0f0f" : "0123456789abcdef";
    // The four hashes of a photo are equal, so the burst frames match on each kind of hash and the
    // last photo differs on each.
    r.info.phash = r.info.dhash = r.info.whash = r.info.ahash = h;
    r.info.mtime = burst ? 1000.0 + i : 9000.0;
    ExifSummary exif;
    exif.width = 6000;
    exif.height = 4000;
    exif.datetime = "2024-05-01T08:00:0" + std::to_string(i);
    r.info.exif_summary = exif;
    QualityInfo q;
    // Deliberately different from the EXIF size above, so a test can tell which source won in the
    // display data.
    q.width = 1365;
    q.height = 2048;
    q.quality_score = 80.0;
    q.auto_reject = false;
    r.info.quality = q;
    records.push_back(std::move(r));
  }
  return records;
}

// Returns a reference into the session, which therefore has to outlive it. A missing path throws,
// since there is no group to return and the test cannot go on.
const GroupState& group_with(const SessionState& s, const std::string& path) {
  for (const auto& g : s.groups) {
    if (std::find(g.images.begin(), g.images.end(), path) != g.images.end()) return g;
  }
  throw std::runtime_error("no group holds " + path);
}

TEST(BuildGrouping, RejectedMiddleFrameLeavesTheOthersToCompare) {
  auto records = burst_records();
  // The middle frame is rejected so that the remaining two are not neighbours; the first pair has
  // to skip over it.
  records[1].info.quality->auto_reject = true;  // no reason text
  records[0].companions = {"/shoot/IMG_100.CR3"};
  StartRequest request;
  request.folder = "/shoot";
  request.mode = "move";
  request.prescreen_enabled = true;
  request.prescreen_strength = "aggressive";
  // Keys are record positions: 0 and 1 are IMG_100 and IMG_101, 1 and 2 are IMG_101 and IMG_102.
  const PairScores scores = {{{0, 1}, 120}, {{1, 2}, 90}};
  const GroupingOutcome out =
      build_grouping(request, records, scores, {{"/shoot/bad.jpg", "broken"}});
  const SessionState& s = out.session;

  ASSERT_EQ(s.groups.size(), 2u);
  const GroupState& burst = group_with(s, "/shoot/IMG_100.jpg");
  // The rejected frame remains a member of its group; it is only kept out of the comparison.
  EXPECT_EQ(burst.images.size(), 3u);
  EXPECT_EQ(burst.left, "/shoot/IMG_100.jpg");
  EXPECT_EQ(burst.right, "/shoot/IMG_102.jpg");
  // Both remaining candidates are already on display as left and right, so nothing waits.
  EXPECT_TRUE(burst.pending.empty());
  EXPECT_EQ(burst.auto_rejected, std::vector<std::string>{"/shoot/IMG_101.jpg"});
  EXPECT_EQ(burst.losers, std::vector<std::string>{"/shoot/IMG_101.jpg"});
  // The record gave no reason, so the default text is used, both in the group and in the session.
  EXPECT_EQ(burst.auto_reject_reasons.at("/shoot/IMG_101.jpg"), "智能初筛");
  EXPECT_EQ(s.prescreen_reject_reasons.at("/shoot/IMG_101.jpg"), "智能初筛");
  EXPECT_FALSE(burst.finished);

  const GroupState& single = group_with(s, "/shoot/IMG_900.jpg");
  // A group of one has nothing to compare and is finished with its photo as the winner.
  EXPECT_EQ(single.winner, "/shoot/IMG_900.jpg");
  EXPECT_TRUE(single.finished && single.auto_selected);
  EXPECT_NE(single.id, burst.id);
  EXPECT_EQ(single.id.size(), 32u);

  EXPECT_EQ(s.folder, "/shoot");
  EXPECT_EQ(s.mode, "move");
  EXPECT_EQ(s.prescreen_strength, "aggressive");
  EXPECT_TRUE(s.prescreen_enabled);
  EXPECT_EQ(s.current_group, 0u);
  ASSERT_EQ(s.skipped.size(), 1u);
  EXPECT_EQ(s.companions.size(), 1u);
  EXPECT_EQ(s.companions.at("/shoot/IMG_100.jpg"), std::vector<std::string>{"/shoot/IMG_100.CR3"});
  // The verified counts travel by path, for a regroup.
  EXPECT_EQ(s.verified_pair_scores.at({"/shoot/IMG_100.jpg", "/shoot/IMG_101.jpg"}), 120u);
  // Pairs that involve the rejected frame are kept as well, so a regroup still has their counts.
  EXPECT_EQ(s.verified_pair_scores.size(), 2u);

  // Display data: EXIF values overlaid by the quality record's, then mtime.
  const nlohmann::json& meta = s.photo_meta.at("/shoot/IMG_100.jpg");
  // The quality record's 1365 replaces the EXIF width of 6000, while the datetime, set only in the
  // EXIF data here, comes through.
  EXPECT_EQ(meta.at("width"), 1365);
  EXPECT_EQ(meta.at("height"), 2048);
  EXPECT_EQ(meta.at("datetime"), "2024-05-01T08:00:00");
  EXPECT_EQ(meta.at("mtime"), 1000.0);
  // The camera was left unset, and null values are dropped instead of being passed on as null.
  EXPECT_FALSE(meta.contains("camera"));
  EXPECT_FALSE(meta.contains("dinov2_dim"));
  EXPECT_EQ(s.photo_meta.size(), 4u);

  EXPECT_EQ(out.previews.size(), 2u);
  EXPECT_EQ(out.all_paths.size(), 4u);
  // Paths follow the order of the records, whatever the grouping did with them.
  EXPECT_EQ(out.all_paths[3], "/shoot/IMG_900.jpg");
}

TEST(BuildGrouping, PrescreenOffIgnoresRejectsAndAllRejectedGroupsFinishEmpty) {
  auto records = burst_records();
  for (auto& r : records) {
    r.info.quality->auto_reject = true;
    r.info.quality->reject_reason = "主体失焦";
  }
  StartRequest request;
  // The reject flags remain in the records; only the request's switch decides whether they count.
  request.prescreen_enabled = false;
  GroupingOutcome off = build_grouping(request, records, {}, {});
  EXPECT_TRUE(off.session.prescreen_rejected.empty());
  for (const auto& g : off.session.groups) EXPECT_TRUE(g.auto_rejected.empty());

  request.prescreen_enabled = true;
  GroupingOutcome on = build_grouping(request, records, {}, {});
  EXPECT_EQ(on.session.prescreen_rejected.size(), 4u);
  // With the three burst frames rejected no candidate is left. The group must still be finished,
  // or it would wait for a choice that cannot be made, and it has no winner.
  const GroupState& burst = group_with(on.session, "/shoot/IMG_100.jpg");
  EXPECT_TRUE(burst.finished && burst.auto_selected);
  EXPECT_FALSE(burst.winner);
  EXPECT_EQ(burst.losers.size(), burst.images.size());
  // A reason given by the record is used in place of the default text.
  EXPECT_EQ(burst.auto_reject_reasons.at("/shoot/IMG_102.jpg"), "主体失焦");
}

TEST(BuildGrouping, NoPhotosGiveAnEmptySession) {
  StartRequest request;
  request.folder = "/empty";
  // With no records the clustering is never called, yet the request's settings still have to
  // arrive in the session.
  const GroupingOutcome out = build_grouping(request, {}, {}, {});
  EXPECT_TRUE(out.session.groups.empty());
  EXPECT_TRUE(out.previews.empty());
  EXPECT_TRUE(out.all_paths.empty());
  EXPECT_TRUE(out.session.photo_meta.empty());
  EXPECT_EQ(out.session.folder, "/empty");
}

}  // namespace
}  // namespace vorpix
