/*
 * Finds pairs of photos that may show the same shot and scores them by matching their image
 * features. A cheap pass over hashes, times and file numbers proposes pairs, and a second pass
 * drops those whose score could not change the grouping. For the rest, features are computed where
 * none were handed in, descriptors are matched both ways, and the matches that agree on one
 * homography are counted. Pairs and the needs_features flags refer to photos by index, so all
 * steps must be given the same photo list in the same order. Long steps can be stopped, and then
 * return Stopped instead of a partial result.
 */
#include "backend/job/feature_match.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/imaging/gray.h"
#include "backend/imaging/upright.h"
#include "backend/job/grouping_phase.h"
#include "core/shot_clustering.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

// Runs f and turns what it throws into an error text, so OpenCV failures do not escape to the
// caller. cv::Exception derives from std::exception and therefore has to be caught first, or its
// code would be lost.
template <typename F>
auto opencv_call(F&& f) -> std::expected<std::invoke_result_t<F>, std::string> {
  try {
    return f();
  } catch (const cv::Exception& e) {
    return std::unexpected(fmt::format("opencv error {}: {}", e.code, e.err));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("opencv call failed: {}", e.what()));
  }
}

// A hash text as a number below 2^64: hexadecimal digits of either case
// after one optional "+".
std::optional<std::uint64_t> parse_hash(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // An empty text or a lone "+" is no hash, rather than the hash 0, which would compare as a real
  // value.
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    unsigned d = 0;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // Looks at the top four bits before they are shifted out. Sixteen digits always fit; a
    // seventeenth is refused unless enough leading digits are zeros.
    if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

// What the candidate search reads of one photo, parsed once.
struct CandidateKey {
  std::array<std::optional<std::uint64_t>, 4> hashes;  // phash, dhash, whash, ahash
  std::optional<double> timestamp;
  // The number and prefix below mean something only when this is true.
  bool has_number = false;
  std::uint64_t number = 0;
  std::string prefix;
};

// The file name of a path text: the part after the last "/", the whole text
// when that part is empty.
std::string_view name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? path : name;
}

CandidateKey key_of(const FastImageInfo& info) {
  CandidateKey k;
  k.hashes = {parse_hash(info.phash), parse_hash(info.dhash), parse_hash(info.whash),
              parse_hash(info.ahash)};
  k.timestamp = info.timestamp;
  const std::string_view name = name_of(info.path);
  // The stem: without the last extension; a name whose only dot leads keeps it.
  std::string_view stem = name;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) stem = name.substr(0, dot);
  std::size_t digits = 0;
  // Counts digits back from the end of the stem: "IMG_0042.JPG" gives the prefix "IMG_" and the
  // number 42. A stem made of digits only has an empty prefix.
  while (digits < stem.size() && stem[stem.size() - 1 - digits] >= '0' &&
         stem[stem.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits > 0) {
    const std::string_view run = stem.substr(stem.size() - digits);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), n);
    // A run too long for 64 bits leaves the photo without a number, so it can still pair by hash
    // or time.
    if (ec == std::errc() && end == run.data() + run.size()) {
      k.has_number = true;
      k.number = n;
      k.prefix = std::string(stem.substr(0, stem.size() - digits));
    }
  }
  return k;
}

// In the order of CandidateKey::hashes.
constexpr std::array<double, 4> kHashWeights = {0.4, 0.3, 0.2, 0.1};

