// The AI-provider routes on a real server: the settings (and the key sealed
// at rest), the model listing and the connection test against a stand-in
// language-model service on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/llm_provider/provider_checks.h"
#include "backend/llm_provider/provider_settings.h"
#include "backend/llm_provider/wire_format.h"
#include "json/json_write.h"
#include "support/llm_stub.h"
#include "support/server_harness.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

using nlohmann::json;
using testing::LlmStub;
using testing::read_bytes;
using testing::StubAnswer;
using testing::write_bytes;

// These tests drive the provider routes of a live server over HTTP and compare status and body,
// and in places the settings files on disk and the requests the stub recorded. A typical path is:
// save settings through the route, queue an answer on the stub, call the route, then read what the
// stub was sent. The answer has to be queued before the call that uses it. Settings files and the
// stub's record build up within a test, so later steps rest on earlier ones, while each test
// starts with a fixture of its own.
constexpr std::string_view kKey = "sk-route-key-0123456789";
// The answers are compared with this as a JSON array, so the order counts as well as the names.
const json kProtocols = {"openai_chat_completions", "openai_responses", "anthropic_messages"};

// The status stays 0 when no answer came, which no HTTP answer can carry, so the caller's status
// check fails too.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  // Throws on a body that is not JSON, which fails the test; a plain-text answer has to be checked
  // through body instead.
  json value() const { return json::parse(body); }
};

class LlmRoutes : public ::testing::Test {
 protected:
  // Runs after the members are built, so home_ already exists. The final 1 replaces a value left
  // by an earlier test or by the user's environment.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", home_.str("config").c_str(), 1); }

  // Uses EXPECT and a plain return because gtest's ASSERT macros only work in functions that
  // return void. A failed connection is therefore reported here, and the test goes on with an
  // empty Reply.
  Reply answer(const httplib::Result& res) const {
    EXPECT_TRUE(res) << "no answer";
    if (!res) return {};
    return {res->status, res->get_header_value("Content-Type"), res->body};
  }
  Reply get(const std::string& path) { return answer(client_->Get(path)); }
  Reply del(const std::string& path) { return answer(client_->Delete(path)); }
  Reply post(const std::string& path, const std::string& body) {
    return answer(client_->Post(path, body, "application/json"));
  }
  // Hands the serialized text to the overload above. A bare string literal would convert equally
  // well to std::string and to json and not compile, which is why callers that send null write
  // std::string("null").
  Reply post(const std::string& path, const json& body) { return post(path, body.dump()); }

