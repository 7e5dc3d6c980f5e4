/*
 * Checks digit values and case folding, mostly at the edges of the ASCII ranges, where a bound off
 * by one would show.
 */
#include "text/ascii.h"

#include <gtest/gtest.h>

namespace vorpix {
namespace {

TEST(Ascii, HexDigits) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  // Slash and colon sit just outside 0 to 9, @ and the backtick just before A and a.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hex_digit_value(c), -1) << c;
}

TEST(Ascii, CaseOnlyForAsciiLetters) {
  EXPECT_TRUE(equal_ignoring_ascii_case("Content-Range", "content-RANGE"));
  EXPECT_TRUE(equal_ignoring_ascii_case("ABCDEF0123", "abcdef0123"));
  EXPECT_FALSE(equal_ignoring_ascii_case("abc", "abcd"));
  EXPECT_FALSE(equal_ignoring_ascii_case("É", "é")) << "no Unicode case folding";
  EXPECT_FALSE(equal_ignoring_ascii_case("[", "{")) << "only letters fold";
}

}  // namespace
}  // namespace vorpix
