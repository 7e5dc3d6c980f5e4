#include "backend/llm_provider/provider_http.h"

#include <gtest/gtest.h>

namespace vorpix {
namespace {

TEST(HideProviderKey, EveryWritingOfTheKeyIsHidden) {
  constexpr std::string_view kKey = "sk-Ab/Cd+Ef0123456789==";
  struct Case {
    std::string_view key;
    std::string_view text;
    std::string_view hidden;
  };
  const Case cases[] = {
      {kKey, "key sk-Ab/Cd+Ef0123456789== is wrong", "key *** is wrong"},
      {kKey, R"({"message":"Incorrect API key provided: sk-Ab\/Cd+Ef0123456789=="})",
       R"({"message":"Incorrect API key provided: ***"})"},
      // Escapes of any character, in any letter case, mixed with plain ones.
      {kKey, R"(\u0073k-Ab\u002fCd+Ef0123456789\u003D=)", "***"},
      {kKey,
       R"(\u0073\u006B\u002D\u0041\u0062\u002F\u0043\u0064\u002B\u0045\u0066)"
       R"(\u0030\u0031\u0032\u0033\u0034\u0035\u0036\u0037\u0038\u0039\u003d\u003d)",
       "***"},
      {kKey, "sk-Ab/Cd+Ef0123456789== twice sk-Ab\\/Cd+Ef0123456789==", "*** twice ***"},
      // Near misses stay: a character short, or a backslash that the JSON
      // reader keeps (sk-Ab\/Cd... once decoded).
      {kKey, "sk-Ab/Cd+Ef0123456789=", "sk-Ab/Cd+Ef0123456789="},
      {kKey, R"(sk-Ab\\/Cd+Ef0123456789==)", R"(sk-Ab\\/Cd+Ef0123456789==)"},
      {kKey, R"(sk-Ab\u002GCd+Ef0123456789==)", R"(sk-Ab\u002GCd+Ef0123456789==)"},
      // Quotes, backslashes and characters beyond the BMP (a surrogate pair).
      {"sk-\"q\\😀-0123", R"(a sk-\"q\\\ud83d\ude00-0123 b)", "a *** b"},
      {"sk-\"q\\😀-0123", R"(sk-\u0022q\u005C😀-0123)", "***"},
      {"sk-\"q\\😀-0123", "sk-\"q\\😀-0123", "***"},
      {"sk-\"q\\😀-0123", R"(sk-\"q\\\ud83d-0123)", R"(sk-\"q\\\ud83d-0123)"},
      // A backslash followed by a slash: "\\\/" escapes both, "\\/" decodes
      // to the key as well (an escaped backslash, then a plain slash).
      {"sk-\\/0123456", R"(sk-\\\/0123456)", "***"},
      {"sk-\\/0123456", R"(sk-\\/0123456)", "***"},
      {"sk-\\/0123456", R"(sk-\/0123456)", "***"},
      // Control characters a key may hold (a tab) have short escapes too.
      {"sk-\tab-0123456", R"(sk-\tab-0123456)", "***"},
      {"short", "short", "short"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hide_provider_key(c.text, c.key), c.hidden) << c.text;
  }
}

TEST(HideProviderKey, AKeyOfBackslashesStaysCheapToLookFor) {
  // Every backslash of such a key can be read two ways; the readings are
  // not tried again and again.
  const std::string key = std::string(40, '\\') + "x";
  const std::string text = std::string(1000, '\\') + "y";
  EXPECT_EQ(hide_provider_key(text, key), text);
  EXPECT_EQ(hide_provider_key(std::string(80, '\\') + "x", key), "***");
}

}  // namespace
}  // namespace vorpix