  // Saves settings through the route; with a key unless \p key is empty.
  void save(const std::string& protocol, const std::string& base_url, std::string_view key = kKey) {
    json form = {{"protocol", protocol}, {"base_url", base_url}, {"model", "model-9"}};
    // Without a key the field is left out altogether. A key stored by an earlier save in the same
    // test then stays in force.
    if (!key.empty()) form["api_key"] = key;
    const Reply saved = post("/api/llm/provider", form);
    // A failed ASSERT leaves only save(), not the test that called it.
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  std::filesystem::path settings_dir() const { return server_.backend_dir() / "llm_provider"; }

  // Callers compare the whole body with this, so an extra field in an error answer fails the test
  // just as a wrong text does.
  static json error_body(std::string_view text) {
    return {{"error", text}, {"manual_supported", true}};
  }

  testing::TempDir home_;
  testing::LiveServer server_;
  // Initialized from server_, so it must stay declared after it. Members are destroyed in reverse
  // order, which ends the client before the server and the server before the temporary folder.
  std::unique_ptr<httplib::Client> client_ = server_.client();
  LlmStub stub_;
};

TEST_F(LlmRoutes, SettingsAreShownSavedAndNeverShowTheKey) {
  EXPECT_EQ(get("/api/llm/provider").value(), (json{{"config", nullptr},
                                                    {"configured", false},
                                                    {"key_configured", false},
                                                    {"protocols", kProtocols}}));
  EXPECT_EQ(get("/api/llm_concurrency").value(), (json{{"limit", 0}}));
  // The retired key route nests the provider status, so that part is taken from the provider route
  // itself.
  const json empty_status = get("/api/llm/provider").value();
  EXPECT_EQ(get("/api/ark_key").value(), (json{{"configured", false},
                                               {"deprecated", true},
                                               {"masked", nullptr},
                                               {"provider", empty_status},
                                               {"source", nullptr}}));

  // The input is untidy on purpose. The address comes back without its spaces and final slash, a
  // concurrency of 50 comes back as 32, and the timeout and display name that were not sent are
  // filled in as 45 and "AI Provider".
  const Reply saved = post("/api/llm/provider", json{{"protocol", "openai_responses"},
                                                     {"base_url", " https://api.test/v1/ "},
                                                     {"api_key", " " + std::string(kKey) + " "},
                                                     {"model", "gpt-x"},
                                                     {"max_concurrency", 50}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.content_type, "application/json");
  EXPECT_EQ(saved.value(), (json{{"config",
                                  {{"api_key_ref", "local_secret"},
                                   {"base_url", "https://api.test/v1"},
                                   {"display_name", "AI Provider"},
                                   {"max_concurrency", 32},
                                   {"model", "gpt-x"},
                                   {"protocol", "openai_responses"},
                                   {"timeout_seconds", 45}}},
                                 {"configured", true},
                                 {"key_configured", true},
                                 {"protocols", kProtocols}}));
  EXPECT_EQ(get("/api/llm_concurrency").value(), (json{{"limit", 32}}));
  const Reply ark = get("/api/ark_key");
  EXPECT_EQ(ark.value()["configured"], true);
  EXPECT_EQ(ark.value()["masked"], "***");
  EXPECT_EQ(ark.value()["source"], "file");

  // A save without a key keeps the stored one.
  const Reply again = post("/api/llm/provider", json{{"protocol", "anthropic_messages"},
                                                     {"base_url", "https://api.test"},
                                                     {"model", "claude"}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.value()["key_configured"], true);
  // The second save named no concurrency, so the limit is 4 and not the 32 saved before: only the
  // key carries over from the earlier save.
  EXPECT_EQ(get("/api/llm_concurrency").value(), (json{{"limit", 4}}));

  // The key is sealed at rest and in no answer.
  for (const std::string& text : {saved.body, again.body, ark.body, get("/api/llm/provider").body,
                                  read_bytes(settings_dir() / "provider.json"),
                                  read_bytes(settings_dir() / "provider.key")}) {
    // Searching for the first eight characters also catches a key that was cut short or masked
    // only at its end.
    EXPECT_EQ(text.find("sk-route"), std::string::npos) << text;
  }
}

TEST_F(LlmRoutes, RefusedSavesAndTheRetiredKeyRoute) {
  save("openai_chat_completions", "https://api.test/v1");
  // Both files are kept as raw bytes here and compared after the refusals below, to show that a
  // refused save writes to neither.
  const std::string settings = read_bytes(settings_dir() / "provider.json");
  const std::string key = read_bytes(settings_dir() / "provider.key");

  // An unknown protocol name fails while the body is being deserialized, so the answer is a 422 in
  // plain text and not the JSON error object of the cases below.
  const Reply unknown =
      post("/api/llm/provider",
           json{{"protocol", "chat_completions"}, {"base_url", "https://x"}, {"model", "m"}});
  EXPECT_EQ(unknown.status, 422);
  EXPECT_TRUE(unknown.body.starts_with(
      "Failed to deserialize the JSON body into the target type: unknown variant"))
      << unknown.body;

  struct Case {
    json form;
    std::string_view error;
  };
  // Each form gets one step further than the one before. The empty form lacks everything, yet only
  // the protocol is reported; the second also lacks a model, yet only the address is. The model in
  // the third is a full-width space, so blank means more than ASCII spaces.
  const Case cases[] = {
      {json::object(), "请选择 AI 协议"},
      {{{"protocol", "openai_responses"}, {"base_url", "  "}}, "请填写 Base URL"},
      {{{"protocol", "openai_responses"}, {"base_url", "https://x"}, {"model", "　"}},
       "请填写模型 ID"},
      {{{"protocol", "openai_responses"}, {"base_url", "gopher://x"}, {"model", "m"}},
       "Base URL 必须是 http:// 或 https:// 开头的网址"},
  };
  for (const auto& c : cases) {
    const Reply refused = post("/api/llm/provider", c.form);
    EXPECT_EQ(refused.status, 400) << c.form;
    EXPECT_EQ(refused.value(), error_body(c.error));
  }

  const Reply ark = post("/api/ark_key", json{{"key", "sk-new-0000000000"}});
  EXPECT_EQ(ark.status, 400);
  EXPECT_EQ(ark.value().size(), 2u);
  EXPECT_EQ(ark.value()["deprecated"], true);
  EXPECT_NE(ark.value()["error"].get<std::string>().find("/api/llm/provider"), std::string::npos);
  // A body that is not JSON gets the same 400 from the retired route.
  EXPECT_EQ(answer(client_->Post("/api/ark_key", "not json", "text/plain")).status, 400);

  EXPECT_EQ(read_bytes(settings_dir() / "provider.json"), settings);
  EXPECT_EQ(read_bytes(settings_dir() / "provider.key"), key);

  // Settings that do not parse read as none, and nothing fails.
  write_bytes(settings_dir() / "provider.json", "{\"protocol\":");
  EXPECT_EQ(get("/api/llm/provider").value()["config"], nullptr);
  // The key lives in its own file, so damaged settings do not hide it.
  EXPECT_EQ(get("/api/llm/provider").value()["key_configured"], true);
  EXPECT_EQ(get("/api/llm_concurrency").value(), (json{{"limit", 0}}));
  // Listing models needs the settings, so here the parse error is reported, rather than the 428
  // given when nothing has been saved.
  const Reply models = get("/api/llm/models");
  EXPECT_EQ(models.status, 500);
  EXPECT_TRUE(
      models.value()["error"].get<std::string>().starts_with("parse provider config failed: "));
}

TEST_F(LlmRoutes, DeleteRemovesBothFiles) {
  save("openai_chat_completions", "https://api.test/v1");
  // The provider route is called twice: the second call, and the retired route after it, find
  // nothing left to remove and must still answer ok.
  for (const char* path : {"/api/llm/provider", "/api/llm/provider", "/api/ark_key"}) {
    const Reply deleted = del(path);
    EXPECT_EQ(deleted.status, 200) << path;
    EXPECT_EQ(deleted.value(), (json{{"ok", true}}));
  }
  EXPECT_FALSE(std::filesystem::exists(settings_dir() / "provider.json"));
  EXPECT_FALSE(std::filesystem::exists(settings_dir() / "provider.key"));
  EXPECT_EQ(get("/api/ark_key").value()["configured"], false);

  // A folder with something in it stands where the file belongs. Removing it as a file fails
  // whatever rights the test runs with, which a permission change would not ensure for root.
  std::filesystem::create_directories(settings_dir() / "provider.json" / "inside");
  const Reply failed = del("/api/ark_key");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.value()["error"].get<std::string>().starts_with("remove file failed: "));
  EXPECT_EQ(failed.value()["manual_supported"], true);
}

TEST_F(LlmRoutes, ModelListing) {
  const Reply none = get("/api/llm/models");
  EXPECT_EQ(none.status, 428);
  EXPECT_EQ(none.value(), error_body("请先配置 AI 服务商"));

  // This must come before any save with a key, because a later save without one would keep the
  // stored key and the missing-key error could not appear.
  save("anthropic_messages", stub_.base_url(), "");
  EXPECT_EQ(get("/api/llm/models").value(), error_body("请先保存 AI 服务商 API Key"));
  save("anthropic_messages", stub_.base_url());
  const Reply anthropic = get("/api/llm/models");
  EXPECT_EQ(anthropic.status, 200);
  EXPECT_EQ(anthropic.value(),
            (json{{"error", "Anthropic Messages API 第一版不自动拉取模型，请手填 model id"},
                  {"manual_supported", true},
                  {"models", json::array()}}));
  // The Anthropic answer is made without asking the service, although a key and a reachable
  // address are saved.
  EXPECT_TRUE(stub_.requests().empty());

  save("openai_chat_completions", stub_.base_url("/v1/"));
  // The second entry has no id and is dropped; the first has its id used as the label too.
  stub_.set_models_body(R"({"data":[{"id":"m1"},{"object":"model"}]})");
  const json listed = {{"manual_supported", true},
                       {"models", {{{"id", "m1"}, {"label", "m1"}, {"tier", "other"}}}}};
  EXPECT_EQ(get("/api/llm/models").value(), listed);
  EXPECT_EQ(get("/api/llm_models").value(), listed);
  const auto requests = stub_.requests();
  // Two calls, two requests: the list is fetched anew for each route. The base address ended in a
  // slash, yet the path has only one before "models".
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kKey));

