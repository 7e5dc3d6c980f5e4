/*
 * Checks the similarity measure from its smallest parsers up to whole pair distances, with
 * expected values worked out by hand from the weights. Tables of cases cover names, hashes and
 * dates; the PairTerms tests change one photo field at a time and look at the single term it
 * feeds. The PhotoPairDistance tests then check how match counts, time gaps and the lower distance
 * limit act on the sum, and that the batched route equals the single one. Features are read when a
 * PhotoPairDistance is built, so a test that edits a photo must build a new object to see the
 * change.
 */
#include "core/photo_similarity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/capture_time.h"
#include "core/photo_similarity_internal.h"

namespace vorpix {
namespace {

using core_internal::PairTerms;

// Everything but path and timestamp keeps its default, so a test starts with a photo that has no
// hashes, EXIF data or histogram.
FastImageInfo photo(std::string path, std::optional<double> time = std::nullopt) {
  FastImageInfo p;
  p.path = std::move(path);
  p.timestamp = time;
  return p;
}

// Builds a new PhotoPairDistance on each call, so edits made to the photos between two calls are
// seen. The result holds plain values and may outlive the local object.
PairTerms terms_of(const std::vector<FastImageInfo>& photos, const ClusterOptions& o) {
  PhotoPairDistance d(photos, o);
  return core_internal::pair_terms(d.features(0), d.features(1), o.time_scale_seconds);
}

TEST(ClusterOptions, Defaults) {
  const ClusterOptions o = default_cluster_options();
  EXPECT_TRUE(o.pair_scores.empty());
  // This threshold lies below distance_floor_without_matches (0.449), so under the defaults a pair
  // with fewer than 5 matches cannot get within it.
  EXPECT_EQ(o.merge_threshold, 0.38);
  EXPECT_EQ(o.max_group_size, 25u);
  EXPECT_EQ(o.time_scale_seconds, 60.0);
}

TEST(FileNameParts, SequenceKeyAndPrefix) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> key;
    const char* prefix;
  };
  // Only the digits directly before the extension count: "DSC01234-2.jpg" gives 2 and leaves the
  // earlier digits in the prefix. The two 20-digit names stand on either side of the 64-bit limit.
  const Case cases[] = {
      {"IMG_0042.JPG", 42, "IMG_"},
      {"DSC01234-2.jpg", 2, "DSC01234-"},
      {"holiday.jpg", std::nullopt, "holiday"},
      {"12345.jpg", 12345, ""},
      {"IMG_0042", 42, "IMG_"},
      {"a.b.007.tif", 7, "a.b."},
      {".hidden123", 123, ".hidden"},  // a leading dot starts no extension
      {"photo12.", 12, "photo"},
      {"..", std::nullopt, ".."},
      {"18446744073709551615.jpg", 18446744073709551615ull, ""},
      {"IMG_18446744073709551616.jpg", std::nullopt, "IMG_"},  // does not fit in 64 bits
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_sequence_key(c.name), c.key);
    EXPECT_EQ(sequence_prefix(c.name), c.prefix);
  }
}

TEST(FileNameParts, FinalPathComponent) {
  using core_internal::file_name_of;
  // The input need not name a file: a folder path with a closing slash yields the folder, and
  // texts without a usable last part come back whole.
  EXPECT_EQ(file_name_of("/shoot/day1/IMG_0042.JPG"), "IMG_0042.JPG");
  EXPECT_EQ(file_name_of("IMG_0042.JPG"), "IMG_0042.JPG");
  EXPECT_EQ(file_name_of("/shoot/day1/"), "day1");
  EXPECT_EQ(file_name_of("/shoot/./"), "shoot");
  EXPECT_EQ(file_name_of("/shoot/.."), "/shoot/..");
  EXPECT_EQ(file_name_of("/"), "/");
  EXPECT_EQ(file_name_of(""), "");
}

