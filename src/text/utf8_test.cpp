/*
 * Tests the UTF-8 functions with tables of byte strings, from single sequences up to whole texts.
 * Malformed input gets as much weight as valid input, because the functions handle it differently.
 * The same truncated E6 97 is one step of length 2 to the decoder, one replacement in the lossy
 * text and two untouched bytes in the lower-cased one.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorpix {
namespace {

// One row of the decoding table. The length counts for invalid rows too, as callers use it to step
// on; code_point is compared for valid rows only.
struct DecodeCase {
  std::string bytes;
  bool valid;
  std::size_t length;
  char32_t code_point;
};

TEST(Utf8, DecodeTakesWellFormedSequencesOnly) {
  const std::vector<DecodeCase> cases = {
      {"A", true, 1, U'A'},
      {"\xC3\xA9", true, 2, U'é'},
      {"\xE6\x97\xA0", true, 3, U'无'},
      {"\xF0\x9F\x93\xB7", true, 4, U'\U0001F4F7'},
      {"\xF4\x8F\xBF\xBF", true, 4, U'\U0010FFFF'},
      {"\xC0\x80", false, 1, 0},          // overlong NUL
      {"\xE0\x80\x80", false, 1, 0},      // overlong, refused at the second byte
      {"\xED\xA0\x80", false, 1, 0},      // a surrogate
      {"\xF4\x90\x80\x80", false, 1, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, 1, 0},
      {"\x80", false, 1, 0},       // a lone continuation byte
      {"\xE6\x97", false, 2, 0},   // truncated at the end
      {"\xE6\x97x", false, 2, 0},  // truncated before ASCII
      {"\xF0\x9F\x93", false, 3, 0},
  };
  for (const auto& c : cases) {
    const Utf8Sequence s = decode_utf8(c.bytes, 0);
    EXPECT_EQ(s.valid, c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(s.length, c.length) << testing::PrintToString(c.bytes);
    if (c.valid) {
      EXPECT_EQ(s.code_point, c.code_point) << testing::PrintToString(c.bytes);
      // Encoding must give the input back, since each code point has just one well-formed
      // sequence.
      std::string encoded;
      append_utf8(encoded, s.code_point);
      EXPECT_EQ(encoded, c.bytes);
    }
  }
}

TEST(Utf8, ValidityOfWholeTexts) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("无法读取"));
  // The explicit length keeps the NUL and the b; the literal alone would end at the a.
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
  EXPECT_FALSE(is_valid_utf8("ok\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xE6\x97"));
}

TEST(Utf8, LossyDecodingReplacesEachBadSequence) {
  const std::string r = "\xEF\xBF\xBD";
  // Some literals are split because a hexadecimal escape takes in every hex digit after it, and b
  // is one. C0 AF gives two replacements, as C0 starts nothing and AF is then a lone continuation
  // byte, while F0 9F 93 is one valid prefix and gives one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok é", "ok é"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"\xE6\x97"
       "x",
       r + "x"},
      {"\xED\xA0\x80", r + r + r},  // a surrogate: no prefix of it is valid
      {"\xF0\x9F\x93", r},
      {"\xC0\xAF", r + r},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << testing::PrintToString(in);
}

TEST(TrimUnicode, WhiteSpaceAtBothEndsGoesBadBytesAndInnerSpaceStay) {
  // One text with the expected results of trim_unicode (both) and trim_unicode_start (start).
  struct Case {
    std::string text, both, start;
  };
  const std::vector<Case> cases = {
      {"\t a b \v", "a b", "a b \v"},
      {" \xff x \xfe ", "\xff x \xfe", "\xff x \xfe "},
      {"\u2000\u200a", "", ""},
      {"中文\u3000", "中文", "中文\u3000"},
      {"\xE3\x80\x80\xC2\xA0 a b\t\xE2\x80\x83\n", "a b", "a b\t\xE2\x80\x83\n"},
      {"\xE3\x80\x80", "", ""},
      {"模型", "模型", "模型"},
      {"\u0085x\u1680\u2028\u2029\u202f\u205f", "x", "x\u1680\u2028\u2029\u202f\u205f"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is no white space
      {"\xC2\x20x", "\xC2\x20x", "\xC2\x20x"},              // a broken U+00A0 is kept
      {"x\x80\x80\x80", "x\x80\x80\x80", "x\x80\x80\x80"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode(c.text), c.both) << testing::PrintToString(c.text);
    EXPECT_EQ(trim_unicode_start(c.text), c.start) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, LowerCaseIsUnicodeAndLeavesBadBytes) {
  // The last Σ becomes σ, not the word-final ς, because characters are mapped one at a time
  // without their neighbours. The rows with non-ASCII capitals need a C library that supplies
  // C.UTF-8; otherwise utf8_lower leaves those letters unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IMG_1.JPG", "img_1.jpg"},
      {"ÄRGER", "ärger"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"ПРИВЕТ", "привет"},
      {"无法", "无法"},
      {"a\xFF"
       "B",
       "a\xFF"
       "b"},
      {"\xE6\x97Z", "\xE6\x97z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lower(in), out) << in;
}

}  // namespace
}  // namespace vorpix