  struct Case {
    StubAnswer answer;
    int status;
    json body;  // null: an error that starts with `prefix`
    std::string prefix = {};
  };
  // An error status from the service still gives a 200, with the error text beside an empty list
  // so that a model can be typed in by hand. Only a body that does not parse becomes a 502; JSON
  // without "data" is simply an empty list.
  const std::vector<Case> cases = {
      {{.status = 401, .body = "nope " + std::string(kKey)},
       200,
       {{"error", "模型列表接口返回 HTTP 401 Unauthorized: nope ***"},
        {"manual_supported", true},
        {"models", json::array()}}},
      {{.body = R"({"object":"list"})"},
       200,
       {{"manual_supported", true}, {"models", json::array()}}},
      {{.body = "<html>"}, 502, nullptr, "模型列表 JSON 解析失败: "},
  };
  for (const auto& c : cases) {
    stub_.queue(c.answer);
    const Reply got = get("/api/llm/models");
    EXPECT_EQ(got.status, c.status) << got.body;
    if (!c.body.is_null()) {
      EXPECT_EQ(got.value(), c.body);
    } else {
      EXPECT_TRUE(got.value()["error"].get<std::string>().starts_with(c.prefix)) << got.body;
    }
  }

  // Nothing listens on this port, so the connection itself fails. Only the start of the message is
  // compared, as the rest depends on the cause.
  save("openai_responses", "http://127.0.0.1:" + std::to_string(testing::pick_free_port()));
  const Reply unreachable = get("/api/llm/models");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_TRUE(unreachable.value()["error"].get<std::string>().starts_with("拉取模型列表失败: "));
}