// Any one of three signs is enough: similar hashes, times at most 30 seconds apart, or close
// numbers behind an equal prefix.
bool is_candidate(const CandidateKey& a, const CandidateKey& b) {
  double weight = 0.0;
  double sum = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    // A hash missing on either side drops out of both sums, so dividing by the weight left keeps
    // the scale. With only phash on both sides and 16 bits differing, 0.4 * 0.75 / 0.4 = 0.75
    // passes; 22 differing bits still pass, 23 do not.
    if (!a.hashes[k] || !b.hashes[k]) continue;
    const int d = std::popcount(*a.hashes[k] ^ *b.hashes[k]);
    sum += kHashWeights[k] * std::max(0.0, 1.0 - static_cast<double>(d) / 64.0);
    weight += kHashWeights[k];
  }
  // The weight test comes first because photos with no hash in common would divide by zero.
  if (weight >= 1e-6 && sum / weight >= 0.65) return true;
  if (a.timestamp && b.timestamp && std::abs(*a.timestamp - *b.timestamp) <= 30.0) return true;
  if (a.has_number && b.has_number && a.prefix == b.prefix) {
    // The numbers are unsigned, so the smaller is taken from the larger to avoid wrapping. 7 and
    // 13 are close enough, 7 and 14 are not.
    const std::uint64_t gap = a.number > b.number ? a.number - b.number : b.number - a.number;
    if (gap <= 6) return true;
  }
  return false;
}

}  // namespace

CandidatePairs find_candidate_pairs(const std::vector<FastImageInfo>& photos) {
  // An empty StopRequested stands for a search nobody can stop, so the value is taken without a
  // check.
  return find_candidate_pairs(photos, StopRequested{}).value();
}

Stoppable<CandidatePairs> find_candidate_pairs(const std::vector<FastImageInfo>& photos,
                                               const StopRequested& stop) {
  const std::size_t n = photos.size();
  // Every photo is compared with every later one, 499,500 comparisons for 1000 photos. Parsing the
  // texts once up front keeps that loop to number work and short string compares.
  std::vector<CandidateKey> keys;
  keys.reserve(n);
  for (const auto& p : photos) keys.push_back(key_of(p));
  CandidatePairs out;
  out.needs_features.assign(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (stop_requested(stop)) return Stopped{};
    // Starting after i gives each pair once, lower index first, and leaves the list sorted.
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!is_candidate(keys[i], keys[j])) continue;
      out.pairs.emplace_back(i, j);
      out.needs_features[i] = true;
      out.needs_features[j] = true;
    }
  }
  return out;
}

CandidatePairs pairs_worth_verifying(const std::vector<FastImageInfo>& photos,
                                     const CandidatePairs& candidates) {
  return pairs_worth_verifying(photos, candidates, StopRequested{}).value();
}

Stoppable<CandidatePairs> pairs_worth_verifying(const std::vector<FastImageInfo>& photos,
                                                const CandidatePairs& candidates,
                                                const StopRequested& stop) {
  // Most candidates of a long shoot are alike photos taken hours apart: the
  // grouping halves their similarity, or cuts them into separate time
  // segments, without looking at their count (see MatchCountRelevance for
  // every rule it relies on). Matching them would be work nobody reads.
  const MatchCountRelevance relevance(photos);
  CandidatePairs out;
  // The flags are rebuilt from the kept pairs only, so a photo whose pairs were all dropped is not
  // decoded later.
  out.needs_features.assign(photos.size(), false);
  constexpr std::size_t kStride = 4096;  // a look costs far less than so many candidates
  for (std::size_t k = 0; k < candidates.pairs.size(); ++k) {
    // The first candidate asks too, so a stop made before the call is noticed before any work.
    if (k % kStride == 0 && stop_requested(stop)) return Stopped{};
    const auto [i, j] = candidates.pairs[k];
    if (!relevance.can_change_groups(i, j)) continue;
    out.pairs.emplace_back(i, j);
    out.needs_features[i] = true;
    out.needs_features[j] = true;
  }
  return out;
}

