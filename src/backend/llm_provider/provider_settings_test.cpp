/*
 * Runs the settings code against real files in a temporary folder, plus form tests that touch no
 * file. File tests either write raw bytes at the two paths, which reaches records and keys that a
 * normal save would not produce, or go through save_provider_config and look at the result on
 * disk. Reading, requiring, saving and deleting share just those paths, so a test can change a
 * file between two calls and see the next call answer differently. Several user-facing messages
 * are compared in full, so rewording one breaks a test here.
 */
#include "backend/llm_provider/provider_settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "backend/platform/user_data_protection.h"
#include "support/job_fixtures.h"

namespace vorpix {
namespace {

using testing::JobTempDir;
using testing::read_bytes;
using testing::write_bytes;

// The key, display name and both limits stay absent, so a test sets only the extra fields it
// examines. Passing nullopt stands for a field missing from the form, which differs from a blank
// string.
SaveProviderRequest form(std::optional<LlmProtocol> protocol, std::optional<std::string> base_url,
                         std::optional<std::string> model) {
  SaveProviderRequest r;
  r.protocol = protocol;
  r.base_url = std::move(base_url);
  r.model = std::move(model);
  return r;
}

// GoogleTest builds a new fixture object for each test, so files do not carry over. The
// environment variable belongs to the whole process and is therefore set again before each test.
class ProviderSettings : public ::testing::Test {
 protected:
  // Sealing depends on this folder: the sealed-key test switches it to act as another user. The
  // final 1 overwrites an inherited value, so that the tests work inside the temporary folder.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1); }
  // Writes provider.json directly, bypassing validation. The arguments are pasted into the JSON
  // without escaping, so they must hold no quotes or backslashes. The limits 0 and 1000 lie
  // outside 1..32 and 5..300 on purpose, to show that reading does not clamp.
  void save(std::string_view base_url, std::string_view model) {
    write_bytes(
        paths_.config_path,
        std::string(R"({"protocol":"anthropic_messages","base_url":")") + std::string(base_url) +
            R"(","api_key_ref":"local_secret","model":")" + std::string(model) +
            R"(","display_name":"AI Provider","max_concurrency":0,"timeout_seconds":1000})");
  }
  // Must stay above paths_: members are initialised in declaration order, and the initialiser of
  // paths_ uses this folder.
  JobTempDir dir_;
  ProviderPaths paths_{dir_ / "llm_provider/provider.json", dir_ / "llm_provider/provider.key"};
};

TEST_F(ProviderSettings, RequireChecksInOrder) {
  // No provider.json exists yet. That reads as "nothing saved" and not as a read error, hence a
  // precondition failure.
  auto none = require_llm_provider(paths_, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::precondition);
  EXPECT_EQ(none.error().text, "请先配置 AI 服务商");

  save("https://api.example.test/v1", "claude-x");
  EXPECT_EQ(require_llm_provider(paths_, std::nullopt).error().text, "请先保存 AI 服务商 API Key");

  // White space alone trims to an empty key, which counts as no key, so the message is the same as
  // for a missing file.
  write_bytes(paths_.key_path, " \n\t");
  EXPECT_EQ(require_llm_provider(paths_, std::nullopt).error().text, "请先保存 AI 服务商 API Key");

  write_bytes(paths_.key_path, "sk-plain\r\n");
  EXPECT_EQ(read_provider_key(paths_), "sk-plain");
  // The bytes E3 80 80 are U+3000, the ideographic space. Trimming ASCII white space alone would
  // leave them in place and send them as the model name.
  auto config = require_llm_provider(paths_, std::string("\xE3\x80\x80 "));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->model, "claude-x") << "a blank override keeps the saved model";
  EXPECT_EQ(config->protocol, LlmProtocol::anthropic_messages);
  EXPECT_EQ(config->max_concurrency, 0u) << "values are read as they stand";
  EXPECT_EQ(config->timeout_seconds, 1000u);
  // A real override is trimmed as well, and it replaces the model in the returned configuration.
  EXPECT_EQ(require_llm_provider(paths_, std::string(" other ")).value().model, "other");

