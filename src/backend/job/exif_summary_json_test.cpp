/*
 * Checks that EXIF summaries survive the way from JSON text into typed fields and back, both as
 * written text and as a JSON value. Reading goes through one helper that yields a summary or an
 * error string; the writers then take that summary or one filled by hand.
 */
#include "backend/job/exif_summary_json.h"

#include <gtest/gtest.h>

namespace vorpix {
namespace {

std::expected<ExifSummary, std::string> parse(std::string_view text) {
  return read_json_text(text, parse_exif_summary);
}

TEST(ExifSummaryJson, ReadsTypedFieldsAndCarriesFurtherKeys) {
  // A whole number is accepted for the floating-point gps_lat, while the reverse, 4000.0 for
  // width, is refused below.
  auto s = parse(R"({"width":4000,"camera":"X-T5","rating":5,"Width":7,"gps_lat":35,"iso":"200",
                     "lens":null})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->width, 4000u);
  EXPECT_EQ(s->camera, "X-T5");
  EXPECT_EQ(s->iso, "200");
  EXPECT_FALSE(s->lens.has_value());
  ASSERT_TRUE(s->gps_lat);
  EXPECT_DOUBLE_EQ(*s->gps_lat, 35.0);
  EXPECT_EQ(s->extra.at("rating"), 5);
  EXPECT_EQ(s->extra.at("Width"), 7) << "key names are matched exactly";

  JsonWriter w;
  write_exif_summary(w, *s);
  const std::string text = std::move(w).take();
  // Further keys follow the fixed ones in byte order, not input order: 'W' (0x57) sorts before 'r'
  // (0x72).
  EXPECT_TRUE(text.ends_with(R"("gps_lat":35.0,"gps_lon":null,"Width":7,"rating":5})")) << text;
}

TEST(ExifSummaryJson, RefusesWrongTypesAndRanges) {
  // 4294967296 is 2^32, one past the 32-bit unsigned range; a repeated key fails instead of the
  // last value winning.
  const char* refused[] = {
      R"({"width":4000.0})",
      R"({"width":-1})",
      R"({"width":4294967296})",
      R"({"iso":200})",
      R"({"file_size":1e3})",
      R"({"gps_lon":"35"})",
      R"([4000])",
      R"("text")",
      R"({"width":1,"width":2})",
  };
  for (const char* text : refused) EXPECT_FALSE(parse(text)) << text;
  // 2^64 - 1 must still be accepted, so file_size needs the full unsigned 64-bit range.
  EXPECT_TRUE(parse(R"({"file_size":18446744073709551615})"));
}

TEST(ExifSummaryJson, EmptyObjectWritesAllTwelveKeysAsNull) {
  auto s = parse("{}");
  ASSERT_TRUE(s);
  JsonWriter w;
  write_exif_summary(w, *s);
  EXPECT_EQ(std::move(w).take(),
            R"({"width":null,"height":null,"file_size":null,"camera":null,"lens":null,)"
            R"("aperture":null,"shutter":null,"iso":null,"focal_length":null,"datetime":null,)"
            R"("gps_lat":null,"gps_lon":null})");
  const nlohmann::json j = exif_summary_to_json(*s);
  EXPECT_EQ(j.size(), 12u);
  EXPECT_TRUE(j.at("datetime").is_null());
}

TEST(ExifSummaryJson, ObjectValueHasTheFilledFieldsAndFurtherKeys) {
  ExifSummary s;
  s.width = 6000;
  s.datetime = "2024-01-02T03:04:05";
  // JSON has no NaN, so even a filled field becomes null.
  s.gps_lat = std::numeric_limits<double>::quiet_NaN();
  s.extra["rating"] = 4;
  const nlohmann::json j = exif_summary_to_json(s);
  EXPECT_EQ(j.at("width"), 6000);
  EXPECT_EQ(j.at("datetime"), "2024-01-02T03:04:05");
  EXPECT_TRUE(j.at("gps_lat").is_null());
  EXPECT_EQ(j.at("rating"), 4);
  // Twelve fixed keys, unset ones included, plus rating.
  EXPECT_EQ(j.size(), 13u);
}

}  // namespace
}  // namespace vorpix
