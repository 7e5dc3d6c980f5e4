#include "backend/llm_provider/review_call.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "json/json_write.h"
#include "support/llm_stub.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

using std::chrono::milliseconds;
using testing::LlmStub;
using testing::StubAnswer;

constexpr std::string_view kKey = "sk-review-0123456789";
constexpr std::string_view kImage = "data:image/jpeg;base64,/9j/QUJD";
constexpr std::string_view kPrompt = "请审查照片";

class ReviewCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir_.str("config").c_str(), 1);
    testing::write_bytes(paths_.key_path, std::string(kKey) + "\n");
    options_.pause = [this](milliseconds pause) { pauses_.push_back(pause); };
  }

  ProviderConfig config(LlmProtocol protocol, const std::string& base_url) const {
    return ProviderConfig{protocol, base_url, "local_secret", "model-7", "AI Provider", 4, 45};
  }

  std::expected<LlmReview, Error> review(const ProviderConfig& c) {
    return call_llm_provider(paths_, c, kImage, kPrompt, options_);
  }

  testing::TempDir dir_;
  ProviderPaths paths_ = provider_paths(dir_ / "llm_provider");
  ProviderHttpOptions options_;
  std::vector<milliseconds> pauses_;
  LlmStub stub_;
};

TEST_F(ReviewCall, EachFormatSendsItsRequestAndReadsItsAnswer) {
  stub_.set_answer_text(
      "```json\n{\"verdict\":\"Reject\",\"reason\":\"主体模糊\",\"flaws\":\"虚焦\",\"fixable\":"
      "\"否\"}\n```");
  struct Case {
    LlmProtocol protocol;
    std::string_view path;
    std::string_view key_header;
    std::string_view key_value;
  };
  const Case cases[] = {
      {LlmProtocol::openai_chat_completions, "/v1/chat/completions", "authorization",
       "Bearer sk-review-0123456789"},
      {LlmProtocol::openai_responses, "/v1/responses", "authorization",
       "Bearer sk-review-0123456789"},
      {LlmProtocol::anthropic_messages, "/v1/messages", "x-api-key", "sk-review-0123456789"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    const ProviderConfig cfg = config(c.protocol, stub_.base_url("/v1/"));
    const auto got = review(cfg);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, (LlmReview{"Reject", "主体模糊", "虚焦", "否"}));

    const auto requests = stub_.requests();
    ASSERT_EQ(requests.size(), ++seen);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.header(c.key_header), c.key_value);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("anthropic-version").has_value(),
              c.protocol == LlmProtocol::anthropic_messages);
    EXPECT_EQ(r.body, dump_json(build_llm_request(cfg, kImage, kPrompt)));
  }
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ReviewCall, RetriesBusyAnswersWithGrowingPauses) {
  for (int i = 0; i < 3; ++i) stub_.queue({.status = 503, .body = "busy"});
  const auto got = review(config(LlmProtocol::openai_chat_completions, stub_.base_url()));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->verdict, "pass");
  EXPECT_EQ(stub_.requests().size(), 4u);
  EXPECT_EQ(pauses_,
            (std::vector<milliseconds>{milliseconds(400), milliseconds(800), milliseconds(1200)}));

  // Every request of a call carries the same body.
  const auto requests = stub_.requests();
  for (const auto& r : requests) EXPECT_EQ(r.body, requests.front().body);
}