  // A usable key is stored by now, so this failure comes from the blank base URL.
  save("\xE3\x80\x80", "claude-x");
  EXPECT_EQ(require_llm_provider(paths_, std::nullopt).error().text,
            "AI 服务商配置不完整，请填写协议、Base URL 和模型 ID");
  save("https://x", "  ");
  EXPECT_EQ(require_llm_provider(paths_, std::nullopt).error().kind, ErrorKind::precondition);
  // The override goes in before the completeness check, so it rescues saved settings whose own
  // model is blank.
  EXPECT_TRUE(require_llm_provider(paths_, std::string("m")));
}

TEST_F(ProviderSettings, StatusNeedsSettingsAndAKey) {
  ProviderStatus status = provider_status(paths_);
  EXPECT_FALSE(status.configured);
  EXPECT_FALSE(status.key_configured);
  EXPECT_FALSE(status.config);
  // The protocol list is answered even when nothing is saved, in the order of the enum.
  EXPECT_EQ(provider_status_json(status)["protocols"],
            (nlohmann::json{"openai_chat_completions", "openai_responses", "anthropic_messages"}));
  save("https://api.example.test/v1", "claude-x");
  status = provider_status(paths_);
  EXPECT_TRUE(status.config);
  EXPECT_FALSE(status.configured) << "no key yet";
  write_bytes(paths_.key_path, "sk-plain");
  EXPECT_TRUE(provider_status(paths_).configured);
  // The key file is untouched, so this shows the model alone turning configured off.
  save("https://api.example.test/v1", " ");
  EXPECT_FALSE(provider_status(paths_).configured) << "a blank model";
  EXPECT_TRUE(provider_status(paths_).key_configured);
  // The key from above is still there. Broken settings are swallowed here, while
  // require_llm_provider reports them as an error.
  write_bytes(paths_.config_path, "{not json");
  status = provider_status(paths_);
  EXPECT_FALSE(status.config) << "settings that do not read count as none";
  EXPECT_FALSE(status.configured);
}

TEST_F(ProviderSettings, UnreadableSettingsAreA500) {
  // Only a prefix is compared, since detail text may follow it.
  struct Case {
    const char* name;
    std::string text;
    const char* prefix;
  };
  // The last case fails at an earlier step than the others: FF cannot occur in UTF-8, so the text
  // is refused before parsing and the message begins with "read" instead of "parse".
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
  // With a key stored, a missing key cannot be the reason for the failures below.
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
  // The spaces are inside the sealed text, so the result below shows that trimming happens after
  // decryption.
  auto sealed = protect_user_data("  sk-sealed  ");
  ASSERT_TRUE(sealed) << sealed.error();
  write_bytes(paths_.key_path, *sealed);
  EXPECT_EQ(read_provider_key(paths_), "sk-sealed");

  // Sealed under another user's key: neither opened nor taken as plain text.
  ::setenv("XDG_CONFIG_HOME", (dir_ / "other").c_str(), 1);
  // Sealing works under the new folder too, so the empty result below is about this particular
  // file and not about protection being unavailable.
  ASSERT_TRUE(protect_user_data("x"));
  EXPECT_FALSE(read_provider_key(paths_));
}