std::expected<std::optional<OrbFeatures>, std::string> orb_features_from_gray(
    const GrayImage& gray) {
  // Too small a picture is a valid answer without features, not an error. The error text is kept
  // for failures inside OpenCV.
  if (gray.width < 32 || gray.height < 32) return std::optional<OrbFeatures>{};
  return opencv_call([&]() -> std::optional<OrbFeatures> {
    // Borrows the pixels of gray without copying; they are only read here, which makes the
    // const_cast acceptable.
    cv::Mat image(static_cast<int>(gray.height), static_cast<int>(gray.width), CV_8UC1,
                  const_cast<std::uint8_t*>(gray.pixels.data()));
    const double longer = static_cast<double>(std::max(gray.width, gray.height));
    cv::Mat detect_on = image;
    // Detection runs on at most 800 pixels: 2048 x 1365 is scaled by 0.390625 to 800 x 533. The
    // points keep the coordinates of the shrunk picture.
    if (longer > 800.0) {
      const double scale = 800.0 / longer;
      auto side = [&](std::uint32_t v) {
        double s = std::trunc(static_cast<double>(v) * scale);
        // A very long, thin picture could truncate to a side of 0, which resize refuses.
        s = std::clamp(s, 1.0, static_cast<double>(std::numeric_limits<std::int32_t>::max()));
        return static_cast<int>(s);
      };
      cv::resize(image, detect_on, cv::Size(side(gray.width), side(gray.height)), 0, 0,
                 cv::INTER_AREA);
    }
    // Up to 500 points. The value 2 for WTA_K makes each descriptor bit a comparison of two
    // points, which is what plain Hamming distance needs; 3 or 4 would call for NORM_HAMMING2.
    cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    orb->detectAndCompute(detect_on, cv::noArray(), keypoints, descriptors, false);
    // Fewer than eight rows could never give the eight matches that ransac_inlier_count asks for.
    if (descriptors.empty() || descriptors.rows < 8) return std::nullopt;
    OrbFeatures f;
    f.points.reserve(keypoints.size());
    // Point r belongs to descriptor row r. Matches carry row numbers, so reordering or filtering
    // one without the other would pair the wrong points.
    for (const auto& kp : keypoints) f.points.push_back(kp.pt);
    if (f.points.size() < 8) return std::nullopt;
    f.descriptors = descriptors;
    return f;
  });
}

std::expected<std::optional<OrbFeatures>, std::string> compute_orb_features(
    const std::filesystem::path& path, const DecodeControl& control) {
  // A failed decode returns here with the decoder's error.
  VORPIX_ASSIGN_OR_RETURN(const UprightImage photo, decode_upright(path, 2048, control));
  return orb_features_from_gray(rgb_to_gray8(photo.image));
}

