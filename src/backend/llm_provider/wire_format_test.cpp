/*
 * Pins the exact bytes and texts the wire-format functions produce for three protocols, largely
 * through tables of cases run in a loop. One helper builds a provider config that varies only in
 * protocol and base URL; the other turns literal reply text into JSON through parse_reply_json.
 * Bodies, headers and URLs are checked on the way out, then answer text, verdicts, reviews and
 * model lists on the way in. The tests share no state, so their order does not matter.
 */
#include "backend/llm_provider/wire_format.h"

#include <gtest/gtest.h>

#include "json/json_write.h"

namespace vorpix {
namespace {

// The fixed model "m-1" reappears inside the expected request bodies, so changing it here breaks
// those literals.
ProviderConfig config_for(LlmProtocol protocol, std::string base_url = "https://api.test/v1") {
  ProviderConfig c;
  c.protocol = protocol;
  c.base_url = std::move(base_url);
  c.api_key_ref = "local_secret";
  c.model = "m-1";
  c.display_name = "AI Provider";
  return c;
}

// EXPECT is used because an ASSERT cannot return from a function that yields a value. Text that
// does not parse is reported as a failure and stands in as JSON null, so the calling test still
// runs on.
nlohmann::ordered_json reply(std::string_view text) {
  auto parsed = parse_reply_json(text);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed.value_or(nullptr);
}

TEST(LlmWireFormat, RequestBodiesAreCompactSortedAndExact) {
  struct Case {
    LlmProtocol protocol;
    std::string_view data_url;
    std::string_view body;
  };
  const Case cases[] = {
      {LlmProtocol::openai_chat_completions, "data:image/jpeg;base64,QUJD",
       R"({"max_tokens":384,"messages":[{"content":[{"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"},{"text":"看图\n\"说话\"","type":"text"}],"role":"user"}],"model":"m-1","temperature":0.0})"},
      {LlmProtocol::openai_responses, "data:image/jpeg;base64,QUJD",
       R"({"input":[{"content":[{"image_url":"data:image/jpeg;base64,QUJD","type":"input_image"},{"text":"看图\n\"说话\"","type":"input_text"}],"role":"user"}],"max_output_tokens":384,"model":"m-1","temperature":0.0})"},
      {LlmProtocol::anthropic_messages, "data:image/png;base64,QUJD",
       R"({"max_tokens":384,"messages":[{"content":[{"source":{"data":"QUJD","media_type":"image/jpeg","type":"base64"},"type":"image"},{"text":"看图\n\"说话\"","type":"text"}],"role":"user"}],"model":"m-1","temperature":0.0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(build_llm_request(config_for(c.protocol), c.data_url, "看图\n\"说话\"")),
              c.body)
        << protocol_id(c.protocol);
  }

  // The Anthropic image is the text after the first comma, or all of it.
  const auto anthropic = config_for(LlmProtocol::anthropic_messages);
  // The return type is deduced by value, so the JSON node is copied out before the temporary
  // request body it belongs to is destroyed.
  const auto data_of = [&](std::string_view url) {
    return build_llm_request(anthropic, url, "p")["messages"][0]["content"][0]["source"]["data"];
  };
  EXPECT_EQ(data_of("QUJD"), "QUJD");
  // Only the first comma separates: "data:x" is dropped and the second comma stays part of the
  // image data, giving "a,b".
  EXPECT_EQ(data_of("data:x,a,b"), "a,b");
}

TEST(LlmWireFormat, HeadersCarryTheKeyOnlyWhenItHoldsNoControlBytes) {
  const auto openai = llm_request_headers(config_for(LlmProtocol::openai_responses), "sk-1");
  ASSERT_TRUE(openai);
  // The header list is a vector of pairs, so this comparison also fixes the sending order.
  EXPECT_EQ(*openai, (HttpHeaderList{{"content-type", "application/json"},
                                     {"authorization", "Bearer sk-1"}}));
  const auto anthropic = llm_request_headers(config_for(LlmProtocol::anthropic_messages), "sk-2");
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(*anthropic, (HttpHeaderList{{"content-type", "application/json"},
                                        {"x-api-key", "sk-2"},
                                        {"anthropic-version", "2023-06-01"}}));

  struct Case {
    std::string key;
    bool accepted;
  };
  // The accepted rows mark the edges of the rule: tab is the one control byte let through, and
  // bytes above 0x7F, here a two-byte UTF-8 character, pass. The NUL row gives its length of 4
  // explicitly, since building the string from a plain literal would stop at the NUL and leave
  // just "sk", a valid key.
  const Case cases[] = {
      {"sk\tx", true},
      {"sk-\xC3\xA9", true},
      {"sk\nx", false},
      {"sk\rx", false},
      {std::string("sk\0x", 4), false},
      {"sk\x7Fx", false},
      {"sk\x1Fx", false},
      {"sk\x08x", false},
  };
  // Both header styles are run, because the key is sent behind "Bearer " in one and bare in the
  // other, and the check must hold for each.
  for (const auto protocol :
       {LlmProtocol::openai_chat_completions, LlmProtocol::anthropic_messages}) {
    for (const auto& c : cases) {
      const auto got = llm_request_headers(config_for(protocol), c.key);
      EXPECT_EQ(got.has_value(), c.accepted) << protocol_id(protocol) << " " << c.key;
      if (!got) {
        EXPECT_EQ(got.error().kind, ErrorKind::bad_input);
        EXPECT_EQ(got.error().text, "API Key 包含非法字符");
      }
    }
  }
}