TEST(ProviderForm, ValidationDefaultsAndLimits) {
  constexpr auto chat = LlmProtocol::openai_chat_completions;
  const auto minimal = validate_provider_request(form(chat, "https://api.test/v1", "m"));
  ASSERT_TRUE(minimal) << minimal.error().text;
  // The values follow the field order of ProviderConfig, and its defaulted == compares all of
  // them, so a changed default shows up here.
  EXPECT_EQ(*minimal, (ProviderConfig{chat, "https://api.test/v1", "local_secret", "m",
                                      "AI Provider", 4, 45}));

  struct Limit {
    std::optional<std::uint32_t> concurrency;
    std::optional<std::uint64_t> timeout;
    std::uint32_t stored_concurrency;
    std::uint64_t stored_timeout;
  };
  // Values are clamped, not refused: 0 becomes 1 and 33 becomes 32 for concurrency, 4 becomes 5
  // and 301 becomes 300 for the time-out. An absent value takes the default, 4, and not a limit.
  // The largest 64-bit time-out must still give 300, which a clamp done after narrowing to fewer
  // bits could miss.
  const Limit limits[] = {{0, 0, 1, 5},
                          {1, 4, 1, 5},
                          {32, 5, 32, 5},
                          {33, 300, 32, 300},
                          {4000000000u, 301, 32, 300},
                          {std::nullopt, 18446744073709551615ull, 4, 300}};
  for (const auto& l : limits) {
    auto f = form(chat, "https://api.test", "m");
    f.max_concurrency = l.concurrency;
    f.timeout_seconds = l.timeout;
    const auto got = validate_provider_request(f);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->max_concurrency, l.stored_concurrency);
    EXPECT_EQ(got->timeout_seconds, l.stored_timeout);
  }

  // The URL ends in slashes followed by a space, so white space has to go before the slashes can
  // be stripped.
  auto trimmed = form(LlmProtocol::anthropic_messages, " https://api.test/v1/// ", "\t m \n");
  trimmed.display_name = "  我的服务 ";
  trimmed.api_key = "ignored";
  const auto t = validate_provider_request(trimmed);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->base_url, "https://api.test/v1");
  EXPECT_EQ(t->model, "m");
  EXPECT_EQ(t->display_name, "我的服务");
  // A display name that is blank after Unicode trimming gets the default instead of being stored
  // empty.
  trimmed.display_name = " \xE3\x80\x80";
  EXPECT_EQ(validate_provider_request(trimmed)->display_name, "AI Provider");

  struct Refusal {
    SaveProviderRequest request;
    std::string_view error;
  };
  const Refusal refusals[] = {
      {SaveProviderRequest{}, "请选择 AI 协议"},
      {form(std::nullopt, "https://a", "m"), "请选择 AI 协议"},
      {form(chat, std::nullopt, "m"), "请填写 Base URL"},
      {form(chat, "   ", "m"), "请填写 Base URL"},
      {form(chat, "https://a", std::nullopt), "请填写模型 ID"},
      {form(chat, "https://a", "\xE3\x80\x80\xE3\x80\x80"), "请填写模型 ID"},
      // Only web URLs: the key must never be handed to another scheme.
      {form(chat, "ftp://files.test/v1", "m"), "Base URL 必须是 http:// 或 https:// 开头的网址"},
      {form(chat, "file:///etc/passwd", "m"), "Base URL 必须是 http:// 或 https:// 开头的网址"},
      {form(chat, "api.test/v1", "m"), "Base URL 必须是 http:// 或 https:// 开头的网址"},
      {form(chat, "https://:443/v1", "m"), "Base URL 必须是 http:// 或 https:// 开头的网址"},
  };
  for (const auto& r : refusals) {
    const auto got = validate_provider_request(r.request);
    ASSERT_FALSE(got) << r.error;
    EXPECT_EQ(got.error().kind, ErrorKind::bad_input);
    EXPECT_EQ(got.error().text, r.error);
  }
  // The upper-case scheme also shows that the scheme check ignores case.
  EXPECT_TRUE(validate_provider_request(form(chat, "HTTP://127.0.0.1:11434/v1", "m")))
      << "plain http stays allowed for local model servers";
}

