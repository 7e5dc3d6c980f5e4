/*
 * Runs the candidate search, ORB features, cross-checked matching and pair scoring on pictures
 * drawn in memory and on photo records without files. Pictures go from texture through shifted
 * into orb_features_from_gray, and the features then go to ransac_inlier_count or, as known
 * features, to score_candidate_pairs. The photos scored have paths that do not exist, so a score
 * can come only from known features. StopAt counts how often it is asked, which lets the stop
 * tests name the exact decode or pair where work ends.
 */
#include "backend/job/feature_match.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include <fmt/format.h>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

namespace vorpix {
namespace {

FastImageInfo photo(std::string path) {
  FastImageInfo f;
  f.path = std::move(path);
  return f;
}

FastImageInfo hashed(std::string path, std::string hash) {
  FastImageInfo f = photo(std::move(path));
  f.phash = f.dhash = f.whash = f.ahash = std::move(hash);
  return f;
}

bool candidates(const FastImageInfo& a, const FastImageInfo& b) {
  return !find_candidate_pairs({a, b}).pairs.empty();
}

TEST(CandidatePairs, HashesTimesAndFileNumbersEachMakeACandidate) {
  auto timed = [](const char* path, double t) {
    FastImageInfo f = photo(path);
    f.timestamp = t;
    return f;
  };
  struct Case {
    FastImageInfo a, b;
    bool expected;
    const char* why;
  };
  // The names x and y carry no digits, so the file number rule stays quiet in the hash and time
  // rows. Both limits are inclusive: 100 to 130 is 30 s and pairs, 1 to 7 is 6 apart and pairs.
  // The minus sign and past-f rows hold the same text on both sides: a hash that cannot be read
  // agrees with nothing, not even its equal.
  const Case cases[] = {
      {hashed("/a/x.jpg", "ffff0000ffff0000"), hashed("/b/y.jpg", "ffff0000ffff0000"), true,
       "equal hashes"},
      {hashed("/a/x.jpg", "ffffffffffffffff"), hashed("/b/y.jpg", "0000000000000000"), false,
       "opposite hashes"},
      {hashed("/a/x.jpg", "+ffff0000ffff0000"), hashed("/b/y.jpg", "ffff0000ffff0000"), true,
       "leading plus"},
      {hashed("/a/x.jpg", "-ffff0000ffff0000"), hashed("/b/y.jpg", "-ffff0000ffff0000"), false,
       "minus sign"},
      {hashed("/a/x.jpg", "fffg0000ffff0000"), hashed("/b/y.jpg", "fffg0000ffff0000"), false,
       "letter past f"},
      {hashed("/a/x.jpg", ""), hashed("/b/y.jpg", ""), false, "empty hashes"},
      {timed("/a/x.jpg", 100.0), timed("/b/y.jpg", 130.0), true, "30 s apart"},
      {timed("/a/x.jpg", 100.0), timed("/b/y.jpg", 130.5), false, "30.5 s apart"},
      {photo("/a/IMG_0001.JPG"), photo("/b/IMG_0007.JPG"), true, "numbers 6 apart"},
      {photo("/a/IMG_0001.JPG"), photo("/b/IMG_0008.JPG"), false, "numbers 7 apart"},
      {photo("/a/IMG_0001.JPG"), photo("/b/img_0002.jpg"), false, "prefix case differs"},
      {photo("/a/DSC_0001.JPG"), photo("/b/DSC_0002 (1).JPG"), false, "no trailing digits"},
      {photo("/a/0001.jpg"), photo("/b/0003.jpg"), true, "empty prefixes"},
      {photo("/a/IMG_99999999999999999999.jpg"), photo("/b/IMG_99999999999999999998.jpg"), false,
       "numbers past 64 bits"},
  };
  for (const auto& c : cases) EXPECT_EQ(candidates(c.a, c.b), c.expected) << c.why;
}

TEST(CandidatePairs, OrderAndFlags) {
  EXPECT_TRUE(find_candidate_pairs({}).pairs.empty());
  EXPECT_TRUE(find_candidate_pairs({photo("/a/IMG_1.jpg")}).pairs.empty());
  const auto c = find_candidate_pairs(
      {photo("/a/IMG_1.jpg"), photo("/a/other.jpg"), photo("/a/IMG_2.jpg"), photo("/a/IMG_3.jpg")});
  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(c.pairs, (std::vector<P>{{0, 2}, {0, 3}, {2, 3}}));
  EXPECT_EQ(c.needs_features, (std::vector<bool>{true, false, true, true}));
}

// A textured grey picture; the same seed gives the same picture.
GrayImage texture(std::uint32_t w, std::uint32_t h, unsigned seed) {
  cv::Mat m(static_cast<int>(h), static_cast<int>(w), CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(m, m, cv::Size(5, 5), 1.5);
  // Corners start below w - 40 and sides stay below 40, so a rectangle ends at w - 41 + 39 = w - 2
  // at the latest. Both picture sides must therefore exceed 40.
  for (int i = 0; i < 60; ++i) {
    cv::rectangle(
        m,
        cv::Rect(rng.uniform(0, static_cast<int>(w) - 40), rng.uniform(0, static_cast<int>(h) - 40),
                 rng.uniform(10, 40), rng.uniform(10, 40)),
        cv::Scalar(rng.uniform(0, 256)), cv::FILLED);
  }
  GrayImage g{w, h, std::vector<std::uint8_t>(m.datastart, m.dataend)};
  return g;
}

GrayImage shifted(const GrayImage& g, double dx, double dy) {
  cv::Mat src(static_cast<int>(g.height), static_cast<int>(g.width), CV_8UC1,
              const_cast<std::uint8_t*>(g.pixels.data()));
  cv::Mat out;
  // Without WARP_INVERSE_MAP the matrix maps source to result: content moves right by dx and down
  // by dy, and a negative dy moves it up. The reflected border fills the uncovered strip with
  // picture content, where a black band would add an edge.
  const cv::Mat t = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  cv::warpAffine(src, out, t, src.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return GrayImage{g.width, g.height, std::vector<std::uint8_t>(out.datastart, out.dataend)};
}

TEST(OrbFeatures, DetectorSeesAtMost800PixelsAndNothingBelow32) {
  EXPECT_FALSE(
      orb_features_from_gray(GrayImage{20, 2000, std::vector<std::uint8_t>(40000, 7)}).value());
  // 64 by 64 passes the 32 pixel limit, so the missing keypoints decide here. value() throws on an
  // error text, so an OpenCV failure cannot pass for "nothing".
  EXPECT_FALSE(
      orb_features_from_gray(GrayImage{64, 64, std::vector<std::uint8_t>(4096, 7)}).value())
      << "a flat picture has no keypoints";
  // The bounds are the sides of the image the detector works on, which is where keypoint positions
  // are measured: 1365 * 800 / 2048 = 533.2 is cut to 533, while 800 by 600 stays as it is.
  const struct {
    std::uint32_t w, h;
    float max_x, max_y;
  } sizes[] = {{2048, 1365, 800, 533}, {1078, 700, 799, 519}, {800, 600, 800, 600}};
  for (const auto& s : sizes) {
    auto f = orb_features_from_gray(texture(s.w, s.h, 5));
    ASSERT_TRUE(f && *f) << s.w;
    EXPECT_LE((*f)->points.size(), 500u);
    EXPECT_EQ((*f)->descriptors.rows, static_cast<int>((*f)->points.size()));
    float mx = 0, my = 0;
    for (const auto& p : (*f)->points) {
      mx = std::max(mx, p.x);
      my = std::max(my, p.y);
    }
    EXPECT_LT(mx, s.max_x) << s.w;
    EXPECT_LT(my, s.max_y) << s.w;
    EXPECT_GT(mx, s.max_x * 0.8f) << s.w << ": keypoints spread over the whole detected image";
  }
}

TEST(OrbFeatures, TheSameSceneVerifiesAndAnUnrelatedOneDoesNot) {
  const GrayImage a = texture(1000, 700, 11);
  auto fa = orb_features_from_gray(a);
  // The 1000 pixel width is shrunk by 0.8 before detection, so 12 right and 7 up become 9.6 and
  // 5.6 between the keypoints, a translation that a homography can express.
  auto fb = orb_features_from_gray(shifted(a, 12, -7));
  auto fc = orb_features_from_gray(texture(1000, 700, 99));
  ASSERT_TRUE(fa && *fa && fb && *fb && fc && *fc);
  auto same = ransac_inlier_count(**fa, **fb);
  ASSERT_TRUE(same);
  ASSERT_TRUE(*same);
  EXPECT_GE(**same, 80u);
  auto other = ransac_inlier_count(**fa, **fc);
  ASSERT_TRUE(other);
  EXPECT_LT(other->value_or(0), 30u);
}

TEST(OrbFeatures, FewerThanEightMatchesGiveNothing) {
  auto f = orb_features_from_gray(texture(800, 600, 4));
  ASSERT_TRUE(f && *f);
  OrbFeatures seven;
  // Cross-checking keeps at most one match per query row, so seven rows stay below eight matches
  // whatever their distances. The points are cut alike because row and point share an index.
  seven.descriptors = (*f)->descriptors.rowRange(0, 7).clone();
  seven.points.assign((*f)->points.begin(), (*f)->points.begin() + 7);
  auto n = ransac_inlier_count(seven, **f);
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);
}

// Descriptors whose bytes come from a small set, so that many distances tie
// and repeated rows occur: the choices among equals are what must agree.
cv::Mat descriptors(int rows, int cols, std::vector<std::uint8_t> alphabet, unsigned seed) {
  std::mt19937 rng(seed);
  cv::Mat m(rows, cols, CV_8UC1);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) m.at<std::uint8_t>(r, c) = alphabet[rng() % alphabet.size()];
  }
  return m;
}

TEST(CrossCheckedMatch, EqualsOpenCvsCrossCheckingMatcherIncludingTies) {
  const std::vector<std::uint8_t> any_byte = [] {
    std::vector<std::uint8_t> v(256);
    for (int i = 0; i < 256; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return v;
  }();
  // Bytes from 0x00, 0x01 and 0x03 differ by at most 2 bits, so 32 of them give distances of 0 to
  // 64 and many ties. In the 1 by 25 case every train row picks the sole query row, which keeps
  // one of them: one match.
  const struct {
    int query, train, cols;
    std::vector<std::uint8_t> alphabet;
  } cases[] = {
      {500, 500, 32, any_byte},            // the detector's full count
      {300, 420, 32, {0x00, 0x01, 0x03}},  // few distances: ties everywhere
      {40, 40, 32, {0x00, 0xff}},          // repeated rows
      {1, 25, 32, {0x00, 0x01, 0x03}},    {25, 1, 32, {0x00, 0x01, 0x03}},
      {60, 70, 16, {0x00, 0x01, 0x03}},  // other widths go to OpenCV
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.query << " x " << c.train << ", " << c.cols << " bytes");
    const cv::Mat query = descriptors(c.query, c.cols, c.alphabet, seed++);
    const cv::Mat train = descriptors(c.train, c.cols, c.alphabet, seed++);
    std::vector<cv::DMatch> want;
    cv::BFMatcher(cv::NORM_HAMMING, true).match(query, train, want);
    const std::vector<cv::DMatch> got = job_internal::cross_checked_hamming_match(query, train);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].queryIdx, want[i].queryIdx) << i;
      EXPECT_EQ(got[i].trainIdx, want[i].trainIdx) << i;
      EXPECT_EQ(got[i].imgIdx, want[i].imgIdx) << i;
      EXPECT_EQ(got[i].distance, want[i].distance) << i;
    }
  }
}

