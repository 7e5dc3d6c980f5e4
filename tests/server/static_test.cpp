// The index page, the web pages' files and the health route on the real server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>

#include "support/server_harness.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::LiveServer;

// Parent folders come first because an ofstream creates none. Binary mode keeps the bytes as
// given, and a second call with the same path replaces the old content, which the index test
// relies on.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path s = server_.backend_dir() / "static";
    write_file(s / "css" / "app.css", "body{}");
    write_file(s / "LOGO.PNG", "png-bytes");
    write_file(s / "app.js", "let a=1;");
    write_file(s / "data.json", "{}");
    write_file(server_.backend_dir() / "secret.txt", "outside");
    // This link leads back to the folder above static, so /static/escape/secret.txt names a file
    // that exists. A 404 for it therefore means refusal, not absence.
    fs::create_directory_symlink(server_.backend_dir(), s / "escape");
    fs::create_symlink(server_.backend_dir() / "secret.txt", s / "secret-link.txt");
    // The target stays inside static, so this link is served while the two above are not.
    fs::create_symlink(s / "app.js", s / "inner-link.js");
  }
  LiveServer server_;
};

TEST_F(StaticFiles, ServesFilesWithTypeAndNoCache) {
  auto anon = server_.anonymous_client();
  struct Case {
    std::string path;
    std::string type;
    std::string body;
  };
  // The upper-case .PNG still gets its image type, and .json gets the generic binary one. A
  // doubled slash or a "." after css/ still reaches the file.
  const std::vector<Case> cases = {
      {"/static/css/app.css", "text/css; charset=utf-8", "body{}"},
      {"/static/LOGO.PNG", "image/png", "png-bytes"},
      {"/static/app.js", "application/javascript; charset=utf-8", "let a=1;"},
      {"/static/data.json", "application/octet-stream", "{}"},
      {"/static/css//app.css", "text/css; charset=utf-8", "body{}"},
      {"/static/css/./app.css", "text/css; charset=utf-8", "body{}"},
      {"/static/inner-link.js", "application/javascript; charset=utf-8", "let a=1;"},
  };
  for (const auto& c : cases) {
    auto res = anon->Get(c.path);
    // A failed request gives an empty result, so the test must stop before it is dereferenced.
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
  }
}

TEST_F(StaticFiles, NothingOutsideTheStaticFolder) {
  auto anon = server_.anonymous_client();
  // Paths go out as written, so the server itself meets the percent escapes.
  anon->set_url_encode(false);
  // Several of these lead to a real file: css/%2E%2E/../secret.txt climbs from css to static, then
  // to the backend folder where SetUp put secret.txt.
  for (const std::string path :
       {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/css/%2E%2E/../secret.txt",
        "/static/%2Ftmp", "/static//etc/passwd", "/static/C:/x", "/static/css/c:x.css",
        "/static/..%5Csecret.txt", "/static/escape/secret.txt", "/static/secret-link.txt",
        "/static/app.js%00.png", "/static/%01app.js", "/static/missing.js", "/static/",
        "/static/css", "/static/./app.js"}) {
    auto res = anon->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    // The status alone would not show file content sent along with a 404.
    EXPECT_TRUE(res->body.empty()) << path << ": " << res->body;
  }
}

TEST_F(StaticFiles, IndexPageOrItsFallback) {
  auto anon = server_.anonymous_client();
  // SetUp writes no index.html, so this must be asked before one is written; the answer is
  // compared again at the end.
  auto fallback = anon->Get("/");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->status, 200);
  EXPECT_EQ(fallback->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(fallback->body.find("<h1>"), std::string::npos);
  EXPECT_NE(fallback->body.find("Vorpix"), std::string::npos);
  EXPECT_FALSE(fallback->has_header("Cache-Control"));

  // Written while the server runs, so the page has to be picked up without a restart.
  write_file(server_.backend_dir() / "static" / "index.html", "<p>页面</p>");
  auto page = anon->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<p>页面</p>");

  // The bytes FF and FE never occur in UTF-8, so this page is not valid text and the whole
  // fallback is expected in its place, still with status 200.
  write_file(server_.backend_dir() / "static" / "index.html", "<p>\xFF\xFE</p>");
  auto broken = anon->Get("/");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 200);
  EXPECT_EQ(broken->body, fallback->body);
}

TEST_F(StaticFiles, HealthNeedsTheToken) {
  auto res = server_.client()->Get("/api/desktop/health");
  ASSERT_TRUE(res);
  // Compared as text, so key order and spacing count too.
  EXPECT_EQ(res->body, R"({"backend":"vorpix-native","ok":true})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto refused = server_.anonymous_client()->Get("/api/desktop/health");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // The same client without a token gets 403 above; the query parameter alone is enough to be let
  // in.
  auto by_query = server_.anonymous_client()->Get("/api/desktop/health?token=" + server_.token());
  ASSERT_TRUE(by_query);
  EXPECT_EQ(by_query->status, 200);
}

}  // namespace
}  // namespace vorpix
