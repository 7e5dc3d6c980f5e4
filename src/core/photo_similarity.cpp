/*
 * Turns each photo's stored texts into comparable numbers once, then scores pairs of photos from
 * those numbers. The PhotoPairDistance constructor runs read_features over the list; after that a
 * distance call goes through pair_terms, which builds the weighted terms, add_up, which sums them,
 * and adjusted_similarity, which lets the match count from the options override the sum. The
 * parsers answer nullopt for text they cannot read, and the value then drops out of the
 * comparison. The batched distances method only precomputes histogram dot products and ends in the
 * same private distance method, so both routes share one formula.
 */
#include "core/photo_similarity.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>

#include "core/capture_time.h"
#include "core/photo_similarity_internal.h"

namespace vorpix {
namespace core_internal {
namespace {

// The order must match PhotoFeatures::hashes, which is filled by position. The weights sum to 1,
// but hash_similarity divides by the weights it used, so a missing kind does not lower the result.
constexpr std::array<double, 4> kHashWeights{0.4, 0.3, 0.2, 0.1};  // phash, dhash, whash, ahash
// These four weights and the two add_up picks when all data is there (0.32 for hashes, 0.12 for
// EXIF) sum to 1. Changing one shifts the scale on which the fixed limits 0.45, 0.55 and 0.85 are
// set.
constexpr double kHistWeight = 0.22;
constexpr double kTimeWeight = 0.18;
constexpr double kSequenceWeight = 0.1;
constexpr double kGpsWeight = 0.06;
constexpr double kDegToRad = 0.017453292519943295;
// Distance at which the GPS term has fallen to 1/e of its weight; 0.0009 degrees of latitude is
// about 100 m on the ground.
constexpr double kGpsScaleDegrees = 0.0009;

// Compares characters directly, so neither the locale nor a negative char from a non-ASCII byte
// matters, as it would with std::isspace.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The stem of a file name: before the last ".", unless that dot is the first
// character or there is none; ".." stays whole.
std::string_view stem_of(std::string_view name) {
  // Without this test the search below would find the dot at index 1 and cut ".." down to ".".
  if (name == "..") return name;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Length of the run of ASCII digits at the end of the text.
std::size_t trailing_digits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[s.size() - 1 - n])) ++n;
  return n;
}

std::optional<double> hash_kind_similarity(const std::optional<std::uint64_t>& a,
                                           const std::optional<std::uint64_t>& b) {
  if (!a || !b) return std::nullopt;
  // XOR leaves a 1 at each differing bit, so 23 differing bits give 1 - 23/64 = 0.640625.
  const int bits = std::popcount(*a ^ *b);
  return std::max(0.0, 1.0 - static_cast<double>(bits) / 64.0);
}

// Gives equal texts equal ids, for the texts of one photo list.
class Interner {
 public:
  std::uint32_t id(const std::string& text) {
    // The size is read before the insertion, so new texts get 0, 1, 2 and so on; for a known text
    // try_emplace changes nothing and the old id comes back.
    auto [it, inserted] = ids_.try_emplace(text, static_cast<std::uint32_t>(ids_.size()));
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
};

// Ids can be compared only between photos read with the same two interners. Camera and lens share
// one, which is harmless because a camera id is never compared with a lens id.
PhotoFeatures read_features(const FastImageInfo& info, Interner& prefixes, Interner& texts) {
  PhotoFeatures f;
  const std::array<const std::optional<std::string>*, 4> hashes{&info.phash, &info.dhash,
                                                                &info.whash, &info.ahash};
  for (std::size_t k = 0; k < hashes.size(); ++k) {
    // An unreadable hash ends up as nullopt, just like an absent one.
    if (*hashes[k]) f.hashes[k] = parse_hex_hash(**hashes[k]);
  }
  f.capture_time = capture_time_seconds(info);
  // Key and prefix come from the last path component alone, so equal names in different folders
  // count as the same series.
  const std::string_view name = file_name_of(info.path);
  f.sequence_key = file_sequence_key(name);
  f.prefix_id = prefixes.id(sequence_prefix(name));
  if (info.exif_summary) {
    const ExifSummary& ex = *info.exif_summary;
    f.has_exif = true;
    if (ex.camera) f.camera_id = texts.id(*ex.camera);
    if (ex.lens) f.lens_id = texts.id(*ex.lens);
    if (ex.focal_length) f.focal_length = parse_focal_length(*ex.focal_length);
    if (ex.aperture) f.aperture = parse_aperture(*ex.aperture);
    // A single coordinate gives no position, so the pair would be scored as having no GPS data.
    if (ex.gps_lat && ex.gps_lon) {
      f.has_gps = true;
      f.gps_lat = *ex.gps_lat;
      f.gps_lon = *ex.gps_lon;
    }
  }
  if (info.quality) {
    f.has_quality = true;
    // A missing verdict counts as not rejected, so it differs from a photo that is marked as
    // rejected.
    f.auto_reject = info.quality->auto_reject.value_or(false);
    f.quality_score = info.quality->quality_score;
  }
  // Borrowed, not copied: the pointer leads into the caller's photo list, whose histograms must
  // stay in place while these features are used.
  if (info.color_hist) f.color_hist = &*info.color_hist;
  return f;
}

}  // namespace

std::optional<std::uint64_t> parse_hex_hash(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Checked before the shift: if the top four bits are in use, the next digit would push them
    // out. Leading zeros keep the value at 0, so the length of the text is not limited.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

std::optional<double> parse_decimal(std::string_view text) {
  // sign? (digits [. digits?] | . digits) ([eE] sign? digits)?
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  std::size_t mantissa_digits = i - int_start;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    mantissa_digits += i - frac_start;
  }
  // Rejects an empty text, a lone sign and a lone point; it also ensures that body below has a
  // first character.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  // The scan must reach the end before from_chars runs, because from_chars by itself would also
  // accept "inf" and "nan" and would stop quietly at trailing text.
  if (i != text.size()) return std::nullopt;

  std::string_view body = text;
  if (body.front() == '+') body.remove_prefix(1);  // from_chars takes no '+'
  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // The scan has already settled the form, so this mainly catches values outside the range of
  // double, such as "1e999".
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_focal_length(std::string_view text) {
  // Trimming happens before the unit is removed and not again after it, so "50 mm" becomes "50 "
  // and parse_decimal refuses the space.
  std::string_view s = trim(text);
  while (s.ends_with("mm")) s.remove_suffix(2);
  return parse_decimal(s);
}

std::optional<double> parse_aperture(std::string_view text) {
  std::string_view s = trim(text);
  if (s.starts_with("f/")) s.remove_prefix(2);
  return parse_decimal(s);
}

std::string_view file_name_of(std::string_view path) {
  // The last component that is not empty and not "."; ".." means there is
  // no file name, and then the whole text stands for it.
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.rfind('/');
    const std::string_view part = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // For "/shoot/./" the loop passes over an empty part and ".", then returns "shoot".
    if (!part.empty() && part != ".") return part == ".." ? path : part;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(0, slash);
  }
  return path;
}

double hash_similarity(const PhotoFeatures& a, const PhotoFeatures& b) {
  double weighted = 0.0;
  double weights = 0.0;
  for (std::size_t k = 0; k < kHashWeights.size(); ++k) {
    if (const auto sim = hash_kind_similarity(a.hashes[k], b.hashes[k])) {
      weighted += kHashWeights[k] * *sim;
      weights += kHashWeights[k];
    }
  }
  // No kind was comparable; this avoids 0/0. The smallest real sum is 0.1, so the limit cannot hit
  // a usable pair.
  if (weights < 0.000001) return 0.0;
  return weighted / weights;
}

double histogram_dot(const std::vector<float>& x, const std::vector<float>& y) {
  double dot = 0.0;
  // Indexes y by the length of x, so the caller must have checked that the lengths match, as
  // pair_terms does.
  for (std::size_t i = 0; i < x.size(); ++i)
    dot += static_cast<double>(x[i]) * static_cast<double>(y[i]);
  return dot;
}

namespace {

// s_raw and s of terms already worked out.
void add_up(PairTerms& p) {
  // The weight of a missing term moves to a related one: 0.54 = 0.32 + 0.22 gives the histogram's
  // share to the hashes, and 0.18 = 0.12 + 0.06 gives the GPS share to EXIF. A full match can thus
  // still reach 1.
  const double w_h = p.hist_present ? 0.32 : 0.54;
  const double w_e = p.gps_present ? 0.12 : 0.18;
  // The brackets fix the order of the additions; regrouping them can change the last bits of the
  // sum.
  p.s_raw = p.q + (p.e * w_e + ((p.v + p.h * w_h) + p.t)) + p.g - p.penalty;
  // fmax: a term that is not a number (an absurd stored value) counts as 0.
  p.s = std::fmax(p.s_raw, 0.0);
}

}  // namespace

PairTerms pair_terms(const PhotoFeatures& a, const PhotoFeatures& b, double time_scale_seconds,
                     const double* known_dot) {
  PairTerms p;
  p.h = hash_similarity(a, b);

  if (a.color_hist && b.color_hist && a.color_hist->size() == b.color_hist->size()) {
    const double dot = known_dot ? *known_dot : histogram_dot(*a.color_hist, *b.color_hist);
    p.v = std::clamp(kHistWeight * dot, 0.0, 1.0);
    p.hist_present = true;
  }

  if (a.capture_time && b.capture_time) {
    // Two seconds apart at a scale of 60 gives 0.18 * exp(-2/60), about 0.174. An unknown time
    // leaves the term at 0.
    p.t = kTimeWeight * std::exp(-std::abs(*a.capture_time - *b.capture_time) / time_scale_seconds);
  }

  if (a.has_exif && b.has_exif) {
    // Only values known on both sides are counted, so e is a mean over what can be compared. A
    // differing camera adds to count but not to score, and so lowers the mean.
    int count = 0;
    double score = 0.0;
    if (a.camera_id && b.camera_id) {
      ++count;
      if (*a.camera_id == *b.camera_id) score += 1.0;
    }
    if (a.lens_id && b.lens_id) {
      ++count;
      if (*a.lens_id == *b.lens_id) score += 1.0;
    }
    if (a.focal_length && b.focal_length) {
      ++count;
      // Falls linearly to 0 at a 25 mm difference: 50 against 70 scores 0.2.
      score += std::fmax(0.0, 1.0 - std::abs(*a.focal_length - *b.focal_length) / 25.0);
    }
    if (a.aperture && b.aperture) {
      ++count;
      score += std::fmax(0.0, 1.0 - 0.25 * std::abs(*a.aperture - *b.aperture));
    }
    p.e = count > 0 ? score / static_cast<double>(count) : 0.0;
  }

  if (a.sequence_key && b.sequence_key && a.prefix_id == b.prefix_id) {
    // Subtracts the smaller from the larger, since an unsigned difference the other way round
    // would wrap to a huge number.
    const std::uint64_t diff = *a.sequence_key > *b.sequence_key
                                   ? *a.sequence_key - *b.sequence_key
                                   : *b.sequence_key - *a.sequence_key;
    p.q = kSequenceWeight * std::fmax(0.0, 1.0 - static_cast<double>(diff) / 30.0);
  }

  if (a.has_gps && b.has_gps) {
    const double mean_lat = (a.gps_lat + b.gps_lat) / 2.0 * kDegToRad;
    const double dlat = a.gps_lat - b.gps_lat;
    // A degree of longitude shrinks with the cosine of the latitude, so this puts east-west and
    // north-south offsets on one scale.
    const double dlon = std::cos(mean_lat) * (a.gps_lon - b.gps_lon);
    const double d = std::sqrt(dlat * dlat + dlon * dlon);
    p.g = kGpsWeight * std::exp(-d / kGpsScaleDegrees);
    p.gps_present = true;
  }

  if (a.has_quality && b.has_quality) {
    // Differing verdicts cost a flat 0.08 and the scores are then not looked at. With equal
    // verdicts only the part of the score gap above 25 counts: 90 against 40 costs 25 * 0.002 =
    // 0.05.
    if (a.auto_reject != b.auto_reject) {
      p.penalty = 0.08;
    } else if (a.quality_score && b.quality_score) {
      const double diff = std::abs(*a.quality_score - *b.quality_score);
      if (diff > 25.0) p.penalty = (diff - 25.0) * 0.002;
    }
  }

  add_up(p);
  return p;
}

double similarity_ceiling(const PhotoFeatures& a, const PhotoFeatures& b) {
  // The time term only grows with the time scale and never passes its
  // weight; the sequence term of other names never passes its own. The sum
  // only grows with each term, so these two at their largest bound s.
  PairTerms p = pair_terms(a, b, 60.0);
  // Replaces the value worked out with the scale of 60, so that number has no influence on the
  // result. Unknown times stay at 0 because no scale can change that.
  p.t = a.capture_time && b.capture_time ? kTimeWeight : 0.0;
  p.q = kSequenceWeight;
  add_up(p);
  return p.s;
}

bool unmatched_look(double h, double s) {
  // Both must hold: a pair with poor hashes but s of 0.45 or more is still judged by its match
  // count.
  return h < 0.65 && s < 0.45;
}

bool taken_far_apart(const PhotoFeatures& a, const PhotoFeatures& b) {
  return a.capture_time && b.capture_time && std::abs(*a.capture_time - *b.capture_time) > 1800.0;
}

double adjusted_similarity(const PairTerms& terms, const PhotoFeatures& a, const PhotoFeatures& b,
                           std::uint64_t pair_score) {
  const double s = terms.s;
  // The order of these tests matters: a poor look wins over the time gap, and both win over any
  // match count.
  if (unmatched_look(terms.h, s)) return s;
  if (taken_far_apart(a, b)) return 0.5 * s;
  // A fixed value, not a minimum: it replaces s even where s is higher.
  if (pair_score > 79) return 0.95;
  // Lifts the pair to at least 0.85 but keeps a better sum, such as 0.99.
  if (pair_score >= 30) return std::fmax(terms.s_raw, 0.85);
  if (pair_score >= 5) return s;
  return std::fmin(s, 0.55);
}

double distance_floor_without_matches() {
  // Below 5 matches a pair is capped at 0.55, halved (similarity at most
  // about 1), or no candidate (similarity below 0.45): its distance is at
  // least 1 - 0.55. The margin covers rounding in the terms.
  return 0.449;
}

}  // namespace core_internal