TEST_F(LlmRoutes, ConnectionTestSendsTheBuiltInRequest) {
  // A null body asks for the saved settings to be tested, and there are none yet. The empty object
  // below counts as a form, so its missing protocol is reported instead.
  const Reply nothing = post("/api/llm/test", std::string("null"));
  EXPECT_EQ(nothing.status, 428);
  EXPECT_EQ(nothing.value(), error_body("请先配置 AI 服务商"));
  EXPECT_EQ(post("/api/llm/test", json::object()).value(), error_body("请选择 AI 协议"));

  const std::string reply_body = testing::llm_reply_body("messages", "随便什么");
  stub_.queue({.body = reply_body});
  const json form = {{"protocol", "anthropic_messages"},
                     {"base_url", stub_.base_url()},
                     {"model", "claude-t"},
                     {"api_key", "sk-form-key-000000"},
                     {"timeout_seconds", 400}};
  const Reply tested = post("/api/llm/test", form);
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.value(), (json{{"model", "claude-t"},
                                  {"ok", true},
                                  {"protocol", "anthropic_messages"},
                                  {"response_preview", reply_body}}));
  ASSERT_EQ(stub_.requests().size(), 1u);
  const auto sent = stub_.requests()[0];
  EXPECT_EQ(sent.path, "/v1/messages");
  EXPECT_EQ(sent.header("x-api-key"), "sk-form-key-000000");
  // The values are given by position and must follow the field order of ProviderConfig. The form's
  // timeout of 400 stands here as 300.
  ProviderConfig expected{LlmProtocol::anthropic_messages,
                          stub_.base_url(),
                          "local_secret",
                          "claude-t",
                          "AI Provider",
                          4,
                          300};
  // The expected text comes from the same builder, so this shows that the route passes on the
  // right settings, image and prompt; it does not check the wire format by itself.
  EXPECT_EQ(sent.body,
            dump_json(build_llm_request(expected, connection_test_image, connection_test_prompt)));
  EXPECT_FALSE(std::filesystem::exists(settings_dir() / "provider.json"))
      << "the form is not saved";

  // Any 2xx passes; the preview is the raw body, cut at 240 characters.
  stub_.queue({.body = std::string(300, 'z'), .content_type = "text/plain"});
  EXPECT_EQ(post("/api/llm/test", form).value()["response_preview"], std::string(240, 'z') + "...");

  stub_.queue({.status = 500, .body = "boom"});
  // The stub has already recorded the earlier calls of this test, so the count is taken relative
  // to them.
  const std::size_t before = stub_.requests().size();
  const Reply failed = post("/api/llm/test", form);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.value(), error_body("AI 服务商返回 HTTP 500 Internal Server Error: boom"));
  EXPECT_EQ(stub_.requests().size(), before + 1) << "one attempt, no retry";
}