TEST(HexHashSimilarity, ParsingAndBitCounts) {
  struct Case {
    std::optional<std::string> a, b;
    std::optional<double> sim;
  };
  // The expected fractions are multiples of 1/64, which a double holds exactly, so plain equality
  // is enough below.
  const Case cases[] = {
      {"ffffffffffffffff", "ffffffffffffffff", 1.0},
      {"ffffffffffffffff", "0000000000000000", 0.0},
      {"8000000000000000", "0000000000000000", 63.0 / 64.0},
      {"abc", "0000000000000abc", 1.0},  // short texts are plain numbers
      {"ABC", "abc", 1.0},
      {"+ff", "ff", 1.0},
      {"00000000000000000001", "1", 1.0},        // leading zeros beyond 16 digits
      {"10000000000000000", "0", std::nullopt},  // 2^64 does not fit
      {"-ff", "ff", std::nullopt},
      {"++ff", "ff", std::nullopt},
      {"0x1f", "1f", std::nullopt},
      {"", "0", std::nullopt},
      {"+", "0", std::nullopt},
      {" ff", "ff", std::nullopt},
      {std::nullopt, "ff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.value_or("<none>") + " / " + c.b.value_or("<none>"));
    EXPECT_EQ(hex_hash_similarity(c.a, c.b), c.sim);
    // The measure must not depend on which photo comes first.
    EXPECT_EQ(hex_hash_similarity(c.b, c.a), c.sim);
  }
}

TEST(HashSimilarity, WeightsOverComparableKindsOnly) {
  FastImageInfo a = photo("a.jpg");
  FastImageInfo b = photo("b.jpg");
  EXPECT_EQ(hash_similarity(a, b), 0.0);  // nothing comparable
  a.phash = b.phash = "00ff00ff00ff00ff";
  a.dhash = "0000000000000000";
  b.dhash = "ffffffffffffffff";
  a.whash = "zz";  // unreadable: left out, weight and all
  b.whash = "0";
  b.ahash = "0";  // absent on one side: left out
  // Two kinds are left, so the mean is 0.4/0.7, about 0.571. Had the unreadable whash kept its
  // weight in the divisor, it would be 0.4/0.9.
  EXPECT_DOUBLE_EQ(hash_similarity(a, b), (0.4 * 1.0 + 0.3 * 0.0) / (0.4 + 0.3));
  a.whash = "000000000000000f";  // 4 bits apart
  // The whash now joins both sums: 0.5875/0.9, about 0.653.
  EXPECT_DOUBLE_EQ(hash_similarity(a, b), (0.4 + 0.0 + 0.2 * (60.0 / 64.0)) / (0.4 + 0.3 + 0.2));
}

TEST(CaptureTime, ParsesBothFormsAsUtc) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  // The first five texts name the same instant, 10:00 UTC: 12:00 at +02:00 and 06:30 at -03:30
  // both come to it. Half a second before 1970 gives -0.5, so a fraction moves forward in time
  // even when the seconds are negative.
  const Case cases[] = {
      {"2024-05-01T12:00:00+02:00", 1714557600.0},
      {"2024-05-01T10:00:00Z", 1714557600.0},
      {"2024-05-01 10:00:00z", 1714557600.0},
      {"2024-05-01t10:00:00Z", 1714557600.0},
      {"2024-05-01T06:30:00-03:30", 1714557600.0},
      {"2024-05-01T12:00:00", 1714564800.0},  // no offset: taken as UTC
      {"2024-05-01T12:00:00.25", 1714564800.25},
      {"2024-05-01T10:00:00.1234567Z", 1714557600.0 + 123456.0 / 1000000.0},  // truncated
      {"1970-01-01T00:00:00Z", 0.0},
      {"1969-12-31T23:59:59.5Z", -0.5},
      {"2000-02-29T00:00:00Z", 951782400.0},
      {"2024:05:01 12:00:00", std::nullopt},  // EXIF's own form
      {"2024-05-01 12:00:00", std::nullopt},  // a space needs an offset
      {"2024-05-01T12:00:00+0200", std::nullopt},
      {"2024-05-01T12:00", std::nullopt},
      {"2024-05-01T12:00:00.", std::nullopt},
      {"2024-05-01T12:00:00Z ", std::nullopt},
      {"2023-02-29T00:00:00", std::nullopt},
      {"2024-13-01T00:00:00", std::nullopt},
      {"2024-05-01T24:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_capture_datetime(c.text), c.seconds);
  }
}

// Sources are added from the weakest to the strongest, so each step shows that the new one takes
// over from the one before.
TEST(CaptureTime, FallsBackToTimestampThenMtime) {
  FastImageInfo p = photo("a.jpg");
  EXPECT_EQ(capture_time_seconds(p), std::nullopt);
  p.mtime = 500.0;
  EXPECT_EQ(capture_time_seconds(p), 500.0);
  p.timestamp = 400.0;
  EXPECT_EQ(capture_time_seconds(p), 400.0);
  p.exif_summary = ExifSummary{};
  p.exif_summary->datetime = "2024:05:01 12:00:00";  // unreadable
  // An unreadable EXIF date must not hide the timestamp.
  EXPECT_EQ(capture_time_seconds(p), 400.0);
  p.exif_summary->datetime = "1970-01-01T00:05:00";
  // Five minutes after the start of 1970, read as UTC, is 300 s.
  EXPECT_EQ(capture_time_seconds(p), 300.0);
}

TEST(ExifValues, FocalLengthAndAperture) {
  using core_internal::parse_aperture;
  using core_internal::parse_focal_length;
  EXPECT_EQ(parse_focal_length("50mm"), 50.0);
  EXPECT_EQ(parse_focal_length(" 35.5mm "), 35.5);
  // Each trailing "mm" is removed, whereas only one leading "f/" is, as the "f/f/2.8" case below
  // shows.
  EXPECT_EQ(parse_focal_length("50mmmm"), 50.0);
  EXPECT_EQ(parse_focal_length("85"), 85.0);
  EXPECT_EQ(parse_focal_length("50 mm"), std::nullopt);
  EXPECT_EQ(parse_focal_length("mm"), std::nullopt);
  // Words that from_chars would accept as numbers are refused because they contain no digits.
  EXPECT_EQ(parse_focal_length("nan"), std::nullopt);
  EXPECT_EQ(parse_aperture("f/2.8"), 2.8);
  EXPECT_EQ(parse_aperture(" f/4 "), 4.0);
  EXPECT_EQ(parse_aperture("2.8"), 2.8);
  // The prefix is matched with case, so the capital letter stays and the number cannot be read.
  EXPECT_EQ(parse_aperture("F/2.8"), std::nullopt);
  EXPECT_EQ(parse_aperture("f/f/2.8"), std::nullopt);
  EXPECT_EQ(parse_aperture("f/"), std::nullopt);
  EXPECT_EQ(core_internal::parse_decimal("+1.5e1"), 15.0);
  EXPECT_EQ(core_internal::parse_decimal(".5"), 0.5);
  EXPECT_EQ(core_internal::parse_decimal("5."), 5.0);
  EXPECT_EQ(core_internal::parse_decimal("1e"), std::nullopt);
  EXPECT_EQ(core_internal::parse_decimal("inf"), std::nullopt);
}

TEST(PairTerms, ExifAgreement) {
  std::vector<FastImageInfo> ps{photo("a.jpg"), photo("b.jpg")};
  ps[0].exif_summary = ExifSummary{};
  ps[1].exif_summary = ExifSummary{};
  for (auto& p : ps) {
    p.exif_summary->camera = "Body X";
    p.exif_summary->lens = "24-70";
  }
  ps[0].exif_summary->focal_length = "50mm";
  ps[1].exif_summary->focal_length = "70mm";
  ps[0].exif_summary->aperture = "f/2.8";
  ps[1].exif_summary->aperture = "2.8";
  const ClusterOptions o;
  // Camera, lens and aperture agree for 1 each and the focal lengths, 20 mm apart, add 1 - 20/25 =
  // 0.2, which makes 3.2 over four values.
  EXPECT_NEAR(terms_of(ps, o).e, 3.2 / 4.0, 1e-12);

  ps[1].exif_summary->focal_length = "70 mm";  // unreadable: counts nowhere
  // The focal length leaves both the sum and the count, so the mean is 3/3 rather than 3/4.
  EXPECT_DOUBLE_EQ(terms_of(ps, o).e, 1.0);
  ps[1].exif_summary->camera = "Body Y";
  // Unlike an unreadable value, a different camera still counts in the divisor: two agreements out
  // of three.
  EXPECT_DOUBLE_EQ(terms_of(ps, o).e, 2.0 / 3.0);
  ps[1].exif_summary = std::nullopt;  // both needed
  EXPECT_EQ(terms_of(ps, o).e, 0.0);
}

TEST(PairTerms, HistogramTimeSequenceGpsAndQuality) {
  const ClusterOptions o;
  std::vector<FastImageInfo> ps{photo("IMG_0042.JPG", 1000.0), photo("IMG_0042.CR2", 1002.0)};
  PairTerms t = terms_of(ps, o);
  EXPECT_DOUBLE_EQ(t.t, 0.18 * std::exp(-2.0 / 60.0));
  // The extension takes no part in key or prefix, so a JPG and a CR2 with the same number get the
  // full sequence weight.
  EXPECT_DOUBLE_EQ(t.q, 0.1);
  EXPECT_FALSE(t.hist_present);
  EXPECT_FALSE(t.gps_present);

  ps[1].path = "IMG_0072.JPG";
  // The term falls by a thirtieth of its weight per step and reaches 0 here.
  EXPECT_EQ(terms_of(ps, o).q, 0.0);  // 30 apart
  ps[1].path = "DSC_0042.JPG";
  EXPECT_EQ(terms_of(ps, o).q, 0.0);  // other prefix
  ps[1].path = "IMG_0045.JPG";
  // Three steps apart leave nine tenths of the weight, 0.09.
  EXPECT_DOUBLE_EQ(terms_of(ps, o).q, 0.1 * (1.0 - 3.0 / 30.0));
  ps[1].timestamp = std::nullopt;
  EXPECT_EQ(terms_of(ps, o).t, 0.0);

  ps[0].color_hist = std::vector<float>{0.6f, 0.8f};
  ps[1].color_hist = std::vector<float>{0.6f, 0.8f, 0.0f};
  EXPECT_FALSE(terms_of(ps, o).hist_present);  // lengths differ
  ps[1].color_hist = std::vector<float>{0.8f, 0.6f};
  t = terms_of(ps, o);
  EXPECT_TRUE(t.hist_present);
  // The float values are widened before they are multiplied, as histogram_dot does; 0.6 and 0.8
  // are not exact in float, so a plain 0.96 would be slightly off.
  EXPECT_DOUBLE_EQ(t.v, 0.22 * (double(0.6f) * double(0.8f) + double(0.8f) * double(0.6f)));
  ps[0].color_hist = std::vector<float>{};
  ps[1].color_hist = std::vector<float>{};
  t = terms_of(ps, o);
  // The flag matters even when the term is 0, because it makes add_up weigh the hashes with 0.32
  // instead of 0.54.
  EXPECT_TRUE(t.hist_present);  // present, worth nothing
  EXPECT_EQ(t.v, 0.0);

  ps[0].exif_summary = ExifSummary{};
  ps[1].exif_summary = ExifSummary{};
  ps[0].exif_summary->gps_lat = ps[1].exif_summary->gps_lat = 48.85;
  ps[0].exif_summary->gps_lon = ps[1].exif_summary->gps_lon = 2.35;
  t = terms_of(ps, o);
  EXPECT_TRUE(t.gps_present);
  EXPECT_DOUBLE_EQ(t.g, 0.06);
  ps[1].exif_summary->gps_lat = 48.8509;  // 0.0009 degrees north: one decay length
  // Needs a tolerance because the difference of the two latitudes is not exactly 0.0009 in a
  // double.
  EXPECT_NEAR(terms_of(ps, o).g, 0.06 * std::exp(-1.0), 1e-9);
  ps[1].exif_summary->gps_lon = std::nullopt;
  // One missing coordinate removes the position of that photo and with it the GPS term of the
  // pair.
  EXPECT_FALSE(terms_of(ps, o).gps_present);

  ps[0].quality = QualityInfo{};
  ps[1].quality = QualityInfo{};
  ps[0].quality->auto_reject = true;
  // Only one side is marked as rejected; the other has no verdict set and is read as not rejected.
  EXPECT_DOUBLE_EQ(terms_of(ps, o).penalty, 0.08);
  ps[1].quality->auto_reject = true;
  ps[0].quality->quality_score = 90.0;
  ps[1].quality->quality_score = 40.0;
  // With equal verdicts the scores decide: 50 apart is 25 over the limit, times 0.002.
  EXPECT_NEAR(terms_of(ps, o).penalty, 0.05, 1e-15);
  ps[1].quality->quality_score = 65.0;
  // A gap of exactly 25 is still free of charge.
  EXPECT_EQ(terms_of(ps, o).penalty, 0.0);
  // Puts the wide score gap back, so that the zero checked next comes from the missing quality
  // data and not from close scores.
  ps[1].quality->quality_score = 40.0;
  ps[1].quality = std::nullopt;  // both needed
  EXPECT_EQ(terms_of(ps, o).penalty, 0.0);
}

// Equal hashes, capture times 2 s apart, equal camera and lens, consecutive
// sequence numbers: s = 0.0966667 + (0.18 + (0.54 + 0.1740989)) = 0.9907656.
std::vector<FastImageInfo> worked_pair() {
  std::vector<FastImageInfo> ps{photo("/shoot/IMG_0041.JPG", 1000.0),
                                photo("/shoot/IMG_0042.JPG", 1002.0)};
  for (auto& p : ps) {
    // All four hashes are equal between the photos, so h is 1 whatever their weights; with no
    // histogram it counts for 0.54.
    p.phash = "c3a5c3a5c3a5c3a5";
    p.dhash = "0123456789abcdef";
    p.whash = "fedcba9876543210";
    p.ahash = "00000000ffffffff";
    // The summary has no date of its own, so the capture times come from the timestamps.
    p.exif_summary = ExifSummary{};
    p.exif_summary->camera = "Body X";
    p.exif_summary->lens = "35mm F1.4";
  }
  return ps;
}

TEST(PhotoPairDistance, WorkedPair) {
  const auto ps = worked_pair();
  ClusterOptions o;
  {
    PhotoPairDistance d(ps, o);
    const PairTerms t = core_internal::pair_terms(d.features(0), d.features(1), 60.0);
    EXPECT_NEAR(t.s, 0.9907656, 5e-8);
    // The sum of about 0.99 does not help without matches: it is cut to 0.55, which leaves a
    // distance of 0.45.
    EXPECT_NEAR(d(0, 1), 0.45, 1e-12);  // no verified matches: capped at 0.55
    EXPECT_EQ(d(0, 1), d(1, 0));
  }
  // 35 falls in the band from 30 to 79, which lifts s to at least 0.85 and keeps the higher
  // 0.9907656 of this pair.
  o.pair_scores[{0, 1}] = 35;
  PhotoPairDistance d(ps, o);
  EXPECT_NEAR(d(0, 1), 0.0092344, 5e-8);
  EXPECT_EQ(d(1, 0), d(0, 1));
  o.pair_scores.clear();
  o.pair_scores[{1, 0}] = 35;  // keys are (smaller, larger): this one is never looked up
  EXPECT_NEAR(PhotoPairDistance(ps, o)(0, 1), 0.45, 1e-12);
}

TEST(PhotoPairDistance, MatchCountAdjustment) {
  // Equal hashes and nothing else: h = 1, s = s_raw = 0.54, a candidate.
  std::vector<FastImageInfo> alike{photo("a.jpg"), photo("b.jpg")};
  for (auto& p : alike) p.phash = "0f0f0f0f0f0f0f0f";
  // Opposite hashes: h = 0 and s = 0, no candidate whatever the matches.
  std::vector<FastImageInfo> unlike = alike;
  unlike[1].phash = "f0f0f0f0f0f0f0f0";

  struct Case {
    std::optional<std::uint64_t> matches;
    double alike_distance;
    double unlike_distance;
  };
  // The sum of 0.54 lies just below the cap of 0.55, so counts from none up to 29 all leave it
  // alone. The pairs 29/30 and 79/80 stand on either side of the two upper limits.
  const Case cases[] = {
      {std::nullopt, 1 - 0.54, 1.0}, {0, 1 - 0.54, 1.0},  {4, 1 - 0.54, 1.0},  {5, 1 - 0.54, 1.0},
      {29, 1 - 0.54, 1.0},           {30, 1 - 0.85, 1.0}, {79, 1 - 0.85, 1.0}, {80, 1 - 0.95, 1.0},
      {100000, 1 - 0.95, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.matches ? std::to_string(*c.matches) : "none");
    ClusterOptions o;
    // Without a value the map stays empty, which must give the same distance as a stored 0.
    if (c.matches) o.pair_scores[{0, 1}] = *c.matches;
    EXPECT_DOUBLE_EQ(PhotoPairDistance(alike, o)(0, 1), c.alike_distance);
    EXPECT_DOUBLE_EQ(PhotoPairDistance(unlike, o)(0, 1), c.unlike_distance);
  }

  // A pair below the candidate limits is left as it is, however well matched:
  // h just under 0.65 (23 of 64 bits differ) and s under 0.45.
  std::vector<FastImageInfo> weak = alike;
  weak[0].phash = "0000000000000000";
  // The low 23 bits are set, so h = 41/64 = 0.640625 and s = 0.54 * h, about 0.346: below both
  // limits.
  weak[1].phash = "00000000007fffff";
  ClusterOptions o;
  o.pair_scores[{0, 1}] = 500;
  EXPECT_DOUBLE_EQ(PhotoPairDistance(weak, o)(0, 1), 1.0 - (1.0 - 23.0 / 64.0) * 0.54);
  // The 30..79 band keeps an s_raw above 0.85.
  o.pair_scores[{0, 1}] = 50;
  const auto worked = worked_pair();
  EXPECT_NEAR(PhotoPairDistance(worked, o)(0, 1), 0.0092344, 5e-8);
}

TEST(PhotoPairDistance, PairsFarApartInTimeAreHalved) {
  auto ps = worked_pair();
  // One second over the limit of 1800 s.
  ps[1].timestamp = 1000.0 + 1801.0;
  ClusterOptions o;
  o.pair_scores[{0, 1}] = 500;
  PhotoPairDistance d(ps, o);
  const PairTerms t = core_internal::pair_terms(d.features(0), d.features(1), 60.0);
  // The time gap is tested before the match count, so even 500 matches do not lift the pair.
  EXPECT_DOUBLE_EQ(d(0, 1), 1.0 - 0.5 * t.s);
  ps[1].timestamp = 1000.0 + 1800.0;  // exactly 30 minutes is not "more than"
  // At this gap the time term is practically 0, yet the pair is no longer halved and its 500
  // matches give 0.95.
  EXPECT_DOUBLE_EQ(PhotoPairDistance(ps, o)(0, 1), 1.0 - 0.95);
}

TEST(PhotoPairDistance, FloorForPairsWithoutEnoughMatches) {
  // The grouping skips pairs with fewer than 5 matches when the threshold is
  // below this floor; no such pair may come closer, whatever its terms.
  auto ps = worked_pair();
  for (auto& p : ps) {
    // A histogram with the single entry 1 has a dot product of 1 with itself, which gives the term
    // its full 0.22.
    p.color_hist = std::vector<float>{1.0f};
    p.exif_summary->focal_length = "50mm";
    p.exif_summary->aperture = "f/2";
    p.exif_summary->gps_lat = 10.0;
    p.exif_summary->gps_lon = 20.0;
  }
  // Same number and prefix under another extension, so that the sequence term is at its full 0.1
  // as well.
  ps[1].path = "/shoot/IMG_0041.CR2";
  ps[1].timestamp = 1000.0;
  // Both ends of the range below 5 matches.
  for (std::uint64_t m : {0, 4}) {
    ClusterOptions o;
    o.pair_scores[{0, 1}] = m;
    PhotoPairDistance d(ps, o);
    const PairTerms t = core_internal::pair_terms(d.features(0), d.features(1), 60.0);
    EXPECT_NEAR(t.s, 1.0, 1e-12);  // every term at its best
    // The cap gives a distance of 0.45, and the floor of 0.449 leaves a little room for rounding.
    EXPECT_GE(d(0, 1), core_internal::distance_floor_without_matches());
    ps[1].timestamp = 5000.0;  // and when halved
    // The photos are now 4000 s apart. Without the time term s is about 0.82, and half of it
    // leaves a distance of about 0.59.
    EXPECT_GE(PhotoPairDistance(ps, o)(0, 1), core_internal::distance_floor_without_matches());
    // Undone for the next round, which again expects each term at its best.
    ps[1].timestamp = 1000.0;
  }
}

TEST(PhotoPairDistance, BatchedDistancesAreBitForBitTheSame) {
  // The grouping measures a photo against many at once; that must not move
  // a single bit, or near-ties would be decided differently.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<FastImageInfo> ps;
  for (int i = 0; i < 23; ++i) {
    FastImageInfo p = photo("IMG_" + std::to_string(1000 + i) + ".JPG", 100.0 + 0.7 * i);
    p.phash = "0123456789abcdef";
    // Photos 4, 9, 14 and 19 have no histogram, and 3, 10 and 17 have one of 16 entries instead of
    // 144. Blocks of four therefore mix usable, missing and wrongly sized histograms.
    if (i % 5 != 4) {
      p.color_hist = std::vector<float>(i % 7 == 3 ? 16 : 144);
      for (float& v : *p.color_hist) v = u(rng);
    }
    ps.push_back(std::move(p));
  }
  ClusterOptions o;
  // Seen from both ends, since 0 and 9 are each measured against the others below; the lookup has
  // to swap the indices for 9.
  o.pair_scores[{0, 9}] = 40;
  PhotoPairDistance d(ps, o);
  // Covers a photo with the long histogram (0), one with the short (3) and two without any (4 and
  // 9).
  for (std::size_t a : {0u, 3u, 4u, 9u}) {
    std::vector<std::size_t> others;
    for (std::size_t b = 0; b < ps.size(); ++b) {
      // Leaves 22 partners, which is not a multiple of four, so the last block runs with only two
      // lanes in use.
      if (b != a) others.push_back(b);
    }
    std::vector<double> out(others.size());
    d.distances(a, others, out);
    for (std::size_t k = 0; k < others.size(); ++k) {
      // Exact equality on purpose: the single call computes its own dot product through
      // histogram_dot, and the batched sum has to add the same products in the same order.
      EXPECT_EQ(out[k], d(a, others[k])) << a << " vs " << others[k];
    }
  }
}

}  // namespace
}  // namespace vorpix
