#include "backend/llm_provider/provider_settings.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "backend/platform/user_data_protection.h"
#include "support/job_fixtures.h"

namespace vorpix {
namespace {

using testing::JobTempDir;
using testing::write_bytes;

class ProviderSettings : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1); }
  void save(std::string_view base_url, std::string_view model) {
    write_bytes(
        paths_.config_path,
        std::string(R"({"protocol":"anthropic_messages","base_url":")") + std::string(base_url) +
            R"(","api_key_ref":"local_secret","model":")" + std::string(model) +
            R"(","display_name":"AI Provider","max_concurrency":0,"timeout_seconds":1000})");
  }
  JobTempDir dir_;
  ProviderPaths paths_{dir_ / "llm_provider/provider.json", dir_ / "llm_provider/provider.key"};
};

TEST_F(ProviderSettings, RequireChecksInOrder) {
  auto none = require_llm_provider(paths_, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::precondition);
  EXPECT_EQ(none.error().text, "请先配置 AI 服务商");

  save("https://api.example.test/v1", "claude-x");
  EXPECT_EQ(require_llm_provider(paths_, std::nullopt).error().text, "请先保存 AI 服务商 API Key");

  write_bytes(paths_.key_path, " \n\t");
  EXPECT_EQ(require_llm_provider(paths_, std::nullopt).error().text, "请先保存 AI 服务商 API Key");

  write_bytes(paths_.key_path, "sk-plain\r\n");
  EXPECT_EQ(read_provider_key(paths_), "sk-plain");
  auto config = require_llm_provider(paths_, std::string("\xE3\x80\x80 "));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->model, "claude-x") << "a blank override keeps the saved model";
  EXPECT_EQ(config->protocol, LlmProtocol::anthropic_messages);
  EXPECT_EQ(config->max_concurrency, 0u) << "values are read as they stand";
  EXPECT_EQ(config->timeout_seconds, 1000u);
  EXPECT_EQ(require_llm_provider(paths_, std::string(" other ")).value().model, "other");

  save("\xE3\x80\x80", "claude-x");
  EXPECT_EQ(require_llm_provider(paths_, std::nullopt).error().text,
            "AI 服务商配置不完整，请填写协议、Base URL 和模型 ID");
  save("https://x", "  ");
  EXPECT_EQ(require_llm_provider(paths_, std::nullopt).error().kind, ErrorKind::precondition);
  EXPECT_TRUE(require_llm_provider(paths_, std::string("m")));
}

TEST_F(ProviderSettings, StatusNeedsSettingsAndAKey) {
  ProviderStatus status = provider_status(paths_);
  EXPECT_FALSE(status.configured);
  EXPECT_FALSE(status.key_configured);
  EXPECT_FALSE(status.config);
  EXPECT_EQ(status.protocols, (std::vector<std::string>{"openai_chat_completions",
                                                        "openai_responses", "anthropic_messages"}));
  save("https://api.example.test/v1", "claude-x");
  status = provider_status(paths_);
  EXPECT_TRUE(status.config);
  EXPECT_FALSE(status.configured) << "no key yet";
  write_bytes(paths_.key_path, "sk-plain");
  EXPECT_TRUE(provider_status(paths_).configured);
  save("https://api.example.test/v1", " ");
  EXPECT_FALSE(provider_status(paths_).configured) << "a blank model";
  EXPECT_TRUE(provider_status(paths_).key_configured);
  write_bytes(paths_.config_path, "{not json");
  status = provider_status(paths_);
  EXPECT_FALSE(status.config) << "settings that do not read count as none";
  EXPECT_FALSE(status.configured);
}

TEST_F(ProviderSettings, UnreadableSettingsAreA500) {
  struct Case {
    const char* name;
    std::string text;
    const char* prefix;
  };
  const Case cases[] = {
      {"missing display_name",
       R"({"protocol":"openai_responses","base_url":"u","api_key_ref":"r","model":"m","max_concurrency":4,"timeout_seconds":45})",
       "parse provider config failed: missing field `display_name`"},
      {"unknown protocol",
       R"({"protocol":"chat_completions","base_url":"u","api_key_ref":"r","model":"m","display_name":"d","max_concurrency":4,"timeout_seconds":45})",
       "parse provider config failed: unknown variant `chat_completions`"},
      {"not JSON", "{", "parse provider config failed: "},
      {"not UTF-8", "{\"x\":\"\xFF\"}", "read provider config failed: "},
  };
  write_bytes(paths_.key_path, "sk");
  for (const auto& c : cases) {
    write_bytes(paths_.config_path, c.text);
    auto got = require_llm_provider(paths_, std::nullopt);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, ErrorKind::internal) << c.name;
    EXPECT_TRUE(got.error().text.starts_with(c.prefix)) << c.name << ": " << got.error().text;
  }
}

TEST_F(ProviderSettings, SealedKeyIsOpenedAndNeverReadAsText) {
  auto sealed = protect_user_data("  sk-sealed  ");
  ASSERT_TRUE(sealed) << sealed.error();
  write_bytes(paths_.key_path, *sealed);
  EXPECT_EQ(read_provider_key(paths_), "sk-sealed");

  // Sealed under another user's key: neither opened nor taken as plain text.
  ::setenv("XDG_CONFIG_HOME", (dir_ / "other").c_str(), 1);
  ASSERT_TRUE(protect_user_data("x"));
  EXPECT_FALSE(read_provider_key(paths_));
}

TEST(ProviderText, ProtocolIds) {
  EXPECT_EQ(protocol_from_id("openai_responses"), LlmProtocol::openai_responses);
  EXPECT_FALSE(protocol_from_id("OpenAI_responses"));
  EXPECT_EQ(protocol_id(LlmProtocol::anthropic_messages), "anthropic_messages");
}

}  // namespace
}  // namespace vorpix