namespace job_internal {

namespace {

using Words = std::vector<std::array<std::uint64_t, 4>>;

// 32-byte descriptors as four 64-bit words each.
Words descriptor_words(const cv::Mat& m) {
  // Needs rows of at least 32 bytes, which the caller checks. Copying row by row also works for a
  // matrix with padded rows, and byte order inside a word does not affect a count of differing
  // bits.
  Words words(static_cast<std::size_t>(m.rows));
  for (int r = 0; r < m.rows; ++r)
    std::memcpy(words[static_cast<std::size_t>(r)].data(), m.ptr(r), 32);
  return words;
}

// For each train row, the first query row at the least distance; each query
// row then takes, among the train rows that chose it, the first one at the
// least distance, and keeps it only when its own nearest train row (the
// first at the least distance) chose it back.
template <bool kPopcnt>
[[gnu::always_inline]] inline std::vector<cv::DMatch> cross_checked(const Words& query,
                                                                    const Words& train) {
  const std::size_t nq = query.size(), nt = train.size();
  // Both directions read this one table, so each distance is computed once; 500 by 500 descriptors
  // take 250,000 entries.
  std::vector<int> d(nq * nt);  // query-major
  for (std::size_t q = 0; q < nq; ++q) {
    for (std::size_t t = 0; t < nt; ++t) {
      int sum = 0;
      for (int w = 0; w < 4; ++w) {
        // Both branches give the same sum. This body is inlined into its two callers, so the
        // builtin can become a single instruction in the one built for popcnt.
        if constexpr (kPopcnt)
          sum += __builtin_popcountll(query[q][w] ^ train[t][w]);
        else
          sum += std::popcount(query[q][w] ^ train[t][w]);
      }
      d[q * nt + t] = sum;
    }
  }
  std::vector<std::size_t> nearest_query(nt, 0);
  std::vector<int> best_d(nq, std::numeric_limits<int>::max());
  std::vector<int> best_t(nq, -1);
  for (std::size_t t = 0; t < nt; ++t) {
    int d_min = std::numeric_limits<int>::max();
    for (std::size_t q = 0; q < nq; ++q) {
      // The strict comparison keeps the lowest query row on a tie.
      if (d[q * nt + t] < d_min) {
        d_min = d[q * nt + t];
        nearest_query[t] = q;
      }
    }
    const std::size_t q = nearest_query[t];
    if (d_min < best_d[q]) {
      best_d[q] = d_min;
      best_t[q] = static_cast<int>(t);
    }
  }
  std::vector<cv::DMatch> out;
  for (std::size_t q = 0; q < nq; ++q) {
    const int* row = &d[q * nt];
    const std::size_t nearest_train =
        static_cast<std::size_t>(std::min_element(row, row + nt) - row);
    // Take distances 5, 3 for query 0 and 6, 9 for query 1. Both train rows choose query 0, which
    // keeps train 1 at distance 3; query 1 is nearest to train 0, which chose query 0, so it is
    // dropped. Whenever the test passes, best_t[q] equals nearest_train, so no train row is used
    // twice.
    if (nearest_query[nearest_train] != q || best_t[q] < 0) continue;
    out.emplace_back(static_cast<int>(q), best_t[q], 0, static_cast<float>(best_d[q]));
  }
  return out;
}

// May run only on a processor that has the instruction; cross_checked_hamming_match asks before
// choosing it.
__attribute__((target("popcnt"))) std::vector<cv::DMatch> cross_checked_popcnt(const Words& query,
                                                                               const Words& train) {
  return cross_checked<true>(query, train);
}

std::vector<cv::DMatch> cross_checked_plain(const Words& query, const Words& train) {
  return cross_checked<false>(query, train);
}

}  // namespace

std::vector<cv::DMatch> cross_checked_hamming_match(const cv::Mat& query, const cv::Mat& train) {
  // The table code assumes single-channel rows of exactly 32 bytes and at least one row on each
  // side. Other shapes go to OpenCV's own cross-checking matcher.
  if (query.type() != CV_8UC1 || train.type() != CV_8UC1 || query.cols != 32 || train.cols != 32 ||
      query.empty() || train.empty()) {
    cv::BFMatcher matcher(cv::NORM_HAMMING, true);
    std::vector<cv::DMatch> all;
    matcher.match(query, train, all);
    return all;
  }
  const auto q = descriptor_words(query);
  const auto t = descriptor_words(train);
  // The processor is asked once, on first use; initialising a static local is thread-safe, so
  // parallel pairs may arrive here together.
  static const bool popcnt = __builtin_cpu_supports("popcnt");
  return popcnt ? cross_checked_popcnt(q, t) : cross_checked_plain(q, t);
}

}  // namespace job_internal

std::expected<std::optional<std::uint64_t>, std::string> ransac_inlier_count(const OrbFeatures& a,
                                                                             const OrbFeatures& b) {
  return opencv_call([&]() -> std::optional<std::uint64_t> {
    const std::vector<cv::DMatch> all =
        job_internal::cross_checked_hamming_match(a.descriptors, b.descriptors);
    const std::vector<cv::DMatch> good = filter_good_matches(all);
    // No value means there was too little to judge, while a count of 0 means a homography was
    // tried and nothing agreed with it.
    if (good.size() < 8) return std::nullopt;
    std::vector<cv::Point2f> src;
    std::vector<cv::Point2f> dst;
    for (const auto& m : good) {
      // A row number without a point is skipped, hence the second count of eight after the loop.
      if (m.queryIdx < 0 || static_cast<std::size_t>(m.queryIdx) >= a.points.size()) continue;
      if (m.trainIdx < 0 || static_cast<std::size_t>(m.trainIdx) >= b.points.size()) continue;
      src.push_back(a.points[static_cast<std::size_t>(m.queryIdx)]);
      dst.push_back(b.points[static_cast<std::size_t>(m.trainIdx)]);
    }
    if (src.size() < 8) return std::nullopt;
    // Receives one byte per point pair, non-zero where a, mapped through the homography, lands
    // within 4 pixels of b. The matrix itself is not needed.
    cv::Mat mask;
    (void)cv::findHomography(src, dst, mask, cv::RANSAC, 4.0);
    if (mask.empty()) return std::nullopt;
    const int inliers = cv::countNonZero(mask);
    return static_cast<std::uint64_t>(std::max(inliers, 0));
  });
}