TEST_F(LlmRoutes, AKeyQuotedBackEscapedIsHiddenInEveryPreview) {
  // The slash, plus and equals signs are characters a JSON writer may escape, so a service can
  // quote this key in a spelling that a plain text search would miss.
  constexpr std::string_view kSlashKey = "sk-Ab/Cd+Ef0123456789==";
  const json form = {{"protocol", "openai_chat_completions"},
                     {"base_url", stub_.base_url()},
                     {"model", "m"},
                     {"api_key", kSlashKey}};
  struct Case {
    StubAnswer answer;
    int status;
    json body;
  };
  const Case cases[] = {
      {{.status = 401,
        .body = R"({"error":{"message":"Incorrect API key provided: sk-Ab\/Cd+Ef0123456789=="}})"},
       502,
       error_body(
           R"(AI 服务商返回 HTTP 401 Unauthorized: {"error":{"message":"Incorrect API key provided: ***"}})")},
      {{.status = 401,
        .body = R"({"error":"bad key \u0073k-Ab\u002fCd+Ef0123456789\u003D\u003d"})"},
       502,
       error_body(R"(AI 服务商返回 HTTP 401 Unauthorized: {"error":"bad key ***"})")},
      {{.body = R"({"echo":"sk-Ab\/Cd\u002BEf0123456789=="})"},
       200,
       {{"model", "m"},
        {"ok", true},
        {"protocol", "openai_chat_completions"},
        {"response_preview", R"({"echo":"***"})"}}},
  };
  for (const auto& c : cases) {
    stub_.queue(c.answer);
    const Reply got = post("/api/llm/test", form);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.value(), c.body);
    // "Cd" sits in the middle of the key and nowhere else in these answers, so finding it would
    // mean the key was only partly hidden.
    EXPECT_EQ(got.body.find("Cd"), std::string::npos) << got.body;
  }

  // The model listing shows the service's error status the same way.
  save("openai_chat_completions", stub_.base_url(), kSlashKey);
  // This body is not JSON, yet the escaped slash in the key must still be recognized.
  stub_.queue({.status = 401, .body = R"(no such key: sk-Ab\/Cd+Ef0123456789==)"});
  const Reply listed = get("/api/llm/models");
  EXPECT_EQ(listed.value()["error"], "模型列表接口返回 HTTP 401 Unauthorized: no such key: ***");
}

TEST_F(LlmRoutes, ConnectionTestReusesTheSavedKeyOnlyForTheSavedServer) {
  // A second stub that should receive nothing; its empty record is what shows that the saved key
  // did not travel.
  LlmStub elsewhere;
  save("openai_chat_completions", stub_.base_url());

  // With a null body the saved settings are used, hence the model name that save() filled in.
  const Reply saved = post("/api/llm/test", std::string("null"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.value()["model"], "model-9");

  // Same scheme, host and port, another path: the saved key goes along.
  const Reply same = post("/api/llm/test", json{{"protocol", "openai_responses"},
                                                {"base_url", stub_.base_url("/other/")},
                                                {"model", "m"},
                                                {"api_key", "  "}});
  ASSERT_EQ(same.status, 200) << same.body;
  const auto requests = stub_.requests();
  // The first request came from the null-body test above, so the one to look at is requests[1].
  // Its form held a key of blanks only, which counts as no key and brings in the saved one.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/other/responses");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + std::string(kKey));

  // Another server must bring its own key.
  const Reply other = post("/api/llm/test", json{{"protocol", "openai_chat_completions"},
                                                 {"base_url", elsewhere.base_url()},
                                                 {"model", "m"}});
  // The refusal comes before anything is sent, as the empty record of the other stub confirms.
  EXPECT_EQ(other.status, 428);
  EXPECT_EQ(other.value(), error_body("请填写 AI 服务商 API Key"));
  EXPECT_TRUE(elsewhere.requests().empty());

  // A redirect is answered as it came, and the key stays with the saved server.
  stub_.queue({.status = 302, .body = "", .headers = {{"Location", elsewhere.base_url("/x")}}});
  const Reply redirected = post("/api/llm/test", std::string("null"));
  // A 302 is outside the 2xx range and is reported as a failure. The service's body was empty, so
  // the message ends right after the colon and space.
  EXPECT_EQ(redirected.status, 502);
  EXPECT_EQ(redirected.value(), error_body("AI 服务商返回 HTTP 302 Found: "));
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace vorpix