TEST(ProviderForm, BodyReaderRefusesWhatDoesNotFit) {
  // Goes through read_json_body, so that syntax errors, duplicate keys and field errors arrive in
  // the one error type checked below.
  const auto read = [](std::string_view body) {
    return read_json_body(body, read_save_provider_request);
  };
  const auto full = read(
      R"({"protocol":"anthropic_messages","base_url":"u","api_key":null,"model":"m","extra":[1],"max_concurrency":7,"timeout_seconds":60})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->protocol, LlmProtocol::anthropic_messages);
  EXPECT_FALSE(full->api_key);
  EXPECT_FALSE(full->display_name);
  EXPECT_EQ(full->max_concurrency, 7u);
  // An empty object reads without error, because required fields are the business of
  // validate_provider_request.
  EXPECT_TRUE(read("{}"));

  // These bodies are well-formed JSON whose content does not fit, hence the data kind. 4294967296
  // is 2^32, one more than a 32-bit unsigned field can hold. A value such as 33 would pass here
  // and be clamped during validation.
  for (const std::string_view body :
       {R"({"protocol":"chat_completions"})", R"({"protocol":"OpenAI_responses"})",
        R"({"max_concurrency":-1})", R"({"max_concurrency":1.5})",
        R"({"max_concurrency":4294967296})", R"({"timeout_seconds":"45"})",
        R"({"model":"a","model":"b"})"}) {
    const auto got = read(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().kind, JsonErrorKind::data) << body;
  }
  EXPECT_TRUE(read(R"({"protocol":"chat_completions"})")
                  .error()
                  .message.starts_with("unknown variant `chat_completions`, expected one of "
                                       "`openai_chat_completions`, `openai_responses`, "
                                       "`anthropic_messages`"));
}

TEST_F(ProviderSettings, SaveWritesTheSettingsAndSealsTheKey) {
  auto request = form(LlmProtocol::openai_responses, " https://api.test/v1/ ", "gpt-x");
  request.display_name = "我的服务";
  request.api_key = "  sk-secret-123456  ";
  const auto saved = save_provider_config(paths_, request);
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_TRUE(saved->configured);
  EXPECT_TRUE(saved->key_configured);

  // Compares exact bytes, which fixes the key order, the two-space indent and the absence of a
  // final newline. The URL is stored without its outer spaces and trailing slash.
  EXPECT_EQ(read_bytes(paths_.config_path), R"({
  "protocol": "openai_responses",
  "base_url": "https://api.test/v1",
  "api_key_ref": "local_secret",
  "model": "gpt-x",
  "display_name": "我的服务",
  "max_concurrency": 4,
  "timeout_seconds": 45
})");
  const std::string sealed = read_bytes(paths_.key_path);
  EXPECT_TRUE(is_sealed_user_data(sealed));
  EXPECT_EQ(sealed.find("sk-secret"), std::string::npos) << "the key is not stored in clear";
  struct stat st {};
  ASSERT_EQ(::stat(paths_.key_path.c_str(), &st), 0);
  // The mask drops the file-type bits. 0600 leaves reading and writing to the owner and nothing to
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_provider_key(paths_), "sk-secret-123456");

  // A save without a key, or with a blank one, keeps the stored key.
  for (const std::optional<std::string>& key :
       {std::optional<std::string>(), std::optional<std::string>(" \n")}) {
    // Protocol, URL and model all differ from the first save, so the settings are seen to change
    // while the key stays.
    auto again = form(LlmProtocol::openai_chat_completions, "http://127.0.0.1:1/v1", "other");
    again.api_key = key;
    const auto status = save_provider_config(paths_, again);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->key_configured);
    EXPECT_EQ(status->config->model, "other");
    EXPECT_EQ(read_provider_key(paths_), "sk-secret-123456");
  }

  // The display name is back at its default because the later forms carried none: a save replaces
  // the settings as a whole, and only the key is kept over.
  const nlohmann::json shown = provider_status_json(provider_status(paths_));
  EXPECT_EQ(shown, nlohmann::json::parse(R"({"config":{"api_key_ref":"local_secret",
      "base_url":"http://127.0.0.1:1/v1","display_name":"AI Provider","max_concurrency":4,
      "model":"other","protocol":"openai_chat_completions","timeout_seconds":45},
      "configured":true,"key_configured":true,
      "protocols":["openai_chat_completions","openai_responses","anthropic_messages"]})"));
  EXPECT_EQ(shown.dump().find("sk-secret"), std::string::npos);
}

