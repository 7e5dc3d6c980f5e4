// Pre-read per-photo values and the pair-similarity terms, shared by the
// similarity measure and the shot grouping and reachable from tests. Not for
// other subsystems.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/cluster_options.h"

namespace vorpix::core_internal {

/// One photo's values as the pair similarity reads them. Texts compared for
/// equality are replaced by ids that are equal exactly when the texts are.
struct PhotoFeatures {
  std::array<std::optional<std::uint64_t>, 4> hashes;  // phash, dhash, whash, ahash
  std::optional<double> capture_time;
  std::optional<std::uint64_t> sequence_key;
  std::uint32_t prefix_id = 0;
  bool has_exif = false;
  std::optional<std::uint32_t> camera_id;
  std::optional<std::uint32_t> lens_id;
  std::optional<double> focal_length;
  std::optional<double> aperture;
  bool has_gps = false;
  double gps_lat = 0.0;
  double gps_lon = 0.0;
  bool has_quality = false;
  bool auto_reject = false;
  std::optional<double> quality_score;
  const std::vector<float>* color_hist = nullptr;
};

/// Every term of one pair, as the similarity builds it.
struct PairTerms {
  double h = 0.0;  // hash similarity
  double v = 0.0;  // histogram term (already weighted)
  bool hist_present = false;
  double t = 0.0;  // time term (already weighted)
  double e = 0.0;  // EXIF agreement, 0..1
  double q = 0.0;  // sequence term (already weighted)
  double g = 0.0;  // GPS term (already weighted)
  bool gps_present = false;
  double penalty = 0.0;
  double s_raw = 0.0;
  double s = 0.0;
};

/// Parses a hash text as a hexadecimal number below 2^64.
std::optional<std::uint64_t> parse_hex_hash(std::string_view text);

/// Reads a decimal number filling the whole text (sign, digits, point,
/// exponent); nothing else, no white space.
std::optional<double> parse_decimal(std::string_view text);

/// "50mm" -> 50 (trimmed, every trailing "mm" removed); "50 mm" does not read.
std::optional<double> parse_focal_length(std::string_view text);

/// "f/2.8" or "2.8" -> 2.8 (trimmed, one leading "f/" removed).
std::optional<double> parse_aperture(std::string_view text);

/// The final component of a path, or the whole text when it has none.
std::string_view file_name_of(std::string_view path);

double hash_similarity(const PhotoFeatures& a, const PhotoFeatures& b);

/// Dot product of two histograms of one length: each product in double
/// precision, summed in order from 0.
double histogram_dot(const std::vector<float>& x, const std::vector<float>& y);

/// `known_dot`, when given, is histogram_dot of the pair, worked out by the
/// caller (several at once); the terms are then the same to the last bit.
PairTerms pair_terms(const PhotoFeatures& a, const PhotoFeatures& b, double time_scale_seconds,
                     const double* known_dot = nullptr);

/// An upper bound of the pair's s (before its match count adjusts it) under
/// any time scale above 0 and whatever file names the two photos are given
/// later: the time term of two known times and the sequence term are taken
/// at their full weights. Exact up to rounding in the last bits.
double similarity_ceiling(const PhotoFeatures& a, const PhotoFeatures& b);

/// A pair whose hashes disagree (h below 0.65) and whose similarity s is
/// below 0.45: adjusted_similarity answers s and reads no match count.
bool unmatched_look(double h, double s);

/// Both capture times known and more than 1800 s apart:
/// adjusted_similarity halves s and reads no match count.
bool taken_far_apart(const PhotoFeatures& a, const PhotoFeatures& b);

/// The adjusted similarity r of a pair given its terms and match count.
double adjusted_similarity(const PairTerms& terms, const PhotoFeatures& a, const PhotoFeatures& b,
                           std::uint64_t pair_score);

/// The smallest distance a pair with fewer than 5 verified matches can have:
/// such pairs are capped at a similarity of 0.55 or halved.
double distance_floor_without_matches();

}  // namespace vorpix::core_internal
