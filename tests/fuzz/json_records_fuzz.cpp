// The strict JSON reader and the records read through it from outside:
// component manifests (downloaded), the quality profile of a model
// component, and the AI service's replies with the verdict inside them. Every
// input is given to every reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/expert_vision/quality_profile.h"
#include "backend/llm_provider/wire_format.h"
#include "backend/model_components/component_records.h"
#include "json/json_read.h"
#include "json/json_write.h"

namespace {

using vorpix::LlmProtocol;

// The reply of each protocol that carries \p answer as the model's text.
nlohmann::ordered_json reply_with_answer(LlmProtocol protocol, const std::string& answer) {
  switch (protocol) {
    case LlmProtocol::openai_chat_completions:
      return {{"choices", {{{"message", {{"content", answer}}}}}}};
    case LlmProtocol::openai_responses:
      return {{"output", {{{"content", {{{"type", "output_text"}, {"text", answer}}}}}}}};
    case LlmProtocol::anthropic_messages:
      return {{"content", {{{"type", "text"}, {"text", answer}}}}};
  }
  std::abort();
}

void read_reply(std::string_view text) {
  constexpr LlmProtocol kProtocols[] = {LlmProtocol::openai_chat_completions,
                                        LlmProtocol::openai_responses,
                                        LlmProtocol::anthropic_messages};
  const std::string answer(text);
  for (const LlmProtocol protocol : kProtocols) {
    // The input as the model's answer: the verdict reader sees it as sent.
    const auto wrapped = reply_with_answer(protocol, answer);
    if (vorpix::llm_answer_text(protocol, wrapped) != answer) std::abort();
    if (auto verdict = vorpix::parse_llm_verdict(protocol, wrapped)) {
      const vorpix::LlmReview review = vorpix::review_from_answer(*verdict);
      if (review.verdict.empty() || review.reason.empty()) std::abort();
    }
  }
  // The input as the whole reply body.
  auto reply = vorpix::parse_reply_json(text);
  if (!reply) return;
  for (const LlmProtocol protocol : kProtocols) {
    (void)vorpix::llm_answer_text(protocol, *reply);
    if (auto verdict = vorpix::parse_llm_verdict(protocol, *reply)) {
      (void)vorpix::review_from_answer(*verdict);
    }
  }
  (void)vorpix::model_list_from_reply(*reply).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The reader accepts no more than well-formed JSON, and what it reads is
  // what its writer gives back.
  auto whole = vorpix::parse_json_document(text);
  if (whole) {
    if (!nlohmann::ordered_json::accept(text)) std::abort();
    const auto again = vorpix::parse_json(vorpix::dump_json(whole->root().json()));
    if (!again || *again != whole->root().json()) std::abort();
    auto prefix = vorpix::parse_json_document(text, vorpix::JsonParseMode::prefix);
    if (!prefix || prefix->root().json() != whole->root().json()) std::abort();
  }
  (void)vorpix::parse_json_document(text, vorpix::JsonParseMode::prefix,
                                    vorpix::JsonDuplicateKeys::keep_last);

  // A manifest that is accepted is written back as one that reads the same.
  if (auto manifest = vorpix::parse_component_manifest(text)) {
    const std::string written = vorpix::component_manifest_text(*manifest);
    auto reread = vorpix::parse_component_manifest(written);
    if (!reread || vorpix::component_manifest_text(*reread) != written) std::abort();
  }

  if (auto profile = vorpix::parse_quality_preprocessor(text)) {
    (void)vorpix::quality_profile_supported(*profile);
  }

  read_reply(text);
  return 0;
}
