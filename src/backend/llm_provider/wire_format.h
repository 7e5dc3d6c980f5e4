#pragma once
// What goes on the wire to a language-model service and what we take off
// it, in each of the three formats: the review request body, the headers
// with the key check, the endpoint URL, where the answer text sits in a
// reply, the verdict object the model must answer with, and the entries of a
// model list. Everything here is pure: no file, no network.
//
//   VORPIX_ASSIGN_OR_RETURN(HttpHeaderList headers, llm_request_headers(config, key));
//   // (a failure is bad_input: key bytes a header cannot carry)
//   std::string body = dump_json(build_llm_request(config, data_url, prompt));
//   std::string url = join_provider_url(config, endpoint_path(config.protocol));
//   ... POST, parse the reply ...
//   auto answer = parse_llm_verdict(config.protocol, reply);
//   if (!answer) return fail(ErrorKind::upstream, answer.error());
//   LlmReview review = review_from_answer(*answer);

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/llm_provider/provider_settings.h"
#include "error/error.h"

namespace vorpix {

/// One review's outcome, fields in this order.
struct LlmReview {
  /// "pass" or "reject" in the letter case the model wrote.
  std::string verdict;
  /// Not blank; kept exactly as written, surrounding blanks included.
  std::string reason;
  std::optional<std::string> flaws;
  std::optional<std::string> fixable;

  friend bool operator==(const LlmReview&, const LlmReview&) = default;
};

/// Request headers in the order they are sent.
using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

/// The path of the review and connection-test requests: "chat/completions",
/// "responses" or "messages".
std::string_view endpoint_path(LlmProtocol protocol);

/// The body of one review request in the config's format (keys ascending,
/// max tokens 384, temperature 0.0). For anthropic_messages the image is the
/// data URL's text after its first comma (the whole text when it has none).
nlohmann::json build_llm_request(const ProviderConfig& config, std::string_view image_data_url,
                                 std::string_view prompt);

/// content-type and the key header(s) of the config's format; bad_input
/// "API Key 包含非法字符" when the header value would hold a control byte
/// other than tab.
std::expected<HttpHeaderList, Error> llm_request_headers(const ProviderConfig& config,
                                                         std::string_view key);

/// The base URL (trimmed, trailing "/" removed) joined to \p path (leading
/// "/" removed) with one "/".
std::string join_provider_url(const ProviderConfig& config, std::string_view path);

/// The first \p n characters of \p text, "..." appended when it has more.
/// Characters are code points; a cut never splits one.
std::string truncate_preview(std::string_view text, std::size_t n);

/// A reply body (or an answer text) read as one JSON value: only white space
/// around it, a key given twice keeps its last value. Fails with the
/// reader's text ("expected value at line 1 column 1").
std::expected<nlohmann::ordered_json, std::string> parse_reply_json(std::string_view text);

/// The model's answer text inside a reply of \p protocol; empty when the
/// reply has another shape.
std::string llm_answer_text(LlmProtocol protocol, const nlohmann::ordered_json& reply);

/// The verdict object of a reply: the answer text without code fences,
/// parsed as JSON, with a pass/reject verdict (any case) and a reason that
/// is not blank. Fails with the text the review answers (see the .cpp).
std::expected<nlohmann::ordered_json, std::string> parse_llm_verdict(
    LlmProtocol protocol, const nlohmann::ordered_json& reply);

/// The review of a verdict object that parse_llm_verdict accepted.
LlmReview review_from_answer(const nlohmann::ordered_json& answer);

/// {id, label: id, tier: "other"} for an entry with a string id; none otherwise.
std::optional<nlohmann::json> model_entry(const nlohmann::ordered_json& entry);

/// The entries of the reply's `data` array in order; empty without one.
nlohmann::json model_list_from_reply(const nlohmann::ordered_json& reply);

}  // namespace vorpix