using core_internal::PhotoFeatures;

std::optional<double> capture_time_seconds(const FastImageInfo& info) {
  if (info.exif_summary && info.exif_summary->datetime) {
    // Tests whether a time was read, not its value, so second 0 of 1970 is accepted.
    if (auto t = parse_capture_datetime(*info.exif_summary->datetime)) return t;
  }
  if (info.timestamp) return info.timestamp;
  return info.mtime;
}

std::optional<std::uint64_t> file_sequence_key(std::string_view file_name) {
  const std::string_view stem = core_internal::stem_of(file_name);
  const std::size_t n = core_internal::trailing_digits(stem);
  if (n == 0) return std::nullopt;
  const std::string_view digits = stem.substr(stem.size() - n);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A digit run beyond 64 bits gives no key, while sequence_prefix still strips those digits from
  // the name.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string sequence_prefix(std::string_view file_name) {
  const std::string_view stem = core_internal::stem_of(file_name);
  return std::string(stem.substr(0, stem.size() - core_internal::trailing_digits(stem)));
}

std::optional<double> hex_hash_similarity(const std::optional<std::string>& a,
                                          const std::optional<std::string>& b) {
  if (!a || !b) return std::nullopt;
  return core_internal::hash_kind_similarity(core_internal::parse_hex_hash(*a),
                                             core_internal::parse_hex_hash(*b));
}