TEST(LlmWireFormat, UrlJoinAndPreview) {
  struct UrlCase {
    std::string base;
    std::string_view path;
    std::string_view url;
  };
  // Trimming comes before the slashes are stripped: in the first row the outer blanks go, then all
  // three trailing slashes. The third base starts with the UTF-8 bytes of U+3000, so trimming has
  // to know Unicode white space, not just ASCII. An empty base still gets the joining slash.
  const UrlCase urls[] = {
      {" https://api.test/v1/// ", "chat/completions", "https://api.test/v1/chat/completions"},
      {"https://api.test", "//models", "https://api.test/models"},
      {"\xE3\x80\x80http://127.0.0.1:8080/api/v3/", "/responses",
       "http://127.0.0.1:8080/api/v3/responses"},
      {"", "messages", "/messages"},
  };
  for (const auto& c : urls) {
    EXPECT_EQ(join_provider_url(config_for(LlmProtocol::openai_responses, c.base), c.path), c.url);
  }

  std::string text;
  // Each of these characters takes 3 bytes in UTF-8, so the text is 480 bytes but 160 code points;
  // a limit counted in bytes would cut it.
  for (int i = 0; i < 160; ++i) text += "字";
  EXPECT_EQ(truncate_preview(text, 160), text) << "exactly n characters stay whole";
  EXPECT_EQ(truncate_preview(text + "x", 160), text + "...");
  // The third character is the multi-byte one. Cutting after 3 bytes would leave "ab" and a broken
  // sequence, whereas 3 code points keep it whole.
  EXPECT_EQ(truncate_preview("ab字cd", 3), "ab字...");
  EXPECT_EQ(truncate_preview("", 3), "");
}