TEST_F(ProviderSettings, SaveFailuresSayWhichStepFailed) {
  // A validation failure writes nothing.
  EXPECT_FALSE(save_provider_config(paths_, form(std::nullopt, "https://a", "m")));
  // The missing folder shows that validation runs before the directory is created.
  EXPECT_FALSE(std::filesystem::exists(paths_.config_path.parent_path()));

  // The folder cannot be made under a regular file.
  write_bytes(dir_ / "blocker", "x");
  const ProviderPaths blocked = provider_paths(dir_ / "blocker/llm_provider");
  const auto no_dir =
      save_provider_config(blocked, form(LlmProtocol::openai_responses, "https://a", "m"));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind, ErrorKind::internal);
  EXPECT_TRUE(no_dir.error().text.starts_with("create provider config dir failed: "))
      << no_dir.error().text;

  // A key that cannot be written leaves the new settings beside no key.
  std::filesystem::create_directories(paths_.key_path / "taken");
  auto with_key = form(LlmProtocol::openai_responses, "https://a", "m");
  with_key.api_key = "sk-new-key-0001";
  // A directory with a child stands at the key path, so no file can take its place. Unlike a
  // permission bit, this also stops a test run as root.
  const auto no_key = save_provider_config(paths_, with_key);
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(no_key.error().text.starts_with("write provider api key failed: "))
      << no_key.error().text;
  EXPECT_EQ(no_key.error().text.find("sk-new"), std::string::npos);
  // The settings are written before the key, so they survive the key's failure.
  EXPECT_TRUE(read_provider_config(paths_).value().has_value());
}

TEST_F(ProviderSettings, DeleteRemovesBothFilesAndToleratesMissingOnes) {
  auto request = form(LlmProtocol::anthropic_messages, "https://a", "m");
  request.api_key = "sk-to-delete-0001";
  ASSERT_TRUE(save_provider_config(paths_, request));
  ASSERT_TRUE(delete_provider_config(paths_));
  EXPECT_FALSE(std::filesystem::exists(paths_.config_path));
  EXPECT_FALSE(std::filesystem::exists(paths_.key_path));
  EXPECT_TRUE(std::filesystem::exists(paths_.config_path.parent_path())) << "the folder stays";
  EXPECT_TRUE(delete_provider_config(paths_)) << "nothing to delete is no error";
  EXPECT_FALSE(provider_status(paths_).key_configured);

  // The first failure stops it: the key stays when the settings cannot go.
  std::filesystem::create_directories(paths_.config_path / "inside");
  // The settings path is now a directory that is not empty, which a plain remove refuses to
  // delete.
  write_bytes(paths_.key_path, "sk-kept");
  const auto failed = delete_provider_config(paths_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::internal);
  EXPECT_TRUE(failed.error().text.starts_with("remove file failed: ")) << failed.error().text;
  // Since the settings go first, a failure there leaves the key usable.
  EXPECT_EQ(read_provider_key(paths_), "sk-kept");
}

TEST(ProviderText, ProtocolIds) {
  EXPECT_EQ(protocol_from_id("openai_responses"), LlmProtocol::openai_responses);
  // Ids are matched with their exact case, unlike the URL scheme.
  EXPECT_FALSE(protocol_from_id("OpenAI_responses"));
  EXPECT_EQ(protocol_id(LlmProtocol::anthropic_messages), "anthropic_messages");
}

}  // namespace
}  // namespace vorpix
