/*
 * Checks the embedded shell page, the responses under its address scheme and the security policy.
 * The tests read the real embedded files, so the script and style names written here must match
 * the embedded ones. One test also ties constants in the script to the C++ names of the built-in
 * backend.
 */
#include "desktop/shell_assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "backend/server/backend_names.h"

namespace vorpix {
namespace {

TEST(ShellAssets, ThePageAndItsTwoFilesAreServedWithTheirTypes) {
  const ShellAsset* page = find_shell_asset("/index.html");
  ASSERT_NE(page, nullptr);
  // Pointer comparison: both paths must give the same table entry, not merely equal content.
  EXPECT_EQ(find_shell_asset("/"), page);
  EXPECT_EQ(page->content_type, "text/html");
  const std::string html(page->body);
  EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(html.find("src=\"/assets/index-Bytm2ujs.js\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/assets/index-D9uGopEe.css\""), std::string::npos);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);

  const ShellAsset* script = find_shell_asset("/assets/index-Bytm2ujs.js");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->content_type, "text/javascript");
  const ShellAsset* style = find_shell_asset("/assets/index-D9uGopEe.css");
  ASSERT_NE(style, nullptr);
  EXPECT_EQ(style->content_type, "text/css");

  // Near misses: the lookup neither resolves dot segments nor ignores case, so these are unknown
  // paths.
  for (const char* other :
       {"/assets/", "/index.html/..", "/../index.html", "/assets/x.js", "/INDEX.HTML"}) {
    EXPECT_EQ(find_shell_asset(other), nullptr) << other;
  }
}

TEST(ShellAssets, TheSchemeHandlerSendsEveryFileWithThePolicyAndItsType) {
  for (const ShellAsset& asset : shell_assets()) {
    const std::string uri = "vorpix://app" + std::string(asset.path) + "?v=1#top";
    const auto answer = shell_scheme_response(uri.c_str());
    ASSERT_TRUE(answer) << uri;
    EXPECT_EQ(answer->asset, &asset);
    using Header = std::pair<std::string_view, std::string_view>;
    // Unordered but exact: a missing or an extra header fails.
    EXPECT_THAT(answer->headers, ::testing::UnorderedElementsAre(
                                     Header{"Content-Security-Policy", kShellContentSecurityPolicy},
                                     Header{"Content-Type", asset.content_type}))
        << uri;
  }
  const auto root = shell_scheme_response("vorpix://app/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->asset, find_shell_asset("/index.html"));
  // In turn: wrong host, wrong scheme, unknown file, no host part, and text that does not parse as
  // an address.
  for (const char* other : {"vorpix://other/index.html", "http://app/index.html",
                            "vorpix://app/assets/x.js", "vorpix:app/index.html", "not a uri"}) {
    EXPECT_FALSE(shell_scheme_response(other)) << other;
  }
}

TEST(ShellAssets, ScriptNamesTheSameBuiltInBackendAsTheStatus) {
  const std::string script(find_shell_asset("/assets/index-Bytm2ujs.js")->body);
  // The script is searched as plain text, so different spacing or quotes in the declaration fail
  // the test just as a different name does.
  EXPECT_NE(script.find("const BUILTIN_KIND = \"" + std::string(kBackendKind) + "\";"),
            std::string::npos);
  EXPECT_NE(
      script.find("const BUILTIN_DISPLAY_NAME = \"" + std::string(kBackendDisplayName) + "\";"),
      std::string::npos);
}

TEST(ShellAssets, PolicyKeepsTheBaseRulesAndAdmitsTheLoopbackFrame) {
  const std::string policy(kShellContentSecurityPolicy);
  EXPECT_TRUE(policy.starts_with(
      "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' blob: data: http://127.0.0.1:*; connect-src 'self' http://127.0.0.1:*"));
  // The leading semicolon and the end of the text pin the frame rule to loopback and nothing else.
  EXPECT_TRUE(policy.ends_with("; frame-src http://127.0.0.1:*"));
}

}  // namespace
}  // namespace vorpix
