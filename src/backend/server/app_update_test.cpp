/*
 * Pins down how version texts are ordered and how an update manifest is read. A version counts
 * only through its runs of ASCII digits, compared as numbers from the left, and a manifest may be
 * an object or an array.
 */
#include "backend/server/app_update.h"

#include <gtest/gtest.h>

namespace vorpix {
namespace {

TEST(CompareVersions, Table) {
  using O = std::strong_ordering;
  struct Case {
    std::string a, b;
    O expected;
  };
  // In the first row the second runs are 2 and 10, so number order gives less where text order
  // would not. "1.2.0" equals "1.2", so a missing run counts as 0.
  const std::vector<Case> cases = {
      {"v1.2", "1.10", O::less},
      {"1.2.0", "1.2", O::equal},
      {"1.2-beta", "1.2", O::equal},
      {"0.3.10", "0.3.4", O::greater},
      {"v0.3.4", "0.3.4", O::equal},
      {"vv0.3.5", "0.3.4", O::greater},
      {"V0.3.5", "0.3.4", O::greater},
      {"release", "0.3.4", O::less},
      {" 0.3.4\u3000", "0.3.4", O::equal},
      {"0.3.4", "0.3.4.1", O::less},
      {"99999999999999999999.1", "0.2", O::less},  // an overflowing run counts 0
      {"1..2", "1.2", O::equal},
      {"1.٣", "1.0", O::equal},  // non-ASCII digits only separate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(VersionNumbers, Runs) {
  EXPECT_EQ(version_numbers("v1.20-rc3"), (std::vector<std::uint64_t>{1, 20, 3}));
  // The first run is the largest 64-bit value and is kept; one more overflows to 0 but still holds
  // its place.
  EXPECT_EQ(version_numbers("18446744073709551615.18446744073709551616"),
            (std::vector<std::uint64_t>{18446744073709551615ull, 0}));
  EXPECT_TRUE(version_numbers("none").empty());
}

TEST(Manifest, ObjectAndArrayForms) {
  auto obj = parse_app_update_manifest(R"({"url":"u","version":"1","other":{"x":1}})");
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->version, "1");
  EXPECT_EQ(obj->url, "u");
  EXPECT_EQ(obj->notes, "");
  auto arr = parse_app_update_manifest(R"(["1","u","n","p"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->published_at, "p");
  // Null is refused here, although leaving the key out is accepted above.
  EXPECT_FALSE(parse_app_update_manifest(R"({"version":"1","url":"u","published_at":null})"));
  EXPECT_FALSE(parse_app_update_manifest(R"({"version":"1","url":"u","url":"v"})"));
}

}  // namespace
}  // namespace vorpix
