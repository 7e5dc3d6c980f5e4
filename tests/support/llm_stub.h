#pragma once
// A stand-in language-model service on 127.0.0.1 (HTTP, or HTTPS with a
// certificate made for the test) that speaks the three wire formats and
// records every request it gets. By default it answers a review request in
// the format of its path (".../chat/completions", ".../responses",
// ".../messages") with the answer text set by the test, and a model list on
// GET ".../models"; a test can queue exact answers (a status, a body, extra
// headers, a held head or a stalled body) for the next requests.
// Link: vorpix_testing.
//
//   vorpix::testing::LlmStub stub;                        // or LlmStub(make_certificate(dir))
//   stub.set_answer_text(R"({"verdict":"reject","reason":"模糊"})");
//   stub.queue({.status = 503, .body = "busy"});           // the first request only
//   save settings with base_url = stub.base_url() ...
//   auto seen = stub.requests();                           // method, path, headers, body
//   EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/web_server.h"

namespace vorpix::testing {

/// One scripted answer.
struct StubAnswer {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  /// Wait this long before the head is sent (the stub's stop or
  /// release_holds ends the wait).
  std::chrono::milliseconds hold{0};
  /// Send the head and this many body bytes, then nothing until the stub stops.
  std::optional<std::size_t> stall_after{};
};

/// One request as the stub got it.
struct StubRequest {
  std::string method;
  std::string path;
  /// Header names in lower case, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The value of header \p name (any case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

/// A reply body of the format named by \p endpoint ("chat/completions",
/// "responses" or "messages") whose answer text is \p text.
std::string llm_reply_body(std::string_view endpoint, std::string_view text);

class LlmStub {
 public:
  /// Plain HTTP, or HTTPS with \p tls.
  explicit LlmStub(std::optional<Certificate> tls = std::nullopt);
  ~LlmStub();
  LlmStub(const LlmStub&) = delete;
  LlmStub& operator=(const LlmStub&) = delete;

  /// "http://127.0.0.1:<port>" followed by \p prefix (https with a certificate).
  std::string base_url(std::string_view prefix = "/v1") const;
  /// The text the model "writes" in default review answers.
  void set_answer_text(std::string text);
  /// The body of default answers to GET .../models.
  void set_models_body(std::string body);
  /// Answers the next request with \p answer (answers queue up in order).
  void queue(StubAnswer answer);
  /// Every request so far, in order of arrival.
  std::vector<StubRequest> requests() const;
  /// Ends every hold now and lets later held answers go at once.
  void release_holds();

 private:
  void answer(const httplib::Request& req, httplib::Response& res);

  ListeningServer listener_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  bool holds_released_ = false;
  std::string answer_text_;
  std::string models_body_;
  std::deque<StubAnswer> queued_;
  std::vector<StubRequest> requests_;
};

}  // namespace vorpix::testing
