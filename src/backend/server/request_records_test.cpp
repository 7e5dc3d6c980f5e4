/*
 * Checks how raw request text is interpreted: which content types count as JSON, how a query is
 * split and decoded, and how the path and the token candidates are taken out. The tests pass
 * literal strings straight to the functions, so they need no running server.
 */
#include "backend/server/request_records.h"

#include <gtest/gtest.h>

#include "backend/server/token_guard.h"

namespace vorpix {
namespace {

TEST(JsonContentType, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"application/json", true},   {"application/json; charset=utf-8", true},
      {"Application/JSON", true},   {"application/problem+json", true},
      {"application/+json", false}, {"application/jsonx", false},
      {"text/json", false},         {"text/plain", false},
      {"application", false},       {"", false},
  };
  for (const auto& [type, ok] : cases) EXPECT_EQ(is_json_content_type(type), ok) << type;
}

TEST(QueryPairs, FormDecoding) {
  // Covers an empty piece, a name without "=", an escape inside a name, a broken escape kept as
  // text, and a lone 0xFF byte replaced by U+FFFD.
  const auto pairs = parse_query_pairs("a=1&&b&c=x+y%20z&%6Eame=%E6%97%A5&d=%zz&e=%FF");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", ""}, {"c", "x y z"}, {"name", "日"}, {"d", "%zz"}, {"e", "\xEF\xBF\xBD"}};
  EXPECT_EQ(pairs, expected);
}

TEST(RequestPath, FromTheRawTarget) {
  EXPECT_EQ(request_path_of_target("/api/job?since=1"), "/api/job");
  EXPECT_EQ(request_path_of_target("/static/%2e%2e/x"), "/static/%2e%2e/x");
  // With a scheme and no path the result is "/", but a bare host and port gives an empty path.
  EXPECT_EQ(request_path_of_target("http://127.0.0.1:9"), "/");
  EXPECT_EQ(request_path_of_target("http://127.0.0.1:9/static/a?x"), "/static/a");
  EXPECT_EQ(request_path_of_target("127.0.0.1:9"), "");
  // The first token wins, and its value keeps the second "=".
  EXPECT_EQ(query_token_candidate("/x?a=1&token=t=1&token=2"), "t=1");
  EXPECT_EQ(header_token_candidate("ab\tc"), "ab\tc");
  EXPECT_EQ(header_token_candidate("ab\x7f"), "");
}

}  // namespace
}  // namespace vorpix
