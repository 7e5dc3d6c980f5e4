/*
 * Checks the JSON writer against exact expected texts and by round trips. Number formatting is
 * tested with tables around the points where plain notation turns into exponent form, then with
 * sweeps of bit patterns parsed back and compared. Further tests cover key order, both layouts and
 * string escaping through dump_json and quote_json_string. The last one drives JsonWriter by hand
 * and compares its output with a literal and with dump_json.
 */
#include "json/json_write.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace vorpix {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(JsonWrite, F64Texts) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows on either side of a bound matter most: 1e-5 has exponent -5 and is plain, 9.99e-6 has
  // exponent -6 and is not; 9999999999999998.0 has exponent 15 and is plain, 1e16 is not. The sum
  // 0.1 + 0.2 needs 17 digits, and 5e-324 is the smallest denormal.
  const Case cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {0.000123, "0.000123"},
      // Plain from 1e-5 up to below 1e16 ...
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {9999999999999998.0, "9999999999999998.0"},
      // ... exponent form outside, signed, without leading zeros.
      {9.99e-6, "9.99e-6"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {kNan, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f64(c.value), c.text);
  }
}

TEST(JsonWrite, F32Texts) {
  struct Case {
    float value;
    const char* text;
  };
  // The switch points lie elsewhere than for doubles: exponents -6 to 12 are plain, so 1e-6f is
  // written out here although the double 1e-6 is not. 1e-45f is the smallest denormal float, whose
  // shortest text has a single digit.
  const Case cases[] = {
      {0.1f, "0.1"},  // not 0.10000000149011612
      {1.0f, "1.0"},
      {0.3f, "0.3"},
      {-0.0f, "-0.0"},
      {16777216.0f, "16777216.0"},
      // Plain from 1e-6 up to below 1e13 ...
      {1e-6f, "0.000001"},
      {5e-6f, "0.000005"},
      {1e12f, "1000000000000.0"},
      // ... exponent form outside.
      {1e-7f, "1e-7"},
      {1e13f, "1e+13"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f32(c.value), c.text);
  }
}

// Every text must read back as the very same value; sweep bit patterns
// across the whole range, denormals and both signs included.
TEST(JsonWrite, NumberTextsRoundTrip) {
  for (std::uint64_t i = 0; i < 200000; ++i) {
    // The product binds tighter than the xor. Shifting by 52 lays the low twelve bits of i over
    // the sign and exponent, so neighbouring steps land on far apart magnitudes. Unsigned overflow
    // wraps and is harmless here.
    const std::uint64_t bits = i * 0x0000'5DEE'CE66'D0B7ull ^ (i << 52);
    const double d = std::bit_cast<double>(bits);
    // NaN and infinities print as "null", which from_chars cannot read back.
    if (!std::isfinite(d)) continue;
    const std::string text = format_f64(d);
    double back = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc{}) << text;
    // The whole text must be consumed; a parse that stopped early could otherwise pass unnoticed.
    ASSERT_EQ(end, text.data() + text.size()) << text;
    // Bits are compared because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), bits) << text;
  }
  for (std::uint32_t i = 0; i < 200000; ++i) {
    // An odd multiplier modulo 2^32 gives a different pattern for each i, spread over the whole
    // float range.
    const std::uint32_t bits = i * 0x9E37'79B1u;
    const float f = std::bit_cast<float>(bits);
    if (!std::isfinite(f)) continue;
    const std::string text = format_f32(f);
    float back = 0.0f;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc{}) << text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), bits) << text;
  }
}

