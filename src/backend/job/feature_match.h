#pragma once
// Verifying which photo pairs show the same scene, before the fast grouping:
// candidate pairs come from the perceptual hashes, capture times and file
// numbers; each photo of a candidate pair gets ORB features (its upright
// image fitted into 800 pixels); each pair's descriptors are matched both
// ways and a homography is fitted with RANSAC. The inlier count of a pair is
// what the grouping reads as its verified match count.
//
//   auto candidates = pairs_worth_verifying(photos, find_candidate_pairs(photos));
//   PairScores scores = score_candidate_pairs(photos, candidates, known, pool_run);
//
// Nothing here fails loudly: a photo without features, or a pair whose
// matching fails, simply gets no score.
//
// A day's shoot has hundreds of thousands of candidate pairs and their
// verification takes minutes, so each step also comes in a form that asks a
// stop predicate between photos and between pairs and answers nothing once
// it said stop:
//
//   auto scores = score_candidate_pairs(photos, candidates, known, pool_run, gate, stop);
//   if (!scores) return;   // stopped

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/imaging/decode_control.h"
#include "backend/imaging/image.h"
#include "core/fast_image_info.h"
#include "core/stop_request.h"

namespace vorpix {

/// The ORB features of one photo: keypoint positions (in the detector's
/// image) and one 32-byte descriptor row per keypoint.
struct OrbFeatures {
  std::vector<cv::Point2f> points;
  cv::Mat descriptors;
};

/// Candidate pairs (i < j, in the order found) and, per photo, whether it
/// belongs to at least one of them.
struct CandidatePairs {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::vector<bool> needs_features;
};

/// Verified match counts by (smaller, larger) photo position; only pairs with
/// at least one inlier.
using PairScores = std::map<std::pair<std::size_t, std::size_t>, std::uint64_t>;

/// Every pair whose hashes agree (weighted similarity at least 0.65), whose
/// `timestamp`s lie at most 30 s apart, or whose file names share a prefix and
/// carry numbers at most 6 apart. Each record's texts are read once.
CandidatePairs find_candidate_pairs(const std::vector<FastImageInfo>& photos);
/// The same, asking \p stop after each photo's pairs with the later ones.
Stoppable<CandidatePairs> find_candidate_pairs(const std::vector<FastImageInfo>& photos,
                                               const StopRequested& stop);

/// The candidates whose verified match count can change a grouping of
/// \p photos (cluster_shots, under any settings, also a later regroup's), in
/// their order, with `needs_features` set for their photos only. The others
/// stay candidates; their count would never be read.
CandidatePairs pairs_worth_verifying(const std::vector<FastImageInfo>& photos,
                                     const CandidatePairs& candidates);
/// The same, asking \p stop every few thousand candidates.
Stoppable<CandidatePairs> pairs_worth_verifying(const std::vector<FastImageInfo>& photos,
                                                const CandidatePairs& candidates,
                                                const StopRequested& stop);

/// Features of a grey upright image (at most 2048 a side): nothing when a
/// side is below 32 pixels or fewer than 8 keypoints are found; an error
/// text when OpenCV fails.
std::expected<std::optional<OrbFeatures>, std::string> orb_features_from_gray(
    const GrayImage& gray);

/// Decodes the photo at \p path, turns it upright within 2048 pixels and
/// answers orb_features_from_gray of its grey image; a decode that runs
/// outside this process ends when \p control says stop.
std::expected<std::optional<OrbFeatures>, std::string> compute_orb_features(
    const std::filesystem::path& path, const DecodeControl& control = {});

/// The number of RANSAC inliers (4 pixels) of the homography fitted to the
/// cross-checked matches of \p a against \p b whose Hamming distance is
/// below 60; nothing with fewer than 8 such matches.
std::expected<std::optional<std::uint64_t>, std::string> ransac_inlier_count(const OrbFeatures& a,
                                                                             const OrbFeatures& b);

namespace job_internal {
/// What cv::BFMatcher(NORM_HAMMING, crossCheck) gives for match(query, train):
/// every train row picks its nearest query row (the first of equals), and
/// each query row keeps the nearest train row that picked it (the first of
/// equals), in query order. 32-byte rows are matched here; other shapes go to
/// OpenCV's matcher.
std::vector<cv::DMatch> cross_checked_hamming_match(const cv::Mat& query, const cv::Mat& train);
}  // namespace job_internal

/// Runs `body(0) .. body(n - 1)`, in any order and on any threads; answers
/// when all have returned.
using IndexedRunner =
    std::function<void(std::size_t n, const std::function<void(std::size_t)>& body)>;

/// A runner that calls the bodies one after the other on the calling thread.
IndexedRunner sequential_runner();

/// Called before each decode with the photo's path; whatever it answers is
/// held until that decode is done (a memory reservation, for instance), or
/// it says why the photo is not decoded (it cannot be held, or the wait for
/// room was cancelled).
using DecodeGate =
    std::function<std::expected<std::shared_ptr<void>, std::string>(const std::filesystem::path&)>;

/// Features for every photo that needs them and the scores of every
/// candidate pair. \p known holds, per photo, features already computed from
/// the same upright image (an empty slot means "decode it"); \p run spreads
/// the decodes and the pair matching over threads. The result does not
/// depend on how the work is spread.
PairScores score_candidate_pairs(const std::vector<FastImageInfo>& photos,
                                 const CandidatePairs& candidates,
                                 std::vector<std::optional<std::optional<OrbFeatures>>> known,
                                 const IndexedRunner& run, const DecodeGate& gate = {});
/// The same, asking \p stop (from the runner's threads) before each decode
/// and each pair: once it said stop, the remaining ones are passed over and
/// it answers Stopped.
Stoppable<PairScores> score_candidate_pairs(
    const std::vector<FastImageInfo>& photos, const CandidatePairs& candidates,
    std::vector<std::optional<std::optional<OrbFeatures>>> known, const IndexedRunner& run,
    const DecodeGate& gate, const StopRequested& stop);

}  // namespace vorpix