TEST_F(ReviewCall, FailuresAfterAReplyAndTheirRetries) {
  const std::string long_body(200, 'e');
  struct Case {
    const char* name;
    std::vector<StubAnswer> answers;
    std::size_t requests;
    std::vector<milliseconds> pauses;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"429 four times",
       {{.status = 429, .body = "slow 1"},
        {.status = 429, .body = "slow 2"},
        {.status = 429, .body = "slow 3"},
        {.status = 429, .body = "slow down"}},
       4,
       {milliseconds(400), milliseconds(800), milliseconds(1200)},
       "AI provider returned HTTP 429 Too Many Requests: slow down"},
      {"500 at attempt 4 is cut to 180 characters",
       {{.status = 500}, {.status = 502}, {.status = 599}, {.status = 500, .body = long_body}},
       4,
       {milliseconds(400), milliseconds(800), milliseconds(1200)},
       "AI provider returned HTTP 500 Internal Server Error: " + std::string(180, 'e') + "..."},
      {"unknown status phrase",
       {{.status = 599}, {.status = 599}, {.status = 599}, {.status = 599, .body = "x"}},
       4,
       {milliseconds(400), milliseconds(800), milliseconds(1200)},
       "AI provider returned HTTP 599 <unknown status code>: x"},
      {"401 at once",
       {{.status = 401, .body = "bad key"}},
       1,
       {},
       "AI provider returned HTTP 401 Unauthorized: bad key"},
      {"404 at once",
       {{.status = 404, .body = ""}},
       1,
       {},
       "AI provider returned HTTP 404 Not Found: "},
      {"HTML page",
       {{.status = 200, .body = "<html>oops</html>", .content_type = "text/html"}},
       1,
       {},
       "parse AI response failed: "},
      {"no reason",
       {{.status = 200,
         .body = testing::llm_reply_body("chat/completions", R"({"verdict":"pass"})")}},
       1,
       {},
       "AI 响应缺少 reason"},
      {"a key quoted back is hidden",
       {{.status = 401, .body = "Incorrect API key provided: sk-review-0123456789."}},
       1,
       {},
       "AI provider returned HTTP 401 Unauthorized: Incorrect API key provided: ***."},
  };
  for (const auto& c : cases) {
    LlmStub stub;
    for (const auto& a : c.answers) stub.queue(a);
    pauses_.clear();
    const auto got = review(config(LlmProtocol::openai_chat_completions, stub.base_url()));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, ErrorKind::upstream) << c.name;
    // A reader's error is checked up to its own wording.
    if (c.error.ends_with(": ") && c.error.starts_with("parse")) {
      EXPECT_TRUE(got.error().text.starts_with(c.error)) << c.name << ": " << got.error().text;
      EXPECT_TRUE(got.error().text.ends_with("at line 1 column 1")) << got.error().text;
    } else {
      EXPECT_EQ(got.error().text, c.error) << c.name;
    }
    EXPECT_EQ(stub.requests().size(), c.requests) << c.name;
    EXPECT_EQ(pauses_, c.pauses) << c.name;
  }
}

// \p json with every '/' written "\/", as some JSON writers do.
std::string escaped_slashes(std::string json) {
  for (auto at = json.find('/'); at != std::string::npos; at = json.find('/', at + 2)) {
    json.insert(at, 1, '\\');
  }
  return json;
}

TEST_F(ReviewCall, AKeyQuotedBackEscapedIsHiddenToo) {
  // A service that writes JSON may escape the key it quotes; the preview of
  // an error status shows the body as it came, the verdict error shows the
  // answer text once decoded. Neither may show the key.
  testing::write_bytes(paths_.key_path, "sk-Ab/Cd+Ef0123456789==\n");
  const ProviderConfig cfg = config(LlmProtocol::openai_chat_completions, stub_.base_url());
  struct Case {
    StubAnswer answer;
    std::string error;  // the whole text, or its end
  };
  const Case cases[] = {
      {{.status = 401,
        .body = R"({"error":{"message":"Incorrect API key provided: sk-Ab\/Cd+Ef0123456789=="}})"},
       R"(AI provider returned HTTP 401 Unauthorized: {"error":{"message":"Incorrect API key provided: ***"}})"},
      {{.status = 401, .body = R"({"error":"bad key \u0073k-Ab\u002FCd+Ef0123456789\u003d="})"},
       R"(AI provider returned HTTP 401 Unauthorized: {"error":"bad key ***"})"},
      {{.body = escaped_slashes(
            testing::llm_reply_body("chat/completions", "your key is sk-Ab/Cd+Ef0123456789=="))},
       "; content=your key is ***"},
  };
  for (const auto& c : cases) {
    stub_.queue(c.answer);
    const auto got = review(cfg);
    ASSERT_FALSE(got) << c.error;
    // The JSON reader's own words come before the preview of the answer.
    EXPECT_TRUE(got.error().text.ends_with(c.error)) << got.error().text;
    EXPECT_EQ(got.error().text.find("Cd+Ef"), std::string::npos) << got.error().text;
  }
}

