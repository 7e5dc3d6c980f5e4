/*
 * Translates between the program's review terms and three JSON wire formats. Outgoing, it supplies
 * the endpoint path, URL, headers and body for the configured protocol. Incoming, a reply is
 * parsed, the model's answer text is dug out of the protocol's envelope, and that text is parsed
 * again as JSON and checked before it becomes a review. The functions keep no state and do no
 * network work. Replies are treated as untyped data, so lookups check a value's type before using
 * it.
 */
#include "backend/llm_provider/wire_format.h"

#include <array>

#include "error/propagate.h"
#include "json/json_read.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace vorpix {
namespace {

// Indexed by the numeric value of LlmProtocol, so the order here must follow the enum.
constexpr std::array<std::string_view, 3> kEndpointPaths = {"chat/completions", "responses",
                                                            "messages"};
constexpr std::uint64_t kMaxTokens = 384;
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";
constexpr std::size_t kAnswerPreviewChars = 160;

// Bytes that may not reach a header line: they would end it or confuse the
// server's parser. Tab is allowed (it is legal inside a field value).
bool is_refused_header_byte(unsigned char byte) {
  // Carriage return (13) and line feed (10) are refused, while bytes from 128 up pass, so UTF-8
  // text is accepted. The unsigned parameter matters: as signed char those bytes would be negative
  // and match the first test.
  return (byte <= 8) || (byte >= 10 && byte <= 31) || byte == 127;
}

bool has_refused_header_byte(std::string_view value) {
  for (const char c : value) {
    if (is_refused_header_byte(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// The text after the data URL's first comma; the whole text without one.
std::string_view base64_part(std::string_view data_url) {
  // "data:image/jpeg;base64,AAAA" gives "AAAA". The result points into the argument and must not
  // outlive it.
  const auto comma = data_url.find(',');
  return comma == std::string_view::npos ? data_url : data_url.substr(comma + 1);
}

// The "text" of the first part of \p parts whose type is \p type and whose
// text is a string.
std::optional<std::string> first_text_part(const nlohmann::ordered_json& parts,
                                           std::string_view type) {
  if (!parts.is_array()) return std::nullopt;
  for (const auto& part : parts) {
    if (!part.is_object()) continue;
    const auto t = part.find("type");
    // The order of the tests matters: get_ref throws when the value is not a string, so the type
    // is checked first.
    if (t == part.end() || !t->is_string() || t->get_ref<const std::string&>() != type) continue;
    const auto text = part.find("text");
    if (text != part.end() && text->is_string()) return text->get<std::string>();
  }
  return std::nullopt;
}

// The answer text without its Markdown code fences and outer white space.
std::string_view strip_code_fences(std::string_view text) {
  // Outer white space goes first, or the fences would not be at the ends. The longer json fence is
  // tried before the bare one, which would otherwise leave the word "json" behind.
  // "```json\n{}\n```" becomes "\n{}\n" and then "{}". The view returned points into the argument.
  text = trim_unicode(text);
  while (text.starts_with(kJsonFence)) text.remove_prefix(kJsonFence.size());
  while (text.starts_with(kFence)) text.remove_prefix(kFence.size());
  while (text.ends_with(kFence)) text.remove_suffix(kFence.size());
  return trim_unicode(text);
}

// Gives none alike for a value that is not an object, a missing key and a member of another type,
// so callers can pass unchecked JSON.
std::optional<std::string> string_member(const nlohmann::ordered_json& object,
                                         std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string_view endpoint_path(LlmProtocol protocol) {
  return kEndpointPaths[static_cast<std::size_t>(protocol)];
}

// Each format takes one user message with the image before the prompt. In the nested braces an
// inner pair list becomes an object, and json::array keeps the outer level an array even with a
// single element.
nlohmann::json build_llm_request(const ProviderConfig& config, std::string_view image_data_url,
                                 std::string_view prompt) {
  using nlohmann::json;
  // Shared by the chat and Anthropic formats. The responses format names its text type differently
  // and builds its own part.
  const json text_part = {{"text", prompt}, {"type", "text"}};
  json body;
  switch (config.protocol) {
    case LlmProtocol::openai_chat_completions:
      body["max_tokens"] = kMaxTokens;
      body["messages"] = json::array(
          {{{"content",
             json::array(
                 {{{"image_url", {{"url", image_data_url}}}, {"type", "image_url"}}, text_part})},
            {"role", "user"}}});
      break;
    case LlmProtocol::openai_responses:
      // The image URL is a plain string here, whereas the chat format wraps it in an object with a
      // "url" member.
      body["input"] = json::array(
          {{{"content", json::array({{{"image_url", image_data_url}, {"type", "input_image"}},
                                     {{"text", prompt}, {"type", "input_text"}}})},
            {"role", "user"}}});
      body["max_output_tokens"] = kMaxTokens;
      break;
    case LlmProtocol::anthropic_messages:
      // This format takes bare base64 without the data URL prefix. The media type is fixed, so the
      // caller must pass a JPEG.
      body["max_tokens"] = kMaxTokens;
      body["messages"] =
          json::array({{{"content", json::array({{{"source",
                                                   {{"data", base64_part(image_data_url)},
                                                    {"media_type", "image/jpeg"},
                                                    {"type", "base64"}}},
                                                  {"type", "image"}},
                                                 text_part})},
                        {"role", "user"}}});
      break;
  }
  body["model"] = config.model;
  // Zero asks for the least random sampling, so that repeated reviews of a photo vary little.
  body["temperature"] = 0.0;
  return body;
}

// A refused byte fails the whole call, so no partial header list is returned. The key travels in
// x-api-key for Anthropic and as a bearer token for the other two.
std::expected<HttpHeaderList, Error> llm_request_headers(const ProviderConfig& config,
                                                         std::string_view key) {
  HttpHeaderList headers{{"content-type", "application/json"}};
  if (config.protocol == LlmProtocol::anthropic_messages) {
    if (has_refused_header_byte(key)) return fail(ErrorKind::bad_input, "API Key 包含非法字符");
    headers.emplace_back("x-api-key", std::string(key));
    headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  } else {
    std::string value = "Bearer " + std::string(key);
    if (has_refused_header_byte(value)) return fail(ErrorKind::bad_input, "API Key 包含非法字符");
    headers.emplace_back("authorization", std::move(value));
  }
  return headers;
}

std::string join_provider_url(const ProviderConfig& config, std::string_view path) {
  std::string_view base = trim_unicode(config.base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

// The limit counts decoded characters, not bytes, so the cut does not split a multi-byte
// character. With n = 2, "我的服务" keeps 6 bytes and gains "...", which comes on top of the limit.
// Text that fits is returned unchanged.
std::string truncate_preview(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  std::size_t chars = 0;
  while (at < text.size() && chars < n) {
    at += decode_utf8(text, at).length;
    ++chars;
  }
  std::string out(text.substr(0, at));
  if (at < text.size()) out += "...";
  return out;
}

// A repeated key keeps its last value instead of failing, which is more lenient than the reading
// of a settings form. The same function serves the reply envelope and the answer inside it.
std::expected<nlohmann::ordered_json, std::string> parse_reply_json(std::string_view text) {
  VORPIX_ASSIGN_OR_RETURN(
      const auto doc, parse_json_document(text, JsonParseMode::whole, JsonDuplicateKeys::keep_last),
      std::move(_.message));
  return doc.json();
}

// An empty result covers every shape that holds no answer. parse_llm_verdict then fails when it
// parses the empty text, so there is no separate error for it.
std::string llm_answer_text(LlmProtocol protocol, const nlohmann::ordered_json& reply) {
  if (!reply.is_object()) return {};
  switch (protocol) {
    case LlmProtocol::openai_chat_completions: {
      const auto choices = reply.find("choices");
      if (choices == reply.end() || !choices->is_array() || choices->empty()) return {};
      const auto& first = (*choices)[0];
      if (!first.is_object()) return {};
      const auto message = first.find("message");
      if (message == first.end()) return {};
      return string_member(*message, "content").value_or("");
    }
    case LlmProtocol::openai_responses: {
      // A string output_text is the answer even when it is empty.
      if (auto text = string_member(reply, "output_text")) return *text;
      const auto output = reply.find("output");
      if (output == reply.end() || !output->is_array()) return {};
      // Items without usable content are passed over, and the first one holding an output_text
      // part supplies the answer.
      for (const auto& item : *output) {
        if (!item.is_object()) continue;
        const auto content = item.find("content");
        if (content == item.end()) continue;
        if (auto text = first_text_part(*content, "output_text")) return *text;
      }
      return {};
    }
    case LlmProtocol::anthropic_messages: {
      const auto content = reply.find("content");
      if (content == reply.end()) return {};
      return first_text_part(*content, "text").value_or("");
    }
  }
  return {};
}

// The answer is a JSON document inside a string of the reply, so it is parsed separately. The
// returned object is exactly what the model wrote, including members not checked here.
std::expected<nlohmann::ordered_json, std::string> parse_llm_verdict(
    LlmProtocol protocol, const nlohmann::ordered_json& reply) {
  const std::string text = llm_answer_text(protocol, reply);
  // A view into text, which therefore has to stay alive until the error message is built.
  const std::string_view cleaned = strip_code_fences(text);
  VORPIX_ASSIGN_OR_RETURN(
      nlohmann::ordered_json answer, parse_reply_json(cleaned),
      "AI 响应不是有效 JSON: " + _ + "; content=" + truncate_preview(cleaned, kAnswerPreviewChars));
  const auto verdict = string_member(answer, "verdict");
  // Case is ignored but not normalised: "PASS" is accepted and stays "PASS" in the answer, so
  // later comparisons must ignore case too.
  if (!verdict || !(equal_ignoring_ascii_case(*verdict, "pass") ||
                    equal_ignoring_ascii_case(*verdict, "reject"))) {
    return std::unexpected("AI 响应 verdict 必须是 pass 或 reject");
  }
  const auto reason = string_member(answer, "reason");
  if (!reason || trim_unicode(*reason).empty()) return std::unexpected("AI 响应缺少 reason");
  return answer;
}

// Expects an answer that passed parse_llm_verdict, for which the two empty fallbacks do not come
// into play. The flaws and fixable members are optional, and a value that is not a string, such as
// a list, counts as absent.
LlmReview review_from_answer(const nlohmann::ordered_json& answer) {
  return LlmReview{
      .verdict = string_member(answer, "verdict").value_or(""),
      .reason = string_member(answer, "reason").value_or(""),
      .flaws = string_member(answer, "flaws"),
      .fixable = string_member(answer, "fixable"),
  };
}

// The reply's id doubles as the label, and the tier is the same for all entries.
std::optional<nlohmann::json> model_entry(const nlohmann::ordered_json& entry) {
  auto id = string_member(entry, "id");
  if (!id) return std::nullopt;
  return nlohmann::json{{"id", *id}, {"label", *id}, {"tier", "other"}};
}

// An unexpected shape yields an empty list rather than an error, and elements without a string id
// are dropped while the rest keep their order.
nlohmann::json model_list_from_reply(const nlohmann::ordered_json& reply) {
  nlohmann::json models = nlohmann::json::array();
  if (!reply.is_object()) return models;
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) return models;
  for (const auto& element : *data) {
    if (auto entry = model_entry(element)) models.push_back(std::move(*entry));
  }
  return models;
}

}  // namespace vorpix