double hash_similarity(const FastImageInfo& a, const FastImageInfo& b) {
  // Only the hashes are filled in; the overload called below reads nothing else.
  PhotoFeatures fa;
  PhotoFeatures fb;
  const std::array<const std::optional<std::string>*, 4> ha{&a.phash, &a.dhash, &a.whash, &a.ahash};
  const std::array<const std::optional<std::string>*, 4> hb{&b.phash, &b.dhash, &b.whash, &b.ahash};
  for (std::size_t k = 0; k < 4; ++k) {
    if (*ha[k]) fa.hashes[k] = core_internal::parse_hex_hash(**ha[k]);
    if (*hb[k]) fb.hashes[k] = core_internal::parse_hex_hash(**hb[k]);
  }
  return core_internal::hash_similarity(fa, fb);
}

PhotoPairDistance::PhotoPairDistance(std::span<const FastImageInfo> photos,
                                     const ClusterOptions& options)
    : options_(options), photos_(new PhotoFeatures[photos.size()]), count_(photos.size()) {
  // The interners can go when the constructor ends, because later comparisons need only the ids.
  core_internal::Interner prefixes;
  core_internal::Interner texts;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    photos_[i] = core_internal::read_features(photos[i], prefixes, texts);
  }
}

// Defined here because the header only declares PhotoFeatures, and deleting the array needs the
// complete type.
PhotoPairDistance::~PhotoPairDistance() = default;

