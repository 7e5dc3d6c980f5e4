/*
 * Checks the reply helpers without a running server: the tests fill a bare httplib::Response and
 * compare its status, body and headers with the exact expected values. Helpers whose rules depend
 * on their input are driven by tables of cases, where a new rule becomes one more row. The path
 * join is tested on its result alone and touches no disk, while the file test builds its own
 * temporary folder and removes it at the end. The tests share no state, so they can run in any
 * order.
 */
#include "backend/server/responses.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>

namespace vorpix {
namespace {

namespace fs = std::filesystem;

TEST(JsonError, CompactRawUtf8) {
  httplib::Response res;
  json_error(res, 400, "没有会话 \"q\"\n");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"没有会话 \\\"q\\\"\\n\"}");
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(res.has_header("Cache-Control"));
}

TEST(ErrorReply, EachKindAnswersItsStatus) {
  const std::vector<std::pair<ErrorKind, int>> cases = {
      {ErrorKind::bad_input, 400}, {ErrorKind::forbidden, 403},    {ErrorKind::not_found, 404},
      {ErrorKind::conflict, 409},  {ErrorKind::precondition, 428}, {ErrorKind::internal, 500},
      {ErrorKind::upstream, 502},  {ErrorKind::unavailable, 503},
  };
  for (const auto& [kind, status] : cases) {
    // Names the failing row in the output, since the assertions sit on the same lines for every
    // kind.
    SCOPED_TRACE(status);
    httplib::Response res;
    error_reply(res, Error(kind, "没有会话"));
    EXPECT_EQ(res.status, status);
    // Without details the body is json_error's, byte for byte.
    EXPECT_EQ(res.body, "{\"error\":\"没有会话\"}");
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  }
}

// The "failed" row passes its keys in descending order and expects "component" before "error"
// before "failed", so the text is sorted in among the details and not simply put first.
TEST(ErrorReply, DetailsGoBesideTheTextInAscendingOrder) {
  struct Case {
    nlohmann::json details;
    std::string body;
  };
  // Brace depth decides the JSON shape: a list of string-keyed pairs becomes an object, and one
  // more pair of braces around it makes an array. So {{{"path", "a"}}} is [{"path":"a"}], while
  // {{"id", "x"}} is {"id":"x"}.
  const std::vector<Case> cases = {
      {{{"unavailable", false}}, R"({"error":"e","unavailable":false})"},
      {{{"manual_supported", true}}, R"({"error":"e","manual_supported":true})"},
      {{{"failed", {{{"path", "a"}}}}, {"component", {{"id", "x"}}}},
       R"({"component":{"id":"x"},"error":"e","failed":[{"path":"a"}]})"},
      // The text always wins over a stray "error" key.
      {{{"error", "other"}, {"z", 1}}, R"({"error":"e","z":1})"},
      // Details that are no object, or an empty one, add nothing.
      {nlohmann::json::array({1}), R"({"error":"e"})"},
      {nlohmann::json::object(), R"({"error":"e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    httplib::Response res;
    error_reply(res, Error(ErrorKind::conflict, "e", c.details));
    // The kind is conflict in every row, so a constant 409 shows that details change the body and
    // not the status.
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(JsonResultReply, ValueOrError) {
  httplib::Response ok;
  json_result_reply(ok, nlohmann::json{{"ok", true}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");

  httplib::Response refused;
  json_result_reply(refused, std::unexpected(Error(ErrorKind::not_found, "文件不存在")));
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"文件不存在"})");
}

// A bad content type is replaced, but a bad extra header is dropped. Line breaks and the DEL byte
// 0x7f make a type invalid, while a tab and non-ASCII bytes are accepted. In rows without an extra
// header, extra_kept is false and serves only the header count.
TEST(NoCacheResponse, HeaderRules) {
  struct Case {
    std::string type;
    std::string expected_type;
    std::optional<ExtraHeader> extra;
    bool extra_kept;
  };
  const std::vector<Case> cases = {
      {"image/jpeg", "image/jpeg", ExtraHeader{"X-Image-Status", "failed"}, true},
      {"text/plain\nx", "application/octet-stream", std::nullopt, false},
      {"a\x7f", "application/octet-stream", std::nullopt, false},
      {"type/é", "type/é", std::nullopt, false},
      {"with\ttab", "with\ttab", std::nullopt, false},
      {"image/png", "image/png", ExtraHeader{"Bad Name", "v"}, false},
      {"image/png", "image/png", ExtraHeader{"X-Ok", "line\nbreak"}, false},
      {"image/png", "image/png", ExtraHeader{"", "v"}, false},
  };
  for (const auto& c : cases) {
    httplib::Response res;
    no_cache_response(res, "body", c.type, c.extra);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "body");
    EXPECT_EQ(res.get_header_value("Content-Type"), c.expected_type) << c.type;
    EXPECT_EQ(res.get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
    if (c.extra) {
      EXPECT_EQ(res.has_header(c.extra->first), c.extra_kept) << c.extra->first;
    }
    // Content-Type and Cache-Control make two headers, and a kept extra makes three. The count
    // also catches a refused header that was stored under some altered name.
    EXPECT_EQ(res.headers.size(), c.extra_kept ? 3u : 2u) << c.type;
  }
}

TEST(Placeholder, SvgWithStatusHeader) {
  httplib::Response res;
  unreadable_image_placeholder(res);
  EXPECT_EQ(res.status, 200);
  // The size is in bytes, not characters: the four Chinese characters of the message take three
  // bytes each. Any edit of the SVG text has to update this number.
  EXPECT_EQ(res.body.size(), 234u);
  EXPECT_TRUE(
      res.body.starts_with("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 480 360'>"));
  EXPECT_NE(res.body.find(">无法读取</text></svg>"), std::string::npos);
  EXPECT_EQ(res.get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(res.get_header_value("X-Image-Status"), "failed");
  EXPECT_EQ(res.get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
}

// A "." component is dropped inside a path but refused at its start, so "css/./app.css" passes and
// "./app.css" does not. Names that merely begin with a dot are kept. "c:x" is refused as
// drive-like, while "1:x" passes because a digit is no drive letter. The control-byte literal is
// split in two because "\x01b" would be read as the single byte 0x1b, and the NUL case needs its
// explicit length of 3.
TEST(SafeJoin, Table) {
  const fs::path root = "/srv/static";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", "/srv/static"},
      {"css/app.css", "/srv/static/css/app.css"},
      {"css//app.css/", "/srv/static/css/app.css"},
      {"css/./app.css", "/srv/static/css/app.css"},
      {"./app.css", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"css/../app.css", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"C:/x", std::nullopt},
      {"css/c:x", std::nullopt},
      {"css\\app.css", std::nullopt},
      {"a\x01"
       "b",
       std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {".hidden", "/srv/static/.hidden"},
      {"...", "/srv/static/..."},
      {"1:x", "/srv/static/1:x"},
  };
  for (const auto& [rel, expected] : cases) {
    const auto got = safe_join(root, rel);
    if (expected) {
      // ASSERT ends the test here when there is no path, because the next line dereferences the
      // result.
      ASSERT_TRUE(got) << rel;
      EXPECT_EQ(got->string(), *expected) << rel;
    } else {
      EXPECT_FALSE(got) << rel << " -> " << (got ? got->string() : "");
    }
  }
}

TEST(ServeFile, ReadsWholeFilesAndRefusesTheRest) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const fs::path dir = fs::temp_directory_path() / ("vorpix-serve-" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder.png");
  // The upper-case extension proves the lower-casing, and the leading NUL proves that the content
  // is not cut like a C string. The temporary stream closes at the end of this statement, so the
  // bytes are on disk before serve_file reads them.
  std::ofstream(dir / "a.WEBP", std::ios::binary) << std::string("\0\x01webp", 6);
  httplib::Response typed;
  serve_file(typed, dir / "a.WEBP");
  EXPECT_EQ(typed.status, 200);
  EXPECT_EQ(typed.body, std::string("\0\x01webp", 6));
  EXPECT_EQ(typed.get_header_value("Content-Type"), "image/webp");
  httplib::Response forced;
  serve_file(forced, dir / "a.WEBP", "application/octet-stream");
  EXPECT_EQ(forced.get_header_value("Content-Type"), "application/octet-stream");
  // Both names carry an extension, so the absent Content-Type shows that a failed read sends no
  // type guessed from the name.
  for (const fs::path& bad : {dir / "missing.js", dir / "folder.png"}) {
    httplib::Response res;
    serve_file(res, bad);
    EXPECT_EQ(res.status, 404) << bad;
    EXPECT_TRUE(res.body.empty());
    EXPECT_FALSE(res.has_header("Content-Type"));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorpix
