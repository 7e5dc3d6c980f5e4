/*
 * Answers language-model requests from canned text and keeps a copy of what was asked. The
 * constructor routes GET and POST on any path to one handler, which records the request, picks a
 * queued answer or builds a default one, then may hold the head or stall the body. Handlers run on
 * the server's threads while the test thread sets answers and reads requests, so one mutex guards
 * the shared fields and one condition variable wakes waiting handlers. Destruction first raises
 * the stop flag and then stops the listener.
 */
#include "support/llm_stub.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vorpix::testing {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Only the wanted name is lowered here, since answer() stored the recorded names in lower case
// already. When a header was sent twice, the first stored value is returned.
std::optional<std::string> StubRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

// Matches on the end of the endpoint, so both "responses" and "/v1/responses" work. The text goes
// in as a JSON string: a verdict that is itself JSON arrives quoted and escaped, to be parsed a
// second time by the client. It must be valid UTF-8, or dump() throws.
std::string llm_reply_body(std::string_view endpoint, std::string_view text) {
  using nlohmann::json;
  if (endpoint.ends_with("chat/completions")) {
    return json{{"id", "chatcmpl-stub"},
                {"choices", json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", text}}},
                                          {"finish_reason", "stop"}}})}}
        .dump();
  }
  if (endpoint.ends_with("responses")) {
    return json{
        {"id", "resp-stub"},
        {"output",
         json::array({{{"type", "message"},
                       {"role", "assistant"},
                       {"content", json::array({{{"type", "output_text"}, {"text", text}}})}}})}}
        .dump();
  }
  if (endpoint.ends_with("messages")) {
    return json{{"id", "msg-stub"},
                {"type", "message"},
                {"content", json::array({{{"type", "text"}, {"text", text}}})}}
        .dump();
  }
  throw std::logic_error("no language-model format ends with " + std::string(endpoint));
}

LlmStub::LlmStub(std::optional<Certificate> tls)
    : listener_(tls),
      answer_text_(R"({"verdict":"pass","reason":"清晰","flaws":"","fixable":"无需修复"})"),
      models_body_(R"({"object":"list","data":[{"id":"stub-model","object":"model"}]})") {
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    answer(req, res);
  };
  listener_.http().Get(".*", handler);
  listener_.http().Post(".*", handler);
  // Starts last, because a request may reach answer() as soon as the server listens.
  listener_.start();
}

LlmStub::~LlmStub() {
  {
    // The flag changes under the mutex so that a handler between testing it and going to sleep
    // can't miss the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  listener_.stop();
}

void LlmStub::release_holds() {
  {
    std::lock_guard lock(mutex_);
    holds_released_ = true;
  }
  stopping_cv_.notify_all();
}

std::string LlmStub::base_url(std::string_view prefix) const {
  return listener_.url(prefix);
}

void LlmStub::set_answer_text(std::string text) {
  std::lock_guard lock(mutex_);
  answer_text_ = std::move(text);
}

void LlmStub::set_models_body(std::string body) {
  std::lock_guard lock(mutex_);
  models_body_ = std::move(body);
}

void LlmStub::queue(StubAnswer answer) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(answer));
}

std::vector<StubRequest> LlmStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LlmStub::answer(const httplib::Request& req, httplib::Response& res) {
  StubAnswer reply;
  {
    std::lock_guard lock(mutex_);
    StubRequest seen{req.method, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers) seen.headers.emplace_back(lower(name), value);
    requests_.push_back(std::move(seen));
    // A queued answer wins over the defaults whatever the method or path, and is used up by one
    // request.
    if (!queued_.empty()) {
      reply = std::move(queued_.front());
      queued_.pop_front();
    } else if (req.method == "GET") {
      reply.body = req.path.ends_with("/models") ? models_body_ : "{}";
    } else if (req.path.ends_with("/chat/completions") || req.path.ends_with("/responses") ||
               req.path.ends_with("/messages")) {
      reply.body = llm_reply_body(req.path, answer_text_);
    } else {
      reply.status = 404;
      reply.body = R"({"error":"no such endpoint"})";
    }
  }
  // The first lock is gone by now, so other requests are still served during a hold. A hold of 0
  // skips the wait, and so does one that begins after release_holds().
  if (reply.hold.count() > 0) {
    std::unique_lock lock(mutex_);
    stopping_cv_.wait_for(lock, reply.hold, [this] { return stopping_ || holds_released_; });
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.stall_after) {
    res.set_content(reply.body, reply.content_type);
    return;
  }
  const std::string body = reply.body;
  // Keeps the cut within the body: a 10-byte body with stall_after 50 gives 10.
  const std::size_t cut = std::min(*reply.stall_after, body.size());
  res.set_content_provider(
      body.size(), reply.content_type,
      [this, body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // With a 10-byte body and a cut of 4, the call at offset 0 writes bytes 0 to 3 and the
        // call at offset 4 goes on to the wait. The client was promised 10 bytes, so it keeps
        // waiting too.
        if (offset < cut) return sink.write(body.data() + offset, cut - offset);
        std::unique_lock lock(mutex_);
        // Tests stopping_ alone, so release_holds() doesn't end a stall. Returning false then
        // breaks off the response.
        stopping_cv_.wait(lock, [this] { return stopping_; });
        return false;
      });
}

}  // namespace vorpix::testing