// Six photos of one textured scene, each shifted a little further, whose
// features are known: their paths do not exist, so a decode would fail and
// leave the photo out.
struct KnownShifts {
  std::vector<FastImageInfo> photos;
  // Goes by photo position like photos. The outer optional says whether the features are known,
  // the inner one whether the picture had any.
  std::vector<std::optional<std::optional<OrbFeatures>>> known;
};

KnownShifts six_known_shifts() {
  const GrayImage base = texture(900, 600, 21);
  KnownShifts out;
  for (int i = 0; i < 6; ++i) {
    out.photos.push_back(photo("/nowhere/IMG_" + std::to_string(i) + ".jpg"));
    out.known.emplace_back(*orb_features_from_gray(shifted(base, 3.0 * i, 2.0 * i)));
  }
  return out;
}

TEST(PairScores, SpreadingTheWorkChangesNothingAndKnownFeaturesAreNotDecoded) {
  auto [photos, known] = six_known_shifts();
  photos.push_back(photo("/nowhere/IMG_6.jpg"));  // no known features, no file
  const CandidatePairs candidates = find_candidate_pairs(photos);
  // Numbers 0 to 6 are at most 6 apart, so all seven photos pair up: 7 * 6 / 2 = 21. known still
  // has six slots, so the seventh photo must be decoded, which fails, and 6 * 5 / 2 = 15 pairs
  // remain to score.
  ASSERT_EQ(candidates.pairs.size(), 21u);

  const PairScores one = score_candidate_pairs(photos, candidates, known, sequential_runner());
  const IndexedRunner threads = [](std::size_t n, const std::function<void(std::size_t)>& body) {
    std::vector<std::thread> pool;
    // Starts the last index first, the reverse of the sequential runner, each thread with its own
    // copy of i. Joining before the return is what an IndexedRunner promises: all bodies have
    // finished.
    for (std::size_t i = n; i-- > 0;) pool.emplace_back(body, i);
    for (auto& t : pool) t.join();
  };
  const PairScores many = score_candidate_pairs(photos, candidates, known, threads);
  EXPECT_EQ(one, many);
  EXPECT_EQ(one.size(), 15u) << "every pair of the six known photos, none with the seventh";
  for (const auto& [pair, n] : one) {
    EXPECT_LT(pair.second, 6u);
    EXPECT_GE(n, 1u);
  }
}