// Runs the bodies in index order on the calling thread, for callers without a pool.
IndexedRunner sequential_runner() {
  return [](std::size_t n, const std::function<void(std::size_t)>& body) {
    for (std::size_t i = 0; i < n; ++i) body(i);
  };
}

PairScores score_candidate_pairs(const std::vector<FastImageInfo>& photos,
                                 const CandidatePairs& candidates,
                                 std::vector<std::optional<std::optional<OrbFeatures>>> known,
                                 const IndexedRunner& run, const DecodeGate& gate) {
  return score_candidate_pairs(photos, candidates, std::move(known), run, gate, StopRequested{})
      .value();
}

Stoppable<PairScores> score_candidate_pairs(
    const std::vector<FastImageInfo>& photos, const CandidatePairs& candidates,
    std::vector<std::optional<std::optional<OrbFeatures>>> known, const IndexedRunner& run,
    const DecodeGate& gate, const StopRequested& stop) {
  PairScores scores;
  // Without pairs neither the runner nor the gate is used.
  if (candidates.pairs.empty()) return scores;
  // Asked before each decode and each pair: each takes some milliseconds,
  // and a shoot has many thousands. Once one task saw the stop, the others
  // only read the flag.
  StopLatch stopping(stop);
  // A short or empty list is filled up with "not tried". An entry that holds an empty inner
  // optional was tried and has no features, so it is not decoded again.
  known.resize(photos.size());

  // Decode only the photos that are in a pair and have no features yet.
  std::vector<std::size_t> to_compute;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (i < candidates.needs_features.size() && candidates.needs_features[i] && !known[i]) {
      to_compute.push_back(i);
    }
  }
  // Each task writes only its own known[i], and indexes occur once in to_compute, so no lock is
  // needed. The runner must not return before all bodies have ended: they refer to locals of this
  // function, and the pair scoring reads what they wrote.
  run(to_compute.size(), [&](std::size_t k) {
    if (stopping()) return;
    const std::size_t i = to_compute[k];
    // Kept until the task ends, so whatever the gate granted covers the whole decode.
    const auto held = gate ? gate(photos[i].path) : std::shared_ptr<void>();
    if (!held) {
      // Not held, not decoded: a photo without features, as one that no
      // longer decodes.
      known[i] = std::optional<OrbFeatures>{};
      return;
    }
    // A decode cut short by a stop is also stored as "no features", but the check after the run
    // returns Stopped before that could pass for a result.
    auto f = compute_orb_features(photos[i].path,
                                  DecodeControl{.cancelled = [&] { return stopping(); }});
    // A photo that no longer decodes, or that OpenCV cannot handle, is a
    // photo without features: its pairs get no score.
    known[i] = f ? std::move(*f) : std::optional<OrbFeatures>{};
  });

  // One slot per pair lets tasks write side by side; the shared scores are filled afterwards on
  // one thread.
  std::vector<std::uint64_t> counts(candidates.pairs.size(), 0);
  if (stopping.seen()) return Stopped{};

  run(candidates.pairs.size(), [&](std::size_t k) {
    if (stopping()) return;
    const auto [i, j] = candidates.pairs[k];
    if (!known[i] || !*known[i] || !known[j] || !*known[j]) return;
    auto n = ransac_inlier_count(**known[i], **known[j]);
    if (n && *n) counts[k] = **n;
  });
  if (stopping.seen()) return Stopped{};
  for (std::size_t k = 0; k < candidates.pairs.size(); ++k) {
    // A failed match, too few matches and no inliers all leave 0 here, and such a pair gets no
    // entry.
    if (counts[k] >= 1) scores[candidates.pairs[k]] = counts[k];
  }
  return scores;
}

}  // namespace vorpix