// An f32 put into a tree through f32_as_f64 prints with its own digits and
// still casts back to the same f32.
TEST(JsonWrite, F32AsF64KeepsDigits) {
  // Exact equality holds because both sides are the double nearest to the text 0.1; a cast of 0.1f
  // would differ.
  EXPECT_EQ(f32_as_f64(0.1f), 0.1);
  EXPECT_EQ(dump_json(nlohmann::json(f32_as_f64(0.1f))), "0.1");
  // One third as a float needs eight digits, 0.33333334, and keeps them after the move to double.
  EXPECT_EQ(dump_json(f32_array(std::vector<float>{0.1f, 0.25f, 1.0f / 3.0f})),
            "[0.1,0.25,0.33333334]");
  EXPECT_TRUE(std::isnan(f32_as_f64(std::numeric_limits<float>::quiet_NaN())));
  for (std::uint32_t i = 0; i < 200000; ++i) {
    const std::uint32_t bits = i * 0x9E37'79B1u;
    const float f = std::bit_cast<float>(bits);
    if (!std::isfinite(f)) continue;
    const double d = f32_as_f64(f);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(d)), bits);
    const float mag = std::fabs(f);
    // Texts are compared just where both layouts are plain: doubles start at 1e-5 and floats end
    // below 1e13. Outside they may differ, as 5e-6f does with "5e-6" against "0.000005". Zero is
    // left out by the lower limit as well.
    if (mag >= 1e-5f && mag < 1e13f) {
      ASSERT_EQ(format_f64(d), format_f32(f));
    }
  }
}

TEST(JsonWrite, KeyOrder) {
  // Freely assembled objects: ascending byte order, whatever the insertion.
  nlohmann::json free;
  // Inserted out of order on purpose. By bytes, 'B' (0x42) comes before 'a' (0x61), "a" before the
  // longer "a_b", and the lead byte 0xC3 after them.
  free["b"] = 1;
  free["a"] = 2;
  free["B"] = 3;
  free["\xC3\xA9"] = 4;  // é sorts after every ASCII key
  free["a_b"] = 5;
  EXPECT_EQ(dump_json(free), "{\"B\":3,\"a\":2,\"a_b\":5,\"b\":1,\"\xC3\xA9\":4}");

  // Fixed records: declared order.
  nlohmann::ordered_json record;
  // These keys are not in alphabetical order, so a sorting container would make the comparison
  // fail.
  record["path"] = "x";
  record["url"] = nullptr;
  record["size_bytes"] = 5;
  record["a"] = true;
  EXPECT_EQ(dump_json(record), R"({"path":"x","url":null,"size_bytes":5,"a":true})");
}