// A stop predicate that answers true from its at-th call on (never with 0),
// counting its calls; safe on several threads.
struct StopAt {
  std::size_t at = 0;
  // Shared between copies, so a test can read from its own StopAt how often a copy handed to the
  // code was asked.
  std::shared_ptr<std::atomic<std::size_t>> calls = std::make_shared<std::atomic<std::size_t>>(0);
  bool operator()() const {
    const std::size_t n = ++*calls;
    return at != 0 && n >= at;
  }
};

TEST(CandidatePairs, AStopAnswersNothing) {
  std::vector<FastImageInfo> photos;
  for (int i = 0; i < 40; ++i) photos.push_back(photo(fmt::format("/s/IMG_{:04}.JPG", i)));
  const CandidatePairs all = find_candidate_pairs(photos);
  ASSERT_FALSE(all.pairs.empty());
  const auto never = find_candidate_pairs(photos, StopAt{});
  ASSERT_FALSE(never.stopped());
  EXPECT_EQ(never.value().pairs, all.pairs);
  // The first look, and the one after the last photo but one: the search
  // looks between photos.
  for (const std::size_t at : {std::size_t{1}, photos.size() - 1}) {
    const StopAt stop{at};
    // The last photo has no later ones to pair with, so 40 photos give 39 looks. A stop at the
    // 39th still discards all pairs found, and nothing is asked after it.
    EXPECT_TRUE(find_candidate_pairs(photos, stop).stopped()) << at;
    EXPECT_EQ(stop.calls->load(), at);
  }
  EXPECT_EQ(pairs_worth_verifying(photos, all, StopAt{}).value().pairs,
            pairs_worth_verifying(photos, all).pairs);
  // The list holds only 219 pairs (39 + 38 + 37 + 36 + 35 + 34), yet even a list this short must
  // be looked at once.
  EXPECT_TRUE(pairs_worth_verifying(photos, all, StopAt{1}).stopped());
}