std::size_t PhotoPairDistance::size() const {
  return count_;
}

const PhotoFeatures& PhotoPairDistance::features(std::size_t i) const {
  return photos_[i];
}

double PhotoPairDistance::operator()(std::size_t a, std::size_t b) const {
  return distance(a, b, nullptr);
}

double PhotoPairDistance::distance(std::size_t a, std::size_t b, const double* known_dot) const {
  const PhotoFeatures& fa = photos_[a];
  const PhotoFeatures& fb = photos_[b];
  const core_internal::PairTerms terms =
      core_internal::pair_terms(fa, fb, options_.time_scale_seconds, known_dot);
  std::uint64_t score = 0;
  // Match counts are stored under (smaller, larger), so both argument orders find the same entry.
  const auto key = a < b ? std::pair(a, b) : std::pair(b, a);
  // A pair without an entry keeps the score 0 and is treated like one with no matches.
  if (const auto it = options_.pair_scores.find(key); it != options_.pair_scores.end()) {
    score = it->second;
  }
  return 1.0 - core_internal::adjusted_similarity(terms, fa, fb, score);
}

void PhotoPairDistance::distances(std::size_t a, std::span<const std::size_t> others,
                                  std::span<double> out) const {
  // A dot product is a chain of dependent additions; four independent
  // chains side by side keep the adder busy. Each chain still adds its
  // products in order, so every sum is exactly the one-at-a-time sum.
  constexpr std::size_t kLanes = 4;
  const std::vector<float>* x = photos_[a].color_hist;
  for (std::size_t k = 0; k < others.size(); k += kLanes) {
    // The last block may be short: 22 others make five blocks of four and one of two.
    const std::size_t lanes = std::min(kLanes, others.size() - k);
    std::array<bool, kLanes> has{};
    std::array<double, kLanes> dots{};
    if (x) {
      std::array<const float*, kLanes> y{};
      for (std::size_t c = 0; c < kLanes; ++c) {
        const std::vector<float>* h = c < lanes ? photos_[others[k + c]].color_hist : nullptr;
        has[c] = h && h->size() == x->size();
        // Unused lanes and histograms of another length read x itself, which keeps the inner loop
        // free of branches and in bounds. Their sums are thrown away, as has[c] stays false.
        y[c] = has[c] ? h->data() : x->data();
      }
      const float* xs = x->data();
      for (std::size_t i = 0; i < x->size(); ++i) {
        const double xi = static_cast<double>(xs[i]);
        dots[0] += xi * static_cast<double>(y[0][i]);
        dots[1] += xi * static_cast<double>(y[1][i]);
        dots[2] += xi * static_cast<double>(y[2][i]);
        dots[3] += xi * static_cast<double>(y[3][i]);
      }
    }
    // Where has[c] is false, pair_terms gets no dot product and its own length check leaves the
    // histogram term out.
    for (std::size_t c = 0; c < lanes; ++c)
      out[k + c] = distance(a, others[k + c], has[c] ? &dots[c] : nullptr);
  }
}

}  // namespace vorpix