TEST(JsonWrite, Layouts) {
  nlohmann::ordered_json v;
  // A braced list whose elements are pairs starting with a string becomes an object; other lists,
  // such as the two numbers of "hist", become arrays.
  v["info"] = {{"path", "/p/a.jpg"}, {"mtime", 1700000000.5}, {"size", 42}, {"neg", -3}};
  v["companions"] = nlohmann::ordered_json::array();
  v["quality"] = nlohmann::ordered_json::object();
  v["hist"] = {0.5, 1.0};
  v["nested"] = {{"inner", {1, {{"k", nullptr}}}}};

  EXPECT_EQ(dump_json(v),
            R"({"info":{"path":"/p/a.jpg","mtime":1700000000.5,"size":42,"neg":-3},)"
            R"("companions":[],"quality":{},"hist":[0.5,1.0],"nested":{"inner":[1,{"k":null}]}})");
  // Empty containers stay on one line even when indented, and the closing bracket sits at the
  // depth of the line that opened it.
  EXPECT_EQ(dump_json(v, JsonLayout::indented),
            "{\n"
            "  \"info\": {\n"
            "    \"path\": \"/p/a.jpg\",\n"
            "    \"mtime\": 1700000000.5,\n"
            "    \"size\": 42,\n"
            "    \"neg\": -3\n"
            "  },\n"
            "  \"companions\": [],\n"
            "  \"quality\": {},\n"
            "  \"hist\": [\n"
            "    0.5,\n"
            "    1.0\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"inner\": [\n"
            "      1,\n"
            "      {\n"
            "        \"k\": null\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // With no enclosing container there is no line break or indent to write, so both layouts agree
  // for an empty array or a bare number.
  EXPECT_EQ(dump_json(nlohmann::ordered_json::array(), JsonLayout::indented), "[]");
  EXPECT_EQ(dump_json(nlohmann::json(7), JsonLayout::indented), "7");
  // The two integer extremes exercise the separate unsigned and signed branches; neither value
  // fits the other type.
  EXPECT_EQ(dump_json(nlohmann::json(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(dump_json(nlohmann::json(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(dump_json(nlohmann::json{{"x", kNan}, {"y", 2.0}}), R"({"x":null,"y":2.0})");
}

TEST(JsonWrite, Strings) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Inputs with an embedded zero byte need the explicit length, or the string would end there. The
  // literal "a\xFF" is split from "b" because b is a hex digit and would join the escape. The
  // slash and 0x7f stay unescaped. A truncated sequence (E6 BC) yields one replacement, while the
  // surrogate and the overlong form yield one per byte.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"C:\\photos\\a.jpg", R"("C:\\photos\\a.jpg")"},
      {"say \"hi\"/", R"("say \"hi\"/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      // Raw UTF-8 passes through: no \u escapes for non-ASCII.
      {"\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x99\x82", "\"\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x99\x82\""},
      // Ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed piece.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE6\xBC", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(quote_json_string(c.in), c.out);
    // The same text must come out when the string travels through a tree.
    EXPECT_EQ(dump_json(nlohmann::json(c.in)), c.out);
  }
}

TEST(JsonWrite, WriterMatchesDumpAndKeepsF32Layout) {
  // Built with width first, yet camera is expected first below, since the plain json type sorts
  // its keys.
  nlohmann::json exif{{"width", 6000}, {"camera", "X"}};
  // The outer values lie where float and double layouts part: 5e-6f must stay "0.000005" and 1e13f
  // must become "1e+13". Through f32_as_f64 they would print as "5e-6" and "10000000000000.0".
  const std::vector<float> hist{5e-6f, 0.1f, 1e13f};

  JsonWriter w(JsonLayout::indented);
  // Mixes null, empty and nested values inside an object that itself sits in an array, so the
  // embedded tree has to pick up the current depth: its members are indented by six spaces.
  w.begin_array()
      .begin_object()
      .key("path")
      .string("a\xC3\xA9.jpg")
      .key("mtime")
      .f64(1e-7)
      .key("timestamp")
      .null()
      .key("phash")
      .string_or_null(std::nullopt)
      .key("dhash")
      .string_or_null("8f")
      .key("size")
      .u64(12)
      .key("delta")
      .i64(-4)
      .key("ok")
      .boolean(false)
      .key("exif_summary")
      .tree(exif)
      .key("color_hist")
      .f32_array(hist)
      .key("face_embeddings")
      .begin_array()
      .end_array()
      .end_object()
      .end_array();
  EXPECT_EQ(std::move(w).take(),
            "[\n"
            "  {\n"
            "    \"path\": \"a\xC3\xA9.jpg\",\n"
            "    \"mtime\": 1e-7,\n"
            "    \"timestamp\": null,\n"
            "    \"phash\": null,\n"
            "    \"dhash\": \"8f\",\n"
            "    \"size\": 12,\n"
            "    \"delta\": -4,\n"
            "    \"ok\": false,\n"
            "    \"exif_summary\": {\n"
            "      \"camera\": \"X\",\n"
            "      \"width\": 6000\n"
            "    },\n"
            "    \"color_hist\": [\n"
            "      0.000005,\n"
            "      0.1,\n"
            "      1e+13\n"
            "    ],\n"
            "    \"face_embeddings\": []\n"
            "  }\n"
            "]");

  // Compact writer output equals dump_json of the same tree.
  nlohmann::ordered_json tree;
  tree["a"] = {1, 2};
  tree["b"] = {{"c", "d"}};
  JsonWriter c;
  // A tree may stand as a member value: its opening brace consumes the pending key just like
  // begin_object called by hand.
  c.begin_object().key("a").begin_array().u64(1).u64(2).end_array().key("b").tree(
      nlohmann::ordered_json{{"c", "d"}});
  c.end_object();
  EXPECT_EQ(std::move(c).take(), dump_json(tree));
}

}  // namespace
}  // namespace vorpix