TEST(PairScores, AStopPassesOverTheRemainingDecodesAndPairs) {
  const auto [photos, known] = six_known_shifts();
  const CandidatePairs pairs = find_candidate_pairs(photos);
  ASSERT_EQ(pairs.pairs.size(), 15u);
  const PairScores all = score_candidate_pairs(photos, pairs, known, sequential_runner());
  ASSERT_EQ(all.size(), 15u);
  // Three more photos to decode (their files do not exist); the gate sees
  // each decode that is begun.
  std::vector<FastImageInfo> more = photos;
  for (int i = 6; i < 9; ++i) more.push_back(photo("/nowhere/IMG_" + std::to_string(i) + ".jpg"));
  const CandidatePairs more_pairs = find_candidate_pairs(more);

  struct Case {
    const char* name;
    bool decodes;
    std::size_t at;
    std::size_t decodes_begun;
  };
  // Known photos take no look. With at 3, the first two looks let IMG_6 and IMG_7 through to the
  // gate and the third stops before IMG_8, hence two decodes begun. Without decodes the looks fall
  // on the pairs: at 15, fourteen pairs are done and the answer is still Stopped.
  const Case cases[] = {
      {"before the first decode", true, 1, 0}, {"after two decodes", true, 3, 2},
      {"before the first pair", false, 1, 0},  {"halfway through the pairs", false, 8, 0},
      {"at the last pair", false, 15, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t begun = 0;
    const DecodeGate gate = [&](const std::filesystem::path&) {
      ++begun;
      // An empty pointer still means "go ahead", with nothing held; a refusal would be the error
      // text instead.
      return std::shared_ptr<void>();
    };
    const auto got = c.decodes ? score_candidate_pairs(more, more_pairs, known, sequential_runner(),
                                                       gate, StopAt{c.at})
                               : score_candidate_pairs(photos, pairs, known, sequential_runner(),
                                                       gate, StopAt{c.at});
    EXPECT_TRUE(got.stopped());
    EXPECT_EQ(begun, c.decodes_begun);
  }
  const auto never = score_candidate_pairs(photos, pairs, known, sequential_runner(), {}, StopAt{});
  ASSERT_FALSE(never.stopped());
  EXPECT_EQ(never.value(), all);
}

}  // namespace
}  // namespace vorpix