TEST(LlmWireFormat, AnswerTextIsFoundWhereEachFormatPutsIt) {
  using enum LlmProtocol;
  struct Case {
    LlmProtocol protocol;
    std::string_view reply;
    std::string_view text;
  };
  // An empty expected text means the shape was not recognised, with one exception: a present but
  // empty "output_text" string wins over the "output" array, so "O" is not used. Where entries are
  // searched, those with the wrong type or a text that is no string are skipped until one fits,
  // which is how "O2" and "C" are reached. For chat replies only the first choice counts.
  const Case cases[] = {
      {openai_chat_completions,
       R"({"choices":[{"message":{"content":"A"}},{"message":{"content":"B"}}]})", "A"},
      {openai_chat_completions,
       R"({"choices":[{"message":{"content":[{"type":"text","text":"A"}]}}]})", ""},
      {openai_chat_completions, R"({"choices":[]})", ""},
      {openai_responses,
       R"({"output_text":"T","output":[{"content":[{"type":"output_text","text":"O"}]}]})", "T"},
      {openai_responses,
       R"({"output_text":"","output":[{"content":[{"type":"output_text","text":"O"}]}]})", ""},
      {openai_responses,
       R"({"output":[{"type":"reasoning"},{"content":[{"type":"refusal","text":"no"},{"type":"output_text","text":7},{"type":"output_text","text":"O2"}]}]})",
       "O2"},
      {anthropic_messages,
       R"({"content":[{"type":"thinking","text":"x"},{"type":"text","text":null},{"type":"text","text":"C"}]})",
       "C"},
      {anthropic_messages, R"({"content":"C"})", ""},
      {anthropic_messages, R"([1,2])", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(llm_answer_text(c.protocol, reply(c.reply)), c.text) << c.reply;
  }
}

TEST(LlmWireFormat, VerdictParsingTable) {
  // The brace depth matters: the outermost level after "choices" makes an array, the next an
  // object, the innermost a key and value pair. The result is
  // {"choices":[{"message":{"content":text}}]}.
  const auto chat = [](std::string_view text) {
    return nlohmann::ordered_json{{"choices", {{{"message", {{"content", text}}}}}}};
  };
  struct Case {
    std::string answer;
    std::optional<LlmReview> review;  // none: fails with `error` (a prefix)
    std::string error = {};
  };
  // One character over the 160 that the error preview keeps, so the expected message ends in "x",
  // 159 times "y" and then "...".
  const std::string long_text = "x" + std::string(160, 'y');  // 161 characters
  // The verdict is checked before the reason: the row where both are bad reports the verdict.
  // Fences may be repeated or lack a closing one. Flaws or fixable values that are not strings are
  // dropped without failing the review, while a reason made up only of blanks, the ideographic
  // space included, counts as missing.
  const Case cases[] = {
      {R"({"verdict":"pass","reason":"清晰"})", LlmReview{"pass", "清晰", {}, {}}},
      {"```json\n{\"verdict\":\"reject\",\"reason\":\"模糊\",\"flaws\":\"虚焦\",\"fixable\":\"否\"}"
       "\n```",
       LlmReview{"reject", "模糊", "虚焦", "否"}},
      {"```json```json {\"verdict\":\"PASS\",\"reason\":\" 好 \"}",
       LlmReview{"PASS", " 好 ", {}, {}}},
      {"  ```\n{\"verdict\":\"Reject\",\"reason\":\"r\",\"flaws\":3,\"fixable\":null}\n``````  ",
       LlmReview{"Reject", "r", {}, {}}},
      {R"({"verdict":"ok","reason":"r"})", {}, "AI 响应 verdict 必须是 pass 或 reject"},
      {R"({"verdict":1,"reason":"r"})", {}, "AI 响应 verdict 必须是 pass 或 reject"},
      {R"({"reason":"r"})", {}, "AI 响应 verdict 必须是 pass 或 reject"},
      {R"({"verdict":"bad","reason":" "})", {}, "AI 响应 verdict 必须是 pass 或 reject"},
      {R"({"verdict":"pass","reason":" 　"})", {}, "AI 响应缺少 reason"},
      {R"({"verdict":"pass","reason":5})", {}, "AI 响应缺少 reason"},
      {R"({"verdict":"pass"})", {}, "AI 响应缺少 reason"},
      {"这不是 JSON", {}, " at line 1 column 1; content=这不是 JSON"},
      {long_text, {}, " at line 1 column 1; content=x" + std::string(159, 'y') + "..."},
  };
  for (const auto& c : cases) {
    const auto got = parse_llm_verdict(LlmProtocol::openai_chat_completions, chat(c.answer));
    if (c.review) {
      // ASSERT leaves the test here, because the next line dereferences the result, which is
      // undefined when it holds an error.
      ASSERT_TRUE(got) << c.answer << ": " << got.error();
      EXPECT_EQ(review_from_answer(*got), *c.review) << c.answer;
    } else {
      ASSERT_FALSE(got) << c.answer;
      // The reader's own wording sits between the prefix and its position.
      if (c.error.starts_with(" at line")) {
        EXPECT_TRUE(got.error().starts_with("AI 响应不是有效 JSON: ")) << got.error();
        EXPECT_TRUE(got.error().ends_with(c.error)) << got.error();
      } else {
        EXPECT_EQ(got.error(), c.error) << c.answer;
      }
    }
  }

  // A reply of another shape has an empty answer text: the JSON error with
  // nothing after "content=".
  const auto wrong_shape = parse_llm_verdict(LlmProtocol::openai_responses, reply(R"({"x":1})"));
  ASSERT_FALSE(wrong_shape);
  EXPECT_TRUE(wrong_shape.error().ends_with("; content=")) << wrong_shape.error();
}

TEST(LlmWireFormat, ModelListKeepsEntriesWithStringIdsInOrder) {
  // Entries without an id, with a numeric id, or that are bare strings are passed over without
  // ending the walk. The repeated "a" is kept, so the list is not deduplicated.
  EXPECT_EQ(model_list_from_reply(
                reply(R"({"data":[{"id":"a"},{"name":"b"},{"id":7},"c",{"id":"c"},{"id":"a"}]})")),
            nlohmann::json::parse(R"([{"id":"a","label":"a","tier":"other"},
                                      {"id":"c","label":"c","tier":"other"},
                                      {"id":"a","label":"a","tier":"other"}])"));
  EXPECT_EQ(model_list_from_reply(reply(R"({"models":[{"id":"a"}]})")), nlohmann::json::array());
  // An object under "data" is not walked even though it looks like an entry; the result is an
  // empty array, not null.
  EXPECT_EQ(model_list_from_reply(reply(R"({"data":{"id":"a"}})")), nlohmann::json::array());
}

}  // namespace
}  // namespace vorpix