TEST_F(ReviewCall, UnreachableServiceIsTriedFourTimes) {
  const std::uint16_t closed = testing::pick_free_port();
  const auto got = review(
      config(LlmProtocol::openai_responses, "http://127.0.0.1:" + std::to_string(closed) + "/v1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::upstream);
  EXPECT_TRUE(got.error().text.starts_with("AI provider request failed: ")) << got.error().text;
  EXPECT_GT(got.error().text.size(), std::string_view("AI provider request failed: ").size());
  EXPECT_EQ(pauses_,
            (std::vector<milliseconds>{milliseconds(300), milliseconds(600), milliseconds(900)}));
}

TEST_F(ReviewCall, ATimedOutAttemptIsRetriedWithTheTransportPause) {
  // The settings' time-out covers each attempt: the first is held past it
  // (no reply: 300 ms), the second gets a 500 (800 ms), the third passes.
  ProviderConfig cfg = config(LlmProtocol::anthropic_messages, stub_.base_url());
  cfg.timeout_seconds = 2;
  stub_.queue({.hold = milliseconds(20000)});
  stub_.queue({.status = 500, .body = "oops"});
  const auto got = review(cfg);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(stub_.requests().size(), 3u);
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{milliseconds(300), milliseconds(800)}));
}

TEST_F(ReviewCall, AReplyThatCannotBeReadIsNotAskedAgain) {
  ProviderConfig cfg = config(LlmProtocol::openai_chat_completions, stub_.base_url());
  cfg.timeout_seconds = 2;
  // The head arrives, the body stalls past the time-out.
  stub_.queue({.body = std::string(1000, ' '), .stall_after = 10});
  const auto stalled = review(cfg);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().text.starts_with("read AI response failed: "))
      << stalled.error().text;
  EXPECT_EQ(stub_.requests().size(), 1u);

  // A body past the size cap is not read whole.
  stub_.queue({.body = std::string(kMaxProviderReplyBytes + 1, ' ')});
  const auto huge = review(cfg);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().text.starts_with("read AI response failed: ")) << huge.error().text;
  EXPECT_EQ(stub_.requests().size(), 2u);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ReviewCall, KeyProblemsSendNothing) {
  const ProviderConfig cfg = config(LlmProtocol::openai_chat_completions, stub_.base_url());
  testing::write_bytes(paths_.key_path, " \n");
  const auto missing = review(cfg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::precondition);
  EXPECT_EQ(missing.error().text, "AI provider API key missing");

  testing::write_bytes(paths_.key_path, "sk-line\r\nInjected: yes");
  const auto bad = review(cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::bad_input);
  EXPECT_EQ(bad.error().text, "API Key 包含非法字符");
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(ReviewCall, ARedirectIsNotFollowedAndTheKeyStaysHome) {
  LlmStub elsewhere;
  stub_.queue({.status = 307,
               .body = "moved",
               .headers = {{"Location", elsewhere.base_url("/v1/chat/completions")}}});
  const auto got = review(config(LlmProtocol::openai_chat_completions, stub_.base_url()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "AI provider returned HTTP 307 Temporary Redirect: moved");
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(stub_.requests().size(), 1u);
}

TEST_F(ReviewCall, HttpsIsVerified) {
  testing::TempDir certs;
  LlmStub tls(testing::make_certificate(certs.path()));
  const ProviderConfig cfg = config(LlmProtocol::openai_responses, tls.base_url());

  const auto untrusted = review(cfg);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().text.starts_with("AI provider request failed: "))
      << untrusted.error().text;
  EXPECT_TRUE(tls.requests().empty()) << "nothing is sent to a server we cannot verify";

  options_.ca_file = certs / "cert.pem";
  const auto trusted = review(cfg);
  ASSERT_TRUE(trusted) << trusted.error().text;
  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_EQ(tls.requests()[0].header("authorization"), "Bearer sk-review-0123456789");
}

}  // namespace
}  // namespace vorpix
